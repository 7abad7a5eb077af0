// The timer service, and the peers' timer events and handlers on top of it.
#include "wireguard/timers.h"

#include "wireguard/device_impl.h"

namespace tv::wireguard {

Timer::Timer(TimerService& svc, std::function<void()> fn) : svc_(svc), fn_(std::move(fn)) {}

Timer::~Timer() { delSync(); }

void Timer::mod(Clock::Duration d) {
  std::lock_guard lock(svc_.mu_);
  if (svc_.stop_) return;
  auto at = svc_.clock_->now() + d;
  want_ = at;
  pending_ = true;
  if (queued_ && it_->first <= at) return;
  if (queued_) {
    // Earlier than its entry: the entry moves (its node is reused).
    auto node = svc_.queue_.extract(it_);
    node.key() = at;
    it_ = svc_.queue_.insert(std::move(node));
  } else {
    it_ = svc_.queue_.emplace(at, this);
    queued_ = true;
  }
  if (at < svc_.wakeAt_) svc_.cv_.notify_all();
}

void Timer::del() {
  std::lock_guard lock(svc_.mu_);
  pending_ = false;
}

void Timer::delSync() {
  std::unique_lock lock(svc_.mu_);
  if (queued_) svc_.queue_.erase(it_);
  queued_ = false;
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
  for (auto& [at, t] : queue_) t->pending_ = t->queued_ = false;
  queue_.clear();
}

void TimerService::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (queue_.empty()) {
      wakeAt_ = Clock::TimePoint::max();
      clock_->waitUntil(cv_, lock, Clock::TimePoint::max());
      wakeAt_ = Clock::TimePoint::min();
      continue;
    }
    auto it = queue_.begin();
    auto now = clock_->now();
    if (it->first > now) {
      wakeAt_ = it->first;
      clock_->waitUntil(cv_, lock, it->first);
      wakeAt_ = Clock::TimePoint::min();
      continue;
    }
    Timer* t = it->second;
    if (t->pending_ && t->want_ > now) {
      // Pushed later since it was queued: on to the time it now wants.
      auto node = queue_.extract(it);
      node.key() = t->want_;
      t->it_ = queue_.insert(std::move(node));
      continue;
    }
    queue_.erase(it);
    t->queued_ = false;
    if (!t->pending_) continue;  // disarmed meanwhile
    t->pending_ = false;
    running_ = t;
    lock.unlock();
    t->fn_();
    lock.lock();
    running_ = nullptr;
    idle_.notify_all();
  }
}

// ---- the peers' timers ----

void Peer::timersDataSent() {
  if (timersActive() && !newHandshakeTimer.pending())
    newHandshakeTimer.mod(kKeepaliveTimeout + kRekeyTimeout + dev.jitter());
}

void Peer::timersDataReceived() {
  if (!timersActive()) return;
  if (!sendKeepaliveTimer.pending()) {
    sendKeepaliveTimer.mod(kKeepaliveTimeout);
  } else {
    std::lock_guard lock(mu);
    needAnotherKeepalive = true;
  }
}

void Peer::timersAnyAuthenticatedPacketSent() {
  if (timersActive()) sendKeepaliveTimer.del();
}

void Peer::timersAnyAuthenticatedPacketReceived() {
  if (timersActive()) newHandshakeTimer.del();
}

void Peer::timersHandshakeInitiated() {
  if (timersActive()) retransmitTimer.mod(kRekeyTimeout + dev.jitter());
}

void Peer::timersHandshakeComplete() {
  if (timersActive()) retransmitTimer.del();
  {
    std::lock_guard lock(mu);
    handshakeAttempts = 0;
    sentLastMinuteHandshake = false;
  }
  lastHandshakeNs.store(dev.clock().wallNow().time_since_epoch().count());
}

void Peer::timersSessionDerived() {
  if (timersActive()) zeroKeysTimer.mod(kRejectAfterTime * 3);
}

void Peer::timersAnyAuthenticatedPacketTraversal() {
  auto interval = keepaliveInterval.load(std::memory_order_relaxed);
  if (interval > 0 && timersActive()) persistentKeepaliveTimer.mod(std::chrono::seconds(interval));
}

void Peer::expiredRetransmitHandshake() {
  int attempts;
  {
    std::lock_guard lock(mu);
    if (!running.load()) return;
    attempts = handshakeAttempts;
    if (attempts <= kMaxTimerHandshakes) handshakeAttempts++;
  }
  if (attempts > kMaxTimerHandshakes) {
    dev.verbose(name + " - Handshake did not complete after " + std::to_string(attempts + 2) + " attempts, giving up");
    sendKeepaliveTimer.del();
    {
      std::lock_guard lock(mu);
      staged.clear();
    }
    if (!zeroKeysTimer.pending()) zeroKeysTimer.mod(kRejectAfterTime * 3);
    return;
  }
  dev.verbose(name + " - Handshake did not complete after " + std::to_string(kRekeyTimeout / std::chrono::seconds(1)) +
              " seconds, retrying (try " + std::to_string(attempts + 2) + ")");
  sendHandshakeInitiation(true);
}

void Peer::expiredSendKeepalive() {
  sendKeepalive();
  bool again = false;
  {
    std::lock_guard lock(mu);
    again = needAnotherKeepalive;
    needAnotherKeepalive = false;
  }
  if (again && timersActive()) sendKeepaliveTimer.mod(kKeepaliveTimeout);
}

void Peer::expiredNewHandshake() {
  dev.verbose(name + " - Retrying handshake because we stopped hearing back after " +
              std::to_string((kKeepaliveTimeout + kRekeyTimeout) / std::chrono::seconds(1)) + " seconds");
  sendHandshakeInitiation(false);
}

void Peer::expiredZeroKeyMaterial() {
  dev.verbose(name + " - Removing all keys, since we haven't received a new one in " +
              std::to_string(kRejectAfterTime * 3 / std::chrono::seconds(1)) + " seconds");
  zeroAndFlushAll();
}

void Peer::expiredPersistentKeepalive() {
  if (keepaliveInterval.load() > 0) sendKeepalive();
}

}  // namespace tv::wireguard
