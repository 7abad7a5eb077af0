// The device: its loops (packet device, transport, handshakes, events) and
// its lifecycle (up, down, close).
#include <cstring>

#include "wireguard/device_impl.h"

namespace tv::wireguard {
namespace {

constexpr std::size_t kMaxPacket = 65535;
constexpr std::size_t kBufferSize = kTransportHeaderSize + kMaxPacket + kPaddingMultiple + crypto::kTagSize;
constexpr std::size_t kDefaultMtu = 1420;
constexpr int kMaxReceiveFailures = 10;

}  // namespace

std::unique_ptr<Device> Device::create(std::shared_ptr<PacketDevice> tun, std::shared_ptr<Bind> bind, Logger logger,
                                       DeviceOptions options) {
  return std::make_unique<DeviceImpl>(std::move(tun), std::move(bind), std::move(logger), std::move(options));
}

DeviceImpl::DeviceImpl(std::shared_ptr<PacketDevice> tun, std::shared_ptr<Bind> b, Logger logger,
                       DeviceOptions options)
    : timers(options.clock ? options.clock : systemClock()),
      bind(std::move(b)),
      clock_(options.clock ? options.clock : systemClock()),
      tun_(std::move(tun)),
      logger_(std::move(logger)),
      options_(std::move(options)) {
  if (auto m = tun_->mtu(); m && *m > 0) {
    mtu_ = std::min<std::size_t>(static_cast<std::size_t>(*m), kMaxPacket - kTransportOverhead);
  } else {
    error("Trouble determining MTU, assuming default");
    mtu_ = kDefaultMtu;
  }
  handshakeThread_ = std::thread([this] { handshakeLoop(); });
  readThread_ = std::thread([this] { readLoop(); });
  eventThread_ = std::thread([this] { eventLoop(); });
}

DeviceImpl::~DeviceImpl() {
  close();
  std::lock_guard lock(closerMu_);
  if (closerThread_.joinable()) closerThread_.join();
}

void DeviceImpl::verbose(const std::string& line) const {
  if (logger_.verbose) logger_.verbose(line);
}

void DeviceImpl::error(const std::string& line) const {
  if (logger_.error) logger_.error(line);
}

Identity DeviceImpl::identity() const {
  std::shared_lock lock(identityMu_);
  return identity_;
}

Clock::Duration DeviceImpl::jitter() const {
  std::uint32_t r = 0;
  crypto::random(&r, sizeof r);
  return std::chrono::microseconds(r % 334000);
}

// ---- packet device -> peers ----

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

void DeviceImpl::eventLoop() {
  while (auto ev = tun_->events().receive()) {
    switch (*ev) {
      case DeviceEvent::up:
        verbose("Interface up requested");
        if (auto st = up(); !st) error("Failed to bring up device: " + st.error().message());
        break;
      case DeviceEvent::down:
        verbose("Interface down requested");
        (void)down();
        break;
      case DeviceEvent::mtuUpdate:
        if (auto m = tun_->mtu(); m && *m >= 0)
          mtu_ = std::min<std::size_t>(static_cast<std::size_t>(*m), kMaxPacket - kTransportOverhead);
        else
          error("Failed to load updated MTU of device");
        break;
    }
  }
  verbose("Routine: event worker - stopped");
}

// ---- transport -> peers ----

void DeviceImpl::receiveLoop(ReceiveFunc fn) {
  std::size_t batch = std::max<std::size_t>(1, bind->batchSize());
  std::vector<std::vector<std::uint8_t>> storage(batch, std::vector<std::uint8_t>(kBufferSize));
  std::vector<std::span<std::uint8_t>> bufs;
  for (auto& s : storage) bufs.emplace_back(s.data(), s.size());
  std::vector<std::size_t> sizes(batch);
  std::vector<EndpointPtr> eps(batch);
  std::vector<std::span<const std::uint8_t>> writes;
  int failures = 0;
  verbose("Routine: receive incoming - started");
  for (;;) {
    auto r = fn(bufs, sizes, eps);
    if (!r) {
      if (r.error().is(kClosed)) break;
      verbose("Failed to receive packet: " + r.error().message());
      if (++failures >= kMaxReceiveFailures) break;
      std::unique_lock lock(retryMu_);
      if (retryCv_.wait_for(lock, std::chrono::milliseconds(333), [&] { return receiversStopping_; })) break;
      continue;
    }
    failures = 0;
    writes.clear();
    for (std::size_t i = 0; i < *r && i < batch; ++i) {
      std::size_t size = sizes[i];
      if (size < kMinMessageSize) continue;
      std::uint8_t* msg = storage[i].data();
      std::uint32_t type = readLe32(msg);
      if (type == kMessageTransport) {
        handleTransport(msg, size, eps[i], writes);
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
    if (!writes.empty()) {
      auto w = tun_->write(writes, kTransportHeaderSize);
      if (!w && !closing_.load()) error("Failed to write packets to TUN device: " + w.error().message());
    }
  }
  verbose("Routine: receive incoming - stopped");
}

void DeviceImpl::handleTransport(std::uint8_t* msg, std::size_t size, const EndpointPtr& source,
                                 std::vector<std::span<const std::uint8_t>>& writes) {
  auto entry = indexes.lookup(readLe32(msg + 4));
  if (!entry || !entry->keypair) return;
  auto& kp = entry->keypair;
  auto& peer = entry->peer;
  if (clock_->now() - kp->created >= kRejectAfterTime) return;
  auto plain = openTransport(*kp, msg, size);
  if (!plain) return;

  if (peer->receivedWithKeypair(kp)) {
    peer->timersHandshakeComplete();
    peer->sendStaged();
  }
  peer->keepKeyFreshReceiving();
  peer->timersAnyAuthenticatedPacketTraversal();
  peer->timersAnyAuthenticatedPacketReceived();
  peer->setEndpoint(source);
  peer->rxBytes.fetch_add(size, std::memory_order_relaxed);

  if (*plain == 0) {
    verbose(peer->name + " - Receiving keepalive packet");
    return;
  }
  peer->timersDataReceived();

  const std::uint8_t* pkt = msg + kTransportHeaderSize;
  std::size_t len = *plain;
  std::size_t ipLen = 0;
  const std::uint8_t* src = nullptr;
  bool v6 = false;
  switch (pkt[0] >> 4) {
    case 4:
      if (len < 20) return;
      ipLen = std::size_t(pkt[2]) << 8 | pkt[3];
      src = pkt + 12;
      break;
    case 6:
      if (len < 40) return;
      ipLen = (std::size_t(pkt[4]) << 8 | pkt[5]) + 40;
      src = pkt + 8;
      v6 = true;
      break;
    default:
      verbose(peer->name + " - Packet with invalid IP version");
      return;
  }
  if (ipLen > len || ipLen < (v6 ? 40u : 20u)) return;
  if (allowedIps.lookup(src, v6) != peer.get()) {
    verbose(peer->name + " - Packet with disallowed source address");
    return;
  }
  writes.emplace_back(msg, kTransportHeaderSize + ipLen);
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
    if (entry->peer->cookies.consumeReply(msg.data(), now))
      verbose(entry->peer->name + " - Received cookie response");
    else
      error(entry->peer->name + " - Could not decrypt invalid cookie response");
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
      cookieChecker_.createReply(msg, readLe32(msg.data() + 4), src, now, reply);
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

// ---- lifecycle ----

void DeviceImpl::bindCloseLocked() {
  if (auto st = bind->close(); !st) error("Bind close failed: " + st.error().message());
  {
    std::lock_guard lock(retryMu_);
    receiversStopping_ = true;
    retryCv_.notify_all();
  }
  for (auto& t : receivers_)
    if (t.joinable()) t.join();
  receivers_.clear();
  std::lock_guard lock(retryMu_);
  receiversStopping_ = false;
}

Status DeviceImpl::bindUpdateLocked() {
  bindCloseLocked();
  auto opened = bind->open(port_);
  if (!opened) {
    port_ = 0;
    return opened.error();
  }
  port_ = opened->port;
  if (fwmark_ != 0) {
    if (auto st = bind->setMark(fwmark_); !st) {
      bindCloseLocked();
      port_ = 0;
      return st;
    }
  }
  for (auto& fn : opened->receivers) receivers_.emplace_back([this, fn] { receiveLoop(fn); });
  return {};
}

void DeviceImpl::startPeersAfterUp() {
  std::vector<std::shared_ptr<Peer>> list;
  {
    std::shared_lock lock(peersMu_);
    for (auto& [k, p] : peers_) list.push_back(p);
  }
  for (auto& p : list) {
    p->start();
    if (p->keepaliveInterval.load() > 0) p->sendKeepalive();
  }
}

void DeviceImpl::stopAllPeers() {
  std::vector<std::shared_ptr<Peer>> list;
  {
    std::shared_lock lock(peersMu_);
    for (auto& [k, p] : peers_) list.push_back(p);
  }
  for (auto& p : list) p->stop();
}

Status DeviceImpl::up() {
  std::lock_guard state(stateMu_);
  if (closed_.load() || up_.load()) return {};
  {
    std::lock_guard net(netMu_);
    if (auto st = bindUpdateLocked(); !st) {
      error("Unable to update bind: " + st.error().message());
      return st;
    }
  }
  up_.store(true);
  verbose("Interface state was Down, requested Up, now Up");
  std::lock_guard ipc(ipcMu_);
  startPeersAfterUp();
  return {};
}

Status DeviceImpl::down() {
  std::lock_guard state(stateMu_);
  if (!up_.load()) return {};
  up_.store(false);
  {
    std::lock_guard net(netMu_);
    bindCloseLocked();
  }
  stopAllPeers();
  verbose("Interface state was Up, requested Down, now Down");
  return {};
}

void DeviceImpl::close() {
  closeOnce_.call([this] {
    {
      std::lock_guard state(stateMu_);
      std::lock_guard ipc(ipcMu_);
      closing_.store(true);
      verbose("Device closing");
      if (auto st = tun_->close(); !st) error("Failed to close TUN device: " + st.error().message());
      up_.store(false);
      {
        std::lock_guard net(netMu_);
        bindCloseLocked();
      }
      stopAllPeers();
      removeAllPeers();
    }
    {
      std::lock_guard lock(hqMu_);
      hqStop_ = true;
      hqCv_.notify_all();
    }
    if (handshakeThread_.joinable()) handshakeThread_.join();
    if (readThread_.joinable() && readThread_.get_id() != std::this_thread::get_id()) readThread_.join();
    if (eventThread_.joinable() && eventThread_.get_id() != std::this_thread::get_id()) eventThread_.join();
    timers.stop();
    verbose("Device closed");
    std::lock_guard lock(doneMu_);
    closed_.store(true);
    doneCv_.notify_all();
  });
}

void DeviceImpl::wait() {
  std::unique_lock lock(doneMu_);
  doneCv_.wait(lock, [&] { return closed_.load(); });
}

}  // namespace tv::wireguard
