// A peer: its handshake, sessions, staged packets and timers.
#include <cstring>

#include "base/text.h"
#include "wireguard/device_impl.h"

namespace tv::wireguard {
namespace {

std::string peerName(const Key& k) {
  std::string b = base64Encode(k);
  return "peer(" + b.substr(0, 4) + "…" + b.substr(39, 4) + ")";
}

constexpr std::size_t kMaxStaged = 128;

}  // namespace

Peer::Peer(DeviceImpl& d, const Key& pub)
    : dev(d),
      publicKey(pub),
      name(peerName(pub)),
      retransmitTimer(d.timers, [this] { expiredRetransmitHandshake(); }),
      sendKeepaliveTimer(d.timers, [this] { expiredSendKeepalive(); }),
      newHandshakeTimer(d.timers, [this] { expiredNewHandshake(); }),
      zeroKeysTimer(d.timers, [this] { expiredZeroKeyMaterial(); }),
      persistentKeepaliveTimer(d.timers, [this] { expiredPersistentKeepalive(); }) {
  hs.remoteStatic = pub;
  hs.precompute(d.identity());
  cookies.init(pub);
}

Peer::~Peer() {
  std::lock_guard lock(mu);
  crypto::wipe(hs.presharedKey.data(), hs.presharedKey.size());
  crypto::wipe(hs.precomputedStaticStatic.data(), hs.precomputedStaticStatic.size());
  hs.clear();
}

void Peer::start() {
  std::lock_guard lock(mu);
  if (running.load()) return;
  dev.verbose(name + " - Starting");
  hs.lastSentHandshake = dev.clock().now() - (kRekeyTimeout + std::chrono::seconds(1));
  handshakeAttempts = 0;
  needAnotherKeepalive = false;
  sentLastMinuteHandshake = false;
  running.store(true, std::memory_order_release);
}

void Peer::stop() {
  {
    std::lock_guard lock(mu);
    if (!running.load()) return;
    running.store(false, std::memory_order_release);
    dev.verbose(name + " - Stopping");
  }
  retransmitTimer.delSync();
  sendKeepaliveTimer.delSync();
  newHandshakeTimer.delSync();
  zeroKeysTimer.delSync();
  persistentKeepaliveTimer.delSync();
  std::lock_guard lock(mu);
  zeroKeysLocked();
  clearHandshakeLocked();
  staged.clear();
}

bool Peer::keypairUsableLocked(const std::shared_ptr<Keypair>& kp) const {
  return kp && kp->sendNonce.load(std::memory_order_relaxed) < kRejectAfterMessages &&
         dev.clock().now() - kp->created < kRejectAfterTime;
}

void Peer::stagePacket(const std::uint8_t* packet, std::size_t len) {
  StagedPacket p;
  p.buf.resize(kTransportHeaderSize + len + kPaddingMultiple + crypto::kTagSize);
  if (len) std::memcpy(p.buf.data() + kTransportHeaderSize, packet, len);
  p.len = len;
  std::lock_guard lock(mu);
  if (staged.size() >= kMaxStaged) staged.pop_front();
  staged.push_back(std::move(p));
}

void Peer::sendPacket(std::uint8_t* buf, std::size_t len) {
  std::shared_ptr<Keypair> kp;
  EndpointPtr ep;
  {
    std::lock_guard lock(mu);
    if (!running.load()) return;
    if (staged.empty() && keypairUsableLocked(current)) {
      kp = current;
      ep = endpoint;
    }
  }
  std::uint64_t nonce = kp ? kp->sendNonce.fetch_add(1, std::memory_order_relaxed) : 0;
  if (!kp || nonce >= kRejectAfterMessages) {
    if (kp) kp->sendNonce.store(kRejectAfterMessages);
    stagePacket(buf + kTransportHeaderSize, len);
    sendStaged();
    return;
  }
  std::size_t pad = paddingFor(len, dev.mtu());
  std::memset(buf + kTransportHeaderSize + len, 0, pad);
  std::size_t n = sealTransport(*kp, nonce, buf, len + pad);
  std::span<const std::uint8_t> d(buf, n);
  transmit({&d, 1}, ep, true, "data packets");
}

void Peer::sendStaged() {
  for (;;) {
    std::shared_ptr<Keypair> kp;
    EndpointPtr ep;
    std::deque<StagedPacket> batch;
    {
      std::lock_guard lock(mu);
      if (!running.load() || staged.empty()) return;
      if (!keypairUsableLocked(current)) {
        kp = nullptr;
      } else {
        kp = current;
        ep = endpoint;
        batch.swap(staged);
      }
    }
    if (!kp) {
      sendHandshakeInitiation(false);
      return;
    }
    std::vector<std::span<const std::uint8_t>> out;
    out.reserve(batch.size());
    bool data = false;
    bool exhausted = false;
    std::size_t sent = 0;
    for (auto& p : batch) {
      std::uint64_t nonce = kp->sendNonce.fetch_add(1, std::memory_order_relaxed);
      if (nonce >= kRejectAfterMessages) {
        kp->sendNonce.store(kRejectAfterMessages);
        exhausted = true;
        break;
      }
      std::size_t pad = p.len ? paddingFor(p.len, dev.mtu()) : 0;
      std::memset(p.buf.data() + kTransportHeaderSize + p.len, 0, pad);
      std::size_t n = sealTransport(*kp, nonce, p.buf.data(), p.len + pad);
      out.emplace_back(p.buf.data(), n);
      data |= p.len > 0;
      ++sent;
    }
    if (!out.empty()) transmit(out, ep, data, "data packets");
    if (!exhausted) return;
    {
      std::lock_guard lock(mu);
      for (std::size_t i = batch.size(); i > sent; --i) staged.push_front(std::move(batch[i - 1]));
    }
  }
}

void Peer::transmit(std::span<const std::span<const std::uint8_t>> datagrams, const EndpointPtr& ep, bool data,
                    const char* what) {
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  // Armed before the datagram leaves, so that an answer arriving at once
  // cannot be overtaken by it.
  if (data) timersDataSent();
  if (!ep) {
    dev.error(name + " - Failed to send " + what + ": no known endpoint for peer");
  } else if (auto st = dev.bind->send(datagrams, *ep); !st) {
    dev.error(name + " - Failed to send " + what + ": " + st.error().message());
  } else {
    std::uint64_t total = 0;
    for (auto d : datagrams) total += d.size();
    txBytes.fetch_add(total, std::memory_order_relaxed);
  }
  if (data) keepKeyFreshSending();
}

void Peer::sendKeepalive() {
  bool queued = false;
  {
    std::lock_guard lock(mu);
    if (!running.load()) return;
    if (staged.empty()) {
      StagedPacket p;
      p.buf.resize(kTransportOverhead);
      staged.push_back(std::move(p));
      queued = true;
    }
  }
  if (queued) dev.verbose(name + " - Sending keepalive packet");
  sendStaged();
}

void Peer::sendHandshakeInitiation(bool isRetry) {
  Identity id = dev.identity();
  crypto::Wiper idWiper{&id, sizeof id};
  std::array<std::uint8_t, kInitiationSize> msg;
  EndpointPtr ep;
  {
    std::lock_guard lock(mu);
    if (!running.load()) return;
    if (!isRetry) handshakeAttempts = 0;
    auto now = dev.clock().now();
    if (now - hs.lastSentHandshake < kRekeyTimeout) return;
    hs.lastSentHandshake = now;
    dev.verbose(name + " - Sending handshake initiation");
    clearHandshakeLocked();
    std::uint32_t idx = dev.indexes.newForHandshake(shared_from_this());
    std::uint8_t ts[kTimestampSize];
    tai64n(dev.clock().wallNow(), ts);
    if (!createInitiation(id, hs, idx, ts, msg.data())) {
      dev.indexes.removeHandshake(idx);
      hs.clear();
      dev.error(name + " - Failed to create initiation message");
      return;
    }
    cookies.addMacs(msg, now);
    ep = endpoint;
  }
  // Armed before sending, so that a fast response cannot race the timer.
  timersHandshakeInitiated();
  std::span<const std::uint8_t> d(msg);
  transmit({&d, 1}, ep, false, "handshake initiation");
}

void Peer::sendHandshakeResponse() {
  std::array<std::uint8_t, kResponseSize> msg;
  EndpointPtr ep;
  {
    std::lock_guard lock(mu);
    if (!running.load()) return;
    auto now = dev.clock().now();
    hs.lastSentHandshake = now;
    dev.verbose(name + " - Sending handshake response");
    std::uint32_t idx = dev.indexes.newForHandshake(shared_from_this());
    if (!createResponse(hs, idx, msg.data())) {
      dev.indexes.removeHandshake(idx);
      dev.error(name + " - Failed to create response message");
      return;
    }
    cookies.addMacs(msg, now);
    if (!beginSessionLocked()) {
      dev.error(name + " - Failed to derive keypair");
      return;
    }
    ep = endpoint;
  }
  timersSessionDerived();
  std::span<const std::uint8_t> d(msg);
  transmit({&d, 1}, ep, false, "handshake response");
}

bool Peer::beginSessionLocked() {
  std::uint32_t local = hs.localIndex, remote = hs.remoteIndex;
  SessionKeys keys;
  if (!deriveSession(hs, keys)) return false;
  auto kp = std::make_shared<Keypair>(keys, dev.clock().now(), local, remote);
  dev.indexes.swapToKeypair(local, kp);
  if (kp->isInitiator) {
    if (next) {
      dev.indexes.removeKeypair(previous);
      previous = std::move(next);
      next = nullptr;
      dev.indexes.removeKeypair(current);
    } else {
      dev.indexes.removeKeypair(previous);
      previous = std::move(current);
    }
    current = kp;
  } else {
    dev.indexes.removeKeypair(next);
    next = kp;
    dev.indexes.removeKeypair(previous);
    previous = nullptr;
  }
  return true;
}

void Peer::clearHandshakeLocked() {
  if (hs.state != Handshake::State::zeroed || hs.localIndex != 0) dev.indexes.removeHandshake(hs.localIndex);
  hs.clear();
}

void Peer::zeroKeysLocked() {
  for (auto* kp : {&previous, &current, &next}) {
    dev.indexes.removeKeypair(*kp);
    *kp = nullptr;
  }
}

bool Peer::receivedWithKeypair(const std::shared_ptr<Keypair>& kp) {
  std::lock_guard lock(mu);
  if (!next || next != kp) return false;
  dev.indexes.removeKeypair(previous);
  previous = std::move(current);
  current = std::move(next);
  next = nullptr;
  return true;
}

void Peer::expireCurrentKeypairs() {
  std::lock_guard lock(mu);
  clearHandshakeLocked();
  hs.lastSentHandshake = dev.clock().now() - (kRekeyTimeout + std::chrono::seconds(1));
  if (current) current->sendNonce.store(kRejectAfterMessages);
  if (next) next->sendNonce.store(kRejectAfterMessages);
}

void Peer::zeroAndFlushAll() {
  std::lock_guard lock(mu);
  zeroKeysLocked();
  clearHandshakeLocked();
  staged.clear();
}

void Peer::setEndpoint(const EndpointPtr& ep) {
  if (!ep) return;
  std::lock_guard lock(mu);
  if (!endpoint || (endpoint != ep && !endpoint->equals(*ep))) endpoint = ep;
}

void Peer::keepKeyFreshSending() {
  bool rekey = false;
  {
    std::lock_guard lock(mu);
    if (!current) return;
    auto nonce = current->sendNonce.load(std::memory_order_relaxed);
    rekey = nonce > kRekeyAfterMessages ||
            (current->isInitiator && dev.clock().now() - current->created > kRekeyAfterTime);
  }
  if (rekey) sendHandshakeInitiation(false);
}

void Peer::keepKeyFreshReceiving() {
  {
    std::lock_guard lock(mu);
    if (sentLastMinuteHandshake || !current || !current->isInitiator) return;
    if (dev.clock().now() - current->created <= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) return;
    sentLastMinuteHandshake = true;
  }
  sendHandshakeInitiation(false);
}

void Peer::timersDataSent() {
  if (timersActive() && !newHandshakeTimer.pending())
    newHandshakeTimer.mod(kKeepaliveTimeout + kRekeyTimeout + dev.jitter());
}

void Peer::timersDataReceived() {
  if (!timersActive()) return;
  if (!sendKeepaliveTimer.pending()) {
    sendKeepaliveTimer.mod(kKeepaliveTimeout);
  } else {
    std::lock_guard lock(mu);
    needAnotherKeepalive = true;
  }
}

void Peer::timersAnyAuthenticatedPacketSent() {
  if (timersActive()) sendKeepaliveTimer.del();
}

void Peer::timersAnyAuthenticatedPacketReceived() {
  if (timersActive()) newHandshakeTimer.del();
}

void Peer::timersHandshakeInitiated() {
  if (timersActive()) retransmitTimer.mod(kRekeyTimeout + dev.jitter());
}

void Peer::timersHandshakeComplete() {
  if (timersActive()) retransmitTimer.del();
  {
    std::lock_guard lock(mu);
    handshakeAttempts = 0;
    sentLastMinuteHandshake = false;
  }
  lastHandshakeNs.store(dev.clock().wallNow().time_since_epoch().count());
}

void Peer::timersSessionDerived() {
  if (timersActive()) zeroKeysTimer.mod(kRejectAfterTime * 3);
}

void Peer::timersAnyAuthenticatedPacketTraversal() {
  auto interval = keepaliveInterval.load(std::memory_order_relaxed);
  if (interval > 0 && timersActive()) persistentKeepaliveTimer.mod(std::chrono::seconds(interval));
}

void Peer::expiredRetransmitHandshake() {
  int attempts;
  {
    std::lock_guard lock(mu);
    if (!running.load()) return;
    attempts = handshakeAttempts;
    if (attempts <= kMaxTimerHandshakes) handshakeAttempts++;
  }
  if (attempts > kMaxTimerHandshakes) {
    dev.verbose(name + " - Handshake did not complete after " + std::to_string(attempts + 2) +
                " attempts, giving up");
    sendKeepaliveTimer.del();
    {
      std::lock_guard lock(mu);
      staged.clear();
    }
    if (!zeroKeysTimer.pending()) zeroKeysTimer.mod(kRejectAfterTime * 3);
    return;
  }
  dev.verbose(name + " - Handshake did not complete after " + std::to_string(kRekeyTimeout / std::chrono::seconds(1)) +
              " seconds, retrying (try " + std::to_string(attempts + 2) + ")");
  sendHandshakeInitiation(true);
}

void Peer::expiredSendKeepalive() {
  sendKeepalive();
  bool again = false;
  {
    std::lock_guard lock(mu);
    again = needAnotherKeepalive;
    needAnotherKeepalive = false;
  }
  if (again && timersActive()) sendKeepaliveTimer.mod(kKeepaliveTimeout);
}

void Peer::expiredNewHandshake() {
  dev.verbose(name + " - Retrying handshake because we stopped hearing back after " +
              std::to_string((kKeepaliveTimeout + kRekeyTimeout) / std::chrono::seconds(1)) + " seconds");
  sendHandshakeInitiation(false);
}

void Peer::expiredZeroKeyMaterial() {
  dev.verbose(name + " - Removing all keys, since we haven't received a new one in " +
              std::to_string(kRejectAfterTime * 3 / std::chrono::seconds(1)) + " seconds");
  zeroAndFlushAll();
}

void Peer::expiredPersistentKeepalive() {
  if (keepaliveInterval.load() > 0) sendKeepalive();
}

}  // namespace tv::wireguard
