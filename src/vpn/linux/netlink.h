// A small rtnetlink client: links, addresses and routes of the network
// namespace of the thread that opens it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/netaddr.h"
#include "base/result.h"

namespace tv::vpn::sys {

// Routes this client installs carry this protocol number, so that they can
// be told from everybody else's.
inline constexpr std::uint8_t kRouteProtocol = 116;

struct RouteSpec {
  IpPrefix destination;
  std::uint32_t index = 0;        // outgoing interface; 0 for none
  std::optional<IpAddr> gateway;  // none: on-link
  std::uint32_t priority = 0;     // the route metric
  std::uint8_t protocol = kRouteProtocol;
  std::uint32_t expires = 0;  // seconds; IPv6 only, 0 for never
  std::uint32_t mtu = 0;      // 0: the link's
};

// What the system would use to reach an address right now.
struct RouteLookup {
  std::uint32_t index = 0;
  std::optional<IpAddr> gateway;
  bool unicast = true;  // false for local, blackhole, unreachable and the like
};

enum class AddMode { exclusive, replace };

class Netlink {
 public:
  static Result<Netlink> open();
  Netlink(Netlink&& o) noexcept : fd_(o.fd_), seq_(o.seq_) { o.fd_ = -1; }
  Netlink& operator=(Netlink&& o) noexcept;
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;
  ~Netlink();

  Result<std::uint32_t> linkIndex(const std::string& name);
  Status setLink(std::uint32_t index, std::uint32_t mtu, bool up);
  Status addAddress(std::uint32_t index, const IpAddr& address, int prefixLength);
  // exclusive fails with EEXIST when such a route exists; replace renews an
  // existing one and fails with ENOENT when there is none.
  Status addRoute(const RouteSpec& r, AddMode mode);
  Status deleteRoute(const RouteSpec& r);
  Result<RouteLookup> lookup(const IpAddr& address);
  // Routes of the main table of one family (AF_INET or AF_INET6).
  Result<std::vector<RouteSpec>> routes(int family);
  // Addresses on an interface.
  Result<std::vector<IpPrefix>> addresses(std::uint32_t index);

 private:
  explicit Netlink(int fd) : fd_(fd) {}
  struct Message;
  Status exchange(Message& m, const char* what, std::vector<std::vector<std::uint8_t>>* replies);

  int fd_ = -1;
  std::uint32_t seq_ = 0;
};

}  // namespace tv::vpn::sys
