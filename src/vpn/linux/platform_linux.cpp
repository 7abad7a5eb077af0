#include "vpn/linux/platform.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "vpn/linux/dns.h"
#include "vpn/linux/netlink.h"
#include "vpn/linux/tun.h"
#include "vpn/messages.h"
#include "store/store.h"
#include "vpn/peers.h"

namespace tv::vpn::sys {
namespace {

// getaddrinfo for both families on a thread of its own, so that the caller
// can give up when ctx ends (the lookup then finishes unobserved).
Result<std::vector<IpAddr>> resolveHost(const Context& ctx, const std::string& host) {
  return awaitDetached<std::vector<IpAddr>>(ctx, [host]() -> Result<std::vector<IpAddr>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return Error(std::string("getaddrinfo: ") + ::gai_strerror(rc));
    std::vector<IpAddr> out;
    for (auto* a = res; a; a = a->ai_next) {
      if (a->ai_family == AF_INET) {
        auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        std::array<std::uint8_t, 4> b;
        std::memcpy(b.data(), &sin->sin_addr, 4);
        out.push_back(IpAddr::v4(b));
      } else if (a->ai_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
        std::array<std::uint8_t, 16> b;
        std::memcpy(b.data(), &sin6->sin6_addr, 16);
        out.push_back(IpAddr::v6(b, sin6->sin6_scope_id ? std::to_string(sin6->sin6_scope_id) : ""));
      }
    }
    ::freeaddrinfo(res);
    return out;
  });
}

RouteSpec bypassRoute(const Bypass& b) {
  RouteSpec r;
  r.destination = IpPrefix{b.address, b.address.is4() ? 32 : 128};
  r.index = b.index;
  if (b.hasNextHop && !b.nextHop.isUnspecified()) r.gateway = b.nextHop;
  r.expires = kBypassLifetime;
  return r;
}

bool isHostRoute(const RouteSpec& r) { return r.destination.bits == (r.destination.addr.is4() ? 32 : 128); }

// Stand-ins until this system's guard and watch are built: they permit
// everything and report nothing.
class OpenGuard final : public Guard {
 public:
  Status update(const GuardPolicy&) override { return {}; }
  std::string describe() const override { return {}; }
};
class NoNetworkWatch final : public NetworkWatch {};

class LinuxPlatform final : public Platform {
 public:
  explicit LinuxPlatform(LinuxOptions o) : o_(std::move(o)) {}

  Result<Cleanup> begin() override {
    auto dir = o_.lockFile.substr(0, o_.lockFile.rfind('/'));
    if (!dir.empty()) ::mkdir(dir.c_str(), 0755);
    int fd = ::open(o_.lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error::posix(errno).wrap(o_.lockFile);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      if (e == EINTR) continue;
      ::close(fd);
      if (e == EWOULDBLOCK) return Error(kTextAlreadyConnected);
      return Error::posix(e).wrap(o_.lockFile);
    }
    // Nobody else connects now: whatever of ours is still in the system was
    // left by a run that died. The resolver file goes first, as the peers'
    // names are about to be looked up through it.
    recoverResolvConf(o_.resolvConf, o_.resolvBackup);
    removeStaleBypasses();
    return Cleanup([fd] { ::close(fd); });  // closing drops the lock
  }

  Result<std::string> dataDirectory() override {
    if (!o_.dataDir.empty()) return o_.dataDir;
    return store::directory();
  }

  // The kernel has the TUN driver; there is nothing to fetch.
  Result<std::string> ensureDriver(const Context&, const std::string&, const Progress&) override {
    return std::string();
  }

  Result<PreparedPeers> preparePeers(const Context& ctx, const profile::Profile& p) override {
    return vpn::preparePeers(ctx, p, resolveHost, [](const IpAddr& a) -> Result<BestRoute> {
      auto nl = Netlink::open();
      if (!nl) return std::move(nl).error();
      auto r = nl->lookup(a);
      if (!r) return std::move(r).error();
      if (!r->unicast || r->index == 0) return Error(kTextNoRoute);
      BestRoute best;
      best.index = r->index;
      if (r->gateway) {
        best.nextHop = *r->gateway;
        best.hasNextHop = true;
      }
      return best;
    });
  }

  Status refreshBypasses(std::vector<Bypass>& bypasses) override {
    auto nl = Netlink::open();
    if (!nl) return std::move(nl).error();
    for (auto& b : bypasses) {
      auto route = bypassRoute(b);
      auto st = nl->addRoute(route, AddMode::exclusive);
      if (st) {
        b.owned = true;
        continue;
      }
      if (st.error().posixCode() != EEXIST) return st;
      // Somebody else's route is left exactly as it is.
      if (b.owned) {
        if (auto renewed = nl->addRoute(route, AddMode::replace); !renewed) return renewed;
      }
    }
    return {};
  }

