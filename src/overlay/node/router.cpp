#include "overlay/node/router.h"

#include <algorithm>

#include "base/random.h"

namespace tv::overlay {

namespace {
std::uint64_t defaultRandom() {
  auto b = mustRandomBytes(8);
  std::uint64_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}
}  // namespace

Router::Router(Identity id, RouterUpper* upper, RouterOptions opts)
    : id_(std::move(id)),
      upper_(upper),
      clock_(opts.clock ? std::move(opts.clock) : systemClock()),
      random64_(opts.random64 ? std::move(opts.random64) : defaultRandom),
      maxInfos_(std::max<std::size_t>(opts.maxInfos, 2)),
      maxDepth_(std::max<std::size_t>(opts.maxDepth, 1)) {
  // The first maintenance round runs at once: it makes us our own root.
  tick();
}

std::uint64_t Router::wallSeconds() const {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(clock_->wallNow().time_since_epoch()).count());
}

void Router::send(RouterLink* l, MsgType t, const Bytes& body, bool droppable) {
  l->sendFrame(makeFrame(t, body), droppable);
}

RouterLink* Router::bestLink(const Key& peer) const {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return nullptr;
  RouterLink* best = nullptr;
  for (auto* l : it->second.links)
    if (!best || l->priority() < best->priority()) best = l;
  return best;
}

// ---- links ----------------------------------------------------------------

void Router::addLink(RouterLink* link) {
  const Key& k = link->remoteKey();
  auto it = peers_.find(k);
  if (it == peers_.end()) {
    Peer p;
    std::set<std::uint64_t> used;
    for (auto& [_, q] : peers_) used.insert(q.port);
    p.port = 1;
    while (used.count(p.port)) ++p.port;
    // Our own key goes into the first filter: should this peer make us its
    // parent on its next tick, it can route lookups for us from that tick on
    // rather than one later. Until then it keeps the filter unused.
    p.bloom.send.add(bloomTransform(selfKey()));
    it = peers_.emplace(k, std::move(p)).first;
  } else {
    for (const auto& sk : it->second.sent) {
      auto inf = infos_.find(sk);
      if (inf == infos_.end()) continue;
      Bytes body;
      inf->second.announce(sk).encode(body);
      send(link, MsgType::announce, body);
    }
  }
  Peer& p = it->second;
  p.links.push_back(link);
  LinkData ld;
  ld.lag = kUnknownLag;
  if (!p.request) p.request = newReq();
  ld.reqSent = now();
  links_[link] = ld;
  Bytes body;
  p.request->encode(body);
  send(link, MsgType::sigReq, body);
  sendBloom(link, p.bloom.send);
}

void Router::removeLink(RouterLink* link) {
  links_.erase(link);
  const Key k = link->remoteKey();
  auto it = peers_.find(k);
  if (it == peers_.end()) return;
  auto& ls = it->second.links;
  ls.erase(std::remove(ls.begin(), ls.end(), link), ls.end());
  if (ls.empty()) {
    peers_.erase(it);
    cache_.erase(k);
  } else {
    for (auto* l : ls) sendBloom(l, it->second.bloom.send);
  }
}

// ---- frames ---------------------------------------------------------------

Status Router::handleFrame(RouterLink* link, std::span<const std::uint8_t> frame) {
  if (frame.empty()) return Error("empty message");
  auto pit = peers_.find(link->remoteKey());
  if (pit == peers_.end()) return Error("unknown peer");
  Peer& peer = pit->second;
  auto body = frame.subspan(1);
  switch (static_cast<MsgType>(frame[0])) {
    case MsgType::dummy:
      return {};
    case MsgType::keepalive:
      return {};
    case MsgType::sigReq:
      return onSigReq(link, peer, body);
    case MsgType::sigRes:
      return onSigRes(link, peer, body);
    case MsgType::announce:
      return onAnnounce(link, peer, body);
    case MsgType::bloom:
      return onBloom(peer, body);
    case MsgType::lookup:
      return onLookup(link->remoteKey(), peer, body);
    case MsgType::notify:
      return onNotify(body);
    case MsgType::broken:
      return onBroken(body);
    case MsgType::traffic:
      return onTraffic(body);
  }
  return Error("unrecognized message");
}

// ---- maintenance ------------------------------------------------------------

void Router::tick() {
  auto t = now();
  expireInfos(t);
  expirePaths(t);
  doRoot2_ = doRoot2_ || doRoot1_;
  cache_.clear();
  Path before = coords();
  fix();
  sendAnnounces();
  fixOnTree();
  sendAllBlooms();
  afterTreeSteps(before);
}

// The tick's tree and filter steps, run as soon as a response or an accepted
// announcement may change our parent or our on-tree peers. Joining the tree
// within a round trip of the link coming up, instead of on the next tick,
// lets the lookups that waited for it go out at once.
void Router::settle() {
  cache_.clear();
  Path before = coords();
  // Only adopting a parent happens here; falling back to self-rooting keeps
  // to the tick's pace.
  bool wasRoot1 = doRoot1_;
  fix();
  if (!wasRoot1) doRoot1_ = false;
  sendAnnounces();
  fixOnTree();
  sendAllBlooms(false);
  afterTreeSteps(before);
}

// Once our place in the tree may have changed: tell the nodes we talk to if
// we moved, and send again the lookups that may now get through.
void Router::afterTreeSteps(const Path& before) {
  if (coords() != before) {
    reachChanged_ = true;
    notifyPaths();
  }
  if (reachChanged_) retryLookups();
}

// ---- observation ----------------------------------------------------------

Key Router::root() const { return rootAndPath(selfKey()).first; }

Key Router::parent() const {
  auto it = infos_.find(selfKey());
  return it == infos_.end() ? selfKey() : it->second.parent;
}

std::uint64_t Router::selfSeq() const {
  auto it = infos_.find(selfKey());
  return it == infos_.end() ? 0 : it->second.res.seq;
}

Path Router::coords() const { return rootAndPath(selfKey()).second; }

std::vector<Key> Router::peerKeys() const {
  std::vector<Key> out;
  for (auto& [k, p] : peers_)
    for (std::size_t i = 0; i < p.links.size(); ++i) out.push_back(k);
  return out;
}

std::vector<Key> Router::treeKeys() const {
  std::vector<Key> out;
  for (auto& [k, _] : infos_) out.push_back(k);
  return out;
}

bool Router::hasPath(const Key& k) const { return paths_.count(k) > 0; }

std::optional<Path> Router::pathTo(const Key& k) const {
  auto it = paths_.find(k);
  if (it == paths_.end()) return std::nullopt;
  return it->second.coords;
}

bool Router::pathBroken(const Key& k) const {
  auto it = paths_.find(k);
  return it != paths_.end() && it->second.broken;
}

bool Router::onTree(const Key& peer) const {
  auto it = peers_.find(peer);
  return it != peers_.end() && it->second.bloom.onTree;
}

bool Router::peerBloomHas(const Key& peer, const Key& k) const {
  auto it = peers_.find(peer);
  return it != peers_.end() && it->second.bloom.recv.testKey(k);
}

}  // namespace tv::overlay
