#include "overlay/node/router.h"

#include <algorithm>
#include <ctime>

#include "base/random.h"

namespace tv::overlay {

namespace {
constexpr auto kUnknownLag = std::chrono::nanoseconds(0xFFFFFFFFLL);

std::uint64_t defaultRandom() {
  auto b = mustRandomBytes(8);
  std::uint64_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}
}  // namespace

Router::Router(Identity id, RouterUpper* upper, Hooks hooks) : id_(std::move(id)), upper_(upper), hooks_(std::move(hooks)) {
  if (!hooks_.now) hooks_.now = [] { return Clock::now(); };
  if (!hooks_.wallSeconds) hooks_.wallSeconds = [] { return std::uint64_t(std::time(nullptr)); };
  if (!hooks_.random64) hooks_.random64 = defaultRandom;
  // The first maintenance round runs at once: it makes us our own root.
  tick();
}

// ---- helpers --------------------------------------------------------------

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
  const Key& pk = link->remoteKey();
  switch (static_cast<MsgType>(frame[0])) {
    case MsgType::dummy:
    case MsgType::keepalive:
      return {};
    case MsgType::sigReq: {
      auto req = SigReq::decode(body);
      if (!req) return Error("decode error");
      SigRes res{req->seq, req->nonce, peer.port, {}};
      res.psig = id_.sign(treeSigningBytes(pk, selfKey(), res.seq, res.nonce, res.port));
      Bytes out;
      res.encode(out);
      send(link, MsgType::sigRes, out);
      return {};
    }
    case MsgType::sigRes: {
      auto res = SigRes::decode(body);
      if (!res) return Error("decode error");
      if (!verifySignature(pk, treeSigningBytes(selfKey(), pk, res->seq, res->nonce, res->port), res->psig))
        return Error("bad signature");
      SigReq got{res->seq, res->nonce};
      if (peer.request && *peer.request == got) {
        bool fresh = !peer.response;
        if (fresh) peer.response = *res;
        auto& ld = links_[link];
        if (!ld.responded) {
          ld.responded = true;
          auto rtt = now() - ld.reqSent;
          if (ld.lag == kUnknownLag) {
            ld.lag = rtt * 2;
          } else {
            auto prev = ld.lag;
            ld.lag = ld.lag * 7 / 8 + std::min(rtt, prev * 2) / 8;
          }
        }
        // This peer may be a better parent: do not wait for the next tick.
        if (fresh) settle();
      }
      return {};
    }
    case MsgType::announce: {
      auto ann = Announce::decode(body);
      if (!ann) return Error("decode error");
      if (!ann->check()) return Error("bad signature");
      if (update(*ann)) {
        if (ann->key == selfKey()) refresh_ = true;
        peer.sent.insert(ann->key);
        // A new root or a peer that took us as its parent changes our place
        // in the tree and who is on-tree at once.
        settle();
      } else {
        const Info& old = infos_.at(ann->key);
        peer.sent.insert(ann->key);
        if (!(old.announce(ann->key) == *ann)) {
          Bytes out;
          old.announce(ann->key).encode(out);
          send(link, MsgType::announce, out);
        }
      }
      return {};
    }
    case MsgType::bloom: {
      auto b = Bloom::decode(body);
      if (!b) return Error("decode error");
      if (!(*b == peer.bloom.recv)) {
        peer.bloom.recv = *b;
        // An on-tree peer's first filter is also the sign that it now takes
        // our lookups.
        if (peer.bloom.onTree) reachChanged_ = true;
      }
      if (reachChanged_) retryLookups();
      return {};
    }
    case MsgType::lookup: {
      auto l = PathLookup::decode(body);
      if (!l) return Error("decode error");
      if (peer.bloom.onTree) handleLookup(pk, *l);
      return {};
    }
    case MsgType::notify: {
      auto n = PathNotify::decode(body);
      if (!n) return Error("decode error");
      handleNotify(*n);
      return {};
    }
    case MsgType::broken: {
      auto b = PathBroken::decode(body);
      if (!b) return Error("decode error");
      handleBroken(*b);
      return {};
    }
    case MsgType::traffic: {
      auto t = Traffic::decode(body);
      if (!t) return Error("decode error");
      handleTraffic(std::move(*t));
      return {};
    }
  }
  return Error("unrecognized message");
}

