// Small synchronisation pieces shared by the connection run and the devices.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace tv::vpn {

// A channel with room for one error. offer() never blocks: while an error
// waits, later ones are refused and stay with their sender.
class ErrorChannel {
 public:
  // True when the error was taken in.
  bool offer(const Error& e) {
    std::function<void()> w;
    {
      std::lock_guard lk(mu_);
      if (slot_) return false;
      slot_.emplace(e);
      w = watcher_;
    }
    if (w) w();
    return true;
  }

  std::optional<Error> take() {
    std::lock_guard lk(mu_);
    std::optional<Error> e = std::move(slot_);
    slot_.reset();
    return e;
  }

  bool ready() const {
    std::lock_guard lk(mu_);
    return slot_.has_value();
  }

  // fn runs after every accepted offer on the offering thread, and at once
  // here if an error already waits. An empty fn removes the watcher.
  void watch(std::function<void()> fn) {
    bool now;
    {
      std::lock_guard lk(mu_);
      watcher_ = fn;
      now = slot_.has_value();
    }
    if (now && fn) fn();
  }

 private:
  mutable std::mutex mu_;
  std::optional<Error> slot_;
  std::function<void()> watcher_;
};

// A wake-up flag: wake() from any thread; wait() until woken, or
// sleepUntil() until woken or a deadline on the given clock. Either re-arms
// it; a wake() that comes while nobody waits is kept for the next wait.
class Waker {
 public:
  explicit Waker(std::shared_ptr<Clock> clock = systemClock()) : clock_(std::move(clock)) {
    clock_->addWatcher({&mu_, &cv_});
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker() { clock_->removeWatcher({&mu_, &cv_}); }

  void wake() {
    {
      std::lock_guard lk(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }

  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return woken_; });
    woken_ = false;
  }

  // Callers look at what they wait for themselves.
  void sleepUntil(Clock::TimePoint deadline) {
    std::unique_lock lk(mu_);
    while (!woken_ && clock_->now() < deadline) clock_->waitUntil(cv_, lk, deadline);
    woken_ = false;
  }

 private:
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

}  // namespace tv::vpn
