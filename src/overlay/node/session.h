// Above the router: end-to-end encrypted sessions (init/ack/traffic with a
// key ratchet), and the IPv6 glue (address and subnet lookups, pending
// packets, the read-path checks, Packet Too Big, node-info and debug answers).
//
// Not thread-safe: driven by the node's event-loop thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/text.h"
#include "overlay/node/identity.h"
#include "overlay/node/ipv6.h"

namespace tv::overlay {

struct NodeOptions;

using BoxKey = std::array<std::uint8_t, 32>;

struct BoxKeyPair {
  BoxKey pub{}, priv{};
  static BoxKeyPair generate();
};

// The fields of an init or ack.
struct SessionInit {
  BoxKey current{};
  BoxKey next{};
  std::uint64_t keySeq = 0;
  std::uint64_t seq = 0;
};

inline constexpr std::size_t kSessionInitSize = 193;
inline constexpr std::size_t kSessionTrafficOverheadMin = 52;
inline constexpr std::uint8_t kSessionInit = 1, kSessionAck = 2, kSessionTraffic = 3;

// Seals an init (type 1) or ack (type 2) for `to`, signed by `from`.
Bytes encodeSessionInit(std::uint8_t type, const SessionInit& init, const Identity& from, const Key& to);
// Opens one addressed to us (X25519 private key from our identity) and checks
// its signature against the sender's key.
std::optional<SessionInit> decodeSessionInit(std::span<const std::uint8_t> msg, const BoxKey& ourBoxPriv,
                                             const Key& sender);
// Header of a traffic message: (sender's key seq, its view of ours, nonce, header size).
struct TrafficHeader {
  std::uint64_t senderKeySeq = 0, receiverKeySeq = 0, nonce = 0;
  std::size_t size = 0;
};
std::optional<TrafficHeader> decodeTrafficHeader(std::span<const std::uint8_t> msg);

BoxKey boxPrivateFromSeed(std::span<const std::uint8_t, 32> seed);
std::optional<BoxKey> boxPublicFromKey(const Key& ed);

class SessionManager {
 public:
  using Clock = std::chrono::steady_clock;
  struct Hooks {
    std::function<void(const Key&, Bytes)> sendTraffic;  // to the router
    std::function<void(const Key&, Bytes)> deliver;      // decrypted message
    std::function<Clock::time_point()> now;
    std::function<std::uint64_t()> wallSeconds;
  };
  struct Limits {
    std::size_t packets = 64;
    std::size_t bytes = 256 * 1024;
    Clock::duration age = std::chrono::seconds(10);
  };
  SessionManager(Identity id, Hooks hooks, Limits limits);

  // Encrypts and sends, or keeps the message until the session is up.
  void send(const Key& dest, Bytes msg);
  // A Traffic payload from the router.
  void handleData(const Key& source, std::span<const std::uint8_t> data);
  // Once a second: timeouts, and init retries while messages wait.
  void tick();

  bool hasSession(const Key& k) const { return sessions_.count(k) > 0; }
  std::size_t pendingFor(const Key& k) const;

 private:
  struct Session {
    Key remote{};
    std::uint64_t seq = 0;
    BoxKey current{}, next{};
    std::uint64_t remoteKeySeq = 0;
    BoxKeyPair recv, sendKp, nextKp;
    std::uint64_t localKeySeq = 0;
    BoxKey recvShared{}, sendShared{}, nextSendShared{}, nextRecvShared{};
    std::uint64_t sendNonce = 0, recvNonce = 0, nextSendNonce = 0, nextRecvNonce = 0;
    std::optional<Clock::time_point> rotated;
    Clock::time_point expires;
  };
  struct Pending {
    BoxKeyPair current, next;
    std::uint64_t seq = 0;
    std::deque<std::pair<Clock::time_point, Bytes>> data;
    std::size_t bytes = 0;
    Clock::time_point expires;
    std::optional<Clock::time_point> lastInit;
    // When an init with the current seq first went out.
    std::optional<Clock::time_point> seqSent;
  };

