/*
 * Expands each configured peer into one URI per usable address and collects the host routes those
 * addresses need. preparePeers drives the helpers: it resolves a host, unmaps and filters each
 * address, looks up its route and only then rewrites the URI. Whatever fails on the way is
 * skipped, so an error comes only when no peer is left.
 */
#include "vpn/peers.h"

#include <algorithm>
#include <set>

namespace tv::vpn {

IpAddr unmapped(const IpAddr& a) {
  // A zoned address keeps its zone here, so excludedPeerAddress can still reject it.
  if (!a.is6() || !a.zone().empty()) return a;
  const auto& b = a.bytes();
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return a;
  if (b[10] != 0xFF || b[11] != 0xFF) return a;
  return IpAddr::v4({b[12], b[13], b[14], b[15]});
}

bool excludedPeerAddress(const IpAddr& a) {
  return a.isUnspecified() || a.isLoopback() || a.isMulticast() || !a.zone().empty() || a.isOverlay();
}

PeerUri rewritePeer(const PeerUri& uri, const IpAddr& address) {
  PeerUri out = uri;
  out.host = address.toString();
  if (uri.scheme == "tls" && !IpAddr::parse(uri.host)) {
    auto params = uri.params();
    auto first = std::find_if(params.begin(), params.end(), [](const auto& kv) { return kv.first == "sni"; });
    // Only the first sni is looked at; if it is empty, all are erased, so exactly one remains.
    if (first == params.end() || first->second.empty()) {
      std::erase_if(params, [](const auto& kv) { return kv.first == "sni"; });
      params.emplace_back("sni", uri.host);
    }
    out.query = PeerUri::encodeQuery(std::move(params));
    out.hasQuery = !out.query.empty();
  }
  return out;
}

Result<PreparedPeers> preparePeers(const Context& ctx, const profile::Profile& p, const ResolveHost& resolve,
                                   const LookupRoute& lookup) {
  PreparedPeers out;
  std::set<std::string> bypassed;
  for (const auto& text : p.peers) {
    auto uri = PeerUri::parse(text);
    if (!uri || uri->host.empty()) continue;

    std::vector<IpAddr> addresses;
    if (auto literal = IpAddr::parse(uri->host)) {
      addresses.push_back(*literal);
    } else if (auto found = resolve(ctx, uri->host)) {
      addresses = std::move(*found);
    } else {
      continue;
    }

    for (const auto& found : addresses) {
      IpAddr a = unmapped(found);
      if (excludedPeerAddress(a)) continue;
      auto best = lookup(a);
      if (!best) continue;
      // Counts URIs, not profile entries: a host with three addresses takes three places.
      if (out.peers.size() >= profile::kMaxPeers) break;
      out.peers.push_back(rewritePeer(*uri, a).toString());
      // Peers differing only in port keep separate URIs but share one route.
      if (bypassed.insert(a.toString()).second) {
        Bypass b;
        b.address = a;
        b.index = best->index;
        b.luid = best->luid;
        b.nextHop = best->nextHop;
        b.hasNextHop = best->hasNextHop;
        out.bypasses.push_back(b);
      }
    }
  }
  if (out.peers.empty()) return Error(kNoPeerAddress);
  return out;
}

}  // namespace tv::vpn
