// The tunnel session joins the pieces of the data path; this is where the
// whole path is written down. The WireGuard device's own hops and its lock
// order are at the top of wireguard/send.cpp.
//
// A packet from the system to the server:
//   1. WireGuard's TUN reader thread reads it from the adapter through
//      rawtun::Device and seals it for the server (wireguard/send.cpp): on
//      Linux up to 64 packets a call, the TUN's TCP segmentation offload
//      handing over up to 64 KiB at once, cut into MTU-sized segments
//      (vpn/linux/vnet_tun.h); on Windows one packet a call from the
//      Wintun ring. A packet for a peer without a session waits on that
//      peer's staged queue (128, oldest dropped).
//   2. Same thread: overlay::Bind hands the batch's datagrams to the stack's
//      UDP socket in one call, which builds the IPv6/UDP packets itself (no
//      lwIP) in buffers kept by the writing thread and writes them to the
//      node together: Node::writePackets copies them into buffers the loop
//      gave back, onto the node's outbox, under one lock, and wakes the loop
//      once (1 MiB and 1024 packets; a full outbox drops, like a device
//      transmit queue, and counts the drop: Node::drops, in the diagnostics).
//   3. The node's loop thread (one asio thread) takes the outbox 64 packets a
//      turn: the packet layer (overlay/node/packet.cpp) seals it in place in
//      the destination's overlay session (a kept buffer), the router picks
//      the next hop and builds the frame in a buffer from its pool, and the
//      frame joins that link's write queue: on TCP up to 64 frames go out in
//      one gathered write, on TLS and QUIC they are joined into writes of up
//      to 256 KiB; written frames' buffers go back to the pool. Traffic
//      frames are not queued while the queue holds 4 MiB or its oldest frame
//      has waited 30 ms (control frames always join); the packet layer asks
//      the link first and drops such a packet before sealing it (both
//      counted as congested drops).
// A packet from the server to the system:
//   1. The node's loop thread reads link frames (64 KiB a read) where they lie
//      in the read buffer, the router passes traffic for us to the packet
//      layer as a view, which opens the session into a kept buffer and
//      offers the IPv6 packet to the stack's datagram taker: a UDP datagram
//      for a bound port is staged, on this same thread, for that socket, and
//      once the read's frames are through the node flushes the taker, which
//      puts the run's datagrams on the socket's receive queue under one lock
//      (4 MiB; dropped past it) and wakes its reader once. Anything else goes
//      on the node's inbox (8 MiB; dropped past it and counted), where the
//      stack's reader thread takes it with Node::read for lwIP's core thread
//      (1024 packets).
//   2. WireGuard's receive thread for that socket (the bind's receive
//      function) takes the waiting datagrams, up to 64 a call, opens them,
//      does each peer's bookkeeping once for the batch, and writes the
//      batch's packets to the adapter through rawtun::Device
//      (wireguard/receive.cpp), on Linux in one call that merges consecutive
//      TCP segments of a flow into one packet for the kernel.
#include "engine/session.h"

#include <cinttypes>
#include <cstdio>
#include <deque>

#include "base/secrets.h"
#include "base/text.h"
#include "overlay/bind/bind.h"
#include "overlay/node_stack.h"
#include "rawtun/device.h"

