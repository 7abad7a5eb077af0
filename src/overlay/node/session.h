// Above the router: end-to-end encrypted sessions (init/ack/traffic with a
// key ratchet). The IPv6 packet layer over them is in packet.h.
//
// Not thread-safe: driven by the node's event-loop thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/secrets.h"
#include "base/text.h"
#include "overlay/node/identity.h"

namespace tv::overlay {

using BoxKey = std::array<std::uint8_t, 32>;
// A private X25519 key or a key shared with a peer: wiped wherever it goes.
using BoxSecret = SecretArray<32>;

struct BoxKeyPair {
  BoxKey pub{};
  BoxSecret priv{};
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

// Messages kept for a destination while its session is being set up: how
// many, how many bytes, and for how long.
inline constexpr std::size_t kPendingPackets = 64;
inline constexpr std::size_t kPendingBytes = 256 * 1024;
inline constexpr auto kPendingTime = std::chrono::seconds(10);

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

BoxSecret boxPrivateFromSeed(std::span<const std::uint8_t, 32> seed);
std::optional<BoxKey> boxPublicFromKey(const Key& ed);

class SessionManager {
 public:
  // The bytes handed to either are valid during the call only.
  struct Hooks {
    std::function<void(const Key&, std::span<const std::uint8_t>)> sendTraffic;  // to the router
    std::function<void(const Key&, std::span<const std::uint8_t>)> deliver;      // decrypted message
  };
  struct Limits {
    std::size_t packets = kPendingPackets;
    std::size_t bytes = kPendingBytes;
    tv::Clock::Duration age = kPendingTime;
  };
  // Timers and init seqs (Unix seconds) come from `clock`. Every private
  // and shared key it holds (its own, its sessions' and those of the
  // handshakes under way) is wiped when it is replaced or dropped.
  SessionManager(Identity id, Hooks hooks, Limits limits, std::shared_ptr<tv::Clock> clock = systemClock());
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Encrypts and sends, or keeps the message until the session is up.
  void send(const Key& dest, Bytes msg);
  // The same for the message kind ‖ body, put together only if it must wait.
  void send(const Key& dest, std::uint8_t kind, std::span<const std::uint8_t> body);
  // A Traffic payload from the router.
  void handleData(const Key& source, std::span<const std::uint8_t> data);
  // Once a second: timeouts, and init retries while messages wait.
  void tick();

  bool hasSession(const Key& k) const { return sessions_.count(k) > 0; }
  std::size_t sessionCount() const { return sessions_.size(); }
  std::size_t pendingFor(const Key& k) const;

 private:
  struct Session {
    Key remote{};
    std::uint64_t seq = 0;
    BoxKey current{}, next{};
    std::uint64_t remoteKeySeq = 0;
    BoxKeyPair recv, sendKp, nextKp;
    std::uint64_t localKeySeq = 0;
    BoxSecret recvShared{}, sendShared{}, nextSendShared{}, nextRecvShared{};
    std::uint64_t sendNonce = 0, recvNonce = 0, nextSendNonce = 0, nextRecvNonce = 0;
    std::optional<tv::Clock::TimePoint> rotated;
    tv::Clock::TimePoint expires;
  };
  struct Pending {
    BoxKeyPair current, next;
    std::uint64_t seq = 0;
    std::deque<std::pair<tv::Clock::TimePoint, Bytes>> data;
    std::size_t bytes = 0;
    tv::Clock::TimePoint expires;
    std::optional<tv::Clock::TimePoint> lastInit;
    // When an init with the current seq first went out.
    std::optional<tv::Clock::TimePoint> seqSent;
  };

  tv::Clock::TimePoint now() const { return clock_->now(); }
  std::uint64_t wallSeconds() const;
  void sendPendingInit(const Key& dest, Pending& p);
  void fixShared(Session& s, std::uint64_t recvNonce, std::uint64_t sendNonce);
  void update(Session& s, const SessionInit& m);
  void rotateLocal(Session& s);
  Session& newSession(const Key& k, const SessionInit& m);
  void sendInitFrom(Session& s, std::uint8_t type);
  // Seals head ‖ msg (head: none, or the message kind).
  void doSend(Session& s, std::span<const std::uint8_t> head, std::span<const std::uint8_t> msg);
  void doRecv(Session& s, std::span<const std::uint8_t> msg);
  void handleInitOrAck(const Key& k, const SessionInit& m, bool isAck);
  void flushPending(Session& s, Pending& p);
  void dropOld(Pending& p);
  // Whether one more message from a stranger (a key we have neither a
  // session with nor one being set up) may cost us a key operation now.
  bool admitStranger();

  Identity id_;
  BoxSecret boxPriv_{};
  Hooks hooks_;
  // Kept for their capacity: no allocation per message.
  Bytes sendOut_;    // doSend's message, sealed in place
  Bytes recvPlain_;  // doRecv's opened message
  Limits limits_;
  std::shared_ptr<tv::Clock> clock_;
  std::map<Key, Session> sessions_;
  std::map<Key, Pending> pending_;
  tv::Clock::TimePoint strangerWindow_{};
  int strangerMessages_ = 0;
};

// Anyone can make up keys and send us signed inits (or traffic for a session
// we do not have, which we answer with an init): each costs a key exchange
// and a signature, and an init from a new key makes a session that lives a
// minute. So strangers get at most this many such messages a second, and
// sessions they start stop at this many (the ones we start are not counted
// against either bound).
inline constexpr int kStrangerMessagesPerSecond = 64;
inline constexpr std::size_t kMaxSessions = 1024;

inline constexpr auto kSessionTimeout = std::chrono::minutes(1);
// An init left unanswered this long is sent again with a newer seq.
inline constexpr auto kInitReseqAfter = std::chrono::seconds(1);

}  // namespace tv::overlay
