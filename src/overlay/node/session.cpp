#include "overlay/node/session.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "overlay/node/wire.h"

namespace tv::overlay {

namespace {

void sodiumReady() {
  static const int r = sodium_init();
  (void)r;
}

std::array<std::uint8_t, 24> nonceFor(std::uint64_t n) {
  std::array<std::uint8_t, 24> out{};
  for (int i = 0; i < 8; ++i) out[16 + i] = std::uint8_t(n >> (56 - 8 * i));
  return out;
}

BoxSecret shared(const BoxKey& pub, const BoxKey& priv) {
  BoxSecret k{};
  if (crypto_box_beforenm(k.data(), pub.data(), priv.data()) != 0) k.fill(0);
  return k;
}

Bytes seal(std::span<const std::uint8_t> msg, std::uint64_t nonce, const BoxKey& k) {
  Bytes out(msg.size() + crypto_box_MACBYTES);
  auto n = nonceFor(nonce);
  crypto_box_easy_afternm(out.data(), msg.data(), msg.size(), n.data(), k.data());
  return out;
}

bool open(std::span<const std::uint8_t> boxed, std::uint64_t nonce, const BoxKey& k, Bytes& out) {
  if (boxed.size() < crypto_box_MACBYTES) return false;
  out.resize(boxed.size() - crypto_box_MACBYTES);
  auto n = nonceFor(nonce);
  return crypto_box_open_easy_afternm(out.data(), boxed.data(), boxed.size(), n.data(), k.data()) == 0;
}

void put64(Bytes& b, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(std::uint8_t(v >> (8 * i)));
}
std::uint64_t get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

BoxKeyPair BoxKeyPair::generate() {
  sodiumReady();
  BoxKeyPair kp;
  crypto_box_keypair(kp.pub.data(), kp.priv.data());
  return kp;
}

BoxSecret boxPrivateFromSeed(std::span<const std::uint8_t, 32> seed) {
  sodiumReady();
  SecretArray<64> h{};
  crypto_hash_sha512(h.data(), seed.data(), seed.size());
  BoxSecret k{};
  std::copy_n(h.begin(), 32, k.begin());
  return k;
}

std::optional<BoxKey> boxPublicFromKey(const Key& ed) {
  sodiumReady();
  BoxKey k{};
  if (crypto_sign_ed25519_pk_to_curve25519(k.data(), ed.data()) != 0) return std::nullopt;
  return k;
}

Bytes encodeSessionInit(std::uint8_t type, const SessionInit& init, const Identity& from, const Key& to) {
  auto toBox = boxPublicFromKey(to);
  if (!toBox) return {};
  auto eph = BoxKeyPair::generate();
  Bytes sigBytes;
  sigBytes.insert(sigBytes.end(), eph.pub.begin(), eph.pub.end());
  sigBytes.insert(sigBytes.end(), init.current.begin(), init.current.end());
  sigBytes.insert(sigBytes.end(), init.next.begin(), init.next.end());
  put64(sigBytes, init.keySeq);
  put64(sigBytes, init.seq);
  auto sig = from.sign(sigBytes);
  Bytes payload(sig.begin(), sig.end());
  payload.insert(payload.end(), sigBytes.begin() + 32, sigBytes.end());
  auto boxed = seal(payload, 0, shared(*toBox, eph.priv));
  Bytes out;
  out.reserve(kSessionInitSize);
  out.push_back(type);
  out.insert(out.end(), eph.pub.begin(), eph.pub.end());
  out.insert(out.end(), boxed.begin(), boxed.end());
  return out;
}

std::optional<SessionInit> decodeSessionInit(std::span<const std::uint8_t> msg, const BoxKey& ourBoxPriv,
                                             const Key& sender) {
  if (msg.size() != kSessionInitSize) return std::nullopt;
  BoxKey eph;
  std::copy_n(msg.begin() + 1, 32, eph.begin());
  Bytes payload;
  if (!open(msg.subspan(33), 0, shared(eph, ourBoxPriv), payload) || payload.size() != 144) return std::nullopt;
  Signature sig;
  std::copy_n(payload.begin(), 64, sig.begin());
  Bytes sigBytes(eph.begin(), eph.end());
  sigBytes.insert(sigBytes.end(), payload.begin() + 64, payload.end());
  if (!verifySignature(sender, sigBytes, sig)) return std::nullopt;
  SessionInit m;
  std::copy_n(payload.begin() + 64, 32, m.current.begin());
  std::copy_n(payload.begin() + 96, 32, m.next.begin());
  m.keySeq = get64(payload.data() + 128);
  m.seq = get64(payload.data() + 136);
  return m;
}

std::optional<TrafficHeader> decodeTrafficHeader(std::span<const std::uint8_t> msg) {
  if (msg.size() < kSessionTrafficOverheadMin || msg[0] != kSessionTraffic) return std::nullopt;
  TrafficHeader h;
  std::size_t off = 1;
  for (auto* v : {&h.senderKeySeq, &h.receiverKeySeq, &h.nonce}) {
    std::size_t n = readUvarint(msg.subspan(off), *v);
    if (!n) return std::nullopt;
    off += n;
  }
  h.size = off;
  return h;
}

// ---- sessions ---------------------------------------------------------------

SessionManager::SessionManager(Identity id, Hooks hooks, Limits limits, std::shared_ptr<Clock> clock)
    : id_(std::move(id)), hooks_(std::move(hooks)), limits_(limits), clock_(clock ? std::move(clock) : systemClock()) {
  sodiumReady();
  boxPriv_ = boxPrivateFromSeed(id_.seed());
}

SessionManager::~SessionManager() = default;

std::uint64_t SessionManager::wallSeconds() const {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(clock_->wallNow().time_since_epoch()).count());
}

void SessionManager::fixShared(Session& s, std::uint64_t recvNonce, std::uint64_t sendNonce) {
  s.recvShared = shared(s.current, s.recv.priv);
  s.sendShared = shared(s.current, s.sendKp.priv);
  s.nextSendShared = shared(s.next, s.sendKp.priv);
  s.nextRecvShared = shared(s.next, s.recv.priv);
  s.nextSendNonce = s.nextRecvNonce = 0;
  s.recvNonce = recvNonce;
  s.sendNonce = sendNonce;
}

void SessionManager::rotateLocal(Session& s) {
  s.recv = s.sendKp;
  s.sendKp = s.nextKp;
  s.nextKp = BoxKeyPair::generate();
  s.localKeySeq++;
}

void SessionManager::update(Session& s, const SessionInit& m) {
  s.current = m.current;
  s.next = m.next;
  s.seq = m.seq;
  s.remoteKeySeq = m.keySeq;
  rotateLocal(s);
  fixShared(s, 0, s.sendNonce);
  s.expires = now() + Clock::Duration(kSessionTimeout);
}

SessionManager::Session& SessionManager::newSession(const Key& k, const SessionInit& m) {
  // Made where it stays: no copy of its keys is left behind.
  Session& s = sessions_.try_emplace(k).first->second;
  s.remote = k;
  s.seq = m.seq - 1;
  s.current = m.current;
  s.next = m.next;
  s.recv = BoxKeyPair::generate();
  s.sendKp = BoxKeyPair::generate();
  s.nextKp = BoxKeyPair::generate();
  s.expires = now() + Clock::Duration(kSessionTimeout);
  fixShared(s, 0, 0);
  return s;
}

void SessionManager::sendInitFrom(Session& s, std::uint8_t type) {
  SessionInit m{s.sendKp.pub, s.nextKp.pub, s.localKeySeq, wallSeconds()};
  auto b = encodeSessionInit(type, m, id_, s.remote);
  if (!b.empty()) hooks_.sendTraffic(s.remote, b);
}

void SessionManager::doSend(Session& s, std::span<const std::uint8_t> head, std::span<const std::uint8_t> msg) {
  s.sendNonce += 1;
  if (s.sendNonce == 0) {
    rotateLocal(s);
    fixShared(s, 0, 0);
  }
  Bytes& out = sendOut_;
  out.clear();
  out.push_back(kSessionTraffic);
  putUvarint(out, s.localKeySeq);
  putUvarint(out, s.remoteKeySeq);
  putUvarint(out, s.sendNonce);
  // The plain text is put together behind the header and room for the tag,
  // and sealed where it lies (the tag, which goes first, written beside).
  std::size_t at = out.size();
  std::size_t plainAt = at + crypto_box_MACBYTES;
  std::size_t plainSize = s.nextKp.pub.size() + head.size() + msg.size();
  out.resize(plainAt + plainSize);
  std::uint8_t* p = out.data() + plainAt;
  std::memcpy(p, s.nextKp.pub.data(), s.nextKp.pub.size());
  if (!head.empty()) std::memcpy(p + s.nextKp.pub.size(), head.data(), head.size());
  if (!msg.empty()) std::memcpy(p + s.nextKp.pub.size() + head.size(), msg.data(), msg.size());
  auto n = nonceFor(s.sendNonce);
  crypto_box_detached_afternm(p, out.data() + at, p, plainSize, n.data(), s.sendShared.data());
  s.expires = now() + Clock::Duration(kSessionTimeout);
  hooks_.sendTraffic(s.remote, out);
}

void SessionManager::doRecv(Session& s, std::span<const std::uint8_t> msg) {
  auto h = decodeTrafficHeader(msg);
  if (!h) return;
  bool fromCurrent = h->senderKeySeq == s.remoteKeySeq;
  bool fromNext = h->senderKeySeq == s.remoteKeySeq + 1;
  bool toRecv = h->receiverKeySeq + 1 == s.localKeySeq;
  bool toSend = h->receiverKeySeq == s.localKeySeq;
  const BoxKey* key;
  enum { kCur, kNextSend, kNextRecv } which;
  if (fromCurrent && toRecv) {
    if (!(s.recvNonce < h->nonce)) return;
    key = &s.recvShared;
    which = kCur;
  } else if (fromNext && toSend) {
    if (!(s.nextSendNonce < h->nonce)) return;
    key = &s.nextSendShared;
    which = kNextSend;
  } else if (fromNext && toRecv) {
    if (!(s.nextRecvNonce < h->nonce)) return;
    key = &s.nextRecvShared;
    which = kNextRecv;
  } else {
    sendInitFrom(s, kSessionInit);
    return;
  }
  Bytes& plain = recvPlain_;
  if (!open(msg.subspan(h->size), h->nonce, *key, plain) || plain.size() < 32) {
    sendInitFrom(s, kSessionInit);
    return;
  }
  BoxKey inner;
  std::copy_n(plain.begin(), 32, inner.begin());
  Key remote = s.remote;
  if (which == kCur) {
    s.recvNonce = h->nonce;
  } else {
    if (which == kNextSend) s.nextSendNonce = h->nonce;
    else s.nextRecvNonce = h->nonce;
    auto t = now();
    if (!s.rotated || t - *s.rotated > std::chrono::minutes(1)) {
      s.current = s.next;
      s.next = inner;
      s.remoteKeySeq++;
      rotateLocal(s);
      fixShared(s, h->nonce, 0);
      s.rotated = t;
    }
  }
  s.expires = now() + Clock::Duration(kSessionTimeout);
  // The message moves on in the buffer it was opened into.
  hooks_.deliver(remote, std::span<const std::uint8_t>(plain).subspan(32));
}

void SessionManager::handleInitOrAck(const Key& k, const SessionInit& m, bool isAck) {
  bool existed = sessions_.count(k) > 0;
  std::optional<Pending> buf;
  if (!existed) {
    Session& s = newSession(k, m);
    if (auto it = pending_.find(k); it != pending_.end()) {
      buf = std::move(it->second);
      pending_.erase(it);
      s.sendKp = buf->current;
      s.nextKp = buf->next;
      fixShared(s, 0, 0);
    }
  }
  Session& s = sessions_[k];
  if (isAck && existed) {
    if (m.seq > s.seq) update(s, m);
  } else if (m.seq > s.seq) {
    update(s, m);
    sendInitFrom(s, kSessionAck);
  }
  if (buf) flushPending(s, *buf);
}

void SessionManager::flushPending(Session& s, Pending& p) {
  dropOld(p);
  for (auto& [_, msg] : p.data) doSend(s, {}, msg);
  p.data.clear();
  p.bytes = 0;
}

void SessionManager::dropOld(Pending& p) {
  auto t = now();
  while (!p.data.empty() && t - p.data.front().first > limits_.age) {
    p.bytes -= p.data.front().second.size();
    p.data.pop_front();
  }
}

void SessionManager::send(const Key& dest, std::uint8_t kind, std::span<const std::uint8_t> body) {
  if (auto it = sessions_.find(dest); it != sessions_.end()) {
    doSend(it->second, std::span<const std::uint8_t>(&kind, 1), body);
    return;
  }
  Bytes msg;
  msg.reserve(body.size() + 1);
  msg.push_back(kind);
  msg.insert(msg.end(), body.begin(), body.end());
  send(dest, std::move(msg));
}

void SessionManager::send(const Key& dest, Bytes msg) {
  if (auto it = sessions_.find(dest); it != sessions_.end()) {
    doSend(it->second, {}, msg);
    return;
  }
  auto [it, fresh] = pending_.try_emplace(dest);
  Pending& p = it->second;
  if (fresh) {
    p.current = BoxKeyPair::generate();
    p.next = BoxKeyPair::generate();
    p.seq = wallSeconds();
  }
  p.expires = now() + Clock::Duration(kSessionTimeout);
  p.bytes += msg.size();
  p.data.emplace_back(now(), std::move(msg));
  while (p.data.size() > limits_.packets || (p.bytes > limits_.bytes && p.data.size() > 1)) {
    p.bytes -= p.data.front().second.size();
    p.data.pop_front();
  }
  // One init per second is enough while messages pile up.
  if (!p.lastInit || now() - *p.lastInit >= std::chrono::seconds(1)) sendPendingInit(dest, p);
}

void SessionManager::sendPendingInit(const Key& dest, Pending& p) {
  auto t = now();
  p.lastInit = t;
  // A peer ignores an init whose seq it has already seen. If it took our first
  // init but its ack never reached us (its lookup for us can go out before its
  // tree neighbours know where we are), repeats with the same seq would go
  // unanswered until its session times out. After a second without an answer
  // the init therefore carries a newer seq, which the peer answers again.
  if (!p.seqSent) {
    p.seqSent = t;
  } else if (t - *p.seqSent >= kInitReseqAfter) {
    if (auto w = wallSeconds(); w > p.seq) {
      p.seq = w;
      p.seqSent = t;
    }
  }
  SessionInit m{p.current.pub, p.next.pub, 0, p.seq};
  auto b = encodeSessionInit(kSessionInit, m, id_, dest);
  if (!b.empty()) hooks_.sendTraffic(dest, b);
}

bool SessionManager::admitStranger() {
  auto t = now();
  if (t - strangerWindow_ >= std::chrono::seconds(1)) {
    strangerWindow_ = t;
    strangerMessages_ = 0;
  }
  if (strangerMessages_ >= kStrangerMessagesPerSecond) return false;
  ++strangerMessages_;
  return true;
}

void SessionManager::handleData(const Key& source, std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  bool stranger = !sessions_.count(source) && !pending_.count(source);
  switch (data[0]) {
    case kSessionInit:
    case kSessionAck: {
      if (stranger && (sessions_.size() >= kMaxSessions || !admitStranger())) return;
      auto m = decodeSessionInit(data, boxPriv_, source);
      if (m) handleInitOrAck(source, *m, data[0] == kSessionAck);
      return;
    }
    case kSessionTraffic: {
      if (auto it = sessions_.find(source); it != sessions_.end()) {
        doRecv(it->second, data);
        return;
      }
      // Unknown session: answer with an init from throwaway keys.
      if (stranger && !admitStranger()) return;
      SessionInit m{BoxKeyPair::generate().pub, BoxKeyPair::generate().pub, 0, wallSeconds()};
      auto b = encodeSessionInit(kSessionInit, m, id_, source);
      if (!b.empty()) hooks_.sendTraffic(source, b);
      return;
    }
    default:
      return;
  }
}

void SessionManager::tick() {
  auto t = now();
  for (auto it = sessions_.begin(); it != sessions_.end();)
    it = t >= it->second.expires ? sessions_.erase(it) : std::next(it);
  for (auto it = pending_.begin(); it != pending_.end();) {
    Pending& p = it->second;
    dropOld(p);
    if (t >= p.expires) {
      it = pending_.erase(it);
      continue;
    }
    // Messages are waiting: the init (or the lookup behind it) may have been
    // lost while the tree was forming, so try again.
    if (!p.data.empty()) sendPendingInit(it->first, p);
    ++it;
  }
}

std::size_t SessionManager::pendingFor(const Key& k) const {
  auto it = pending_.find(k);
  return it == pending_.end() ? 0 : it->second.data.size();
}

}  // namespace tv::overlay