  Clock::time_point now() const { return hooks_.now(); }
  void sendPendingInit(const Key& dest, Pending& p);
  void fixShared(Session& s, std::uint64_t recvNonce, std::uint64_t sendNonce);
  void update(Session& s, const SessionInit& m);
  void rotateLocal(Session& s);
  Session& newSession(const Key& k, const SessionInit& m);
  void sendInitFrom(Session& s, std::uint8_t type);
  void doSend(Session& s, std::span<const std::uint8_t> msg);
  void doRecv(Session& s, std::span<const std::uint8_t> msg);
  void handleInitOrAck(const Key& k, const SessionInit& m, bool isAck);
  void flushPending(Session& s, Pending& p);
  void dropOld(Pending& p);

  Identity id_;
  BoxKey boxPriv_{};
  Hooks hooks_;
  Limits limits_;
  std::map<Key, Session> sessions_;
  std::map<Key, Pending> pending_;
};

// The IPv6 layer over sessions, as one node's packet interface sees it.
class PacketCore {
 public:
  using Clock = std::chrono::steady_clock;
  struct Hooks {
    std::function<void(const Key&, Bytes)> sendTraffic;
    std::function<void(const Key&)> lookup;  // a (throttled) lookup for a partial key
    std::function<void(Bytes)> deliver;     // a packet for our reader
    // Debug answers: 1 → (routing entries, {}), 3 → peers' keys, 5 → tree keys.
    std::function<std::pair<std::size_t, std::vector<Key>>(std::uint8_t)> debugInfo;
    std::function<Clock::time_point()> now;
  };
  PacketCore(const Identity& id, const NodeOptions& opts, Hooks hooks);

  // Checks a packet the host writes: IPv6, at least 40 bytes, at most 65535,
  // from our address or subnet, to a node or subnet address.
  static Status checkOutgoing(std::span<const std::uint8_t> packet, const Address& self, std::size_t mtu);
  void write(Bytes packet);
  void handleTraffic(const Key& source, Bytes payload);
  void handlePathFound(const Key& key);
  void tick();

  std::optional<Key> keyForAddress(const Address& a) const;
  bool hasSession(const Key& k) const { return sessions_.hasSession(k); }

 private:
  struct Mapping {
    Key key{};
    Clock::time_point expires;
  };
  struct Waiting {
    std::deque<std::pair<Clock::time_point, Bytes>> packets;
    std::size_t bytes = 0;
  };
  Clock::time_point now() const { return hooks_.now(); }
  void onMessage(const Key& source, Bytes msg);
  void onPacket(const Key& source, std::span<const std::uint8_t> packet);
  void onProto(const Key& source, std::span<const std::uint8_t> body);
  void learn(const Key& key);
  void sendPacket(const Key& key, std::span<const std::uint8_t> packet);
  void queue(Waiting& w, Bytes packet);

  Identity id_;
  Address addr_{};
  Subnet subnet_{};
  std::size_t mtu_;
  SessionManager::Limits limits_;
  Hooks hooks_;
  SessionManager sessions_;
  std::map<Address, Mapping> byAddr_;
  std::map<Subnet, Mapping> bySubnet_;
  std::map<Address, Waiting> waitAddr_;
  std::map<Subnet, Waiting> waitSubnet_;
};

// ICMPv6 Packet Too Big for a packet that exceeds `mtu`, from its destination
// back to its source, quoting at most 512 bytes of it.
Bytes makePacketTooBig(std::span<const std::uint8_t> packet, std::uint32_t mtu);

inline constexpr auto kSessionTimeout = std::chrono::minutes(1);
// An init left unanswered this long is sent again with a newer seq.
inline constexpr auto kInitReseqAfter = std::chrono::seconds(1);
inline constexpr auto kAddressTimeout = std::chrono::minutes(2);

}  // namespace tv::overlay
