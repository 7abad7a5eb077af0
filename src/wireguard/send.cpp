// The send path: from the packet device through the peers to the bind, and the
// handshake messages a peer sends.
#include <cstring>

#include "wireguard/device_impl.h"

namespace tv::wireguard {

void DeviceImpl::readLoop() {
  std::size_t batch = std::max<std::size_t>(1, std::max(tun_->batchSize(), bind->batchSize()));
  std::vector<std::vector<std::uint8_t>> storage(batch, std::vector<std::uint8_t>(kBufferSize));
  std::vector<std::span<std::uint8_t>> bufs;
  for (auto& s : storage) bufs.emplace_back(s.data(), kBufferSize - kPaddingMultiple - crypto::kTagSize);
  std::vector<std::size_t> sizes(batch);
  for (;;) {
    auto r = tun_->read(bufs, sizes, kTransportHeaderSize);
    if (!r) {
      if (closing_.load()) break;
      error("Failed to read packet from TUN device: " + r.error().message());
      std::lock_guard lock(closerMu_);
      if (!closerThread_.joinable()) closerThread_ = std::thread([this] { close(); });
      break;
    }
    for (std::size_t i = 0; i < *r && i < batch; ++i) {
      std::size_t len = sizes[i];
      if (len == 0 || len > kMaxPacket) continue;
      std::uint8_t* buf = storage[i].data();
      const std::uint8_t* pkt = buf + kTransportHeaderSize;
      const std::uint8_t* dst = nullptr;
      bool v6 = false;
      switch (pkt[0] >> 4) {
        case 4:
          if (len < 20) continue;
          dst = pkt + 16;
          break;
        case 6:
          if (len < 40) continue;
          dst = pkt + 24;
          v6 = true;
          break;
        default:
          verbose("Received packet with unknown IP version");
          continue;
      }
      std::shared_ptr<Peer> peer;
      {
        // Prefixes leave the table before their peer leaves the map, so an
        // owner found under this lock is alive.
        std::shared_lock lock(peersMu_);
        if (auto* owner = static_cast<const Peer*>(allowedIps.lookup(dst, v6)))
          peer = const_cast<Peer*>(owner)->shared_from_this();
      }
      if (peer) peer->sendPacket(buf, len);
    }
  }
  verbose("Routine: TUN reader - stopped");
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

}  // namespace tv::wireguard