// ---- tree -----------------------------------------------------------------

SigReq Router::newReq() {
  SigReq r;
  r.nonce = hooks_.random64();
  auto it = infos_.find(selfKey());
  r.seq = (it == infos_.end() ? 0 : it->second.res.seq) + 1;
  return r;
}

bool Router::update(const Announce& a) {
  auto it = infos_.find(a.key);
  if (it != infos_.end()) {
    const Info& o = it->second;
    if (o.res.seq > a.res.seq) return false;
    if (o.res.seq == a.res.seq) {
      if (o.parent < a.parent) return false;
      if (!(a.parent < o.parent) && !(a.res.nonce < o.res.nonce)) return false;
    }
  }
  for (auto& [_, p] : peers_) p.sent.erase(a.key);
  cache_.clear();
  Info inf{a.parent, a.res, a.sig, {}};
  inf.deadline = now() + (a.key == selfKey() ? Clock::duration(kRouterRefresh) : Clock::duration(kRouterTimeout));
  infos_[a.key] = inf;
  return true;
}

bool Router::becomeRoot() {
  SigReq req = newReq();
  SigRes res{req.seq, req.nonce, 0, {}};
  res.psig = id_.sign(treeSigningBytes(selfKey(), selfKey(), res.seq, res.nonce, 0));
  Announce a{selfKey(), selfKey(), res, res.psig};
  return update(a);
}

bool Router::useResponse(const Key& peer, const SigRes& res) {
  Announce a{selfKey(), peer, res, id_.sign(treeSigningBytes(selfKey(), peer, res.seq, res.nonce, res.port))};
  return update(a);
}

void Router::sendReqs() {
  for (auto& [k, p] : peers_) {
    p.request = newReq();
    p.response.reset();
    Bytes body;
    p.request->encode(body);
    for (auto* l : p.links) {
      auto& ld = links_[l];
      ld.responded = false;
      ld.reqSent = now();
      send(l, MsgType::sigReq, body);
    }
  }
}

std::pair<Key, std::map<Key, std::uint64_t>> Router::rootAndDists(const Key& k) const {
  std::map<Key, std::uint64_t> dists;
  Key next = k, root{};
  std::uint64_t d = 0;
  for (;;) {
    if (dists.count(next)) break;
    auto it = infos_.find(next);
    if (it == infos_.end()) break;
    root = next;
    dists[next] = d++;
    next = it->second.parent;
  }
  return {root, dists};
}

std::pair<Key, Path> Router::rootAndPath(const Key& k) const {
  Path ports;
  std::set<Key> visited;
  Key root{}, next = k;
  for (;;) {
    if (visited.count(next)) return {k, {}};
    auto it = infos_.find(next);
    if (it == infos_.end()) return {k, {}};
    root = next;
    visited.insert(next);
    if (next == it->second.parent) break;
    ports.push_back(it->second.res.port);
    next = it->second.parent;
  }
  std::reverse(ports.begin(), ports.end());
  return {root, ports};
}

const Path& Router::cachedPath(const Key& k) {
  auto it = cache_.find(k);
  if (it == cache_.end()) it = cache_.emplace(k, rootAndPath(k).second).first;
  return it->second;
}

std::uint64_t Router::dist(const Path& dest, const Key& k) {
  const Path& kp = cachedPath(k);
  std::size_t end = std::min(kp.size(), dest.size());
  std::uint64_t d = kp.size() + dest.size();
  for (std::size_t i = 0; i < end && kp[i] == dest[i]; ++i) d -= 2;
  return d;
}

