#include "engine/session.h"

#include <cinttypes>
#include <cstdio>
#include <deque>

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
constexpr const char* kTextBadNodeKey = "неверный ключ узла Yggdrasil";
constexpr const char* kTextEndpointOutsideOverlay = "WireGuard Endpoint должен быть внутри Yggdrasil";

// One lock for the notes of every session: the device's error callback runs
// on the device's threads, also while Start holds the session's own lock.
std::mutex notesMu;

class NodeOverlay final : public Overlay {
 public:
  explicit NodeOverlay(std::shared_ptr<overlay::NodeStack> n) : n_(std::move(n)) {}
  Result<std::unique_ptr<overlay::PacketConn>> listenUdp(std::uint16_t port) override { return n_->listenUdp(port); }
  std::string address() const override { return n_->address(); }
  std::string diagnostics() const override { return n_->diagnostics(); }
  void close() override { n_->close(); }

 private:
  std::shared_ptr<overlay::NodeStack> n_;
};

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
  return [](std::span<const std::uint8_t> seed,
            const std::vector<PeerUri>& peers) -> Result<std::shared_ptr<Overlay>> {
    auto node = overlay::makeNodeForPeers(seed, peers);
    if (!node) return node.error().is(overlay::kBadNodeSeed) ? Error(kTextBadNodeKey) : node.error();
    auto n = overlay::NodeStack::onNode(std::move(*node));
    if (!n) return n.error();
    return std::shared_ptr<Overlay>(std::make_shared<NodeOverlay>(std::move(*n)));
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
      options_(std::move(options)) {}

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
  auto tun = rawtun::Device::create(std::move(stream), profile_.mtu);
  std::weak_ptr<Overlay> weakNode = node_;
  auto bind = std::make_shared<overlay::Bind>(
      [weakNode](std::uint16_t port) -> Result<std::unique_ptr<overlay::PacketConn>> {
        auto n = weakNode.lock();
        if (!n) return overlay::netClosedError();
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
    return st;
  }
  wg_ = std::move(dev);
  return {};
}

StatMap Session::stats() {
  std::shared_ptr<wireguard::Device> dev;
  {
    std::lock_guard lock(mu_);
    dev = wg_;
  }
  if (!dev) return {};
  auto text = dev->ipcGet();
  if (!text) return {};
  return parseStats(*text);
}

Status Session::probe() { return probe(Context::background()); }

Status Session::probe(const Context& parent) {
  auto child = withTimeout(life_.ctx, options_.probeLimit);
  auto stopParent = parent.onDone([cancel = child.cancel] { cancel(); });
  auto next = Context::Clock::now();
  Status result;
  for (;;) {
    if (statOf(stats(), "last_handshake_time_sec") > 0) break;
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
  auto counters = stats();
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
  char line[160];
  std::snprintf(line, sizeof line, "WireGuard handshake=%" PRId64 "; sent=%" PRId64 " received=%" PRId64,
                statOf(counters, "last_handshake_time_sec"), statOf(counters, "tx_bytes"), statOf(counters, "rx_bytes"));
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
  }
  if (dev) dev->close();
  node_->close();
}

}  // namespace tv::engine
