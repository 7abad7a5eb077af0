// One thread running timed callbacks on the device's clock.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace tv::wireguard {

class TimerService;

// A re-armable one-shot timer. Its callback runs on the service's thread.
class Timer {
 public:
  Timer(TimerService& svc, std::function<void()> fn);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // (Re)arms for `d` from now. Pushing an armed timer later (what every
  // packet does to some) only notes the new time: the entry in the queue
  // stays where it is and is moved on when it comes up, so that costs no
  // reordering, no allocation and no wake of the service's thread.
  void mod(Clock::Duration d);
  // Disarms; a callback already running is not waited for. The queue entry
  // stays until it comes up (or the timer is armed again).
  void del();
  // Disarms and waits until a running callback has returned. Never call it
  // from the timer's own callback.
  void delSync();
  bool pending() const;

 private:
  friend class TimerService;
  TimerService& svc_;
  std::function<void()> fn_;
  bool pending_ = false;  // armed: the callback runs at want_
  bool queued_ = false;   // it_ is this timer's entry, due no later than want_ while armed
  Clock::TimePoint want_{};
  std::multimap<Clock::TimePoint, Timer*>::iterator it_;
};

class TimerService {
 public:
  explicit TimerService(std::shared_ptr<Clock> clock);
  ~TimerService();
  void stop();
  const Clock& clock() const { return *clock_; }

 private:
  friend class Timer;
  void run();
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::multimap<Clock::TimePoint, Timer*> queue_;
  Timer* running_ = nullptr;
  bool stop_ = false;
  // When the thread waits for the clock: until when (it need not be woken
  // for anything due later); the earliest time while it is awake.
  Clock::TimePoint wakeAt_ = Clock::TimePoint::min();
  std::thread thread_;
};

}  // namespace tv::wireguard
