#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace tv {
namespace detail {

struct ContextState {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;  // set once, when the context ends
  std::optional<Context::Clock::time_point> deadline;
  std::vector<std::weak_ptr<ContextState>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;

  void end(const Error& why) {
    std::vector<std::weak_ptr<ContextState>> kids;
    std::map<std::uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = why;
      kids.swap(children);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->end(why);
    }
    for (auto& [id, fn] : cbs) fn();
  }
};

namespace {

// One thread serves every deadline in the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static auto* t = new DeadlineTimer();  // never destroyed: the thread outlives statics
    return *t;
  }

  void add(Context::Clock::time_point at, std::weak_ptr<ContextState> s) {
    {
      std::lock_guard lk(mu_);
      queue_.emplace(at, std::move(s));
      if (!started_) {
        started_ = true;
        startDetached([this] { run(); });
      }
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (Context::Clock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto w = std::move(it->second);
      queue_.erase(it);
      lk.unlock();
      if (auto s = w.lock()) s->end(Error("context deadline exceeded", kDeadlineExceeded));
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<ContextState>> queue_;
  bool started_ = false;
};

}  // namespace
}  // namespace detail

bool DoneCallback::stop() {
  auto s = s_.lock();
  if (!s) return false;
  std::lock_guard lk(s->mu);
  return s->callbacks.erase(id_) > 0;
}

bool Context::done() const {
  if (!s_) return false;
  std::lock_guard lk(s_->mu);
  return s_->err.has_value();
}

std::optional<Error> Context::err() const {
  if (!s_) return std::nullopt;
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;  // fixed at creation
}

void Context::wait() const {
  if (!s_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->err.has_value(); });
}

bool Context::waitFor(Clock::duration d) const { return waitUntil(Clock::now() + d); }

bool Context::waitUntil(Clock::time_point t) const {
  if (!s_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_until(lk, t, [&] { return s_->err.has_value(); });
}

DoneCallback Context::onDone(std::function<void()> fn) const {
  if (!s_) return {};
  std::unique_lock lk(s_->mu);
  if (s_->err) {
    lk.unlock();
    fn();
    return {};
  }
  auto id = s_->nextId++;
  s_->callbacks.emplace(id, std::move(fn));
  return DoneCallback(s_, id);
}

void Canceller::operator()() const {
  if (s_) s_->end(Error("context canceled", kCanceled));
}

struct ContextFactory {
  static CancellableContext make(const Context& parent, std::optional<Context::Clock::time_point> deadline) {
    auto s = std::make_shared<detail::ContextState>();
    if (parent.s_ && parent.s_->deadline && (!deadline || *parent.s_->deadline < *deadline)) {
      deadline = parent.s_->deadline;
    }
    s->deadline = deadline;
    if (parent.s_) {
      std::unique_lock lk(parent.s_->mu);
      if (parent.s_->err) {
        auto why = *parent.s_->err;
        lk.unlock();
        s->end(why);
      } else {
        auto& kids = parent.s_->children;
        std::erase_if(kids, [](const auto& w) { return w.expired(); });
        kids.push_back(s);
      }
    }
    if (deadline) {
      if (Context::Clock::now() >= *deadline) {
        s->end(Error("context deadline exceeded", kDeadlineExceeded));
      } else {
        detail::DeadlineTimer::get().add(*deadline, s);
      }
    }
    return {Context(s), Canceller(s)};
  }
};

CancellableContext withCancel(const Context& parent) { return ContextFactory::make(parent, std::nullopt); }

CancellableContext withDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return ContextFactory::make(parent, deadline);
}

CancellableContext withTimeout(const Context& parent, Context::Clock::duration timeout) {
  return ContextFactory::make(parent, Context::Clock::now() + timeout);
}

}  // namespace tv
