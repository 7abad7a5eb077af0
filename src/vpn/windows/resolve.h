// The system resolver for the peers' host names on Windows.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "vpn/windows/system_api.h"

namespace tv::vpn::win {

// Both families, in the resolver's order. The lookup runs on a thread of its
// own: when ctx ends first the call returns ctx's error at once and the
// lookup finishes unobserved.
Result<std::vector<IpAddr>> resolveHost(const Context& ctx, const std::string& host);

// The DNS servers to ask for the peers' names ourselves while the guard
// holds (it lets this program's DNS out, not the system resolver's): those
// of the interfaces that are up but the tunnel adapter, each once, in the
// system's order, except that loopback servers (a local resolver, whose own
// queries the guard blocks) and the site-local fec0::/10 ones (Windows lists
// fec0:0:0:ffff::1 to ::3 for an interface without IPv6 servers of its own)
// come after the others.
Result<std::vector<IpAddr>> peerNameServers(SystemApi& api, std::uint64_t adapterLuid);

}  // namespace tv::vpn::win
