// The node's threads and queues on the data path are described with the
// whole path at the top of engine/session.cpp.
#include "overlay/node/node.h"

#include <asio.hpp>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "base/netaddr.h"
#include "base/random.h"
#include "overlay/node/link.h"
#include "overlay/node/peer.h"
#include "overlay/node/router.h"
#include "overlay/node/packet.h"
#include "overlay/node/tls.h"

namespace tv::overlay {

struct Node::Impl : RouterUpper {
  Identity id;
  Address addr{};
  NodeOptions opts;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  asio::steady_timer ticker{io};
  std::unique_ptr<Router> router;
  std::unique_ptr<PacketCore> core;
  std::vector<std::shared_ptr<PeerConnector>> connectors;
  std::map<PeerConnector*, std::shared_ptr<Link>> links;
  std::uint64_t linkOrder = 0;
  std::uint64_t linkDrops = 0;  // of links closed since (loop thread)
  std::shared_ptr<SSL_CTX> tls;

  // Offered every packet for us before the inbox (loop thread only), and
  // told when a run of them is through (after each link read, drain and tick).
  Node::Taker taker;
  std::function<void()> takerFlush;

  // Packets for the reader.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Bytes> inbox;
  std::size_t inboxBytes = 0;
  std::uint64_t inboxDrops = 0;
  bool isClosed = false;
  // Packets for a reader that stopped reading are dropped beyond this, so
  // that it cannot make us hoard memory.
  static constexpr std::size_t kInboxBytes = 8 * 1024 * 1024;

  // Packets written and not yet taken by the loop: bounded like a device's
  // transmit queue (a writer faster than the peer link loses packets here,
  // instead of growing the loop's queue until nothing else gets its turn),
  // by bytes and by packets, so that small packets cannot queue seconds of
  // delay either. The buffers the loop is done with go back to the writers.
  std::mutex outMu;
  std::deque<Bytes> outbox;
  std::size_t outboxBytes = 0;
  std::vector<Bytes> spare;
  bool drainPosted = false;
  std::atomic<std::uint64_t> outboxDrops{0};
  // Packets handled per turn of the loop, so that socket completions between
  // turns keep the peer links moving.
  static constexpr std::size_t kDrainBatch = 64;
  // Emptied packet buffers kept for the writers: how many, and how large.
  static constexpr std::size_t kSpareBuffers = 256;
  static constexpr std::size_t kSpareCapacity = 4096;

  explicit Impl(const Identity& i) : id(i) {}

  bool onLoop() const { return std::this_thread::get_id() == thread.get_id(); }

