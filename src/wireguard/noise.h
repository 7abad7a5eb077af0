// The WireGuard protocol: message layouts, the Noise_IKpsk2 handshake steps,
// transport keypairs, and the mac1/mac2/cookie machinery.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>

#include "base/clock.h"
#include "wireguard/crypto.h"
#include "wireguard/replay.h"

namespace tv::wireguard {

using crypto::Digest;
using crypto::Key;
using crypto::Mac;

enum MessageType : std::uint32_t {
  kMessageInitiation = 1,
  kMessageResponse = 2,
  kMessageCookieReply = 3,
  kMessageTransport = 4,
};

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTransportOverhead = kTransportHeaderSize + crypto::kTagSize;
inline constexpr std::size_t kMinMessageSize = kTransportOverhead;  // a keepalive
inline constexpr std::size_t kPaddingMultiple = 16;
inline constexpr std::size_t kTimestampSize = 12;

inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);

using namespace std::chrono_literals;
inline constexpr Clock::Duration kRekeyAfterTime = 120s;
inline constexpr Clock::Duration kRejectAfterTime = 180s;
inline constexpr Clock::Duration kRekeyAttemptTime = 90s;
inline constexpr Clock::Duration kRekeyTimeout = 5s;
inline constexpr Clock::Duration kKeepaliveTimeout = 10s;
inline constexpr Clock::Duration kCookieRefreshTime = 120s;
inline constexpr Clock::Duration kHandshakeInitiationRate = 20ms;
inline constexpr Clock::Duration kUnderLoadAfterTime = 1s;
inline constexpr int kMaxTimerHandshakes = static_cast<int>(kRekeyAttemptTime / kRekeyTimeout);  // 18

// Little-endian field access.
inline std::uint32_t readLe32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint64_t readLe64(const std::uint8_t* p) {
  return std::uint64_t(readLe32(p)) | std::uint64_t(readLe32(p + 4)) << 32;
}
inline void writeLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void writeLe64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Field offsets.
namespace initiation {
inline constexpr std::size_t kSender = 4, kEphemeral = 8, kStatic = 40, kTimestamp = 88, kMac1 = 116, kMac2 = 132;
}
namespace response {
inline constexpr std::size_t kSender = 4, kReceiver = 8, kEphemeral = 12, kEmpty = 44, kMac1 = 60, kMac2 = 76;
}
namespace cookie {
inline constexpr std::size_t kReceiver = 4, kNonce = 8, kCookie = 32;
}
namespace transport {
inline constexpr std::size_t kReceiver = 4, kCounter = 8;
}

// The type of a datagram, when it has a known type and the size that type
// requires; nullopt otherwise.
std::optional<MessageType> classify(std::span<const std::uint8_t> msg);

// This device's key pair. Every copy wipes its private key when it goes.
struct Identity {
  Key priv{};
  Key pub{};
  bool present = false;

  Identity() = default;
  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;
  ~Identity() { crypto::wipe(priv.data(), priv.size()); }
};

void tai64n(Clock::WallTime t, std::uint8_t out[kTimestampSize]);

// Per-peer handshake state.
struct Handshake {
  enum class State { zeroed, initiationCreated, initiationConsumed, responseCreated, responseConsumed };
  State state = State::zeroed;
  Digest hash{};
  Digest chainKey{};
  Key presharedKey{};
  Key localEphemeral{};
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;
  Key remoteStatic{};
  Key remoteEphemeral{};
  Key precomputedStaticStatic{};
  bool staticStaticValid = false;
  std::array<std::uint8_t, kTimestampSize> lastTimestamp{};
  Clock::TimePoint lastInitiationConsumed{};
  bool initiationConsumedOnce = false;
  Clock::TimePoint lastSentHandshake{};

  // Forgets the in-progress handshake (not the peer's keys or timestamps).
  void clear();
  // Recomputes DH(our static, their static); false when it is all zeros.
  void precompute(const Identity& id);
};

// What the responder learns from an initiation before it knows the peer.
struct InitiationReader {
  Digest hash{};
  Digest chainKey{};
  Key remoteEphemeral{};
  Key remoteStatic{};
  std::array<std::uint8_t, kTimestampSize> timestamp{};
  ~InitiationReader();
};

