// A packet stream that hands the stack the packets a fuzz target gives it,
// one at a time: feed() returns once the stack's reader has taken the packet
// and come back for the next one, so the packet has been dealt with (handed
// to a socket, or queued for the lwIP core thread).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/text.h"
#include "overlay/stack/packet_stream.h"

namespace tv::overlay::testing {

class FeedStream : public PacketStream {
 public:
  void feed(Bytes p) {
    std::unique_lock lock(mu_);
    packets_.push_back(std::move(p));
    cv_.notify_all();
    // The loop reads again only after it queued the packet for the core.
    cv_.wait(lock, [&] { return packets_.empty() && reads_ > takenAt_; });
  }
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(mu_);
    reads_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !packets_.empty(); });
    Bytes p = std::move(packets_.front());
    packets_.pop_front();
    takenAt_ = reads_;
    cv_.notify_all();
    std::size_t n = std::min(buf.size(), p.size());
    if (n > 0) std::memcpy(buf.data(), p.data(), n);
    return n;
  }
  Result<std::size_t> write(std::span<const std::uint8_t> p) override { return p.size(); }
  Status close() override { return {}; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> packets_;
  std::uint64_t reads_ = 0;
  std::uint64_t takenAt_ = 0;
};

}  // namespace tv::overlay::testing
