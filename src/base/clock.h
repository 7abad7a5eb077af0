// Time behind a seam: a monotonic clock for timers and timed waits, and a wall
// clock for timestamps. Everything that waits or expires things asks a Clock,
// so tests can move time forward without sleeping (tests/support's
// ManualClock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace tv {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;
  using WallTime = std::chrono::time_point<std::chrono::system_clock, Duration>;

  // Someone sleeping on a condition variable under a mutex; the clock wakes
  // watchers whenever it moves by other means than real time.
  struct Watcher {
    std::mutex* mu;
    std::condition_variable* cv;
  };

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual WallTime wallNow() const = 0;
  // Blocks (lock held on entry and exit) until `deadline` may have passed or
  // cv is notified. May return early; callers re-check.
  virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) const = 0;
  virtual void addWatcher(Watcher) {}
  virtual void removeWatcher(Watcher) {}
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override;
  WallTime wallNow() const override;
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) const override;
};

std::shared_ptr<Clock> systemClock();

}  // namespace tv