// Writes the initiation (without macs) and moves hs to initiationCreated.
// False when there is no identity or the DH results are zero.
bool createInitiation(const Identity& id, Handshake& hs, std::uint32_t localIndex,
                      const std::uint8_t timestamp[kTimestampSize], std::uint8_t* msg);
// First half of consuming an initiation: decrypts the initiator's static key.
bool readInitiationStatic(const Identity& id, const std::uint8_t* msg, InitiationReader& r);
// Second half, once the peer is known: decrypts the timestamp with the
// peer's precomputed static-static secret.
bool readInitiationTimestamp(const Handshake& hs, const std::uint8_t* msg, InitiationReader& r);
// Adopts a consumed initiation into the peer's handshake (state initiationConsumed).
void acceptInitiation(Handshake& hs, const std::uint8_t* msg, const InitiationReader& r, Clock::TimePoint now);

// Writes the response (without macs), state responseCreated.
bool createResponse(Handshake& hs, std::uint32_t localIndex, std::uint8_t* msg);
// Checks a response against hs (which must be initiationCreated, with its
// local index equal to the response's receiver). On success hs becomes responseConsumed.
bool consumeResponse(const Identity& id, Handshake& hs, const std::uint8_t* msg);

struct SessionKeys {
  Key send{};
  Key recv{};
  bool isInitiator = false;
  ~SessionKeys() {
    crypto::wipe(send.data(), send.size());
    crypto::wipe(recv.data(), recv.size());
  }
};
// Derives the transport keys from a finished handshake and zeroes it.
bool deriveSession(Handshake& hs, SessionKeys& out);

// A transport session.
struct Keypair {
  Keypair(const SessionKeys& k, Clock::TimePoint created, std::uint32_t localIndex, std::uint32_t remoteIndex);

  crypto::Aead sendAead;
  crypto::Aead recvAead;
  std::mutex sendMu;
  std::mutex recvMu;
  std::atomic<std::uint64_t> sendNonce{0};
  ReplayFilter replay;  // under recvMu
  bool isInitiator;
  Clock::TimePoint created;
  std::uint32_t localIndex;
  std::uint32_t remoteIndex;
};

// Padding added to a packet of `len` bytes for a device MTU.
std::size_t paddingFor(std::size_t len, std::size_t mtu);

// Seals the transport message in place: buf holds the packet at
// kTransportHeaderSize, already padded to `len` bytes, with 16 spare bytes
// after it. Returns the datagram length.
std::size_t sealTransport(Keypair& kp, std::uint64_t counter, std::uint8_t* buf, std::size_t len);
// Opens a transport message in place (plaintext at kTransportHeaderSize).
// Returns the plaintext length, or nullopt on a bad tag. No replay check.
std::optional<std::size_t> openTransport(Keypair& kp, std::uint8_t* msg, std::size_t size);

// mac1/mac2 checking and cookie replies on the receiving side (one per device).
class CookieChecker {
 public:
  void init(const Key& ourPublic);
  bool checkMac1(std::span<const std::uint8_t> msg) const;
  bool checkMac2(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> source, Clock::TimePoint now);
  // Builds a cookie reply to `msg` (an initiation or response).
  void createReply(std::span<const std::uint8_t> msg, std::uint32_t receiver, std::span<const std::uint8_t> source,
                   Clock::TimePoint now, std::uint8_t out[kCookieReplySize]);

 private:
  void cookieFor(Mac& out, std::span<const std::uint8_t> source, Clock::TimePoint now);
  // The keys change when the device's key does, while the receive threads
  // check handshakes: checks share it, changes hold it alone.
  mutable std::shared_mutex mu_;
  Digest mac1Key_{};
  Key cookieKey_{};
  Key secret_{};
  Clock::TimePoint secretSet_{};
  bool secretValid_ = false;
};

// mac1/mac2 on the sending side and cookies received (one per peer).
class CookieGenerator {
 public:
  void init(const Key& peerPublic);
  // Writes mac1 and mac2 into an initiation or response.
  void addMacs(std::span<std::uint8_t> msg, Clock::TimePoint now);
  bool consumeReply(const std::uint8_t* msg, Clock::TimePoint now);

 private:
  std::mutex mu_;
  Digest mac1Key_{};
  Key cookieKey_{};
  Mac cookie_{};
  Clock::TimePoint cookieSet_{};
  bool hasCookie_ = false;
  Mac lastMac1_{};
  bool hasLastMac1_ = false;
};

}  // namespace tv::wireguard
