#include "support/manual_clock.h"

#include <algorithm>

namespace tv::test {

ManualClock::ManualClock()
    : mono_(TimePoint(std::chrono::hours(1000))),
      wall_(std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now())) {}

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lock(mu_);
  return mono_;
}

Clock::WallTime ManualClock::wallNow() const {
  std::lock_guard lock(mu_);
  return wall_;
}

void ManualClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) const {
  if (deadline <= now()) return;
  cv.wait(lock);
}

void ManualClock::addWatcher(Watcher w) {
  std::lock_guard lock(mu_);
  watchers_.push_back(w);
}

void ManualClock::removeWatcher(Watcher w) {
  std::lock_guard waking(wakeMu_);
  std::lock_guard lock(mu_);
  std::erase_if(watchers_, [&](const Watcher& x) { return x.cv == w.cv; });
}

void ManualClock::advance(Duration d) {
  // Held while the watchers are woken, so that removeWatcher waits for a wake
  // in progress and a watcher is never touched after it went away.
  std::lock_guard waking(wakeMu_);
  std::vector<Watcher> ws;
  {
    std::lock_guard lock(mu_);
    mono_ += d;
    wall_ += d;
    ws = watchers_;
  }
  for (auto& w : ws) {
    std::lock_guard lock(*w.mu);
    w.cv->notify_all();
  }
}

}  // namespace tv::test
