#include "vpn/run.h"

#include <condition_variable>
#include <memory>
#include <mutex>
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

// Deadlines every `period`, the first one period after the start. Taking a
// due tick moves to the next one; the ticks that passed while the taker was
// busy are dropped, never queued.
class Period {
 public:
  Period(const Clock& clock, Clock::Duration period) : clock_(clock), period_(period), next_(clock.now() + period) {}

  Clock::TimePoint next() const { return next_; }

  // True, once, when the next tick is due.
  bool take() {
    auto now = clock_.now();
    if (now < next_) return false;
    next_ += period_;
    if (next_ <= now) next_ = now + period_;
    return true;
  }

 private:
  const Clock& clock_;
  Clock::Duration period_;
  Clock::TimePoint next_;
};

class Run {
 public:
  Run(const Context& ctx, const std::string& seed, const Report& report, profile::Profile profile, Platform& platform,
      const SessionFactory& newSession, std::shared_ptr<Clock> clock)
      : ctx_(ctx),
        seed_(seed),
        report_(report),
        profile_(std::move(profile)),
        platform_(platform),
        newSession_(newSession),
        clock_(std::move(clock)) {}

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

    auto unlock = platform_.begin();
    if (!unlock) return std::move(unlock).error();
    releases_.push(std::move(*unlock));  // the stack skips an empty one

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
    profile::wipeKeys(profile_);  // the session has what it needs of them
    if (!made) return std::move(made).error();
    session_ = std::shared_ptr<Session>(std::move(*made));
    releases_.push([this] { session_->close(); });

    releases_.push([this] {
      if (result_ && !ctx_.done()) result_ = result_->wrapAs(result_->message() + "\n" + session_->diagnostics());
    });

    auto closer = std::make_shared<AfterDone>(ctx_, [s = session_] { s->close(); });
    releases_.push([closer] { closer->stop(); });

    auto opened = platform_.openAdapter(*driver);
    if (!opened) return std::move(opened).error();
    device_ = std::move(*opened);
    releases_.push([this] { (void)device_->close(); });

    // The DNS guard goes up before the adapter's DNS server is set: from then
    // until the split routes are in, a query to that server would otherwise
    // leave in clear by the physical interface (the first handshake alone may
    // take 90 seconds).
    auto unprotect = platform_.protectDns(*device_);
    if (!unprotect) return std::move(unprotect).error();
    releases_.push(std::move(*unprotect));  // the stack skips an empty one

    if (auto st = platform_.configureAdapter(ctx_, *device_, profile_); !st) return st;
    if (auto st = session_->start(device_); !st) return st;

    say(kTextProbing);
    if (auto st = session_->probe(ctx_); !st) return st;
    if (auto e = ctx_.err()) return *e;

    auto routes = platform_.installRoutes(*device_);
    if (!routes) return std::move(routes).error();
    releases_.push([this, rows = std::move(*routes)] { platform_.removeRoutes(rows); });

    platform_.flushDns();
    return connected();
  }

  // Reports the connection with fresh diagnostics every status period until
  // ctx ends, the refresher fails, the adapter fails or the tunnel stops by
  // itself.
  Status connected() {
    auto waker = std::make_shared<Waker>(clock_);
    Period status(*clock_, kStatusPeriod);

    // Wake-ups from the other sources; they are only hints, the loop below
    // looks at the sources themselves.
    refreshErrors_->watch([waker] { waker->wake(); });
    device_->failures().watch([waker] { waker->wake(); });
    session_->failures().watch([waker] { waker->wake(); });
    auto onCancel = ctx_.onDone([waker] { waker->wake(); });
    struct Unwatch {
      Run* run;
      DoneCallback& cb;
      ~Unwatch() {
        cb.stop();
        run->refreshErrors_->watch({});
        run->device_->failures().watch({});
        run->session_->failures().watch({});
      }
    } unwatch{this, onCancel};

    reportConnected();
    for (;;) {
      if (ctx_.done()) return {};
      if (auto e = refreshErrors_->take()) return *e;
      if (auto e = device_->failures().take()) return *e;
      if (auto e = session_->failures().take()) return *e;
      if (status.take()) {
        reportConnected();
        continue;
      }
      waker->sleepUntil(status.next());
    }
  }

  void reportConnected() {
    if (report_) report_(RunState{kTextConnected, true, session_->diagnostics()});
  }

  // Renews the bypass routes every refresh period on a thread of its own,
  // until the refresher's context ends or a renewal fails (its error then
  // goes to refreshErrors_).
  void startRefresher() {
    auto child = withCancel(ctx_);
    Context rctx = child.ctx;
    refreshCancel_ = child.cancel;
    auto waker = std::make_shared<Waker>(clock_);
    refresher_ =
        std::thread([this, rctx, waker, period = Period(*clock_, kRefreshPeriod), errors = refreshErrors_]() mutable {
          auto done = rctx.onDone([waker] { waker->wake(); });
          while (!rctx.done()) {
            if (!period.take()) {
              waker->sleepUntil(period.next());
              continue;
            }
            if (auto st = platform_.refreshBypasses(bypasses_); !st) {
              errors->offer(st.error());
              break;
            }
          }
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
  std::shared_ptr<Clock> clock_;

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

Status run(const Context& ctx, const std::string& seed, const Report& report, profile::Profile profile,
           Platform& platform, const SessionFactory& newSession, std::shared_ptr<Clock> clock) {
  return Run(ctx, seed, report, std::move(profile), platform, newSession, std::move(clock))();
}

}  // namespace tv::vpn