  void removeBypasses(std::vector<Bypass>& bypasses) override {
    auto nl = Netlink::open();
    if (!nl) return;
    for (auto& b : bypasses)
      if (b.owned) (void)nl->deleteRoute(bypassRoute(b));
  }

  Result<std::shared_ptr<Device>> openAdapter(const std::string&) override {
    auto dev = TunDevice::open(o_.adapterName);
    if (!dev) return std::move(dev).error();
    return std::shared_ptr<Device>(std::move(*dev));
  }

  Status configureAdapter(const Context& ctx, Device& dev, const profile::Profile& p) override {
    auto* tun = dynamic_cast<TunDevice*>(&dev);
    if (!tun) return Error(kTextNotTun);
    auto nl = Netlink::open();
    if (!nl) return std::move(nl).error();

    std::string v4 = p.address.substr(0, p.address.find('/'));
    for (const auto& text : {v4, std::string(kAdapterIPv6)}) {
      auto a = IpAddr::parse(text);
      if (!a) return Error::posix(EINVAL).wrap("RTM_NEWADDR");
      if (auto st = nl->addAddress(tun->index(), *a, a->is4() ? 32 : 128); !st) return st;
    }
    // One MTU serves both families here, and IPv6 needs at least 1280: a
    // smaller IPv4 MTU is set on the IPv4 routes instead.
    auto mtu = static_cast<std::uint32_t>(p.mtu);
    tun->ipv4Mtu = mtu < 1280 ? mtu : 0;
    if (auto st = nl->setLink(tun->index(), std::max<std::uint32_t>(mtu, 1280), true); !st) return st;

    bool resolved =
        o_.dns == LinuxOptions::Dns::resolved || (o_.dns == LinuxOptions::Dns::automatic && resolvedAvailable());
    auto undo = resolved ? useResolved(ctx, tun->name(), p.dns) : useResolvConf(o_.resolvConf, o_.resolvBackup, p.dns);
    if (!undo) return std::move(undo).error();
    tun->onClose(std::move(*undo));
    return {};
  }

  Result<std::unique_ptr<Guard>> holdGuard(const GuardPolicy&) override {
    return std::unique_ptr<Guard>(new OpenGuard);
  }
  Result<std::unique_ptr<NetworkWatch>> watchNetwork(NetworkEventHandler) override {
    return std::unique_ptr<NetworkWatch>(new NoNetworkWatch);
  }

  Result<Cleanup> protectDns(Device& dev) override {
    // Losing the protection while connected is an adapter failure: the run
    // ends rather than going on with DNS open to leaks. The clean-up runs
    // before the adapter closes, so the adapter outlives the watcher.
    auto undo = blockOutsideDns(o_.nftTable, dev.name(), [&dev](const Error& e) { dev.failures().offer(e); });
    if (!undo) return std::move(undo).error();
    return Cleanup(std::move(*undo));
  }

  Result<std::vector<Route>> installRoutes(Device& dev) override {
    auto nl = Netlink::open();
    if (!nl) return std::move(nl).error();
    std::uint32_t ipv4Mtu = 0;
    if (auto* tun = dynamic_cast<TunDevice*>(&dev)) ipv4Mtu = tun->ipv4Mtu;
    std::vector<Route> made;
    for (const char* text : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}) {
      Route r;
      r.destination = *IpPrefix::parse(text);
      r.index = dev.index();
      auto spec = splitRoute(r);
      if (r.destination.addr.is4()) spec.mtu = ipv4Mtu;
      if (auto st = nl->addRoute(spec, AddMode::exclusive); !st) {
        removeRoutes(made);
        return st.error();
      }
      made.push_back(r);
    }
    return made;
  }

  void removeRoutes(const std::vector<Route>& routes) override {
    auto nl = Netlink::open();
    if (!nl) return;
    for (auto& r : routes) (void)nl->deleteRoute(splitRoute(r));
  }

  void flushDns() override {
    if (o_.dns != LinuxOptions::Dns::file && resolvedAvailable()) flushResolved();
  }

 private:
  static RouteSpec splitRoute(const Route& r) {
    RouteSpec s;
    s.destination = r.destination;
    s.index = r.index;
    return s;
  }

  // IPv4 host routes have no lifetime on Linux: a run that was killed leaves
  // its bypasses behind. They carry this client's protocol number, and the
  // caller holds the one-connection lock, so any still there are leftovers.
  void removeStaleBypasses() {
    auto nl = Netlink::open();
    if (!nl) return;
    for (int family : {AF_INET, AF_INET6}) {
      auto routes = nl->routes(family);
      if (!routes) continue;
      for (auto& r : *routes)
        if (r.protocol == kRouteProtocol && isHostRoute(r)) (void)nl->deleteRoute(r);
    }
  }

  LinuxOptions o_;
};

}  // namespace

std::unique_ptr<Platform> makeLinuxPlatform(LinuxOptions options) {
  return std::make_unique<LinuxPlatform>(std::move(options));
}

}  // namespace tv::vpn::sys