std::uint64_t Router::cost(RouterLink* l) const {
  auto it = links_.find(l);
  auto lag = it == links_.end() ? kUnknownLag : it->second.lag;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(lag).count();
  return ms <= 0 ? 1 : std::uint64_t(ms);
}

void Router::fix() {
  const Key self = selfKey();
  Key bestRoot = self, bestParent = self;
  std::uint64_t bestCost = ~std::uint64_t{0};
  Key selfParent{};
  if (auto it = infos_.find(self); it != infos_.end()) selfParent = it->second.parent;
  if (auto pit = peers_.find(selfParent); pit != peers_.end()) {
    auto [root, dists] = rootAndDists(self);
    if (root < bestRoot) {
      std::uint64_t c = ~std::uint64_t{0};
      for (auto* l : pit->second.links) c = std::min(c, dists[root] * cost(l));
      bestRoot = root;
      bestParent = selfParent;
      bestCost = c;
    }
  }
  for (auto& [pk, p] : peers_) {
    if (!p.response) continue;
    if (!infos_.count(pk)) {
      // Its announcement has not come yet (a peer sends those on its own
      // tick), but its root is at most its own key. If that is below every
      // root we know of, it is a parent whatever its place: taking it now lets
      // it count us as on-tree on its next tick instead of the one after.
      if (pk < bestRoot) {
        bestRoot = pk;
        bestParent = pk;
        bestCost = ~std::uint64_t{0};
      }
      continue;
    }
    auto [pRoot, pDists] = rootAndDists(pk);
    if (pDists.count(self)) continue;
    std::uint64_t c = ~std::uint64_t{0};
    for (auto* l : p.links) c = std::min(c, pDists[pRoot] * cost(l));
    if (pRoot < bestRoot) {
      bestRoot = pRoot;
      bestParent = pk;
      bestCost = c;
    } else if (pRoot != bestRoot) {
      continue;
    }
    if ((refresh_ && c * 2 < bestCost) || (bestParent != selfParent && c < bestCost)) {
      bestRoot = pRoot;
      bestParent = pk;
      bestCost = c;
    }
  }
  if (refresh_ || doRoot1_ || doRoot2_ || selfParent != bestParent) {
    auto pit = peers_.find(bestParent);
    if (pit != peers_.end() && pit->second.response && bestRoot != self &&
        useResponse(bestParent, *pit->second.response)) {
      refresh_ = doRoot1_ = doRoot2_ = false;
      sendReqs();
    } else if (doRoot2_) {
      becomeRoot();
      refresh_ = doRoot1_ = doRoot2_ = false;
      sendReqs();
    } else if (!doRoot1_) {
      doRoot1_ = true;
    }
  }
}

std::vector<Key> Router::ancestry(const Key& k) const {
  std::vector<Key> anc;
  Key here = k;
  for (;;) {
    if (std::find(anc.begin(), anc.end(), here) != anc.end()) break;
    auto it = infos_.find(here);
    if (it == infos_.end()) break;
    anc.push_back(here);
    here = it->second.parent;
  }
  std::reverse(anc.begin(), anc.end());
  return anc;
}

void Router::sendAnnounces() {
  auto selfAnc = ancestry(selfKey());
  for (auto& [pk, p] : peers_) {
    std::vector<Key> toSend;
    for (const auto& k : selfAnc)
      if (p.sent.insert(k).second) toSend.push_back(k);
    for (const auto& k : ancestry(pk))
      if (p.sent.insert(k).second) toSend.push_back(k);
    for (const auto& k : toSend) {
      auto it = infos_.find(k);
      if (it == infos_.end()) continue;
      Bytes body;
      it->second.announce(k).encode(body);
      for (auto* l : p.links) send(l, MsgType::announce, body);
    }
  }
}

