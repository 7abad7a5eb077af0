#include "vpn/linux/netlink.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The kernel's NLMSG_OK compares its unsigned length field with a signed one.
#pragma GCC diagnostic ignored "-Wsign-compare"

namespace tv::vpn::sys {

// One request: the netlink header, the family header, then attributes.
struct Netlink::Message {
  std::vector<std::uint8_t> buf;

  Message(std::uint16_t type, std::uint16_t flags) {
    buf.resize(NLMSG_HDRLEN);
    auto* h = header();
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST);
  }
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf.data()); }

  // The family header. Fill it in before adding attributes: they may move buf.
  template <class T>
  T* body() {
    std::size_t at = buf.size();
    buf.resize(at + NLMSG_ALIGN(sizeof(T)));
    return reinterpret_cast<T*>(buf.data() + at);
  }

  void attr(std::uint16_t type, const void* data, std::size_t len) {
    std::size_t at = buf.size();
    buf.resize(at + RTA_ALIGN(RTA_LENGTH(len)));
    auto* a = reinterpret_cast<rtattr*>(buf.data() + at);
    a->rta_type = type;
    a->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(len));
    if (len) std::memcpy(RTA_DATA(a), data, len);
  }
  void u32(std::uint16_t type, std::uint32_t v) { attr(type, &v, sizeof v); }
  void address(std::uint16_t type, const IpAddr& a) { attr(type, a.bytes().data(), a.is4() ? 4 : 16); }
  std::size_t nest(std::uint16_t type) {
    std::size_t at = buf.size();
    attr(type, nullptr, 0);
    return at;
  }
  void endNest(std::size_t at) {
    reinterpret_cast<rtattr*>(buf.data() + at)->rta_len = static_cast<std::uint16_t>(buf.size() - at);
  }
  void finish(std::uint32_t seq) {
    header()->nlmsg_len = static_cast<std::uint32_t>(buf.size());
    header()->nlmsg_seq = seq;
  }
};

namespace {

int familyOf(const IpAddr& a) { return a.is4() ? AF_INET : AF_INET6; }

std::optional<IpAddr> addressFrom(int family, const rtattr* a) {
  std::size_t len = RTA_PAYLOAD(a);
  auto* p = static_cast<const std::uint8_t*>(RTA_DATA(a));
  if (family == AF_INET && len == 4) return IpAddr::v4({p[0], p[1], p[2], p[3]});
  if (family == AF_INET6 && len == 16) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), p, 16);
    return IpAddr::v6(b);
  }
  return std::nullopt;
}

IpAddr zeroOf(int family) { return family == AF_INET ? IpAddr::v4({0, 0, 0, 0}) : IpAddr::v6({}); }

template <class Fn>
void eachAttr(const nlmsghdr* h, std::size_t bodyLen, Fn fn) {
  auto* a =
      reinterpret_cast<const rtattr*>(reinterpret_cast<const std::uint8_t*>(NLMSG_DATA(h)) + NLMSG_ALIGN(bodyLen));
  int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(bodyLen));
  for (; RTA_OK(a, len); a = RTA_NEXT(a, len)) fn(a);
}

}  // namespace

Result<Netlink> Netlink::open() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Error::posix(errno).wrap("netlink");
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return Error::posix(e).wrap("netlink");
  }
  int one = 1;
  // Errors then carry the request's attributes that the kernel objected to;
  // harmless where unsupported.
  (void)::setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
  return Netlink(fd);
}

Netlink& Netlink::operator=(Netlink&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    seq_ = o.seq_;
    o.fd_ = -1;
  }
  return *this;
}

Netlink::~Netlink() {
  if (fd_ >= 0) ::close(fd_);
}

Status Netlink::exchange(Message& m, const char* what, std::vector<std::vector<std::uint8_t>>* replies) {
  std::uint32_t seq = ++seq_;
  bool dump = (m.header()->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  if (!replies) m.header()->nlmsg_flags |= NLM_F_ACK;
  m.finish(seq);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  if (::sendto(fd_, m.buf.data(), m.buf.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    return Error::posix(errno).wrap(what);

  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::posix(errno).wrap(what);
    }
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;  // a late answer to an earlier request
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        if (err->error == 0) return {};
        return Error::posix(-err->error).wrap(what);
      }
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (replies) {
        auto* p = reinterpret_cast<std::uint8_t*>(h);
        replies->emplace_back(p, p + h->nlmsg_len);
        if (!dump) return {};
      }
    }
  }
}

