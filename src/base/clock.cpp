#include "base/clock.h"

#include <algorithm>

namespace tv {

Clock::TimePoint SystemClock::now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

Clock::WallTime SystemClock::wallNow() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

void SystemClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) const {
  auto left = deadline - now();
  if (left <= Duration::zero()) return;
  // Long waits are cut into pieces so that a far deadline cannot overflow.
  cv.wait_for(lock, std::min<Duration>(left, std::chrono::hours(1)));
}

std::shared_ptr<Clock> systemClock() {
  static const auto c = std::make_shared<SystemClock>();
  return c;
}

}  // namespace tv
