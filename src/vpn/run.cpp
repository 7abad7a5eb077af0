#include "vpn/run.h"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/release.h"
#include "vpn/channel.h"

namespace tv::vpn {
namespace {

// Calls fn on a thread of its own as soon as ctx ends, until stop().
class AfterDone {
 public:
  AfterDone(const Context& ctx, std::function<void()> fn) : waker_(std::make_shared<Waker>()) {
    auto w = waker_;
    done_ = ctx.onDone([w] { w->wake(); });
    thread_ = std::thread([w, ctx, fn = std::move(fn)] {
      w->wait();
      if (ctx.done()) fn();
    });
  }
  AfterDone(const AfterDone&) = delete;
  AfterDone& operator=(const AfterDone&) = delete;
  ~AfterDone() { stop(); }

  // Returns once fn is known not to run any more (it may have run).
  void stop() {
    if (!thread_.joinable()) return;
    done_.stop();
    waker_->wake();
    thread_.join();
  }

 private:
  std::shared_ptr<Waker> waker_;
  DoneCallback done_;
  std::thread thread_;
};

class Run {
 public:
  Run(const Context& ctx, const std::string& seed, const Report& report, profile::Profile profile,
      Platform& platform, const SessionFactory& newSession, Clock& clock)
      : ctx_(ctx), seed_(seed), report_(report), profile_(std::move(profile)), platform_(platform),
        newSession_(newSession), clock_(clock) {}

  Status operator()() {
    if (auto st = body(); !st) result_ = std::move(st).error();
    releases_.release();
    if (result_) return *result_;
    return {};
  }

 private:
  void say(const std::string& text) {
    if (report_) report_(RunState{text, false, {}});
  }

  Status body() {
    if (auto st = profile::validate(profile_); !st) return st;

    auto dir = platform_.dataDirectory();
    if (!dir) return std::move(dir).error();

    auto driver = platform_.ensureDriver(ctx_, *dir, [this](const std::string& text) { say(text); });
    if (!driver) return std::move(driver).error();

    releases_.push([this] { platform_.flushDns(); });

    auto prepared = platform_.preparePeers(ctx_, profile_);
    if (!prepared) return std::move(prepared).error();
    bypasses_ = std::move(prepared->bypasses);

    if (auto st = platform_.refreshBypasses(bypasses_); !st) {
      platform_.removeBypasses(bypasses_);
      return st;
    }
    releases_.push([this] { platform_.removeBypasses(bypasses_); });

    startRefresher();
    releases_.push([this] { stopRefresher(); });

    profile_.peers = std::move(prepared->peers);

    say(kTextConnecting);
    auto made = newSession_(seed_, profile_);
    if (!made) return std::move(made).error();
    session_ = std::shared_ptr<Session>(std::move(*made));
    releases_.push([this] { session_->close(); });

    releases_.push([this] {
      if (result_ && !ctx_.done())
        result_ = result_->wrapAs(result_->message() + "\n" + session_->diagnostics());
    });

    auto closer = std::make_shared<AfterDone>(ctx_, [s = session_] { s->close(); });
    releases_.push([closer] { closer->stop(); });

    auto opened = platform_.openAdapter(*driver);
    if (!opened) return std::move(opened).error();
    device_ = std::move(*opened);
    releases_.push([this] { (void)device_->close(); });

    if (auto st = platform_.configureAdapter(ctx_, *device_, profile_); !st) return st;
    if (auto st = session_->start(device_); !st) return st;

    say(kTextProbing);
    if (auto st = session_->probe(ctx_); !st) return st;
    if (auto e = ctx_.err()) return *e;

    auto unprotect = platform_.protectDns(*device_);
    if (!unprotect) return std::move(unprotect).error();
    releases_.push([fn = std::move(*unprotect)] {
      if (fn) fn();
    });

    auto routes = platform_.installRoutes(*device_);
    if (!routes) return std::move(routes).error();
    releases_.push([this, rows = std::move(*routes)] { platform_.removeRoutes(rows); });

    platform_.flushDns();
    return connected();
  }

  Status connected() {
    auto waker = std::make_shared<Waker>();
    auto ticked = std::make_shared<std::atomic<bool>>(false);
    auto ticker = clock_.newTicker(kStatusPeriod, [waker, ticked] {
      ticked->store(true);
      waker->wake();
    });
    releases_.push([ticker = std::shared_ptr<Ticker>(std::move(ticker))] { ticker->stop(); });

    // Wake-ups from the other sources; they are only hints, the loop below
    // looks at the sources themselves.
    refreshErrors_->watch([waker] { waker->wake(); });
    device_->failures().watch([waker] { waker->wake(); });
    auto onCancel = ctx_.onDone([waker] { waker->wake(); });
    struct Unwatch {
      Run* run;
      DoneCallback& cb;
      ~Unwatch() {
        cb.stop();
        run->refreshErrors_->watch({});
        run->device_->failures().watch({});
      }
    } unwatch{this, onCancel};

    for (;;) {
      RunState s{kTextConnected, true, session_->diagnostics()};
      if (report_) report_(s);
      for (;;) {
        if (ctx_.done()) return {};
        if (auto e = refreshErrors_->take()) return *e;
        if (auto e = device_->failures().take()) return *e;
        if (ticked->exchange(false)) break;
        waker->wait();
      }
    }
  }

  void startRefresher() {
    auto child = withCancel(ctx_);
    Context rctx = child.ctx;
    refreshCancel_ = child.cancel;
    auto waker = std::make_shared<Waker>();
    auto ticked = std::make_shared<std::atomic<bool>>(false);
    auto ticker = clock_.newTicker(kRefreshPeriod, [waker, ticked] {
      ticked->store(true);
      waker->wake();
    });
    auto errors = refreshErrors_;
    refresher_ = std::thread([this, rctx, waker, ticked, errors, ticker = std::move(ticker)]() mutable {
      auto done = rctx.onDone([waker] { waker->wake(); });
      for (;;) {
        waker->wait();
        if (rctx.done()) break;
        if (!ticked->exchange(false)) continue;
        if (auto st = platform_.refreshBypasses(bypasses_); !st) {
          ticker->stop();
          done.stop();
          errors->offer(st.error());
          return;
        }
      }
      ticker->stop();
      done.stop();
    });
  }

  void stopRefresher() {
    refreshCancel_();
    if (refresher_.joinable()) refresher_.join();
  }

  Context ctx_;
  const std::string& seed_;
  const Report& report_;
  profile::Profile profile_;
  Platform& platform_;
  const SessionFactory& newSession_;
  Clock& clock_;

  std::optional<Error> result_;
  ReleaseStack releases_;
  std::vector<Bypass> bypasses_;
  Canceller refreshCancel_;
  std::thread refresher_;
  std::shared_ptr<ErrorChannel> refreshErrors_ = std::make_shared<ErrorChannel>();
  std::shared_ptr<Session> session_;
  std::shared_ptr<Device> device_;
};

}  // namespace

Status run(const Context& ctx, const std::string& seed, const Report& report,
           profile::Profile profile, Platform& platform, const SessionFactory& newSession,
           Clock& clock) {
  return Run(ctx, seed, report, std::move(profile), platform, newSession, clock)();
}

}  // namespace tv::vpn