void Router::tick() {
  auto t = now();
  // Expiries: others' infos after 5 minutes, our own refresh after 4.
  for (auto it = infos_.begin(); it != infos_.end();) {
    if (t >= it->second.deadline) {
      if (it->first == selfKey()) {
        refresh_ = true;
        it->second.deadline = t + Clock::duration(kRouterRefresh);
        ++it;
      } else {
        for (auto& [_, p] : peers_) p.sent.erase(it->first);
        it = infos_.erase(it);
        cache_.clear();
      }
    } else {
      ++it;
    }
  }
  for (auto it = paths_.begin(); it != paths_.end();) it = t >= it->second.expires ? paths_.erase(it) : std::next(it);
  for (auto it = rumors_.begin(); it != rumors_.end();) it = t >= it->second.expires ? rumors_.erase(it) : std::next(it);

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

// Lookups sent while we had no way onto the tree went nowhere: send the ones
// still unanswered again now, without waiting for their throttle or the
// packet layer's once-a-second retry.
void Router::retryLookups() {
  reachChanged_ = false;
  auto t = now();
  std::set<Key> found;
  for (const auto& [k, _] : paths_) found.insert(bloomTransform(k));
  std::vector<Key> again;
  for (auto& [x, r] : rumors_) {
    if (t >= r.expires || found.count(x)) continue;
    r.sendTime = t;
    again.push_back(r.dest);
  }
  for (const auto& d : again) originateLookup(d);
}

// ---- blooms ---------------------------------------------------------------

void Router::sendBloom(RouterLink* l, const Bloom& b) {
  Bytes body;
  b.encode(body);
  send(l, MsgType::bloom, body);
}

void Router::fixOnTree() {
  const Key self = selfKey();
  auto sit = infos_.find(self);
  if (sit == infos_.end()) return;
  for (auto& [pk, p] : peers_) {
    bool was = p.bloom.onTree;
    p.bloom.onTree = false;
    if (sit->second.parent == pk) {
      p.bloom.onTree = true;
    } else if (auto it = infos_.find(pk); it != infos_.end() && it->second.parent == self) {
      p.bloom.onTree = true;
    }
    if (was != p.bloom.onTree) reachChanged_ = true;
    if (was && !p.bloom.onTree) {
      p.bloom.send = Bloom{};
      for (auto* l : p.links) sendBloom(l, p.bloom.send);
    }
  }
}

void Router::sendAllBlooms(bool counted) {
  const Key xself = bloomTransform(selfKey());
  for (auto& [pk, p] : peers_) {
    if (!p.bloom.onTree) continue;
    bool keepOnes = !p.bloom.zDirty;
    Bloom b;
    b.add(xself);
    for (auto& [ok, op] : peers_)
      if (ok != pk && op.bloom.onTree) b.merge(op.bloom.recv);
    if (keepOnes) {
      Bloom before = b;
      b.merge(p.bloom.send);
      if (!(b == before)) p.bloom.zDirty = true;
    } else {
      p.bloom.zDirty = false;
    }
    bool isNew = !(b == p.bloom.send);
    if (isNew) p.bloom.send = b;
    if (counted) ++p.bloom.seq;
    if (p.bloom.seq >= 3600 || isNew) {
      for (auto* l : p.links) sendBloom(l, p.bloom.send);
      p.bloom.seq = 0;
    }
  }
}

void Router::multicast(const PathLookup& lookup, const Key& fromKey) {
  const Key x = bloomTransform(lookup.dest);
  Bytes body;
  lookup.encode(body);
  for (auto& [pk, p] : peers_) {
    if (!p.bloom.onTree || pk == fromKey || !p.bloom.recv.test(x)) continue;
    if (auto* l = bestLink(pk)) send(l, MsgType::lookup, body);
  }
}

// ---- paths ----------------------------------------------------------------

RouterLink* Router::nextHop(const Path& dest, std::uint64_t& watermark) {
  std::uint64_t selfDist = dist(dest, selfKey());
  if (selfDist >= watermark) return nullptr;
  watermark = selfDist;
  RouterLink* best = nullptr;
  std::uint64_t bestCpd = ~std::uint64_t{0}, bestDist = ~std::uint64_t{0};
  for (auto& [pk, p] : peers_) {
    std::uint64_t d = dist(dest, pk);
    if (d >= selfDist) continue;
    for (auto* l : p.links) {
      std::uint64_t cpd = cost(l) / (selfDist - d);
      bool accept = false;
      if (!best) accept = true;
      else if (l->remoteKey() == best->remoteKey() && l->priority() < best->priority()) accept = true;
      else if (l->remoteKey() == best->remoteKey() && l->priority() > best->priority()) accept = false;
      else if (cpd < bestCpd) accept = true;
      else if (cpd > bestCpd) accept = false;
      else if (d < bestDist) accept = true;
      else if (d > bestDist) accept = false;
      else if (l->order() < best->order()) accept = true;
      if (accept) {
        best = l;
        bestCpd = cpd;
        bestDist = d;
      }
    }
  }
  return best;
}

void Router::originateLookup(const Key& dest, bool throttled) {
  if (auto it = paths_.find(dest);
      throttled && it != paths_.end() && now() - it->second.reqTime < kPathThrottle)
    return;
  PathLookup l{selfKey(), dest, coords()};
  handleLookup(selfKey(), l);
}

void Router::sendLookup(const Key& dest) {
  const Key x = bloomTransform(dest);
  auto t = now();
  auto it = rumors_.find(x);
  if (it != rumors_.end()) {
    if (t - it->second.sendTime < kPathThrottle) return;
    it->second.dest = dest;
    it->second.sendTime = t;
    it->second.expires = t + Clock::duration(kPathTimeout);
  } else {
    rumors_[x] = Rumor{dest, t, t + Clock::duration(kPathTimeout), std::nullopt};
  }
  originateLookup(dest);
}

void Router::handleLookup(const Key& fromKey, const PathLookup& l) {
  multicast(l, fromKey);
  if (bloomTransform(l.dest) != bloomTransform(selfKey())) return;
  handleNotify(selfNotify(l.from, l.source));
}

// Our signed coords, addressed to a node at the given coords.
PathNotify Router::selfNotify(const Path& to, const Key& dest) {
  PathNotify n;
  n.path = to;
  n.watermark = kNoWatermark;
  n.source = selfKey();
  n.dest = dest;
  n.infoSeq = hooks_.wallSeconds();
  n.infoPath = coords();
  // The receiver drops an answer whose seq is not newer than one it holds: new
  // coords within the same second (we just joined or moved in the tree) must
  // still replace the ones it got before.
  if (haveInfo_ && n.infoSeq <= infoSeq_) n.infoSeq = infoPath_ == n.infoPath ? infoSeq_ : infoSeq_ + 1;
  if (!haveInfo_ || infoSeq_ != n.infoSeq || infoPath_ != n.infoPath) {
    infoSeq_ = n.infoSeq;
    infoPath_ = n.infoPath;
    infoSig_ = id_.sign(pathInfoSigningBytes(n.infoSeq, n.infoPath));
    haveInfo_ = true;
  }
  n.infoSig = infoSig_;
  return n;
}

// Nodes we exchange traffic with hold our old coords once we move in the tree:
// their packets would be lost until a lookup of theirs finds us again (and
// that lookup is throttled). Telling them at once costs one notify each. They
// may have moved too (the whole branch moves when an ancestor re-parents), so
// each is also looked up; its answer brings its new coords, and our notify
// follows to those.
void Router::notifyPaths() {
  std::vector<PathNotify> out;
  std::vector<Key> keys;
  for (const auto& [k, e] : paths_) {
    keys.push_back(k);
    if (!e.broken) out.push_back(selfNotify(e.coords, k));
  }
  for (const auto& n : out) handleNotify(n);
  for (const auto& k : keys) originateLookup(k, false);
}

void Router::handleNotify(const PathNotify& in) {
  PathNotify n = in;
  if (auto* l = nextHop(n.path, n.watermark)) {
    Bytes body;
    n.encode(body);
    send(l, MsgType::notify, body);
    return;
  }
  if (n.dest != selfKey()) return;
  auto check = [&] { return verifySignature(n.source, pathInfoSigningBytes(n.infoSeq, n.infoPath), n.infoSig); };
  auto t = now();
  std::optional<Traffic> pending;
  auto it = paths_.find(n.source);
  bool moved = false;
  if (it != paths_.end()) {
    // Seqs are whole seconds: new coords signed within the same second as the
    // ones we hold carry the same seq and are taken too.
    if (n.infoSeq < it->second.seq) return;
    if (n.infoPath == it->second.coords) return;
    if (!check()) return;
    it->second.expires = t + Clock::duration(kPathTimeout);
    moved = true;
  } else {
    auto rit = rumors_.find(bloomTransform(n.source));
    if (rit == rumors_.end()) return;
    if (!check()) return;
    PathEntry e;
    e.reqTime = t;
    e.expires = t + Clock::duration(kPathTimeout);
    if (rit->second.traffic && rit->second.traffic->dest == n.source) {
      pending = std::move(rit->second.traffic);
      rit->second.traffic.reset();
    }
    it = paths_.emplace(n.source, std::move(e)).first;
  }
  it->second.coords = n.infoPath;
  it->second.seq = n.infoSeq;
  it->second.broken = false;
  if (!pending && it->second.haveLast) {
    // Coords changed under traffic already sent (the tree was still forming,
    // or the destination moved): the last packet went the old way.
    pending.emplace();
    pending->source = selfKey();
    pending->dest = n.source;
    pending->payload = std::move(it->second.last);
  }
  it->second.haveLast = false;
  // A node that moved may still hold our old coords (it does not look us up
  // until its own packets bounce): tell it where we are before anything else.
  if (moved) handleNotify(selfNotify(n.infoPath, n.source));
  if (pending) routeOwnTraffic(std::move(*pending));
  if (upper_) upper_->onPathFound(n.source);
}

void Router::routeOwnTraffic(Traffic tr) {
  auto it = paths_.find(tr.dest);
  if (it == paths_.end()) return;
  tr.path = it->second.coords;
  tr.from = coords();
  tr.watermark = kNoWatermark;
  // Assigning keeps the buffer's capacity: no allocation per packet.
  it->second.last.assign(tr.payload.begin(), tr.payload.end());
  it->second.haveLast = true;
  handleTraffic(std::move(tr));
}

void Router::sendTraffic(const Key& dest, Bytes payload) {
  Traffic tr;
  tr.source = selfKey();
  tr.dest = dest;
  tr.payload = std::move(payload);
  if (paths_.count(dest)) {
    routeOwnTraffic(std::move(tr));
    return;
  }
  sendLookup(dest);
  auto rit = rumors_.find(bloomTransform(dest));
  if (rit != rumors_.end()) rit->second.traffic = std::move(tr);
}

void Router::handleTraffic(Traffic tr) {
  if (auto* l = nextHop(tr.path, tr.watermark)) {
    Bytes body;
    tr.encode(body);
    send(l, MsgType::traffic, body, true);
    return;
  }
  if (tr.dest == selfKey()) {
    if (auto it = paths_.find(tr.source); it != paths_.end() && !it->second.broken)
      it->second.expires = now() + Clock::duration(kPathTimeout);
    if (upper_) upper_->onTraffic(tr.source, std::move(tr.payload));
    return;
  }
  PathBroken b{tr.from, kNoWatermark, tr.source, tr.dest};
  handleBroken(b);
}

void Router::handleBroken(const PathBroken& in) {
  PathBroken b = in;
  if (auto* l = nextHop(b.path, b.watermark)) {
    Bytes body;
    b.encode(body);
    send(l, MsgType::broken, body);
    return;
  }
  if (b.source != selfKey()) return;
  if (auto it = paths_.find(b.dest); it != paths_.end()) {
    it->second.broken = true;
    originateLookup(b.dest);
  }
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
