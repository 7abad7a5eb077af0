// The spanning tree: signature requests and responses with each peer, the
// announcements of our ancestry and theirs, choosing a parent, and the tree
// distances greedy forwarding steps along.
#include "overlay/node/router.h"

#include <algorithm>

namespace tv::overlay {

// ---- messages -------------------------------------------------------------

Status Router::onSigReq(RouterLink* link, Peer& peer, std::span<const std::uint8_t> body) {
  // Answering changes no state here. The signature binds the child's key, ours, its seq and nonce,
  // and the port we know it by; useResponse() on the other side signs the same bytes as the child.
  auto req = SigReq::decode(body);
  if (!req) return Error("decode error");
  const Key& pk = link->remoteKey();
  SigRes res{req->seq, req->nonce, peer.port, {}};
  res.psig = id_.sign(treeSigningBytes(pk, selfKey(), res.seq, res.nonce, res.port));
  Bytes out;
  res.encode(out);
  send(link, MsgType::sigRes, out);
  return {};
}

Status Router::onSigRes(RouterLink* link, Peer& peer, std::span<const std::uint8_t> body) {
  auto res = SigRes::decode(body);
  if (!res) return Error("decode error");
  const Key& pk = link->remoteKey();
  if (!verifySignature(pk, treeSigningBytes(selfKey(), pk, res->seq, res->nonce, res->port), res->psig))
    return Error("bad signature");
  // Only the answer to the outstanding request counts. sendReqs() replaces the request, so a late
  // answer to an older one has a different nonce and is ignored.
  SigReq got{res->seq, res->nonce};
  if (peer.request && *peer.request == got) {
    bool fresh = !peer.response;
    // The request goes out on each link of the peer, so several answers may come. The first is
    // kept for choosing a parent; the others still give their own link a lag sample.
    if (fresh) peer.response = *res;
    auto& ld = links_[link];
    if (!ld.responded) {
      ld.responded = true;
      auto rtt = now() - ld.reqSent;
      if (ld.lag == kUnknownLag) {
        // The first sample counts double, so a new link has to prove itself: 40 ms gives a lag of
        // 80 ms. A second sample of 40 ms then gives 70 + 5 = 75 ms. Later samples are capped at
        // twice the old lag, so a spike of 1000 ms on 80 ms gives only 70 + 20 = 90 ms.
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

Status Router::onAnnounce(RouterLink* link, Peer& peer, std::span<const std::uint8_t> body) {
  auto ann = Announce::decode(body);
  if (!ann) return Error("decode error");
  if (!ann->check()) return Error("bad signature");
  // At the bound, a new key must be lower than the highest we hold (not our
  // own), which then makes room for it.
  std::optional<Key> evict;
  if (infos_.size() >= maxInfos_ && !infos_.count(ann->key)) {
    auto worst = infos_.rbegin();
    if (worst != infos_.rend() && worst->first == selfKey()) ++worst;
    if (worst == infos_.rend() || !(ann->key < worst->first)) return {};
    evict = worst->first;
  }
  if (update(*ann)) {
    // Evicting waits until update() has stored the new info, so the map holds one entry above the
    // bound for a moment.
    if (evict) forgetInfo(*evict);
    // A newer info under our own key has just replaced ours. The refresh makes fix() sign another
    // above it, since newReq() counts on from the stored seq.
    if (ann->key == selfKey()) refresh_ = true;
    // This must follow update(), which clears the key's mark for every peer. Set again, it keeps
    // us from echoing the info to the peer it came from.
    peer.sent.insert(ann->key);
    // A new root or a peer that took us as its parent changes our place
    // in the tree and who is on-tree at once.
    settle();
  } else {
    // A refusal by update() means an info for this key is held, so at() finds it. If ours differs
    // it is the better one, and the peer gets it back on the same link to catch up.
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

// ---- state ------------------------------------------------------------------

SigReq Router::newReq() {
  SigReq r;
  r.nonce = random64_();
  auto it = infos_.find(selfKey());
  // One above our current info, so that a response to this request wins in update().
  r.seq = (it == infos_.end() ? 0 : it->second.res.seq) + 1;
  return r;
}

// Gives the infos of one key a strict order, so that nodes settle on the same one whatever order
// they arrive in: higher seq, then lower parent, then lower nonce. With seq 7 and the same parent,
// nonce 9 replaces nonce 12, while an identical info is refused.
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
  // The stored info is about to change, so each peer must be sent it again, and paths through this
  // key may be wrong. Any change to infos_ has to clear both the marks and cache_.
  for (auto& [_, p] : peers_) p.sent.erase(a.key);
  cache_.clear();
  Info inf{a.parent, a.res, a.sig, {}};
  inf.deadline = now() + (a.key == selfKey() ? Clock::Duration(kRouterRefresh) : Clock::Duration(kRouterTimeout));
  infos_[a.key] = inf;
  return true;
}

void Router::forgetInfo(const Key& k) {
  for (auto& [_, p] : peers_) p.sent.erase(k);
  infos_.erase(k);
  cache_.clear();
}

// Others' infos expire after kRouterTimeout; our own is refreshed after
// kRouterRefresh.
void Router::expireInfos(Clock::TimePoint t) {
  for (auto it = infos_.begin(); it != infos_.end();) {
    if (t >= it->second.deadline) {
      if (it->first == selfKey()) {
        refresh_ = true;
        // Our own entry is never erased here. The new deadline keeps refresh_ from being raised on
        // every call until fix() has replaced the info.
        it->second.deadline = t + Clock::Duration(kRouterRefresh);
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
}

bool Router::becomeRoot() {
  SigReq req = newReq();
  SigRes res{req.seq, req.nonce, 0, {}};
  // As root we are both child and parent, so one signature over the same bytes serves for both.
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
    // Responses to the previous request carry a seq that our new info has already used up, so they
    // are dropped before asking again.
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

// Walks up from k and returns the last key with an info, plus the steps from k to each key passed.
// The walk ends when a key repeats, as a root does by being its own parent, or when an ancestor's
// info is not held.
std::pair<Key, std::map<Key, std::uint64_t>> Router::rootAndDists(const Key& k) const {
  std::map<Key, std::uint64_t> dists;
  Key next = k, root{};
  std::uint64_t d = 0;
  for (;;) {
    if (dists.count(next)) break;
    if (d >= maxDepth_) return {k, {{k, 0}}};  // too deep: as if k were its own root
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
    // Unlike rootAndDists(), a loop, a gap or too great a depth yields an empty path, since a
    // partial one would name a wrong place.
    if (visited.count(next) || visited.size() >= maxDepth_) return {k, {}};
    auto it = infos_.find(next);
    if (it == infos_.end()) return {k, {}};
    root = next;
    visited.insert(next);
    if (next == it->second.parent) break;
    ports.push_back(it->second.res.port);
    next = it->second.parent;
  }
  // Ports were collected from k upwards, but coords start at the root: port 3 at the parent and
  // port 5 at the root are gathered as 3, 5 and returned as 5, 3.
  std::reverse(ports.begin(), ports.end());
  return {root, ports};
}

const Path& Router::cachedPath(const Key& k) {
  auto it = cache_.find(k);
  if (it == cache_.end()) it = cache_.emplace(k, rootAndPath(k).second).first;
  return it->second;
}

// Steps up to the last common ancestor and down again. For paths 5, 3 and 5, 7, 1 the sum is 5 and
// the shared first port takes off 2, giving 3.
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
  // At least 1, so that links faster than a millisecond still let the hop count matter in fix().
  return ms <= 0 ? 1 : std::uint64_t(ms);
}

// Picks the parent that leads to the lowest root key, and among those with the same root the
// cheaper one. The search starts with ourselves as root, then takes the current parent, then each
// peer that has answered our request.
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
    // The peer's way to its root runs through us; taking it as parent would close a loop.
    if (pDists.count(self)) continue;
    std::uint64_t c = ~std::uint64_t{0};
    // Steps from the peer to its root times the lag in ms of its best link: 3 steps over 20 ms
    // cost 60.
    for (auto* l : p.links) c = std::min(c, pDists[pRoot] * cost(l));
    if (pRoot < bestRoot) {
      bestRoot = pRoot;
      bestParent = pk;
      bestCost = c;
    } else if (pRoot != bestRoot) {
      continue;
    }
    // With equal roots the current parent is given up only on a refresh and for less than half its
    // cost: against 100, a peer at 60 is passed over and one at 45 is taken. If the best so far is
    // not our current parent, any lower cost wins.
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
      // Our seq has moved on, so new signatures are needed for the next change.
      sendReqs();
    } else if (doRoot2_) {
      becomeRoot();
      refresh_ = doRoot1_ = doRoot2_ = false;
      sendReqs();
    } else if (!doRoot1_) {
      // With no usable parent the first pass only notes the wish. We become root once doRoot2_ is
      // set, which leaves time for a response to arrive.
      doRoot1_ = true;
    }
  }
}

std::vector<Key> Router::ancestry(const Key& k) const {
  std::vector<Key> anc;
  std::set<Key> seen;
  Key here = k;
  while (anc.size() < maxDepth_ && seen.insert(here).second) {
    auto it = infos_.find(here);
    if (it == infos_.end()) break;
    anc.push_back(here);
    here = it->second.parent;
  }
  // Highest ancestor first, so that sendAnnounces() sends a parent's info before those of the
  // nodes below it.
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

// ---- forwarding -----------------------------------------------------------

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
      // Lag per step gained: 30 ms for 3 steps scores 10 and beats 12 ms for a single step. The
      // division is never by zero, as d is below selfDist here.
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

}  // namespace tv::overlay
