// A clock that stands still until the test moves it.
#pragma once

#include "base/clock.h"

#include <mutex>
#include <vector>

namespace tv::test {

// Stands still until advance() is called.
class ManualClock final : public Clock {
 public:
  ManualClock();
  TimePoint now() const override;
  WallTime wallNow() const override;
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) const override;
  void addWatcher(Watcher w) override;
  void removeWatcher(Watcher w) override;
  void advance(Duration d);

 private:
  // Taken before mu_ and before a watcher's own mutex; a watcher must not be
  // removed by a thread that holds its mutex.
  std::mutex wakeMu_;
  mutable std::mutex mu_;
  TimePoint mono_;
  WallTime wall_;
  std::vector<Watcher> watchers_;
};

}  // namespace tv::test
