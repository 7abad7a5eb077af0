// Shared pieces of the overlay stack tests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "base/netaddr.h"

namespace tv::overlay::testing {

inline std::array<std::uint8_t, 16> addr16(const char* text) { return IpAddr::parse(text)->bytes(); }

// Polls cond until it holds or 10 seconds pass; true when it held.
inline bool eventually(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

}  // namespace tv::overlay::testing
