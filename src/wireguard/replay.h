// The sliding replay window for transport counters: a ring of 64-bit blocks;
// counters more than kWindow below the highest seen are refused.
#pragma once

#include <array>
#include <cstdint>

namespace tv::wireguard {

class ReplayFilter {
 public:
  static constexpr std::uint64_t kBlockBits = 64;
  static constexpr std::uint64_t kRingBlocks = 128;
  static constexpr std::uint64_t kWindow = (kRingBlocks - 1) * kBlockBits;  // 8128

  void reset() {
    last_ = 0;
    ring_.fill(0);
  }

  // True (and the counter recorded) when `counter` is new, within the window
  // and below `limit`.
  bool validate(std::uint64_t counter, std::uint64_t limit) {
    if (counter >= limit) return false;
    std::uint64_t block = counter / kBlockBits;
    if (counter > last_) {
      std::uint64_t current = last_ / kBlockBits;
      std::uint64_t diff = block - current;
      if (diff > kRingBlocks) diff = kRingBlocks;
      for (std::uint64_t i = current + 1; i <= current + diff; ++i) ring_[i % kRingBlocks] = 0;
      last_ = counter;
    } else if (last_ - counter > kWindow) {
      return false;
    }
    std::uint64_t idx = block % kRingBlocks;
    std::uint64_t bit = std::uint64_t{1} << (counter % kBlockBits);
    if (ring_[idx] & bit) return false;
    ring_[idx] |= bit;
    return true;
  }

 private:
  std::uint64_t last_ = 0;
  std::array<std::uint64_t, kRingBlocks> ring_{};
};

}  // namespace tv::wireguard
