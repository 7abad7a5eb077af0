// The device's log: two callbacks receiving finished lines. The device never
// puts keys into a log line.
#pragma once

#include <functional>
#include <string_view>

namespace tv::wireguard {

struct Logger {
  std::function<void(std::string_view)> verbose;
  std::function<void(std::string_view)> error;
};

}  // namespace tv::wireguard