  // Runs f on the loop thread and waits for its result, so f may touch loop state without a lock.
  // When the loop has stopped first, the caller gets a default value: an empty list, no key,
  // false.
  template <class F>
  auto runSync(F f) -> decltype(f()) {
    using R = decltype(f());
    // Posting to the loop and waiting for it from its own thread would never finish.
    if (onLoop()) return f();
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto fut = task->get_future();
    asio::post(io, [task] { (*task)(); });
    // A close racing with this call stops the loop: give up then.
    while (fut.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
      if (io.stopped()) return R{};
    return fut.get();
  }

  void onTraffic(const Key& source, std::span<const std::uint8_t> payload) override {
    core->handleTraffic(source, payload);
  }
  void onPathFound(const Key& key) override { core->handlePathFound(key); }

  void deliver(std::span<const std::uint8_t> packet) {
    if (taker && taker(packet)) {
      ++taken;
      return;
    }
    std::lock_guard lk(mu);
    if (isClosed) return;
    if (inboxBytes + packet.size() > kInboxBytes) {
      ++inboxDrops;
      return;
    }
    inboxBytes += packet.size();
    inbox.emplace_back(packet.begin(), packet.end());
    cv.notify_one();
  }

  // Copies the packets onto the outbox under one lock, and wakes the loop
  // once for all of them.
  void enqueueOutgoing(std::span<const std::span<const std::uint8_t>> packets) {
    bool post = false;
    {
      std::lock_guard lk(outMu);
      for (auto packet : packets) {
        if (outboxBytes + packet.size() > kOutboxBytes || outbox.size() >= kOutboxPackets) {
          outboxDrops.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        Bytes b;
        if (!spare.empty()) {
          b = std::move(spare.back());
          spare.pop_back();
        }
        b.assign(packet.begin(), packet.end());
        outboxBytes += b.size();
        outbox.push_back(std::move(b));
      }
      if (!drainPosted && !outbox.empty()) post = drainPosted = true;
    }
    if (post) asio::post(io, [this] { drainOutgoing(); });
  }

  void drainOutgoing() {
    batch.clear();
    bool more = false;  // drainPosted itself is only read under outMu
    {
      std::lock_guard lk(outMu);
      while (!outbox.empty() && batch.size() < kDrainBatch) {
        outboxBytes -= outbox.front().size();
        batch.push_back(std::move(outbox.front()));
        outbox.pop_front();
      }
      more = drainPosted = !outbox.empty();
    }
    // A packet that must wait for a path is moved from; the others' buffers
    // go back to the writers.
    for (auto& p : batch) core->write(p);
    flushTaker();
    {
      std::lock_guard lk(outMu);
      for (auto& p : batch)
        if (p.capacity() != 0 && p.capacity() <= kSpareCapacity && spare.size() < kSpareBuffers)
          spare.push_back(std::move(p));
    }
    batch.clear();
    if (more) asio::post(io, [this] { drainOutgoing(); });
  }
  std::vector<Bytes> batch;  // drainOutgoing's, kept for its capacity

  // Packets the taker took since its last flush.
  std::size_t taken = 0;
  // A run ends with a read after which the link's stream holds nothing more
  // (or cannot tell), or once it holds a receiver's batch: a reader woken per
  // run then gets whole batches while traffic streams in, and a lone packet
  // at once.
  static constexpr std::size_t kTakerRun = 64;

  void flushTaker() {
    taken = 0;
    if (takerFlush) takerFlush();
  }

  void scheduleTick() {
    ticker.expires_after(std::chrono::seconds(1));
    ticker.async_wait([this](std::error_code ec) {
      if (ec) return;
      router->tick();
      core->tick();
      flushTaker();
      scheduleTick();
    });
  }

  void onReady(PeerConnector& pc, std::shared_ptr<Stream> s, const Meta& meta, std::uint8_t prio) {
    Link::Callbacks cb;
    cb.onFrame = [this](Link& l, std::span<const std::uint8_t> f) {
      auto st = router->handleFrame(&l, f);
      if (!st) l.close(st.error());
    };
    cb.onReadDone = [this](Link&, bool more) {
      if (!more || taken >= kTakerRun) flushTaker();
    };
    PeerConnector* key = &pc;
    cb.onClosed = [this, key](Link& l, const Error& why) {
      flushTaker();  // what the link's last read delivered
      router->removeLink(&l);
      linkDrops += l.stats().dropped;
      auto self = l.shared_from_this();
      links.erase(key);
      for (auto& c : connectors)
        if (c.get() == key) c->linkClosed(why);
      // The link object may still have handlers queued; they hold references.
      asio::post(io, [self] {});
    };
    auto link =
        std::make_shared<Link>(io, std::move(s), meta.key, prio, ++linkOrder, std::move(cb), router->framePool());
    links[key] = link;
    router->addLink(link.get());
    link->start();
  }

  void stopAll() {
    ticker.cancel();
    for (auto& c : connectors) c->stop();
    // Closing a link runs onClosed, which erases it from links; walking a copy keeps the iteration
    // valid and the links alive.
    auto ls = links;
    for (auto& [_, l] : ls) l->close(Error("node closed"));
    links.clear();
  }
};

Node::Node(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::shared_ptr<Node>> Node::create(const Identity& id, std::vector<PeerConfig> peers, NodeOptions opts) {
  auto impl = std::make_unique<Impl>(id);
  impl->addr = addressForKey(id.publicKey());
  opts.mtu = std::clamp(opts.mtu, kMinMtu, kMaxPacketSize);
  impl->opts = opts;
  auto cert = makeCertificate(id);
  if (!cert) return cert.error();
  auto ctx = makeClientContext(id, *cert);
  if (!ctx) return ctx.error();
  impl->tls = *ctx;
  Impl* ip = impl.get();
  impl->router = std::make_unique<Router>(id, ip);
  PacketCore::Hooks hooks;
  hooks.sendTraffic = [ip](const Key& k, std::span<const std::uint8_t> payload) {
    ip->router->sendTraffic(k, payload);
  };
  hooks.lookup = [ip](const Key& k) { ip->router->sendLookup(k); };
  hooks.congested = [ip](const Key& k) { return ip->router->congested(k); };
  hooks.deliver = [ip](std::span<const std::uint8_t> packet) { ip->deliver(packet); };
  hooks.debugInfo = [ip](std::uint8_t what) {
    std::vector<Key> keys;
    if (what == 1) return std::make_pair(std::size_t(ip->router->routingEntries()), keys);
    keys = what == 3 ? ip->router->peerKeys() : ip->router->treeKeys();
    return std::make_pair(std::size_t(0), keys);
  };
  PacketOptions packetOpts;
  packetOpts.mtu = opts.mtu;
  packetOpts.pendingPackets = opts.pendingPackets;
  packetOpts.pendingBytes = opts.pendingBytes;
  packetOpts.pendingTime = opts.pendingTime;
  impl->core = std::make_unique<PacketCore>(id, std::move(packetOpts), std::move(hooks));
  for (auto& u : peers) {
    auto pc = std::make_shared<PeerConnector>(impl->io, u, id, impl->tls,
                                              [ip](PeerConnector& pc, std::shared_ptr<Stream> s, const Meta& m,
                                                   std::uint8_t prio) { ip->onReady(pc, std::move(s), m, prio); });
    impl->connectors.push_back(pc);
  }
  impl->work.emplace(impl->io.get_executor());
  asio::post(impl->io, [ip] {
    for (auto& c : ip->connectors) c->start();
    ip->scheduleTick();
  });
  impl->thread = std::thread([ip] { ip->io.run(); });
  return std::shared_ptr<Node>(new Node(std::move(impl)));
}

Node::~Node() {
  close();
  // A close() made on the loop thread cannot join that thread, so the join is left to this place.
  if (impl_->thread.joinable()) impl_->thread.join();
}

const Key& Node::publicKey() const { return impl_->id.publicKey(); }
const Address& Node::address() const { return impl_->addr; }
std::string Node::addressText() const { return IpAddr::v6(impl_->addr).toString(); }

void Node::close() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->isClosed) return;
    // The flag goes up before anything is stopped: blocked readers wake and fail, and new calls
    // are turned away. A second caller returns at once, even if the first is still stopping the
    // loop.
    impl_->isClosed = true;
    impl_->cv.notify_all();
  }
  Impl* ip = impl_.get();
  if (ip->onLoop()) {
    ip->stopAll();
    ip->work.reset();
    ip->io.stop();
    return;
  }
  std::promise<void> done;
  asio::post(ip->io, [ip, &done] {
    ip->stopAll();
    done.set_value();
  });
  // stopAll() has to finish on the loop before io.stop(), which would leave it unrun in the queue.
  // The wait also keeps done alive for the handler that refers to it.
  done.get_future().wait();
  ip->work.reset();
  ip->io.stop();
  if (ip->thread.joinable()) ip->thread.join();
}

bool Node::closed() const {
  std::lock_guard lk(impl_->mu);
  return impl_->isClosed;
}

std::size_t Node::mtu() const { return impl_->opts.mtu; }

Result<Bytes> Node::read() {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->isClosed || !impl_->inbox.empty(); });
  // Closing wins over waiting packets: what is still in the inbox is not handed out.
  if (impl_->isClosed) return Error("overlay node closed", kClosed);
  Bytes p = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  impl_->inboxBytes -= p.size();
  return p;
}

