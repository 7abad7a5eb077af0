// Turning the profile's overlay peers into literal addresses with bypass
// routes: the part that is the same on every system. The system supplies
// the name resolver and the best-route lookup.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/netaddr.h"
#include "base/peer_uri.h"
#include "base/result.h"
#include "profile/profile.h"
#include "vpn/platform.h"

namespace tv::vpn {

inline constexpr const char* kNoPeerAddress =
    "не удалось найти доступный адрес пиров; проверьте интернет и список пиров";

// The system resolver, asking for both families; bounded by ctx.
using ResolveHost = std::function<Result<std::vector<IpAddr>>(const Context& ctx, const std::string& host)>;

// The interface and gateway the system would use for an address right now.
struct BestRoute {
  std::uint32_t index = 0;
  std::uint64_t luid = 0;
  IpAddr nextHop;
  bool hasNextHop = false;
};
using LookupRoute = std::function<Result<BestRoute>(const IpAddr& address)>;

// At most 16 rewritten peers; one bypass per distinct address. Unresolvable
// hosts and excluded or unroutable addresses are skipped silently.
Result<PreparedPeers> preparePeers(const Context& ctx, const profile::Profile& p, const ResolveHost& resolve,
                                   const LookupRoute& lookup);

// True for addresses that never get a bypass: unspecified, loopback,
// multicast, zoned, or in the overlay range.
bool excludedPeerAddress(const IpAddr& a);

// ::ffff:a.b.c.d as a.b.c.d; anything else unchanged.
IpAddr unmapped(const IpAddr& a);

// The peer URI with its host replaced by the address (and, for a "tls" peer
// written with a host name, an "sni" parameter naming that host unless it
// has a non-empty one; the query is then written back sorted and escaped).
PeerUri rewritePeer(const PeerUri& uri, const IpAddr& address);

}  // namespace tv::vpn
