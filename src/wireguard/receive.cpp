// The receive path: from the bind to the packet device, and the handshake
// queue with its worker. The hops, threads, queues and lock order of the data
// path are described at the top of send.cpp.
#include <cstring>
#include <memory>

#include "wireguard/device_impl.h"

namespace tv::wireguard {
namespace {

constexpr int kMaxReceiveFailures = 10;
constexpr auto kReceiveRetryDelay = std::chrono::milliseconds(333);

}  // namespace

void DeviceImpl::receiveLoop(ReceiveFunc fn) {
  std::size_t batch = std::max<std::size_t>(1, bind->batchSize());
  // Left uninitialised, as the TUN reader's: only what datagrams fill is touched.
  std::vector<std::unique_ptr<std::uint8_t[]>> storage;
  std::vector<std::span<std::uint8_t>> bufs;
  for (std::size_t i = 0; i < batch; ++i) {
    storage.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize));
    bufs.emplace_back(storage.back().get(), kBufferSize);
  }
  std::vector<std::size_t> sizes(batch);
  std::vector<EndpointPtr> eps(batch);
  std::vector<std::span<const std::uint8_t>> writes;
  std::vector<Received> seen;
  int failures = 0;
  verbose("Routine: receive incoming - started");
  for (;;) {
    auto r = fn(bufs, sizes, eps);
    if (!r) {
      if (r.error().is(kClosed)) break;
      verbose("Failed to receive packet: " + r.error().message());
      if (++failures >= kMaxReceiveFailures) break;
      std::unique_lock lock(retryMu_);
      if (retryCv_.wait_for(lock, kReceiveRetryDelay, [&] { return receiversStopping_; })) break;
      continue;
    }
    failures = 0;
    writes.clear();
    seen.clear();
    const auto now = clock_->now();
    for (std::size_t i = 0; i < *r && i < batch; ++i) {
      std::size_t size = sizes[i];
      if (size < kMinMessageSize) continue;
      std::uint8_t* msg = storage[i].get();
      std::uint32_t type = readLe32(msg);
      if (type == kMessageTransport) {
        handleTransport(msg, size, eps[i], writes, seen, now);
        continue;
      }
      auto kind = classify({msg, size});
      if (!kind) {
        if (type < kMessageInitiation || type > kMessageTransport) verbose("Received message with unknown type");
        continue;
      }
      HandshakeItem item{std::vector<std::uint8_t>(msg, msg + size), eps[i]};
      std::lock_guard lock(hqMu_);
      if (hq_.size() < options_.handshakeQueueSize) {
        hq_.push_back(std::move(item));
        hqCv_.notify_one();
      }
    }
    afterReceiving(seen);
    if (!writes.empty()) {
      auto w = tun_->write(writes, kTransportHeaderSize);
      if (!w && !closing_.load()) error("Failed to write packets to TUN device: " + w.error().message());
    }
  }
  verbose("Routine: receive incoming - stopped");
}

void DeviceImpl::handleTransport(std::uint8_t* msg, std::size_t size, const EndpointPtr& source,
                                 std::vector<std::span<const std::uint8_t>>& writes, std::vector<Received>& seen,
                                 Clock::TimePoint now) {
  auto entry = indexes.lookup(readLe32(msg + transport::kReceiver));
  if (!entry || !entry->keypair) return;
  auto& kp = entry->keypair;
  auto& peer = entry->peer;
  if (now - kp->created >= kRejectAfterTime) return;
  auto plain = openTransport(*kp, msg, size);
  if (!plain) return;

  // Noted for the peer's bookkeeping after the batch (afterReceiving).
  Received* r = nullptr;
  for (auto& s : seen)
    if (s.keypair == kp) r = &s;
  if (!r) r = &seen.emplace_back(Received{peer, kp, nullptr, 0, false});
  if (source) r->source = source;
  r->bytes += size;

  if (*plain == 0) {
    verbose(peer->name + " - Receiving keepalive packet");
    return;
  }
  r->data = true;

  const std::uint8_t* pkt = msg + kTransportHeaderSize;
  std::size_t len = *plain;
  std::size_t ipLen = 0;
  const std::uint8_t* src = nullptr;
  bool v6 = false;
  switch (pkt[0] >> 4) {
    case 4:
      if (len < ipv4::kHeaderSize) return;
      ipLen = std::size_t(pkt[ipv4::kTotalLength]) << 8 | pkt[ipv4::kTotalLength + 1];
      src = pkt + ipv4::kSource;
      break;
    case 6:
      if (len < ipv6::kHeaderSize) return;
      ipLen = (std::size_t(pkt[ipv6::kPayloadLength]) << 8 | pkt[ipv6::kPayloadLength + 1]) + ipv6::kHeaderSize;
      src = pkt + ipv6::kSource;
      v6 = true;
      break;
    default:
      verbose(peer->name + " - Packet with invalid IP version");
      return;
  }
  if (ipLen > len || ipLen < (v6 ? ipv6::kHeaderSize : ipv4::kHeaderSize)) return;
  if (allowedIps.lookup(src, v6) != peer.get()) {
    verbose(peer->name + " - Packet with disallowed source address");
    return;
  }
  writes.emplace_back(msg, kTransportHeaderSize + ipLen);
}

