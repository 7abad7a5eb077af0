#include "vpn/windows/watch.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tv::vpn::win {

void Burst::add(Clock::TimePoint at, bool resume) {
  if (!first_) first_ = at;
  last_ = at;
  resumed_ = resumed_ || resume;
}

std::optional<Clock::TimePoint> Burst::due() const {
  if (!first_) return std::nullopt;
  return std::min(last_ + kWatchQuiet, *first_ + kWatchLongest);
}

std::optional<NetworkEvent> Burst::take(Clock::TimePoint now) {
  auto at = due();
  if (!at || now < *at) return std::nullopt;
  NetworkEvent e = resumed_ ? NetworkEvent::kResumed : NetworkEvent::kChanged;
  *this = Burst();
  return e;
}

ChangeNotifications::ChangeNotifications(std::shared_ptr<SystemApi> api, std::function<std::uint64_t()> adapterLuid,
                                         std::function<void()> onChange)
    : api_(std::move(api)), adapterLuid_(std::move(adapterLuid)), onChange_(std::move(onChange)) {}

Result<std::unique_ptr<ChangeNotifications>> ChangeNotifications::open(std::shared_ptr<SystemApi> api,
                                                                       std::function<std::uint64_t()> adapterLuid,
                                                                       std::function<void()> onChange) {
  std::unique_ptr<ChangeNotifications> n(
      new ChangeNotifications(std::move(api), std::move(adapterLuid), std::move(onChange)));
  SystemApi& sys = *n->api_;
  // No initial notification: whoever is told looks at the system itself.
  // A failure leaves the ones before it to the destructor.
  if (DWORD code = sys.notifyRouteChange2(AF_UNSPEC, onRoute, n.get(), FALSE, &n->handles_[0]))
    return Error::windows(code).wrap("NotifyRouteChange2");
  if (DWORD code = sys.notifyIpInterfaceChange(AF_UNSPEC, onInterface, n.get(), FALSE, &n->handles_[1]))
    return Error::windows(code).wrap("NotifyIpInterfaceChange");
  if (DWORD code = sys.notifyUnicastIpAddressChange(AF_UNSPEC, onAddress, n.get(), FALSE, &n->handles_[2]))
    return Error::windows(code).wrap("NotifyUnicastIpAddressChange");
  return n;
}

ChangeNotifications::~ChangeNotifications() { cancelAll(); }

void ChangeNotifications::cancelAll() {
  for (HANDLE& h : handles_) {
    if (h) (void)api_->cancelMibChangeNotify2(h);
    h = nullptr;
  }
}

bool ChangeNotifications::ours(std::uint64_t luid) const {
  std::uint64_t adapter = adapterLuid_ ? adapterLuid_() : 0;
  return adapter != 0 && luid == adapter;
}

VOID WINAPI ChangeNotifications::onRoute(PVOID self, PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE) {
  auto* n = static_cast<ChangeNotifications*>(self);
  // Without a row nothing tells it apart: it counts.
  if (row && (row->DestinationPrefix.PrefixLength != 0 || n->ours(row->InterfaceLuid.Value))) return;
  n->onChange_();
}

VOID WINAPI ChangeNotifications::onInterface(PVOID self, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE) {
  auto* n = static_cast<ChangeNotifications*>(self);
  if (row && n->ours(row->InterfaceLuid.Value)) return;
  n->onChange_();
}

VOID WINAPI ChangeNotifications::onAddress(PVOID self, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE) {
  auto* n = static_cast<ChangeNotifications*>(self);
  if (row && n->ours(row->InterfaceLuid.Value)) return;
  n->onChange_();
}

namespace {

// The events of both sources go into one burst under mu_; one thread
// reports the bursts when due, so the handler never runs on a system thread
// and never twice at once.
class Watch final : public NetworkWatch {
 public:
  Watch(std::shared_ptr<Clock> clock, NetworkEventHandler onEvent)
      : clock_(std::move(clock)), onEvent_(std::move(onEvent)) {
    clock_->addWatcher({&mu_, &cv_});
  }

  ~Watch() override {
    // The sources first: after these two no event comes in any more.
    notifications_.reset();
    power_.reset();
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    clock_->removeWatcher({&mu_, &cv_});
  }

  void event(bool resume) {
    {
      std::lock_guard lk(mu_);
      burst_.add(clock_->now(), resume);
    }
    cv_.notify_all();
  }

  void start(std::unique_ptr<ChangeNotifications> n, std::unique_ptr<PowerWindow> p) {
    notifications_ = std::move(n);
    power_ = std::move(p);
    thread_ = std::thread([this] { loop(); });
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (auto e = burst_.take(clock_->now())) {
        lk.unlock();
        onEvent_(*e);
        lk.lock();
        continue;
      }
      // Every wait goes through the clock (without a burst, until woken), so
      // a clock that tests move sees the thread settle.
      clock_->waitUntil(cv_, lk, burst_.due().value_or(Clock::TimePoint::max()));
    }
  }

  std::shared_ptr<Clock> clock_;
  NetworkEventHandler onEvent_;
  std::mutex mu_;
  std::condition_variable cv_;
  Burst burst_;
  bool stop_ = false;
  std::unique_ptr<ChangeNotifications> notifications_;
  std::unique_ptr<PowerWindow> power_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<NetworkWatch>> watchNetwork(WatchOptions o, NetworkEventHandler onEvent) {
  auto watch = std::make_unique<Watch>(o.clock ? o.clock : systemClock(), std::move(onEvent));
  Watch* w = watch.get();
  auto notifications = ChangeNotifications::open(o.api, o.adapterLuid, [w] { w->event(false); });
  if (!notifications) return std::move(notifications).error();
  auto power = o.api->watchPower([w](WPARAM e) {
    if (e == PBT_APMRESUMEAUTOMATIC || e == PBT_APMRESUMESUSPEND) w->event(true);
  });
  watch->start(std::move(*notifications), power ? std::move(*power) : nullptr);
  return std::unique_ptr<NetworkWatch>(std::move(watch));
}

}  // namespace tv::vpn::win
