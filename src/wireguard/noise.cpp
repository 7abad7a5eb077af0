/*
 * Builds and reads the handshake messages, turns a finished handshake into transport keys, and
 * seals and opens data packets. Both sides fold the same values in the same order into a chain key
 * and a transcript hash; the chain key yields the AEAD keys and the hash is their associated data,
 * so a mismatch makes the next open fail. The initiator runs createInitiation, then
 * consumeResponse; the responder runs readInitiationStatic, readInitiationTimestamp,
 * acceptInitiation and createResponse; both end in deriveSession. The handshake readers take bare
 * pointers, so the message size must be checked first, as classify does.
 */
#include "wireguard/noise.h"

#include <cstring>

namespace tv::wireguard {
namespace {

using crypto::Span;
using crypto::Wiper;

constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";

Span text(const char* s, std::size_t n) { return {reinterpret_cast<const std::uint8_t*>(s), n}; }

struct Initial {
  Digest chainKey;
  Digest hash;
  Initial() {
    // sizeof counts the terminating NUL, which must stay out of the hash or the starting values
    // would differ from the peer's.
    crypto::hash(chainKey, {text(kConstruction, sizeof(kConstruction) - 1)});
    crypto::hash(hash, {chainKey, text(kIdentifier, sizeof(kIdentifier) - 1)});
  }
};

const Initial& initial() {
  // Computed once on first use; C++ makes the initialization of a local static thread-safe.
  static const Initial i;
  return i;
}

void mixHash(Digest& h, Span data) { crypto::hash(h, {h, data}); }

void mixKey(Digest& ck, Span data) {
  Digest next;
  // The new chain key goes through a temporary so that the KDF does not write over the key it is
  // reading.
  crypto::kdf1(next, ck, data);
  ck = next;
  crypto::wipe(next.data(), next.size());
}

// (ck, key) = KDF2(ck, data)
void mixKey2(Digest& ck, Key& key, Span data) {
  Digest next;
  crypto::kdf2(next, key, ck, data);
  ck = next;
  crypto::wipe(next.data(), next.size());
}

// (ck, tau, key) = KDF3(ck, psk); h = HASH(h || tau): the preshared key's
// step, the same for the responder and the initiator.
void mixPresharedKey(Digest& ck, Digest& h, Key& key, Span psk) {
  Digest next, tau;
  Wiper w1{next.data(), next.size()}, w2{tau.data(), tau.size()};
  crypto::kdf3(next, tau, key, ck, psk);
  ck = next;
  mixHash(h, tau);
}

}  // namespace

std::optional<MessageType> classify(std::span<const std::uint8_t> msg) {
  if (msg.size() < 4) return std::nullopt;
  // The type is compared as a whole little-endian word, so the three bytes after the first must be
  // zero: 01 00 00 00 with 148 bytes is an initiation, while 01 00 00 01 matches no type.
  switch (readLe32(msg.data())) {
    case kMessageInitiation:
      if (msg.size() == kInitiationSize) return kMessageInitiation;
      break;
    case kMessageResponse:
      if (msg.size() == kResponseSize) return kMessageResponse;
      break;
    case kMessageCookieReply:
      if (msg.size() == kCookieReplySize) return kMessageCookieReply;
      break;
    case kMessageTransport:
      if (msg.size() >= kMinMessageSize) return kMessageTransport;
      break;
    default:
      break;
  }
  return std::nullopt;
}

void tai64n(Clock::WallTime t, std::uint8_t out[kTimestampSize]) {
  auto ns = t.time_since_epoch().count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t nanos = ns % 1000000000;
  // Division truncates toward zero, so a time before the epoch needs a borrow: -1 ns splits into 0
  // s and -1 ns, which becomes -1 s and 999999999 ns.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  // Whitened like other implementations: the low 24 bits of the nanoseconds
  // carry no information about the sender's clock.
  nanos &= ~std::int64_t{0xFFFFFF};
  std::uint64_t s = 0x400000000000000AULL + static_cast<std::uint64_t>(secs);
  // Big-endian output makes byte order equal time order, which the memcmp in acceptInitiation
  // depends on.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(s >> (56 - 8 * i));
  std::uint32_t n = static_cast<std::uint32_t>(nanos);
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
}

void Handshake::clear() {
  crypto::wipe(hash.data(), hash.size());
  crypto::wipe(chainKey.data(), chainKey.size());
  crypto::wipe(localEphemeral.data(), localEphemeral.size());
  crypto::wipe(remoteEphemeral.data(), remoteEphemeral.size());
  localIndex = 0;
  remoteIndex = 0;
  state = State::zeroed;
}

void Handshake::precompute(const Identity& id) {
  staticStaticValid = id.present && crypto::x25519(precomputedStaticStatic, id.priv, remoteStatic);
  // Without an identity, or after a failed DH, the secret computed for an earlier identity must
  // not linger.
  if (!staticStaticValid) crypto::wipe(precomputedStaticStatic.data(), precomputedStaticStatic.size());
}

InitiationReader::~InitiationReader() {
  crypto::wipe(hash.data(), hash.size());
  crypto::wipe(chainKey.data(), chainKey.size());
}

bool createInitiation(const Identity& id, Handshake& hs, std::uint32_t localIndex,
                      const std::uint8_t timestamp[kTimestampSize], std::uint8_t* msg) {
  if (!id.present || !hs.staticStaticValid) return false;
  std::memset(msg, 0, kInitiationSize);
  Digest ck = initial().chainKey;
  Digest h = initial().hash;
  mixHash(h, hs.remoteStatic);

  Key eph, ephPub, dh, key;
  Wiper w1{eph.data(), eph.size()}, w2{dh.data(), dh.size()}, w3{key.data(), key.size()}, w4{ck.data(), ck.size()};
  crypto::generatePrivateKey(eph);
  crypto::publicKey(ephPub, eph);
  mixKey(ck, ephPub);
  std::memcpy(msg + initiation::kEphemeral, ephPub.data(), 32);
  mixHash(h, ephPub);

  if (!crypto::x25519(dh, eph, hs.remoteStatic)) return false;
  mixKey2(ck, key, dh);
  // The nonce can stay 0 because mixKey2 yields a new key for each seal. The tag adds 16 bytes, so
  // the 32-byte static key takes up 48 and the 12-byte timestamp 28; it is the ciphertext that
  // enters the hash, since both sides have it.
  crypto::aeadSeal(msg + initiation::kStatic, key, 0, id.pub, h);
  mixHash(h, Span(msg + initiation::kStatic, 48));

  mixKey2(ck, key, hs.precomputedStaticStatic);
  crypto::aeadSeal(msg + initiation::kTimestamp, key, 0, Span(timestamp, kTimestampSize), h);
  mixHash(h, Span(msg + initiation::kTimestamp, 28));

  writeLe32(msg, kMessageInitiation);
  writeLe32(msg + initiation::kSender, localIndex);
  // hs is written only from here on, so a failed DH above leaves the previous handshake state as
  // it was.
  hs.localEphemeral = eph;
  hs.hash = h;
  hs.chainKey = ck;
  hs.localIndex = localIndex;
  hs.state = Handshake::State::initiationCreated;
  return true;
}

bool readInitiationStatic(const Identity& id, const std::uint8_t* msg, InitiationReader& r) {
  if (!id.present) return false;
  // r carries the chain key and hash on to readInitiationTimestamp, which continues from exactly
  // this point.
  r.chainKey = initial().chainKey;
  r.hash = initial().hash;
  mixHash(r.hash, id.pub);
  std::memcpy(r.remoteEphemeral.data(), msg + initiation::kEphemeral, 32);
  mixKey(r.chainKey, r.remoteEphemeral);
  mixHash(r.hash, r.remoteEphemeral);
  Key dh, key;
  Wiper w1{dh.data(), dh.size()}, w2{key.data(), key.size()};
  if (!crypto::x25519(dh, id.priv, r.remoteEphemeral)) return false;
  mixKey2(r.chainKey, key, dh);
  if (!crypto::aeadOpen(r.remoteStatic.data(), key, 0, Span(msg + initiation::kStatic, 48), r.hash)) return false;
  mixHash(r.hash, Span(msg + initiation::kStatic, 48));
  return true;
}

bool readInitiationTimestamp(const Handshake& hs, const std::uint8_t* msg, InitiationReader& r) {
  if (!hs.staticStaticValid) return false;
  Key key;
  Wiper w{key.data(), key.size()};
  // This key depends on the static-static secret, so hs must belong to the peer whose key is
  // r.remoteStatic. The chain key advances even when the open fails, so r has to be filled again
  // by readInitiationStatic before another try.
  mixKey2(r.chainKey, key, hs.precomputedStaticStatic);
  if (!crypto::aeadOpen(r.timestamp.data(), key, 0, Span(msg + initiation::kTimestamp, 28), r.hash)) return false;
  mixHash(r.hash, Span(msg + initiation::kTimestamp, 28));
  return true;
}

void acceptInitiation(Handshake& hs, const std::uint8_t* msg, const InitiationReader& r, Clock::TimePoint now) {
  hs.hash = r.hash;
  hs.chainKey = r.chainKey;
  hs.remoteIndex = readLe32(msg + initiation::kSender);
  hs.remoteEphemeral = r.remoteEphemeral;
  // Keeps the larger timestamp, so the stored value never moves backwards.
  if (std::memcmp(r.timestamp.data(), hs.lastTimestamp.data(), kTimestampSize) > 0) hs.lastTimestamp = r.timestamp;
  // The flag lets the first initiation set the time whatever the clock's value; later ones can
  // only move it forward.
  if (!hs.initiationConsumedOnce || now > hs.lastInitiationConsumed) hs.lastInitiationConsumed = now;
  hs.initiationConsumedOnce = true;
  hs.state = Handshake::State::initiationConsumed;
}

bool createResponse(Handshake& hs, std::uint32_t localIndex, std::uint8_t* msg) {
  if (hs.state != Handshake::State::initiationConsumed) return false;
  std::memset(msg, 0, kResponseSize);
  Digest ck = hs.chainKey;
  Digest h = hs.hash;
  Key eph, ephPub, dh, key;
  Wiper w1{eph.data(), eph.size()}, w2{dh.data(), dh.size()}, w3{key.data(), key.size()}, w4{ck.data(), ck.size()};
  crypto::generatePrivateKey(eph);
  crypto::publicKey(ephPub, eph);
  std::memcpy(msg + response::kEphemeral, ephPub.data(), 32);
  mixHash(h, ephPub);
  mixKey(ck, ephPub);
  // Two DH results enter the chain, ephemeral with ephemeral and then ephemeral with the
  // initiator's static key. consumeResponse reaches the same secrets from the opposite halves, so
  // the order must stay the same in both.
  if (!crypto::x25519(dh, eph, hs.remoteEphemeral)) return false;
  mixKey(ck, dh);
  if (!crypto::x25519(dh, eph, hs.remoteStatic)) return false;
  mixKey(ck, dh);
  mixPresharedKey(ck, h, key, hs.presharedKey);
  crypto::aeadSeal(msg + response::kEmpty, key, 0, {}, h);
  mixHash(h, Span(msg + response::kEmpty, 16));

  writeLe32(msg, kMessageResponse);
  writeLe32(msg + response::kSender, localIndex);
  writeLe32(msg + response::kReceiver, hs.remoteIndex);
  hs.localIndex = localIndex;
  hs.hash = h;
  hs.chainKey = ck;
  hs.localEphemeral = eph;
  hs.state = Handshake::State::responseCreated;
  return true;
}

bool consumeResponse(const Identity& id, Handshake& hs, const std::uint8_t* msg) {
  if (!id.present || hs.state != Handshake::State::initiationCreated) return false;
  if (readLe32(msg + response::kReceiver) != hs.localIndex) return false;
  // Mixing works on copies, so a response that fails to open leaves hs in initiationCreated and a
  // genuine one can still be consumed.
  Digest ck = hs.chainKey;
  Digest h = hs.hash;
  Key remoteEph, dh, key;
  Wiper w1{dh.data(), dh.size()}, w2{key.data(), key.size()}, w3{ck.data(), ck.size()};
  std::memcpy(remoteEph.data(), msg + response::kEphemeral, 32);
  mixHash(h, remoteEph);
  mixKey(ck, remoteEph);
  if (!crypto::x25519(dh, hs.localEphemeral, remoteEph)) return false;
  mixKey(ck, dh);
  if (!crypto::x25519(dh, id.priv, remoteEph)) return false;
  mixKey(ck, dh);
  mixPresharedKey(ck, h, key, hs.presharedKey);
  // The sealed payload is empty and the open checks just the 16-byte tag; the array only supplies
  // a valid output pointer.
  std::uint8_t empty[1];
  if (!crypto::aeadOpen(empty, key, 0, Span(msg + response::kEmpty, 16), h)) return false;
  mixHash(h, Span(msg + response::kEmpty, 16));

  hs.hash = h;
  hs.chainKey = ck;
  hs.remoteIndex = readLe32(msg + response::kSender);
  hs.state = Handshake::State::responseConsumed;
  return true;
}

bool deriveSession(Handshake& hs, SessionKeys& out) {
  Key a, b;
  if (hs.state == Handshake::State::responseConsumed) {
    // Both sides derive the same pair. The first key protects traffic from initiator to responder,
    // so the responder assigns the two the other way round.
    crypto::kdf2(a, b, hs.chainKey, {});
    out.send = a;
    out.recv = b;
    out.isInitiator = true;
  } else if (hs.state == Handshake::State::responseCreated) {
    crypto::kdf2(a, b, hs.chainKey, {});
    out.recv = a;
    out.send = b;
    out.isInitiator = false;
  } else {
    return false;
  }
  crypto::wipe(a.data(), a.size());
  crypto::wipe(b.data(), b.size());
  // clear() resets the indices too, so they are saved around it. It also leaves the state zeroed,
  // so a second call returns false instead of deriving the same keys again.
  std::uint32_t local = hs.localIndex, remote = hs.remoteIndex;
  hs.clear();
  hs.localIndex = local;
  hs.remoteIndex = remote;
  return true;
}

Keypair::Keypair(const SessionKeys& k, Clock::TimePoint created_, std::uint32_t local, std::uint32_t remote)
    : sendAead(k.send, crypto::Aead::Direction::seal),
      recvAead(k.recv, crypto::Aead::Direction::open),
      isInitiator(k.isInitiator),
      created(created_),
      localIndex(local),
      remoteIndex(remote) {}

std::size_t paddingFor(std::size_t len, std::size_t mtu) {
  // The mask works because the multiple is a power of two: 20 + 15 = 35 is cut down to 32.
  auto roundUp = [](std::size_t n) { return (n + kPaddingMultiple - 1) & ~(kPaddingMultiple - 1); };
  if (mtu == 0) return roundUp(len) - len;
  // Only the part beyond whole MTUs is padded. With an MTU of 1420, 1430 bytes leave 10, which
  // round up to 16, so 6 are added; 1419 round up to 1424, are capped at 1420 and get 1; 2840
  // leave 0 and get none.
  std::size_t last = len > mtu ? len % mtu : len;
  std::size_t padded = roundUp(last);
  if (padded > mtu) padded = mtu;
  return padded > last ? padded - last : 0;
}

std::size_t sealTransport(Keypair& kp, std::uint64_t counter, std::uint8_t* buf, std::size_t len) {
  writeLe32(buf, kMessageTransport);
  writeLe32(buf + transport::kReceiver, kp.remoteIndex);
  writeLe64(buf + transport::kCounter, counter);
  // The lock covers the cipher object shared by senders, not the caller's own buffer. The counter
  // serves as the AEAD nonce, so a value must not be used twice with one keypair.
  std::lock_guard lock(kp.sendMu);
  kp.sendAead.seal(buf + kTransportHeaderSize, counter, buf + kTransportHeaderSize, len);
  return len + kTransportOverhead;
}

std::optional<std::size_t> openTransport(Keypair& kp, std::uint8_t* msg, std::size_t size) {
  if (size < kMinMessageSize) return std::nullopt;
  std::uint64_t counter = readLe64(msg + transport::kCounter);
  std::lock_guard lock(kp.recvMu);
  if (!kp.recvAead.open(msg + kTransportHeaderSize, counter, msg + kTransportHeaderSize, size - kTransportHeaderSize))
    return std::nullopt;
  // The counter reaches the replay filter only after the tag verifies; otherwise a forged packet
  // could use up a counter and get the genuine one refused. By now the buffer has been decrypted
  // in place, so on nullopt its contents must be ignored.
  if (!kp.replay.validate(counter, kRejectAfterMessages)) return std::nullopt;
  // A 32-byte keepalive gives 0 here, which is a success and differs from nullopt.
  return size - kTransportOverhead;
}

}  // namespace tv::wireguard
