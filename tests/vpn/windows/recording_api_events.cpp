// The recording stand-in's change notifications and power window.
#include <mutex>

#include "vpn/windows/netconf.h"
#include "vpn/windows/recording_api.h"

namespace tv::vpn::test {

struct RecordingApi::Power {
  std::mutex mu;
  win::PowerHandler handler;  // empty while no window is open
};

// Closing takes the handler away under the power lock, so a firePower under
// way ends before the window is gone, as the window's own thread would.
class RecordingApi::PowerWindowStandIn final : public win::PowerWindow {
 public:
  explicit PowerWindowStandIn(std::shared_ptr<Power> power) : power_(std::move(power)) {}
  ~PowerWindowStandIn() override {
    std::lock_guard lk(power_->mu);
    power_->handler = nullptr;
  }

 private:
  std::shared_ptr<Power> power_;
};

DWORD RecordingApi::registerNotification(const char* function, int kind, ADDRESS_FAMILY family, void* callback,
                                         void* context, BOOLEAN initial, HANDLE* handle) {
  std::lock_guard lk(mu_);
  if (auto f = record(function, "family=" + std::to_string(family) + " initial=" + std::to_string(!!initial)))
    return *f;
  if (!callback || !handle) return finish(ERROR_INVALID_PARAMETER);
  HANDLE h = reinterpret_cast<HANDLE>(nextNotification_++);
  registrations_[h] = Registration{kind, callback, context, 0};
  *handle = h;
  return finish(0);
}

DWORD RecordingApi::notifyRouteChange2(ADDRESS_FAMILY family, PIPFORWARD_CHANGE_CALLBACK callback, void* context,
                                       BOOLEAN initialNotification, HANDLE* handle) {
  return registerNotification("NotifyRouteChange2", 0, family, reinterpret_cast<void*>(callback), context,
                              initialNotification, handle);
}

DWORD RecordingApi::notifyIpInterfaceChange(ADDRESS_FAMILY family, PIPINTERFACE_CHANGE_CALLBACK callback, void* context,
                                            BOOLEAN initialNotification, HANDLE* handle) {
  return registerNotification("NotifyIpInterfaceChange", 1, family, reinterpret_cast<void*>(callback), context,
                              initialNotification, handle);
}

DWORD RecordingApi::notifyUnicastIpAddressChange(ADDRESS_FAMILY family, PUNICAST_IPADDRESS_CHANGE_CALLBACK callback,
                                                 void* context, BOOLEAN initialNotification, HANDLE* handle) {
  return registerNotification("NotifyUnicastIpAddressChange", 2, family, reinterpret_cast<void*>(callback), context,
                              initialNotification, handle);
}

DWORD RecordingApi::cancelMibChangeNotify2(HANDLE handle) {
  std::unique_lock lk(mu_);
  if (auto f = record("CancelMibChangeNotify2", "handle=" + std::to_string(reinterpret_cast<std::uintptr_t>(handle))))
    return *f;
  auto it = registrations_.find(handle);
  if (it == registrations_.end()) return finish(ERROR_INVALID_PARAMETER);
  std::size_t at = calls_.size() - 1;
  // The system waits for a callback that is running.
  cv_.wait(lk, [&] { return registrations_.at(handle).calling == 0; });
  registrations_.erase(handle);
  calls_[at].result = 0;
  return 0;
}

template <typename Row, typename Callback>
int RecordingApi::fire(int kind, Row row, MIB_NOTIFICATION_TYPE type) {
  std::vector<std::pair<HANDLE, Registration>> targets;
  {
    std::lock_guard lk(mu_);
    for (auto& [h, r] : registrations_) {
      if (r.kind != kind) continue;
      ++r.calling;
      targets.emplace_back(h, r);
    }
  }
  for (auto& [h, r] : targets) {
    Row copy = row;  // each callback gets its own row, as from the system
    reinterpret_cast<Callback>(r.callback)(r.context, &copy, type);
    {
      std::lock_guard lk(mu_);
      --registrations_.at(h).calling;
    }
    cv_.notify_all();
  }
  return static_cast<int>(targets.size());
}

int RecordingApi::fireRoute(const MIB_IPFORWARD_ROW2& row, MIB_NOTIFICATION_TYPE type) {
  return fire<MIB_IPFORWARD_ROW2, PIPFORWARD_CHANGE_CALLBACK>(0, row, type);
}

int RecordingApi::fireInterface(const MIB_IPINTERFACE_ROW& row, MIB_NOTIFICATION_TYPE type) {
  return fire<MIB_IPINTERFACE_ROW, PIPINTERFACE_CHANGE_CALLBACK>(1, row, type);
}

int RecordingApi::fireAddress(const MIB_UNICASTIPADDRESS_ROW& row, MIB_NOTIFICATION_TYPE type) {
  return fire<MIB_UNICASTIPADDRESS_ROW, PUNICAST_IPADDRESS_CHANGE_CALLBACK>(2, row, type);
}

void RecordingApi::addInterfaceDns(std::uint64_t luid, bool up, const std::vector<std::string>& servers) {
  win::InterfaceDns i;
  i.luid = luid;
  i.up = up;
  for (const auto& text : servers) {
    auto at = text.find('%');
    auto a = *IpAddr::parse(text.substr(0, at));
    SOCKADDR_INET s = win::socketIP(a);
    if (at != std::string::npos) s.Ipv6.sin6_scope_id = static_cast<ULONG>(std::stoul(text.substr(at + 1)));
    i.servers.push_back(s);
  }
  std::lock_guard lk(mu_);
  interfaceDns_.push_back(std::move(i));
}

DWORD RecordingApi::getInterfaceDnsServers(std::vector<win::InterfaceDns>& out) {
  std::lock_guard lk(mu_);
  if (auto f = record("GetAdaptersAddresses", "")) return *f;
  out = interfaceDns_;
  return finish(0);
}

std::size_t RecordingApi::notificationsOpen() const {
  std::lock_guard lk(mu_);
  return registrations_.size();
}

Result<std::unique_ptr<win::PowerWindow>> RecordingApi::watchPower(win::PowerHandler onPower) {
  std::shared_ptr<Power> power;
  {
    std::lock_guard lk(mu_);
    if (auto f = record("WatchPower", "")) return Error::windows(*f).wrap("CreateWindowExW");
    if (!power_) power_ = std::make_shared<Power>();
    power = power_;
    finish(0);
  }
  {
    std::lock_guard lk(power->mu);
    power->handler = std::move(onPower);
  }
  return std::unique_ptr<win::PowerWindow>(new PowerWindowStandIn(std::move(power)));
}

bool RecordingApi::firePower(WPARAM event) {
  std::shared_ptr<Power> power;
  {
    std::lock_guard lk(mu_);
    power = power_;
  }
  if (!power) return false;
  std::lock_guard lk(power->mu);
  if (!power->handler) return false;
  power->handler(event);
  return true;
}

bool RecordingApi::powerWindowOpen() const {
  std::shared_ptr<Power> power;
  {
    std::lock_guard lk(mu_);
    power = power_;
  }
  if (!power) return false;
  std::lock_guard lk(power->mu);
  return static_cast<bool>(power->handler);
}

}  // namespace tv::vpn::test
