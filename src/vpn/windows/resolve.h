// The system resolver for the peers' host names on Windows.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/netaddr.h"
#include "base/result.h"

namespace tv::vpn::win {

// Both families, in the resolver's order. The lookup runs on a thread of its
// own: when ctx ends first the call returns ctx's error at once and the
// lookup finishes unobserved.
Result<std::vector<IpAddr>> resolveHost(const Context& ctx, const std::string& host);

}  // namespace tv::vpn::win