Result<std::uint32_t> Netlink::linkIndex(const std::string& name) {
  Message m(RTM_GETLINK, 0);
  m.body<ifinfomsg>()->ifi_family = AF_UNSPEC;
  m.attr(IFLA_IFNAME, name.c_str(), name.size() + 1);
  std::vector<std::vector<std::uint8_t>> replies;
  if (auto st = exchange(m, "RTM_GETLINK", &replies); !st) return st.error();
  if (replies.empty()) return Error::posix(ENODEV).wrap("RTM_GETLINK");
  auto* h = reinterpret_cast<const nlmsghdr*>(replies[0].data());
  return static_cast<std::uint32_t>(static_cast<const ifinfomsg*>(NLMSG_DATA(h))->ifi_index);
}

Status Netlink::setLink(std::uint32_t index, std::uint32_t mtu, bool up) {
  Message m(RTM_NEWLINK, 0);
  auto* ifi = m.body<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(index);
  ifi->ifi_change = IFF_UP;
  ifi->ifi_flags = up ? IFF_UP : 0;
  if (mtu) m.u32(IFLA_MTU, mtu);
  return exchange(m, "RTM_NEWLINK", nullptr);
}

Status Netlink::addAddress(std::uint32_t index, const IpAddr& address, int prefixLength) {
  Message m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
  auto* ifa = m.body<ifaddrmsg>();
  ifa->ifa_family = static_cast<std::uint8_t>(familyOf(address));
  ifa->ifa_prefixlen = static_cast<std::uint8_t>(prefixLength);
  ifa->ifa_index = index;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  std::uint32_t flags = IFA_F_PERMANENT;
  if (address.is6()) flags |= IFA_F_NODAD;
  ifa->ifa_flags = static_cast<std::uint8_t>(flags);
  m.address(IFA_LOCAL, address);
  m.address(IFA_ADDRESS, address);
  m.u32(IFA_FLAGS, flags);
  return exchange(m, "RTM_NEWADDR", nullptr);
}

Status Netlink::addRoute(const RouteSpec& r, AddMode mode) {
  std::uint16_t flags = mode == AddMode::exclusive ? (NLM_F_CREATE | NLM_F_EXCL) : NLM_F_REPLACE;
  Message m(RTM_NEWROUTE, flags);
  auto* rt = m.body<rtmsg>();
  int family = familyOf(r.destination.addr);
  rt->rtm_family = static_cast<std::uint8_t>(family);
  rt->rtm_dst_len = static_cast<std::uint8_t>(r.destination.bits);
  rt->rtm_table = RT_TABLE_MAIN;
  rt->rtm_protocol = r.protocol;
  rt->rtm_scope = r.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  rt->rtm_type = RTN_UNICAST;
  m.address(RTA_DST, r.destination.addr);
  if (r.index) m.u32(RTA_OIF, r.index);
  if (r.gateway) m.address(RTA_GATEWAY, *r.gateway);
  m.u32(RTA_PRIORITY, r.priority);
  if (r.expires && family == AF_INET6) m.u32(RTA_EXPIRES, r.expires);
  if (r.mtu) {
    auto at = m.nest(RTA_METRICS);
    m.u32(RTAX_MTU, r.mtu);
    m.endNest(at);
  }
  return exchange(m, "RTM_NEWROUTE", nullptr);
}

Status Netlink::deleteRoute(const RouteSpec& r) {
  Message m(RTM_DELROUTE, 0);
  auto* rt = m.body<rtmsg>();
  rt->rtm_family = static_cast<std::uint8_t>(familyOf(r.destination.addr));
  rt->rtm_dst_len = static_cast<std::uint8_t>(r.destination.bits);
  rt->rtm_table = RT_TABLE_MAIN;
  // With a protocol given, the kernel deletes only a route of that protocol.
  rt->rtm_protocol = r.protocol;
  rt->rtm_scope = RT_SCOPE_NOWHERE;
  m.address(RTA_DST, r.destination.addr);
  if (r.index) m.u32(RTA_OIF, r.index);
  if (r.gateway) m.address(RTA_GATEWAY, *r.gateway);
  m.u32(RTA_PRIORITY, r.priority);
  return exchange(m, "RTM_DELROUTE", nullptr);
}

