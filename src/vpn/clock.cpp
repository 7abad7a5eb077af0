/*
 * Calls a function at a steady period from a dedicated thread, which sleeps on a condition
 * variable so that stopping can cut the wait short. The mutex guards only the stop flag and is
 * released during the callback, so stop() can set the flag while a tick runs.
 */
#include "vpn/clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tv::vpn {
namespace {

class ThreadTicker final : public Ticker {
 public:
  ThreadTicker(std::chrono::milliseconds period, std::function<void()> onTick)
      : period_(period), onTick_(std::move(onTick)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~ThreadTicker() override { stop(); }

  void stop() override {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    // Waits for a running callback to finish, except when called from that callback, where a
    // thread cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void loop() {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + period_;
    std::unique_lock lk(mu_);
    for (;;) {
      if (cv_.wait_until(lk, next, [&] { return stopped_; })) return;
      lk.unlock();
      onTick_();
      lk.lock();
      next += period_;
      auto now = Clock::now();
      // With a period of 100 ms, a callback that starts at 100 and ends at 350 is next run at 450.
      if (next <= now) next = now + period_;  // missed ticks are dropped
    }
  }

  std::chrono::milliseconds period_;
  std::function<void()> onTick_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

class SystemClock final : public Clock {
 public:
  std::unique_ptr<Ticker> newTicker(std::chrono::milliseconds period,
                                    std::function<void()> onTick) override {
    return std::make_unique<ThreadTicker>(period, std::move(onTick));
  }
};

}  // namespace

Clock& systemClock() {
  static SystemClock c;
  return c;
}

}  // namespace tv::vpn
