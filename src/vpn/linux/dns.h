// The system resolver's settings while connected, and DNS-leak blocking.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace tv::vpn::sys {

// The first line of a resolver file this client wrote.
inline constexpr const char* kResolvMarker =
    "# torvane: set while connected; the previous content comes back on disconnect";

// Puts back a resolver file that a run which died left rewritten: when
// `backup` exists and `path` still holds this client's text, the backup goes
// back in place. The backup is removed in any case.
void recoverResolvConf(const std::string& path, const std::string& backup);

// Points the resolver file at `dns`, keeping the previous content in
// `backup` (written durably before the file is touched). The returned undo
// restores it, unless somebody else rewrote the file meanwhile.
Result<std::function<void()>> useResolvConf(const std::string& path, const std::string& backup, const std::string& dns);

// systemd-resolved: true when it runs and resolvectl is there.
bool resolvedAvailable();
// Makes `dns` the interface's server for every domain. The undo reverts the
// interface's settings (they also go with the interface).
Result<std::function<void()>> useResolved(const Context& ctx, const std::string& ifname, const std::string& dns);
void flushResolved();

// Drops TCP and UDP to port 53 leaving by any interface but loopback and
// `ifname`, through an nftables table owned by a child `nft` that lives as
// long as this process does: when either ends, the kernel removes the table.
// The undo ends the child and with it the table. Should the child end on its
// own (killed by somebody), the protection is gone: `lost` is then called once,
// on a thread of the guard's own.
Result<std::function<void()>> blockOutsideDns(const std::string& table, const std::string& ifname,
                                              std::function<void(const Error&)> lost = {});

}  // namespace tv::vpn::sys