Result<std::size_t> Node::write(std::span<const std::uint8_t> packet) {
  auto n = writePackets(std::span(&packet, 1));
  if (!n) return n.error();
  return packet.size();
}

Result<std::size_t> Node::writePackets(std::span<const std::span<const std::uint8_t>> packets) {
  if (closed()) return Error("overlay node closed", kClosed);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    auto st = PacketCore::checkOutgoing(packets[i], impl_->addr);
    if (!st) {
      // The good ones before it still go.
      impl_->enqueueOutgoing(packets.first(i));
      return st.error();
    }
  }
  impl_->enqueueOutgoing(packets);
  return packets.size();
}

std::uint64_t Node::outboxDrops() const { return impl_->outboxDrops.load(std::memory_order_relaxed); }

NodeDrops Node::drops() {
  if (closed()) return {};
  Impl* ip = impl_.get();
  NodeDrops d = ip->runSync([ip] {
    NodeDrops d;
    d.congested = ip->core->congestionDrops() + ip->linkDrops;
    for (auto& [_, l] : ip->links) d.congested += l->stats().dropped;
    return d;
  });
  d.outbox = outboxDrops();
  std::lock_guard lk(impl_->mu);
  d.inbox = impl_->inboxDrops;
  return d;
}

void Node::setTaker(Taker taker, std::function<void()> flush) {
  if (closed()) return;
  Impl* ip = impl_.get();
  ip->runSync([ip, &taker, &flush] {
    ip->taker = std::move(taker);
    ip->takerFlush = std::move(flush);
    return true;
  });
}

