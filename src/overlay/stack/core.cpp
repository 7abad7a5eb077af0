#include "overlay/stack/core.h"

#include <chrono>

extern "C" {
#include "lwip/init.h"
#include "lwip/timeouts.h"
void tv_lwip_mark_core_thread(void);
}

namespace tv::overlay::detail {

Core& Core::get() {
  // Never destroyed: the thread may still be asleep in run() at exit.
  static Core* core = new Core();
  return *core;
}

Core::Core() {
  std::mutex startMu;
  std::condition_variable started;
  bool ready = false;
  std::thread t([&] {
    tv_lwip_mark_core_thread();
    lwip_init();
    {
      // Notified under the lock: the waiting constructor returns (and its
      // mutex and condition variable go) as soon as it sees ready, so the
      // notification must not come after the lock is let go.
      std::lock_guard lock(startMu);
      threadId_ = std::this_thread::get_id();
      ready = true;
      started.notify_one();
    }
    run();
  });
  std::unique_lock lock(startMu);
  started.wait(lock, [&] { return ready; });
  t.detach();
}

void Core::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void Core::run() {
  std::vector<std::function<void()>> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (tasks_.empty()) {
        if (stacks_.load() == 0) {
          cv_.wait(lock, [&] { return !tasks_.empty(); });
        } else {
          u32_t ms = sys_timeouts_sleeptime();
          if (ms == SYS_TIMEOUTS_SLEEPTIME_INFINITE) {
            cv_.wait(lock, [&] { return !tasks_.empty(); });
          } else if (ms > 0) {
            cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !tasks_.empty(); });
          }
        }
      }
      batch.swap(tasks_);
    }
    // Each task goes as soon as it has run, and with it what it holds (a
    // socket, and through it a stack and its node): a caller that has seen a
    // later task finish knows that nothing posted before it is still held
    // here. Otherwise the last reference to a node could be dropped on this
    // thread after the program has left main.
    for (auto& fn : batch) {
      fn();
      fn = nullptr;
    }
    batch.clear();
    sys_check_timeouts();
  }
}

}  // namespace tv::overlay::detail