namespace tv::engine {

namespace {

// What the session says to the user.
constexpr const char* kTextBadSeed = "неверная идентичность узла";
constexpr const char* kTextNotStartable = "сеанс остановлен или уже запущен";
constexpr const char* kTextNoHandshake = "WireGuard не установил handshake";
constexpr const char* kTextTunnelStopped = "туннель WireGuard остановился";
constexpr const char* kTextBadNodeKey = "неверный ключ узла Yggdrasil";
constexpr const char* kTextEndpointOutsideOverlay = "WireGuard Endpoint должен быть внутри Yggdrasil";

// One lock for the notes of every session: the device's error callback runs
// on the device's threads, also while Start holds the session's own lock.
std::mutex notesMu;

}  // namespace

struct Session::Notes {
  std::deque<std::string> items;  // oldest first, guarded by notesMu
};

namespace {

void pushNote(Session::Notes& n, std::string text) {
  std::lock_guard l(notesMu);
  n.items.push_back(std::move(text));
  while (n.items.size() > kMaxNotes) n.items.pop_front();
}

}  // namespace

OverlayFactory realOverlay() {
  return [](std::span<const std::uint8_t> seed, const std::vector<PeerUri>& peers) -> Result<std::shared_ptr<Overlay>> {
    auto node = overlay::makeNodeForPeers(seed, peers);
    if (!node) return node.error().is(overlay::kBadNodeSeed) ? Error(kTextBadNodeKey) : node.error();
    auto n = overlay::NodeStack::onNode(std::move(*node));
    if (!n) return n.error();
    return std::shared_ptr<Overlay>(std::move(*n));
  };
}

DeviceFactory realDevice() {
  return [](std::shared_ptr<wireguard::PacketDevice> tun, std::shared_ptr<wireguard::Bind> bind,
            wireguard::Logger logger) {
    return wireguard::Device::create(std::move(tun), std::move(bind), std::move(logger));
  };
}

Result<std::unique_ptr<Session>> Session::create(std::string_view seed, const profile::Profile& p, Options options) {
  auto config = profile::uapi(p);
  if (!config) return config.error();
  auto bytes = hexDecode(seed);
  if (!bytes || bytes->size() != 32) return Error(kTextBadSeed);
  auto peers = readPeers(p.peers);  // accepted above; this only reads them
  if (!peers) return peers.error();
  if (!options.newOverlay) options.newOverlay = realOverlay();
  if (!options.newDevice) options.newDevice = realDevice();
  auto node = options.newOverlay(*bytes, *peers);
  wipe(*bytes);
  if (!node) return node.error();
  return std::unique_ptr<Session>(new Session(p, std::move(*config), std::move(*node), std::move(options)));
}

vpn::SessionFactory vpnSessionFactory(Options options) {
  return [options](const std::string& seed, const profile::Profile& p) -> Result<std::unique_ptr<vpn::Session>> {
    auto s = Session::create(seed, p, options);
    if (!s) return s.error();
    return std::unique_ptr<vpn::Session>(std::move(*s));
  };
}

Session::Session(profile::Profile p, std::string config, std::shared_ptr<Overlay> node, Options options)
    : profile_(std::move(p)),
      config_(std::move(config)),
      node_(std::move(node)),
      notes_(std::make_shared<Notes>()),
      life_(withCancel(Context::background())),
      options_(std::move(options)) {
  profile::wipeKeys(profile_);  // the keys travel on in the configuration text only
}

Session::~Session() { close(); }

Status Session::start(std::shared_ptr<PacketStream> stream) {
  std::lock_guard lock(mu_);
  if (closed_ || wg_) {
    if (stream) (void)stream->close();
    return Error(kTextNotStartable);
  }
  wireguard::Logger logger;
  logger.verbose = [](std::string_view) {};
  logger.error = [notes = notes_](std::string_view line) { pushNote(*notes, std::string(line)); };
  tun_ = stream;
  auto tun = rawtun::Device::create(std::move(stream), profile_.mtu);
  std::weak_ptr<Overlay> weakNode = node_;
  auto bind =
      std::make_shared<overlay::Bind>([weakNode](std::uint16_t port) -> Result<std::unique_ptr<overlay::PacketConn>> {
        auto n = weakNode.lock();
        if (!n) return netClosedError();
        return n->listenUdp(port);
      });
  std::shared_ptr<wireguard::Device> dev = options_.newDevice(std::move(tun), std::move(bind), std::move(logger));
  Status st;
  if (auto set = dev->ipcSet(config_); !set) {
    st = set.error().is(overlay::kBadEndpoint) ? Error(kTextEndpointOutsideOverlay) : set.error();
  } else {
    st = dev->up();
  }
  if (!st) {
    dev->close();
    tun_.reset();
    return st;
  }
  wg_ = dev;
  watcher_ = std::thread([this, dev = std::move(dev)] {
    dev->wait();
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
    }
    std::string why = "closed";
    {
      std::lock_guard l(notesMu);
      if (!notes_->items.empty()) why = notes_->items.back();
    }
    failures_.offer(Error(std::string(kTextTunnelStopped) + ": " + why));
  });
  // The text holds the keys; a started session never needs it again (a failed
  // start keeps it for the next try).
  wipe(config_);
  config_.clear();
  return {};
}

std::optional<wireguard::Device::Stats> Session::counters() {
  std::shared_ptr<wireguard::Device> dev;
  {
    std::lock_guard lock(mu_);
    dev = wg_;
  }
  if (!dev) return std::nullopt;
  auto got = dev->stats();
  if (!got) return std::nullopt;
  return *got;
}

StatMap Session::stats() {
  auto c = counters();
  if (!c) return {};
  return {{"last_handshake_time_sec", c->lastHandshakeSec}, {"tx_bytes", c->txBytes}, {"rx_bytes", c->rxBytes}};
}

Status Session::probe() { return probe(Context::background()); }

Status Session::probe(const Context& parent) {
  auto child = withTimeout(life_.ctx, options_.probeLimit);
  auto stopParent = parent.onDone([cancel = child.cancel] { cancel(); });
  auto next = Context::Clock::now();
  Status result;
  for (;;) {
    if (auto c = counters(); c && c->lastHandshakeSec > 0) break;
    next += options_.probeInterval;
    if (child.ctx.waitUntil(next)) {
      result = child.ctx.err()->wrap(kTextNoHandshake);
      break;
    }
  }
  stopParent.stop();
  child.cancel();
  return result;
}

std::string Session::diagnostics() {
  const auto c = counters().value_or(wireguard::Device::Stats{});
  std::string notes;
  {
    std::lock_guard l(notesMu);
    for (std::size_t i = 0; i < notes_->items.size(); ++i) {
      if (i) notes += '\n';
      notes += notes_->items[i];
    }
  }
  std::string addr = node_->address();
  std::string stack = node_->diagnostics();
  std::shared_ptr<PacketStream> tun;
  {
    std::lock_guard lock(mu_);
    tun = tun_;
  }
  char line[192];
  std::snprintf(line, sizeof line,
                "WireGuard handshake=%" PRId64 "; sent=%" PRId64 " received=%" PRId64 "; TUN drops=%" PRIu64,
                c.lastHandshakeSec, c.txBytes, c.rxBytes, tun ? tun->dropped() : std::uint64_t{0});
  return "Ygg IP: " + addr + "\n" + line + "\n" + stack + "\n" + notes;
}

std::string Session::address() const { return node_->address(); }

void Session::close() {
  std::shared_ptr<wireguard::Device> dev;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    life_.cancel();
    dev = std::move(wg_);
    wipe(config_);  // a session that never started still held it
    config_.clear();
  }
  if (dev) dev->close();
  node_->close();
  // The watcher returns once the device has closed, which it now has.
  std::thread watcher;
  {
    std::lock_guard lock(mu_);
    watcher = std::move(watcher_);
  }
  if (watcher.joinable() && watcher.get_id() != std::this_thread::get_id()) watcher.join();
  else if (watcher.joinable()) watcher.detach();
}

}  // namespace tv::engine
