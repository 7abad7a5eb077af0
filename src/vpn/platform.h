// What a connection needs from the operating system. The connection run
// (run.h) is written once over this interface; each system supplies its own
// implementation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "profile/profile.h"
#include "vpn/device.h"

namespace tv::vpn {

// One host route that keeps a public peer's address on the physical path.
struct Bypass {
  IpAddr address;           // the peer's address; the route is /32 or /128
  std::uint32_t index = 0;  // interface of the current best route to it
  std::uint64_t luid = 0;   // same, as a NET_LUID where the system has one
  IpAddr nextHop;           // gateway of that route; unspecified means on-link
  bool hasNextHop = false;
  // Set once this run created the route; only owned routes are renewed or
  // deleted, never one that somebody else put there.
  bool owned = false;
};

struct PreparedPeers {
  std::vector<std::string> peers;  // URIs with literal addresses
  std::vector<Bypass> bypasses;
};

// A route that the run installed and will take away again.
struct Route {
  IpPrefix destination;
  std::uint32_t index = 0;
  std::uint64_t luid = 0;
};

using Progress = std::function<void(const std::string& text)>;
// Undoes what a successful operation put in place; called once.
using Cleanup = std::function<void()>;

class Platform {
 public:
  virtual ~Platform() = default;

  // Called first, before anything depends on DNS: takes the machine's
  // one-connection lock (a second run fails here, touching nothing of the
  // first one's) and puts right what an earlier run that did not end
  // cleanly left behind. The clean-up releases the lock.
  virtual Result<Cleanup> begin() = 0;
  // The per-user data directory.
  virtual Result<std::string> dataDirectory() = 0;
  // Makes the adapter driver usable; returns what openAdapter needs (the
  // driver library's path, or nothing where the system has the driver).
  virtual Result<std::string> ensureDriver(const Context& ctx, const std::string& dataDir,
                                           const Progress& progress) = 0;
  // Resolves the profile's peers and prepares a bypass per address.
  virtual Result<PreparedPeers> preparePeers(const Context& ctx, const profile::Profile& p) = 0;
  // Creates or renews the bypass routes, setting `owned` on those it created.
  virtual Status refreshBypasses(std::vector<Bypass>& bypasses) = 0;
  // Deletes the owned bypass routes, ignoring failures.
  virtual void removeBypasses(std::vector<Bypass>& bypasses) = 0;
  // Creates the virtual adapter.
  virtual Result<std::shared_ptr<Device>> openAdapter(const std::string& driver) = 0;
  // Addresses, link settings and the DNS server of the adapter. Whatever this
  // sets goes away when the adapter closes.
  virtual Status configureAdapter(const Context& ctx, Device& dev, const profile::Profile& p) = 0;
  // Blocks DNS queries that would leave by any other interface.
  virtual Result<Cleanup> protectDns(Device& dev) = 0;
  // The four split routes through the adapter; on failure none is left.
  virtual Result<std::vector<Route>> installRoutes(Device& dev) = 0;
  // Deletes the given routes, ignoring failures.
  virtual void removeRoutes(const std::vector<Route>& routes) = 0;
  // Empties the system's DNS cache, where it has one.
  virtual void flushDns() = 0;
};

}  // namespace tv::vpn
