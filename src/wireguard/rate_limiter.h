// Limits the handshake messages the device answers per source address while
// it is under load. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "base/netaddr.h"

namespace tv::wireguard {

class RateLimiter {
 public:
  static constexpr int kPacketsPerSecond = 20;
  static constexpr int kPacketsBurstable = 5;
  // A source not heard from for this long is forgotten.
  static constexpr Clock::Duration kEntryLifetime = std::chrono::seconds(1);

  // True when a message from `ip` may be processed now (and counts it).
  bool allow(const IpAddr& ip, Clock::TimePoint now);

 private:
  static constexpr Clock::Duration kCost = std::chrono::seconds(1) / kPacketsPerSecond;
  static constexpr Clock::Duration kMax = kCost * kPacketsBurstable;

  struct Entry {
    Clock::Duration tokens;
    Clock::TimePoint last;
  };
  std::mutex mu_;
  std::map<std::pair<bool, std::array<std::uint8_t, 16>>, Entry> entries_;
  Clock::TimePoint lastSweep_{};
};

}  // namespace tv::wireguard
