// The overlay node: identity, outgoing peers, the router and (above it) the
// encrypted sessions and the IPv6 packet interface, all driven by one event
// loop on its own thread. Every public member is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/packet_stream.h"
#include "base/result.h"
#include "base/text.h"
#include "overlay/node/identity.h"
#include "overlay/node/ipv6.h"
#include "overlay/node/peer_config.h"
#include "overlay/node/session.h"
#include "overlay/node/wire.h"

namespace tv::overlay {

struct PeerStatus {
  std::string uri;  // without its query (which may hold a password)
  bool up = false;
  Key key{};
  std::string remote;  // address:port of the connected link
  std::uint8_t priority = 0;
  std::uint64_t bytesIn = 0, bytesOut = 0;
  std::uint64_t dropped = 0;  // traffic frames its queue refused (congested)
  std::string lastError;
};

// Packets the node dropped, since it started, by where.
struct NodeDrops {
  std::uint64_t outbox = 0;     // written while the outbox was full
  std::uint64_t congested = 0;  // their link's queue was full or too slow
  std::uint64_t inbox = 0;      // for a reader that did not keep up
};

struct TreeStatus {
  Key root{};
  Key parent{};
  Path coords;
  std::uint64_t seq = 0;
  std::size_t entries = 0;
};

struct NodeOptions {
  // The packet layer's MTU (clamped to [1280, 65535]); larger packets arriving
  // for us are answered with ICMPv6 Packet Too Big.
  std::size_t mtu = kMaxPacketSize;
  // Packets written while a path or session is being set up: how many, how
  // many bytes, and for how long they are kept.
  std::size_t pendingPackets = kPendingPackets;
  std::size_t pendingBytes = kPendingBytes;
  std::chrono::seconds pendingTime = kPendingTime;
};

class Node {
 public:
  // Starts a node with the given identity and peers (already read); refused
  // peers are listed with their reason and never dialled.
  static Result<std::shared_ptr<Node>> create(const Identity& id, std::vector<PeerConfig> peers, NodeOptions opts = {});
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const Key& publicKey() const;
  const Address& address() const;
  std::string addressText() const;

  // The IPv6 packet stream. read blocks until a packet for us arrives and
  // fails once the node is closed; write takes one packet whose source is our
  // address (when kOutboxBytes or kOutboxPackets of written packets still
  // wait for the node's loop, the packet is dropped, as by a full transmit
  // queue); close stops the node
  // (once; later calls do nothing).
  Result<Bytes> read();
  Result<std::size_t> write(std::span<const std::uint8_t> packet);
  // Writes several packets with one lock and one wake of the loop; a packet
  // that is refused stops the batch (those before it are written).
  Result<std::size_t> writePackets(std::span<const std::span<const std::uint8_t>> packets);
  void close();
  // Packets written that the outbox had no room for, since the start.
  std::uint64_t outboxDrops() const;
  // All the node's drops (from its loop; zeros once closed).
  NodeDrops drops();

  // Packets for us are offered to the taker first, on the node's loop thread,
  // as they are opened; one it takes (returns true for) never reaches read().
  // This spares a hand-off to the reader's thread and a copy for the packets
  // the taker can place by itself (datagrams for a bound socket). `flush` is
  // called on the same thread once a run of packets is through (after each
  // read from a link, each turn of the outbox and each tick), so the taker
  // may wake its readers once per run. One taker; setting another replaces
  // it, an empty one removes it.
  using Taker = std::function<bool(std::span<const std::uint8_t>)>;
  void setTaker(Taker taker, std::function<void()> flush = {});
  bool closed() const;
  std::size_t mtu() const;

  // Diagnostics.
  std::vector<PeerStatus> peers();
  TreeStatus tree();
  // Starts a lookup for an address's key; pathTo tells when it is known.
  void lookupAddress(const Address& a);
  std::optional<Key> keyForAddress(const Address& a);
  std::optional<Path> pathTo(const Key& k);
  bool hasSession(const Key& k);

  struct Impl;

 private:
  explicit Node(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Packets written and not yet taken by the node's loop: at most this many
// bytes and this many packets; a packet past either is dropped (and counted
// in outboxDrops), as by a full transmit queue.
inline constexpr std::size_t kOutboxBytes = 1024 * 1024;
inline constexpr std::size_t kOutboxPackets = 1024;

// The node's IPv6 packet interface as the shared packet-stream type (what the
// overlay IP stack consumes). Closing the stream closes the node. A read into
// a buffer smaller than the packet fails and drops that packet.
std::shared_ptr<PacketStream> packetStream(std::shared_ptr<Node> node);

// A node seed that is not 32 bytes long.
inline constexpr ErrorKind kBadNodeSeed{"bad node seed"};

// The node as the client creates it: the peer list is read first (readPeers
// of base/peer_uri.h, its error unchanged), an empty seed draws a random
// identity, any other seed must be 32 bytes (kBadNodeSeed); node information
// is kept private, nothing listens, no multicast, no admin socket, no OS
// interface; MTU 65535. A peer whose options the link cannot honour (a pin
// that is not 32 bytes of hex, say) stays in peers() with the reason as its
// last error and is never dialled.
Result<std::shared_ptr<Node>> makeNode(std::span<const std::uint8_t> seed, const std::vector<std::string>& peers);
// The same for a peer list readPeers has already accepted.
Result<std::shared_ptr<Node>> makeNodeForPeers(std::span<const std::uint8_t> seed, const std::vector<PeerUri>& peers);

}  // namespace tv::overlay
