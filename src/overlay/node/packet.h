// The IPv6 packet layer over the sessions: address and subnet lookups, packets
// kept while a path or session is being set up, the checks on what the host
// writes and what peers send, Packet Too Big, and node-info and debug answers.
//
// Not thread-safe: driven by the node's event-loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/text.h"
#include "overlay/node/identity.h"
#include "overlay/node/ipv6.h"
#include "overlay/node/session.h"

namespace tv::overlay {

// How much of a dropped packet a Packet Too Big quotes.
inline constexpr std::size_t kPacketTooBigQuote = 512;
// A debug answer (a list of keys) stays within one packet.
inline constexpr std::size_t kMaxDebugReply = 65535;

struct PacketOptions {
  // Larger packets arriving for us are answered with ICMPv6 Packet Too Big.
  std::size_t mtu = kMaxPacketSize;
  // Packets written while a path or session is being set up: how many, how
  // many bytes, and for how long they are kept.
  std::size_t pendingPackets = kPendingPackets;
  std::size_t pendingBytes = kPendingBytes;
  tv::Clock::Duration pendingTime = kPendingTime;
  std::shared_ptr<tv::Clock> clock = systemClock();
};

class PacketCore {
 public:
  struct Hooks {
    std::function<void(const Key&, std::span<const std::uint8_t>)> sendTraffic;
    std::function<void(const Key&)> lookup;  // a (throttled) lookup for a partial key
    // Whether a packet for the key would be dropped on its way out now; such
    // a packet is dropped before it is sealed. Optional.
    std::function<bool(const Key&)> congested;
    std::function<void(std::span<const std::uint8_t>)> deliver;  // a packet for our reader
    // Debug answers: 1 → (routing entries, {}), 3 → peers' keys, 5 → tree keys.
    std::function<std::pair<std::size_t, std::vector<Key>>(std::uint8_t)> debugInfo;
  };
  PacketCore(const Identity& id, PacketOptions opts, Hooks hooks);

  // Checks a packet the host writes: IPv6, at least 40 bytes, at most 65535,
  // from our address or subnet, to a node or subnet address.
  static Status checkOutgoing(std::span<const std::uint8_t> packet, const Address& self);
  // A packet the host wrote; one that must wait for a path is moved from
  // (otherwise the caller keeps its buffer).
  void write(Bytes& packet);
  void handleTraffic(const Key& source, std::span<const std::uint8_t> payload);
  void handlePathFound(const Key& key);
  void tick();

  std::optional<Key> keyForAddress(const Address& a) const;
  // Packets dropped before sealing because their link was congested.
  std::uint64_t congestionDrops() const { return congestionDrops_; }
  bool hasSession(const Key& k) const { return sessions_.hasSession(k); }

 private:
  struct Mapping {
    Key key{};
    tv::Clock::TimePoint expires;
  };
  struct Waiting {
    std::deque<std::pair<tv::Clock::TimePoint, Bytes>> packets;
    std::size_t bytes = 0;
  };
  tv::Clock::TimePoint now() const { return clock_->now(); }
  void onMessage(const Key& source, std::span<const std::uint8_t> msg);
  void onPacket(const Key& source, std::span<const std::uint8_t> packet);
  void onProto(const Key& source, std::span<const std::uint8_t> body);
  // The address and subnet of a key: derived once for the key seen last.
  struct Derived {
    Key key{};
    Address addr{};
    Subnet subnet{};
  };
  const Derived& derived(const Key& key);
  void learn(const Key& key);
  void sendPacket(const Key& key, std::span<const std::uint8_t> packet);
  void queue(Waiting& w, Bytes packet);

  Identity id_;
  Address addr_{};
  Subnet subnet_{};
  std::size_t mtu_;
  SessionManager::Limits limits_;
  std::shared_ptr<tv::Clock> clock_;
  Hooks hooks_;
  SessionManager sessions_;
  std::map<Address, Mapping> byAddr_;
  std::map<Subnet, Mapping> bySubnet_;
  std::map<Address, Waiting> waitAddr_;
  std::map<Subnet, Waiting> waitSubnet_;
  std::optional<Derived> derived_;
  std::uint64_t congestionDrops_ = 0;
};

// ICMPv6 Packet Too Big for a packet that exceeds `mtu`, from its destination
// back to its source, quoting at most kPacketTooBigQuote bytes of it.
Bytes makePacketTooBig(std::span<const std::uint8_t> packet, std::uint32_t mtu);

inline constexpr auto kAddressTimeout = std::chrono::minutes(2);

}  // namespace tv::overlay
