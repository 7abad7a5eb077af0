// Once-only guards.
#pragma once

#include <atomic>
#include <mutex>

namespace tv {

// claim() is true for exactly one caller; done() tells whether anyone claimed.
class OnceFlag {
 public:
  bool claim() noexcept { return !flag_.exchange(true, std::memory_order_acq_rel); }
  bool done() const noexcept { return flag_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> flag_{false};
};

// Runs a function the first time call() is made; later callers (also ones
// arriving while it runs) wait for it to finish and then return at once.
class Once {
 public:
  template <class F>
  void call(F&& f) {
    std::call_once(flag_, std::forward<F>(f));
  }

 private:
  std::once_flag flag_;
};

}  // namespace tv
