// Cancellation contexts.
//
// A Context ends when it is cancelled, when its deadline passes, or when its
// parent ends; err() then tells why ("context canceled" or "context deadline
// exceeded"). Contexts are cheap shared handles and safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"
#include "base/result.h"
#include "base/thread.h"

namespace tv {

inline constexpr ErrorKind kCanceled{"context canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};

namespace detail {
struct ContextState;
}

// Handle of a callback registered with Context::onDone.
class DoneCallback {
 public:
  DoneCallback() = default;
  // Unregisters the callback. True when it had not run and now never will.
  bool stop();

 private:
  friend class Context;
  DoneCallback(std::weak_ptr<detail::ContextState> s, std::uint64_t id) : s_(std::move(s)), id_(id) {}
  std::weak_ptr<detail::ContextState> s_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never ends, has no deadline.
  Context() = default;
  static Context background() { return {}; }

  bool done() const;
  // Why the context ended; empty while it has not.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Block until the context ends. The timed forms return true if it ended,
  // false if the time ran out first.
  void wait() const;
  bool waitFor(Clock::duration d) const;
  bool waitUntil(Clock::time_point t) const;

  // Runs fn once when the context ends, on the thread that ends it, or at once
  // on this thread if it already has. The background context never runs it.
  DoneCallback onDone(std::function<void()> fn) const;

 private:
  friend class Canceller;
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

// Ends the context it was made with. Calling it again does nothing.
class Canceller {
 public:
  Canceller() = default;
  void operator()() const;

 private:
  friend struct ContextFactory;
  explicit Canceller(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

struct CancellableContext {
  Context ctx;
  Canceller cancel;
};

CancellableContext withCancel(const Context& parent);
CancellableContext withDeadline(const Context& parent, Context::Clock::time_point deadline);
CancellableContext withTimeout(const Context& parent, Context::Clock::duration timeout);

// Runs fn on a thread of its own and returns its result, or the context's
// error as soon as ctx ends first. For blocking calls that cannot be
// cancelled (a name lookup): the call then finishes unobserved, so fn must
// own everything it uses.
template <class T>
Result<T> awaitDetached(const Context& ctx, std::function<Result<T>()> fn) {
  if (ctx.done()) return *ctx.err();
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> result;
  };
  auto st = std::make_shared<State>();
  startDetached([st, fn = std::move(fn)] {
    auto r = fn();
    std::lock_guard lk(st->mu);
    st->result.emplace(std::move(r));
    st->cv.notify_all();
  });
  auto wake = ctx.onDone([st] {
    std::lock_guard lk(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lk(st->mu);
  st->cv.wait(lk, [&] { return st->result.has_value() || ctx.done(); });
  auto result = std::move(st->result);
  lk.unlock();
  wake.stop();  // else a long-lived context keeps it, and st, until it ends
  if (!result) return *ctx.err();
  return std::move(*result);
}

}  // namespace tv