std::vector<PeerStatus> Node::peers() {
  if (closed()) return {};
  Impl* ip = impl_.get();
  return ip->runSync([ip] {
    std::vector<PeerStatus> out;
    for (auto& c : ip->connectors) {
      PeerStatus s;
      s.uri = c->config().id;
      s.lastError = c->lastError();
      s.priority = c->config().priority;
      if (auto it = ip->links.find(c.get()); it != ip->links.end()) {
        s.up = true;
        s.key = it->second->remoteKey();
        s.remote = it->second->remoteEndpoint();
        s.priority = it->second->priority();
        s.bytesIn = it->second->stats().bytesIn;
        s.bytesOut = it->second->stats().bytesOut;
        s.dropped = it->second->stats().dropped;
      }
      out.push_back(std::move(s));
    }
    return out;
  });
}

TreeStatus Node::tree() {
  if (closed()) return {};
  Impl* ip = impl_.get();
  return ip->runSync([ip] {
    TreeStatus t;
    t.root = ip->router->root();
    t.parent = ip->router->parent();
    t.coords = ip->router->coords();
    t.seq = ip->router->selfSeq();
    t.entries = ip->router->routingEntries();
    return t;
  });
}

void Node::lookupAddress(const Address& a) {
  if (closed()) return;
  Impl* ip = impl_.get();
  // Does not wait: the lookup is only queued, and its answer arrives later through onPathFound().
  asio::post(ip->io, [ip, a] { ip->router->sendLookup(partialKeyForAddress(a)); });
}

std::optional<Key> Node::keyForAddress(const Address& a) {
  if (closed()) return std::nullopt;
  Impl* ip = impl_.get();
  return ip->runSync([ip, a] { return ip->core->keyForAddress(a); });
}

std::optional<Path> Node::pathTo(const Key& k) {
  if (closed()) return std::nullopt;
  Impl* ip = impl_.get();
  return ip->runSync([ip, k] { return ip->router->pathTo(k); });
}

bool Node::hasSession(const Key& k) {
  if (closed()) return false;
  Impl* ip = impl_.get();
  return ip->runSync([ip, k] { return ip->core->hasSession(k); });
}

namespace {
class NodeStream : public PacketStream {
 public:
  explicit NodeStream(std::shared_ptr<Node> n) : n_(std::move(n)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    auto p = n_->read();
    if (!p) return p.error();
    if (p->size() > buf.size()) return Error("packet larger than the read buffer");
    std::copy(p->begin(), p->end(), buf.begin());
    return p->size();
  }
  Result<std::size_t> write(std::span<const std::uint8_t> packet) override { return n_->write(packet); }
  // The writer's batch joins the outbox under one lock and wakes the loop once.
  Result<std::size_t> writePackets(std::span<const std::span<const std::uint8_t>> buffers,
                                   std::size_t offset) override {
    if (offset == 0) return n_->writePackets(buffers);
    return PacketStream::writePackets(buffers, offset);
  }
  Status close() override {
    n_->close();
    return {};
  }

 private:
  std::shared_ptr<Node> n_;
};
}  // namespace

std::shared_ptr<PacketStream> packetStream(std::shared_ptr<Node> node) {
  return std::make_shared<NodeStream>(std::move(node));
}

// ---- creation as the client does it ----------------------------------------

Result<std::shared_ptr<Node>> makeNode(std::span<const std::uint8_t> seed, const std::vector<std::string>& peers) {
  auto read = readPeers(peers);
  if (!read) return read.error();
  return makeNodeForPeers(seed, *read);
}

Result<std::shared_ptr<Node>> makeNodeForPeers(std::span<const std::uint8_t> seed, const std::vector<PeerUri>& peers) {
  Bytes s(seed.begin(), seed.end());
  // An empty seed gives a fresh identity, and with it a new address, on each call; a fixed seed
  // gives the same ones again.
  if (s.empty()) {
    auto r = randomBytes(kSeedSize);
    if (!r) return r.error();
    s = std::move(*r);
  }
  if (s.size() != kSeedSize) return Error("node seed must be 32 bytes", kBadNodeSeed);
  auto id = Identity::fromSeed(s);
  if (!id) return id.error();
  std::vector<PeerConfig> configs;
  for (const auto& p : peers) configs.push_back(peerConfig(p));
  NodeOptions opts;
  opts.mtu = kMaxPacketSize;
  return Node::create(*id, std::move(configs), opts);
}

}  // namespace tv::overlay
