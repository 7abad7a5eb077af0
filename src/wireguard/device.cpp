// The device: creation, the packet device's events and the lifecycle (up,
// down, close).
#include "wireguard/device_impl.h"

namespace tv::wireguard {
namespace {

constexpr std::chrono::microseconds kMaxTimerJitter{334000};

}  // namespace

std::unique_ptr<Device> Device::create(std::shared_ptr<PacketDevice> tun, std::shared_ptr<Bind> bind, Logger logger,
                                       DeviceOptions options) {
  return std::make_unique<DeviceImpl>(std::move(tun), std::move(bind), std::move(logger), std::move(options));
}

DeviceImpl::DeviceImpl(std::shared_ptr<PacketDevice> tun, std::shared_ptr<Bind> b, Logger logger, DeviceOptions options)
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
  // A read that fails at once starts the closer, which joins these threads:
  // it takes closerMu_ first, so it starts only once all three are stored.
  std::lock_guard lock(closerMu_);
  handshakeThread_ = std::thread([this] { handshakeLoop(); });
  readThread_ = std::thread([this] { readLoop(); });
  eventThread_ = std::thread([this] { eventLoop(); });
}

DeviceImpl::~DeviceImpl() {
  close();
  {
    std::lock_guard lock(closerMu_);
    if (closerThread_.joinable()) closerThread_.join();
  }
  std::unique_lock lock(identityMu_);
  crypto::wipe(&identity_, sizeof identity_);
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

Status DeviceImpl::setPrivateKey(const Key& raw) {
  Key k = raw;
  crypto::Wiper kWiper{k.data(), k.size()};
  bool zero = crypto::isZero(k.data(), k.size());
  if (!zero) crypto::clamp(k);
  Key pub{};
  if (!zero) crypto::publicKey(pub, k);
  {
    std::unique_lock lock(identityMu_);
    if (identity_.present == !zero && crypto::equal(identity_.priv.data(), k.data(), k.size())) return {};
  }
  // A peer with our own public key cannot exist.
  if (!zero) removePeer(pub);
  {
    std::unique_lock lock(identityMu_);
    identity_.priv = k;
    identity_.pub = pub;
    identity_.present = !zero;
    cookieChecker_.init(pub);
  }
  Identity id = identity();
  crypto::Wiper idWiper{&id, sizeof id};
  for (auto& p : peerList()) {
    {
      std::lock_guard lock(p->mu);
      p->hs.precompute(id);
    }
    p->expireCurrentKeypairs();
  }
  return {};
}

Clock::Duration DeviceImpl::jitter() const {
  std::uint32_t r = 0;
  crypto::random(&r, sizeof r);
  return std::chrono::microseconds(r % kMaxTimerJitter.count());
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
        else error("Failed to load updated MTU of device");
        break;
    }
  }
  verbose("Routine: event worker - stopped");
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
  for (auto& p : peerList()) {
    p->start();
    if (p->keepaliveInterval.load() > 0) p->sendKeepalive();
  }
}

void DeviceImpl::stopAllPeers() {
  for (auto& p : peerList()) p->stop();
}

Status DeviceImpl::up() {
  std::lock_guard state(stateMu_);
  // closed_ is only set once close() has joined the threads; an up event
  // handled while it runs must not open the bind again (its receive threads
  // would outlive the device).
  if (closing_.load() || closed_.load() || up_.load()) return {};
  {
    // up_ changes with the bind, under the lock a listen_port or fwmark
    // setting reads it under.
    std::lock_guard net(netMu_);
    if (auto st = bindUpdateLocked(); !st) {
      error("Unable to update bind: " + st.error().message());
      return st;
    }
    up_.store(true);
  }
  verbose("Interface state was Down, requested Up, now Up");
  std::lock_guard ipc(ipcMu_);
  startPeersAfterUp();
  return {};
}

Status DeviceImpl::down() {
  std::lock_guard state(stateMu_);
  if (!up_.load()) return {};
  // A configuration change starts its peers when up_ holds, under ipcMu_:
  // none may start once the peers are stopped here.
  std::lock_guard ipc(ipcMu_);
  {
    std::lock_guard net(netMu_);
    up_.store(false);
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
      {
        std::lock_guard net(netMu_);
        up_.store(false);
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
