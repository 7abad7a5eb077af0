#include "vpn/windows/platform.h"

#include <atomic>
#include <cstring>

#include "base/private_mutex.h"
#include "vpn/messages.h"
#include "vpn/windows/guard.h"
#include "vpn/windows/netconf.h"
#include "vpn/windows/resolve.h"
#include "vpn/windows/watch.h"

namespace tv::vpn::win {
namespace {

// A guard of this platform; while one is held, protectDns has nothing to
// add (the guard blocks DNS outside the adapter already).
class CountedGuard final : public Guard {
 public:
  CountedGuard(std::unique_ptr<Guard> g, std::shared_ptr<std::atomic<int>> held)
      : g_(std::move(g)), held_(std::move(held)) {
    ++*held_;
  }
  ~CountedGuard() override {
    g_.reset();
    --*held_;
  }
  Status update(const GuardPolicy& p) override { return g_->update(p); }
  std::string describe() const override { return g_->describe(); }

 private:
  std::unique_ptr<Guard> g_;
  std::shared_ptr<std::atomic<int>> held_;
};

class WindowsPlatform final : public Platform {
 public:
  explicit WindowsPlatform(WindowsOptions o) : o_(std::move(o)) {
    if (!o_.api) o_.api = makeSystemApi();
    if (!o_.resolve) o_.resolve = resolveHost;
  }

  // One connection per machine: a mutex in the private namespace held for
  // the run, which the system drops with the process. Nothing else of an earlier run outlives
  // it for long: the DNS filters are dynamic, the adapter goes with its
  // handle, and a bypass route expires within 30 seconds (until then the new
  // run finds it existing and leaves it alone).
  Result<Cleanup> begin() override {
    auto lock = createPrivateMutex(o_.lockName);
    if (!lock) return std::move(lock).error();
    HANDLE h = lock->handle;
    if (lock->existed) {
      CloseHandle(h);
      return Error(kTextAlreadyConnected);
    }
    return Cleanup([h] { CloseHandle(h); });
  }

  Result<std::string> dataDirectory() override {
    if (!o_.dataDirectory) return Error(kTextUnsupported);
    return o_.dataDirectory();
  }

  Result<std::string> ensureDriver(const Context& ctx, const std::string& dataDir, const Progress& progress) override {
    if (!o_.ensureDriver) return Error(kTextUnsupported);
    return o_.ensureDriver(ctx, dataDir, progress);
  }

  Result<PreparedPeers> preparePeers(const Context& ctx, const profile::Profile& p) override {
    auto sys = o_.api;
    return vpn::preparePeers(ctx, p, o_.resolve, [sys](const IpAddr& a) { return bestRoute(*sys, a); });
  }

  Status refreshBypasses(std::vector<Bypass>& bypasses) override { return win::refreshBypasses(*o_.api, bypasses); }

  void removeBypasses(std::vector<Bypass>& bypasses) override { win::removeBypasses(*o_.api, bypasses); }

  Result<std::shared_ptr<Device>> openAdapter(const std::string& driver) override {
    if (!o_.openAdapter) return Error(kTextUnsupported);
    auto dev = o_.openAdapter(driver);
    // The watch leaves the adapter's own rows alone from now on.
    if (dev && *dev) adapterLuid_->store((*dev)->luid());
    return dev;
  }

  // The routes follow the families the adapter got (IPv4 only on a machine
  // with IPv6 turned off).
  Status configureAdapter(const Context& ctx, Device& dev, const profile::Profile& p) override {
    auto families = configureDevice(*o_.api, ctx, dev.luid(), p);
    if (!families) return std::move(families).error();
    families_ = *families;
    return {};
  }

  Result<std::unique_ptr<Guard>> holdGuard(const GuardPolicy& policy) override {
    auto g = holdWfpGuard(o_.api, policy);
    if (!g) return std::move(g).error();
    return std::unique_ptr<Guard>(new CountedGuard(std::move(*g), guardsHeld_));
  }
  Result<std::unique_ptr<NetworkWatch>> watchNetwork(NetworkEventHandler onEvent) override {
    WatchOptions w;
    w.api = o_.api;
    w.clock = o_.clock;
    w.adapterLuid = [luid = adapterLuid_] { return luid->load(); };
    return win::watchNetwork(std::move(w), std::move(onEvent));
  }

  // Under a guard the DNS blocks are the guard's (the adapter passes once its
  // policy names it); without one they come on their own.
  Result<Cleanup> protectDns(Device& dev) override {
    if (guardsHeld_->load() > 0) return Cleanup();
    return win::protectDns(o_.api, dev.luid());
  }

  // Route records carry what rebuilds their rows: the split route row is a
  // function of the adapter and the destination alone.
  Result<std::vector<Route>> installRoutes(Device& dev) override {
    auto rows = installVpnRoutes(*o_.api, dev.luid(), families_.ipv6);
    if (!rows) return std::move(rows).error();
    std::vector<Route> routes;
    for (const auto& row : *rows) {
      Route r;
      r.luid = row.InterfaceLuid.Value;
      r.index = row.InterfaceIndex;
      r.destination = prefixOf(row);
      routes.push_back(r);
    }
    return routes;
  }

  void removeRoutes(const std::vector<Route>& routes) override {
    std::vector<MIB_IPFORWARD_ROW2> rows;
    for (const auto& r : routes) rows.push_back(splitRouteRow(*o_.api, r.luid, r.destination));
    removeVpnRoutes(*o_.api, rows);
  }

  void flushDns() override { win::flushDns(*o_.api); }

 private:
  static IpPrefix prefixOf(const MIB_IPFORWARD_ROW2& row) {
    const SOCKADDR_INET& s = row.DestinationPrefix.Prefix;
    IpPrefix p;
    if (s.si_family == AF_INET) {
      std::array<std::uint8_t, 4> b;
      std::memcpy(b.data(), &s.Ipv4.sin_addr, 4);
      p.addr = IpAddr::v4(b);
    } else {
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &s.Ipv6.sin6_addr, 16);
      p.addr = IpAddr::v6(b);
    }
    p.bits = row.DestinationPrefix.PrefixLength;
    return p;
  }

  WindowsOptions o_;
  Families families_{true, true};
  // The NET_LUID of the adapter this platform opened last (0: none yet).
  std::shared_ptr<std::atomic<std::uint64_t>> adapterLuid_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<int>> guardsHeld_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace

std::unique_ptr<Platform> makeWindowsPlatform(WindowsOptions options) {
  return std::make_unique<WindowsPlatform>(std::move(options));
}

}  // namespace tv::vpn::win
