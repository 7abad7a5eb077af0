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

// One address and port at which the overlay node dials a public peer.
struct PeerEndpoint {
  IpAddr address;
  std::uint16_t port = 0;
  bool udp = false;  // quic:// peers; tcp:// and tls:// peers are TCP
};

// What the fail-closed guard lets through outside the tunnel adapter.
// Loopback, DHCP (v4 and v6) and neighbour discovery always pass; DNS
// (port 53, any protocol) never passes outside the adapter, whatever else
// the policy allows.
struct GuardPolicy {
  // Connections of our own process to the peers it dials (Linux: sockets
  // carrying the node's mark; Windows: this executable's application id).
  std::vector<PeerEndpoint> peers;
  // The local networks (private, link-local and unique-local ranges and
  // their multicast), as printers and file shares need.
  bool allowLan = true;
  // The tunnel adapter, once it exists: everything passes on it.
  std::uint32_t adapterIndex = 0;
  std::uint64_t adapterLuid = 0;
  std::string adapterName;
};

// Held from the request to connect until the user disconnects, across
// every repair of the connection. Destroying it lifts it.
class Guard {
 public:
  virtual ~Guard() = default;
  // Replaces what is permitted in one step: nothing else is open between the
  // old policy and the new one, and on failure the old one still holds.
  virtual Status update(const GuardPolicy& policy) = 0;
  // One line for the diagnostics.
  virtual std::string describe() const = 0;
};

// What the network watch reports. Hints only: whoever is told looks at the
// system itself.
enum class NetworkEvent {
  kChanged,  // a default route, an interface or an address of an interface
             // other than the tunnel adapter changed (bursts debounced)
  kResumed,  // the machine came back from sleep
};
using NetworkEventHandler = std::function<void(NetworkEvent)>;

// Watches until destroyed; the handler runs on a thread of the watch and
// never after the destructor has returned.
class NetworkWatch {
 public:
  virtual ~NetworkWatch() = default;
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
  // Puts the fail-closed guard up: called right after begin(), before any
  // name is resolved or peer dialled.
  virtual Result<std::unique_ptr<Guard>> holdGuard(const GuardPolicy& policy) = 0;
  // Starts watching the system's network and power state.
  virtual Result<std::unique_ptr<NetworkWatch>> watchNetwork(NetworkEventHandler onEvent) = 0;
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
