#include "wireguard/timers.h"

namespace tv::wireguard {

Timer::Timer(TimerService& svc, std::function<void()> fn) : svc_(svc), fn_(std::move(fn)) {}

Timer::~Timer() { delSync(); }

void Timer::mod(Clock::Duration d) {
  std::lock_guard lock(svc_.mu_);
  if (svc_.stop_) return;
  if (pending_) svc_.queue_.erase(it_);
  auto at = svc_.clock_->now() + d;
  bool first = svc_.queue_.empty() || at < svc_.queue_.begin()->first;
  it_ = svc_.queue_.emplace(at, this);
  pending_ = true;
  if (first) svc_.cv_.notify_all();
}

void Timer::del() {
  std::lock_guard lock(svc_.mu_);
  if (pending_) svc_.queue_.erase(it_);
  pending_ = false;
}

void Timer::delSync() {
  std::unique_lock lock(svc_.mu_);
  if (pending_) svc_.queue_.erase(it_);
  pending_ = false;
  if (svc_.thread_.get_id() == std::this_thread::get_id()) return;
  svc_.idle_.wait(lock, [&] { return svc_.running_ != this; });
}

bool Timer::pending() const {
  std::lock_guard lock(svc_.mu_);
  return pending_;
}

TimerService::TimerService(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {
  clock_->addWatcher({&mu_, &cv_});
  thread_ = std::thread([this] { run(); });
}

TimerService::~TimerService() { stop(); }

void TimerService::stop() {
  {
    std::lock_guard lock(mu_);
    if (stop_ && !thread_.joinable()) return;
    stop_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  clock_->removeWatcher({&mu_, &cv_});
  std::lock_guard lock(mu_);
  for (auto& [at, t] : queue_) t->pending_ = false;
  queue_.clear();
}

void TimerService::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (queue_.empty()) {
      clock_->waitUntil(cv_, lock, Clock::TimePoint::max());
      continue;
    }
    auto it = queue_.begin();
    if (it->first > clock_->now()) {
      clock_->waitUntil(cv_, lock, it->first);
      continue;
    }
    Timer* t = it->second;
    queue_.erase(it);
    t->pending_ = false;
    running_ = t;
    lock.unlock();
    t->fn_();
    lock.lock();
    running_ = nullptr;
    idle_.notify_all();
  }
}

}  // namespace tv::wireguard
