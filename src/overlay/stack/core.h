// The thread that owns lwIP.
//
// lwIP keeps its state in globals, so the process has one instance of it and
// every overlay stack is one interface of that instance. All calls into lwIP
// are made on the core thread: other threads hand it work with post() or
// call(). The thread starts with the first use and lives as long as the
// process; with no stack open it sleeps until work arrives.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tv::overlay::detail {

class Core {
 public:
  static Core& get();

  // Queues fn to run on the core thread.
  void post(std::function<void()> fn);

  // Runs fn on the core thread and returns its result (at once when already
  // on the core thread).
  template <class F>
  auto call(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (onCoreThread()) return fn();
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    if constexpr (std::is_void_v<R>) {
      post([&] {
        fn();
        std::lock_guard lock(mu);
        done = true;
        cv.notify_one();
      });
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done; });
    } else {
      std::optional<R> result;
      post([&] {
        auto r = fn();
        std::lock_guard lock(mu);
        result.emplace(std::move(r));
        done = true;
        cv.notify_one();
      });
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done; });
      return std::move(*result);
    }
  }

  bool onCoreThread() const { return std::this_thread::get_id() == threadId_; }

  // Open stacks keep lwIP's timers running; with none the thread sleeps.
  void stackOpened() { stacks_.fetch_add(1); }
  void stackClosed() { stacks_.fetch_sub(1); }

 private:
  Core();
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> tasks_;
  std::atomic<int> stacks_{0};
  std::thread::id threadId_;
};

}  // namespace tv::overlay::detail
