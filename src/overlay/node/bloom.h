// The Bloom filter of reachable subnet keys that peers exchange: 8192 bits,
// 8 hash functions over MurmurHash3 x64-128, and its compact wire form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/text.h"
#include "overlay/node/identity.h"

namespace tv::overlay {

// MurmurHash3_x64_128 with seed 0: the two 64-bit halves.
std::array<std::uint64_t, 2> murmur3x64(std::span<const std::uint8_t> data);

class Bloom {
 public:
  static constexpr std::size_t kBits = 8192;
  static constexpr std::size_t kWords = kBits / 64;
  static constexpr unsigned kHashes = 8;

  // The bit positions for a (transformed) key.
  static std::array<std::uint32_t, kHashes> locations(std::span<const std::uint8_t> data);

  void add(std::span<const std::uint8_t> data);
  bool test(std::span<const std::uint8_t> data) const;
  // Adds and tests a key through the Bloom transform.
  void addKey(const Key& k) { add(bloomTransform(k)); }
  bool testKey(const Key& k) const { return test(bloomTransform(k)); }

  void merge(const Bloom& o);
  bool empty() const;

  void encode(Bytes& out) const;
  static std::optional<Bloom> decode(std::span<const std::uint8_t> body);

  const std::array<std::uint64_t, kWords>& words() const { return w_; }
  friend bool operator==(const Bloom&, const Bloom&) = default;

 private:
  std::array<std::uint64_t, kWords> w_{};
};

}  // namespace tv::overlay