Result<RouteLookup> Netlink::lookup(const IpAddr& address) {
  Message m(RTM_GETROUTE, 0);
  auto* rt = m.body<rtmsg>();
  int family = familyOf(address);
  rt->rtm_family = static_cast<std::uint8_t>(family);
  rt->rtm_dst_len = address.is4() ? 32 : 128;
  m.address(RTA_DST, address);
  std::vector<std::vector<std::uint8_t>> replies;
  if (auto st = exchange(m, "RTM_GETROUTE", &replies); !st) return st.error();
  if (replies.empty()) return Error::posix(ENETUNREACH).wrap("RTM_GETROUTE");
  auto* h = reinterpret_cast<const nlmsghdr*>(replies[0].data());
  auto* reply = static_cast<const rtmsg*>(NLMSG_DATA(h));
  RouteLookup out;
  out.unicast = reply->rtm_type == RTN_UNICAST;
  eachAttr(h, sizeof(rtmsg), [&](const rtattr* a) {
    if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= 4) std::memcpy(&out.index, RTA_DATA(a), 4);
    if (a->rta_type == RTA_GATEWAY) out.gateway = addressFrom(reply->rtm_family, a);
  });
  return out;
}

Result<std::vector<RouteSpec>> Netlink::routes(int family) {
  Message m(RTM_GETROUTE, NLM_F_DUMP);
  m.body<rtmsg>()->rtm_family = static_cast<std::uint8_t>(family);
  std::vector<std::vector<std::uint8_t>> replies;
  if (auto st = exchange(m, "RTM_GETROUTE", &replies); !st) return st.error();
  std::vector<RouteSpec> out;
  for (auto& raw : replies) {
    auto* h = reinterpret_cast<const nlmsghdr*>(raw.data());
    if (h->nlmsg_type != RTM_NEWROUTE) continue;
    auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
    std::uint32_t table = rt->rtm_table;
    RouteSpec r;
    r.destination.addr = zeroOf(rt->rtm_family);
    r.destination.bits = rt->rtm_dst_len;
    r.protocol = rt->rtm_protocol;
    eachAttr(h, sizeof(rtmsg), [&](const rtattr* a) {
      switch (a->rta_type) {
        case RTA_TABLE:
          if (RTA_PAYLOAD(a) >= 4) std::memcpy(&table, RTA_DATA(a), 4);
          break;
        case RTA_DST:
          if (auto d = addressFrom(rt->rtm_family, a)) r.destination.addr = *d;
          break;
        case RTA_OIF:
          if (RTA_PAYLOAD(a) >= 4) std::memcpy(&r.index, RTA_DATA(a), 4);
          break;
        case RTA_GATEWAY:
          r.gateway = addressFrom(rt->rtm_family, a);
          break;
        case RTA_PRIORITY:
          if (RTA_PAYLOAD(a) >= 4) std::memcpy(&r.priority, RTA_DATA(a), 4);
          break;
        case RTA_EXPIRES:
          if (RTA_PAYLOAD(a) >= 4) std::memcpy(&r.expires, RTA_DATA(a), 4);
          break;
        default:
          break;
      }
    });
    if (table != RT_TABLE_MAIN || rt->rtm_type != RTN_UNICAST) continue;
    out.push_back(r);
  }
  return out;
}

Result<std::vector<IpPrefix>> Netlink::addresses(std::uint32_t index) {
  Message m(RTM_GETADDR, NLM_F_DUMP);
  m.body<ifaddrmsg>()->ifa_family = AF_UNSPEC;
  std::vector<std::vector<std::uint8_t>> replies;
  if (auto st = exchange(m, "RTM_GETADDR", &replies); !st) return st.error();
  std::vector<IpPrefix> out;
  for (auto& raw : replies) {
    auto* h = reinterpret_cast<const nlmsghdr*>(raw.data());
    if (h->nlmsg_type != RTM_NEWADDR) continue;
    auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if (ifa->ifa_index != index) continue;
    std::optional<IpAddr> local, addr;
    eachAttr(h, sizeof(ifaddrmsg), [&](const rtattr* a) {
      if (a->rta_type == IFA_LOCAL) local = addressFrom(ifa->ifa_family, a);
      if (a->rta_type == IFA_ADDRESS) addr = addressFrom(ifa->ifa_family, a);
    });
    if (auto a = local ? local : addr) out.push_back(IpPrefix{*a, ifa->ifa_prefixlen});
  }
  return out;
}

}  // namespace tv::vpn::sys
