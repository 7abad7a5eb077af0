// The send path: from the packet device through the peers to the bind, and the
// handshake messages a peer sends. The device's data path starts here; the
// whole client's path, from adapter to overlay link and back, is at the top of
// engine/session.cpp.
//
// An outgoing packet:
//   1. TUN reader thread (readLoop): reads a batch of up to the larger of the
//      packet device's and the bind's batch sizes into buffers of kBufferSize,
//      the packet at kTransportHeaderSize so that it is sealed in place.
//   2. Same thread: the destination address in allowedIps (under peersMu_,
//      shared) gives the peer.
//   3. Same thread, Peer::sendPackets, for each run of consecutive packets
//      of the batch to one peer: with a usable current keypair and nothing
//      staged, the packets are padded, sealed and given to bind->send in one
//      call. Otherwise they are copied onto the peer's staged queue (at most
//      kMaxStaged; the oldest is dropped) and sendStaged runs, which starts a
//      handshake when there is no usable session.
//   4. The staged queue is emptied by sendStaged on whichever thread makes a
//      session usable or queues a keepalive: a receive thread (the first
//      packet under a new keypair confirms it), the handshake worker (the
//      keepalive after a response), the timer thread (keepalives), or the
//      thread calling ipcSet or up.
//
// An incoming datagram (receive.cpp):
//   1. One receive thread per receive function of the open bind (receiveLoop)
//      reads batches of up to the bind's batch size into buffers of
//      kBufferSize.
//   2. A transport message is handled on that thread (handleTransport): the
//      index table gives keypair and peer, the message is opened in place and
//      its counter checked, the inner source must belong to the peer in
//      allowedIps. Once the batch is through, each peer's bookkeeping (a new
//      keypair confirmed, timers, endpoint, counters) is done once for all its
//      messages (afterReceiving), and the batch's packets go to the packet
//      device in one write, from the same thread.
//   3. An initiation, response or cookie reply is copied onto the handshake
//      queue hq_ (at most DeviceOptions::handshakeQueueSize, 1024 by default;
//      a message arriving at a full queue is dropped) for the handshake worker
//      thread (handshakeLoop, handleHandshake). From underLoadThreshold queued
//      messages on, and for kUnderLoadAfterTime after, it asks for cookies and
//      rate-limits per source. It sends the handshake response, or after a
//      response the keepalive, itself.
// Besides: the event thread (eventLoop: up, down and MTU changes of the packet
// device), the timer thread (TimerService: the peers' timer handlers), and a
// closer thread started when reading the packet device fails.
//
// Lock order. Holding one of these, a thread may take only those after it on
// the same line:
//   stateMu_ -> ipcMu_ -> netMu_ -> retryMu_ (and the bind's own locks)
//   ipcMu_ -> identityMu_ -> CookieChecker::mu_
//   ipcMu_ -> peersMu_ -> AllowedIps::mu_
//   ipcMu_ -> Peer::mu -> IndexTable::mu_, CookieGenerator::mu_
// identityMu_, peersMu_ and Peer::mu are never held together. Leaves, under
// which nothing else is taken (a test clock's own lock aside): hqMu_,
// RateLimiter::mu_, Keypair::sendMu and recvMu, TimerService::mu_, closerMu_
// and doneMu_.
// With stateMu_ or ipcMu_ held, up, down, close and a listen_port line join the
// receive threads, and stopping or removing a peer waits for its running timer
// handlers (Peer::stop): neither may take stateMu_, ipcMu_ or netMu_.
#include <cstring>
#include <memory>

#include "wireguard/device_impl.h"

namespace tv::wireguard {

void DeviceImpl::readLoop() {
  std::size_t batch = std::max<std::size_t>(1, std::max(tun_->batchSize(), bind->batchSize()));
  // Left uninitialised: a packet device with offloads asks for a large batch
  // of large buffers, of which a page or two each is ever touched.
  std::vector<std::unique_ptr<std::uint8_t[]>> storage;
  std::vector<std::span<std::uint8_t>> bufs;
  for (std::size_t i = 0; i < batch; ++i) {
    storage.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize));
    bufs.emplace_back(storage.back().get(), kBufferSize - kPaddingMultiple - crypto::kTagSize);
  }
  std::vector<std::size_t> sizes(batch);
  std::vector<Peer::OutPacket> out;
  out.reserve(batch);
  for (;;) {
    auto r = tun_->read(bufs, sizes, kTransportHeaderSize);
    if (!r) {
      if (closing_.load()) break;
      // One packet too long for the buffer is lost; the device goes on.
      if (r.error().is(kShortBuffer)) {
        verbose("Dropped a packet longer than the read buffer");
        continue;
      }
      // The packet device was closed under us (the adapter went first in a
      // teardown): the device goes too, but that is no failure to report.
      if (r.error().is(kEndOfStream)) verbose("Packet device closed");
      else error("Failed to read packet from TUN device: " + r.error().message());
      std::lock_guard lock(closerMu_);
      if (!closerThread_.joinable()) closerThread_ = std::thread([this] { close(); });
      break;
    }
    // Consecutive packets for one peer go to the bind together.
    std::shared_ptr<Peer> to;
    out.clear();
    for (std::size_t i = 0; i < *r && i < batch; ++i) {
      std::size_t len = sizes[i];
      if (len == 0 || len > kMaxPacket) continue;
      std::uint8_t* buf = storage[i].get();
      const std::uint8_t* pkt = buf + kTransportHeaderSize;
      const std::uint8_t* dst = nullptr;
      bool v6 = false;
      switch (pkt[0] >> 4) {
        case 4:
          if (len < ipv4::kHeaderSize) continue;
          dst = pkt + ipv4::kDestination;
          break;
        case 6:
          if (len < ipv6::kHeaderSize) continue;
          dst = pkt + ipv6::kDestination;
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
      if (!peer) continue;
      if (peer != to) {
        if (to) to->sendPackets(out);
        out.clear();
        to = std::move(peer);
      }
      out.push_back({buf, len});
    }
    if (to) to->sendPackets(out);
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

void Peer::sendPackets(std::span<const OutPacket> packets) {
  if (packets.empty()) return;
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
  // Not thread-local: in the Windows build the exit of a thread whose
  // thread-local objects have destructors freed a bad pointer.
  std::vector<std::span<const std::uint8_t>> sealed;
  sealed.reserve(packets.size());
  std::size_t done = 0;
  if (kp) {
    std::size_t mtu = dev.mtu();
    for (; done < packets.size(); ++done) {
      std::uint64_t nonce = kp->sendNonce.fetch_add(1, std::memory_order_relaxed);
      if (nonce >= kRejectAfterMessages) {
        kp->sendNonce.store(kRejectAfterMessages);
        break;
      }
      auto [buf, len] = packets[done];
      std::size_t pad = paddingFor(len, mtu);
      std::memset(buf + kTransportHeaderSize + len, 0, pad);
      sealed.emplace_back(buf, sealTransport(*kp, nonce, buf, len + pad));
    }
  }
  if (!sealed.empty()) transmit(sealed, ep, true, "data packets");
  if (done == packets.size()) return;
  for (auto p : packets.subspan(done)) stagePacket(p.buf + kTransportHeaderSize, p.len);
  sendStaged();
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
    rekey =
        nonce > kRekeyAfterMessages || (current->isInitiator && dev.clock().now() - current->created > kRekeyAfterTime);
  }
  if (rekey) sendHandshakeInitiation(false);
}

}  // namespace tv::wireguard