// Once per batch and keypair what every authenticated message calls for, in
// the order each message would: a first message under a new keypair
// confirms it (and lets the staged packets go), then the timers, the
// endpoint (the batch's last sender) and the counters.
void DeviceImpl::afterReceiving(std::vector<Received>& seen) {
  for (auto& r : seen) {
    auto& peer = r.peer;
    if (peer->receivedWithKeypair(r.keypair)) {
      peer->timersHandshakeComplete();
      peer->sendStaged();
    }
    peer->keepKeyFreshReceiving();
    peer->timersAnyAuthenticatedPacketTraversal();
    peer->timersAnyAuthenticatedPacketReceived();
    peer->setEndpoint(r.source);
    peer->rxBytes.fetch_add(r.bytes, std::memory_order_relaxed);
    if (r.data) peer->timersDataReceived();
  }
  seen.clear();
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

bool DeviceImpl::underLoad() {
  auto now = clock_->now().time_since_epoch().count();
  std::size_t qlen;
  {
    std::lock_guard lock(hqMu_);
    qlen = hq_.size();
  }
  if (qlen >= options_.underLoadThreshold) {
    underLoadUntil_.store(now + std::chrono::nanoseconds(kUnderLoadAfterTime).count());
    return true;
  }
  return underLoadUntil_.load() > now;
}

void DeviceImpl::handshakeLoop() {
  for (;;) {
    HandshakeItem item;
    {
      std::unique_lock lock(hqMu_);
      hqCv_.wait(lock, [&] { return hqStop_ || !hq_.empty(); });
      if (hqStop_) return;
      item = std::move(hq_.front());
      hq_.pop_front();
    }
    // The load is judged with this message still counted.
    handleHandshake(item);
  }
}

void DeviceImpl::handleHandshake(HandshakeItem& item) {
  auto& msg = item.msg;
  auto type = readLe32(msg.data());
  auto now = clock_->now();

  if (type == kMessageCookieReply) {
    auto entry = indexes.lookup(readLe32(msg.data() + cookie::kReceiver));
    if (!entry || !entry->peer->timersActive()) return;
    if (entry->peer->cookies.consumeReply(msg.data(), now)) verbose(entry->peer->name + " - Received cookie response");
    else error(entry->peer->name + " - Could not decrypt invalid cookie response");
    return;
  }

  if (!cookieChecker_.checkMac1(msg)) {
    verbose("Received packet with invalid mac1");
    return;
  }
  bool loaded = underLoad();
  if (loaded) {
    if (!item.source) return;
    auto src = item.source->toBytes();
    if (!cookieChecker_.checkMac2(msg, src, now)) {
      std::uint8_t reply[kCookieReplySize];
      // The sender's index sits at the same offset in both handshake messages.
      static_assert(initiation::kSender == response::kSender);
      cookieChecker_.createReply(msg, readLe32(msg.data() + initiation::kSender), src, now, reply);
      std::span<const std::uint8_t> d(reply, sizeof reply);
      (void)bind->send({&d, 1}, *item.source);
      verbose("Sending cookie response for denied handshake message for " + item.source->toString());
      return;
    }
    if (!rateLimiter_.allow(item.source->ip(), now)) return;
  }

  Identity id = identity();
  crypto::Wiper idWiper{&id, sizeof id};
  if (type == kMessageInitiation) {
    InitiationReader r;
    std::shared_ptr<Peer> peer;
    if (readInitiationStatic(id, msg.data(), r)) peer = lookupPeer(r.remoteStatic);
    if (!peer) {
      verbose("Received invalid initiation message from " + (item.source ? item.source->toString() : ""));
      return;
    }
    {
      std::lock_guard lock(peer->mu);
      if (!readInitiationTimestamp(peer->hs, msg.data(), r)) {
        verbose("Received invalid initiation message from " + (item.source ? item.source->toString() : ""));
        return;
      }
      bool replay = std::memcmp(r.timestamp.data(), peer->hs.lastTimestamp.data(), kTimestampSize) <= 0;
      bool flood = peer->hs.initiationConsumedOnce && now - peer->hs.lastInitiationConsumed <= kHandshakeInitiationRate;
      if (replay || flood) return;
      peer->clearHandshakeLocked();
      acceptInitiation(peer->hs, msg.data(), r, now);
    }
    peer->setEndpoint(item.source);
    verbose(peer->name + " - Received handshake initiation");
    peer->rxBytes.fetch_add(msg.size(), std::memory_order_relaxed);
    peer->timersAnyAuthenticatedPacketTraversal();
    peer->timersAnyAuthenticatedPacketReceived();
    peer->sendHandshakeResponse();
    return;
  }

  // A response to one of our initiations.
  auto entry = indexes.lookup(readLe32(msg.data() + response::kReceiver));
  if (!entry || entry->keypair) {
    verbose("Received invalid response message from " + (item.source ? item.source->toString() : ""));
    return;
  }
  auto peer = entry->peer;
  bool ok;
  {
    std::lock_guard lock(peer->mu);
    ok = consumeResponse(id, peer->hs, msg.data());
    if (ok) {
      if (item.source && (!peer->endpoint || !peer->endpoint->equals(*item.source))) peer->endpoint = item.source;
      ok = peer->beginSessionLocked();
      if (!ok) error(peer->name + " - Failed to derive keypair");
    }
  }
  if (!ok) {
    verbose("Received invalid response message from " + (item.source ? item.source->toString() : ""));
    return;
  }
  verbose(peer->name + " - Received handshake response");
  peer->rxBytes.fetch_add(msg.size(), std::memory_order_relaxed);
  peer->timersAnyAuthenticatedPacketTraversal();
  peer->timersAnyAuthenticatedPacketReceived();
  peer->timersSessionDerived();
  peer->timersHandshakeComplete();
  peer->sendKeepalive();
}

}  // namespace tv::wireguard
