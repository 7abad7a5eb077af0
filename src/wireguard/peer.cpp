// A peer's lifecycle and the bookkeeping of its sessions.
#include "base/text.h"
#include "wireguard/device_impl.h"

namespace tv::wireguard {
namespace {

std::string peerName(const Key& k) {
  std::string b = base64Encode(k);
  return "peer(" + b.substr(0, 4) + "…" + b.substr(39, 4) + ")";
}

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

}  // namespace tv::wireguard
