// Path finding: lookups for a (full or partial) key, the signed notifies that
// answer them, traffic along the coords they bring, and broken-path reports.
#include "overlay/node/router.h"

#include <set>

namespace tv::overlay {

// ---- messages -------------------------------------------------------------

Status Router::onLookup(const Key& fromKey, Peer& peer, std::span<const std::uint8_t> body) {
  auto l = PathLookup::decode(body);
  if (!l) return Error("decode error");
  if (peer.bloom.onTree) handleLookup(fromKey, *l);
  return {};
}

Status Router::onNotify(std::span<const std::uint8_t> body) {
  auto n = PathNotify::decode(body);
  if (!n) return Error("decode error");
  handleNotify(*n);
  return {};
}

Status Router::onBroken(std::span<const std::uint8_t> body) {
  auto b = PathBroken::decode(body);
  if (!b) return Error("decode error");
  handleBroken(*b);
  return {};
}

Status Router::onTraffic(std::span<const std::uint8_t> body) {
  std::span<const std::uint8_t> payload;
  if (!Traffic::decodeHead(body, received_, payload)) return Error("decode error");
  // Traffic for us goes up from where it lies in the link's read buffer;
  // only what is passed on is copied.
  // Coords that are ours end here (no peer is closer to them than we are);
  // other coords may still lead on.
  std::uint64_t watermark = received_.watermark;
  if (received_.dest == selfKey() && (received_.path == cachedPath(selfKey()) || !nextHop(received_.path, watermark))) {
    if (auto it = paths_.find(received_.source); it != paths_.end() && !it->second.broken)
      it->second.expires = now() + Clock::Duration(kPathTimeout);
    if (upper_) upper_->onTraffic(received_.source, payload);
    return {};
  }
  Traffic t = received_;
  t.payload.assign(payload.begin(), payload.end());
  handleTraffic(std::move(t));
  return {};
}

// ---- lookups ----------------------------------------------------------------

void Router::expirePaths(Clock::TimePoint t) {
  for (auto it = paths_.begin(); it != paths_.end();) it = t >= it->second.expires ? paths_.erase(it) : std::next(it);
  for (auto it = rumors_.begin(); it != rumors_.end();)
    it = t >= it->second.expires ? rumors_.erase(it) : std::next(it);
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

void Router::originateLookup(const Key& dest, bool throttled) {
  if (auto it = paths_.find(dest); throttled && it != paths_.end() && now() - it->second.reqTime < kPathThrottle)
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
    it->second.expires = t + Clock::Duration(kPathTimeout);
  } else {
    rumors_[x] = Rumor{dest, t, t + Clock::Duration(kPathTimeout), std::nullopt};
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
  n.infoSeq = wallSeconds();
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
  if (forward(n, MsgType::notify)) return;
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
    it->second.expires = t + Clock::Duration(kPathTimeout);
    moved = true;
  } else {
    auto rit = rumors_.find(bloomTransform(n.source));
    if (rit == rumors_.end()) return;
    if (!check()) return;
    PathEntry e;
    e.reqTime = t;
    e.expires = t + Clock::Duration(kPathTimeout);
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

// ---- traffic --------------------------------------------------------------

void Router::routeOwnTraffic(Traffic tr) { routeOwn(tr.dest, tr.payload); }

void Router::routeOwn(const Key& dest, std::span<const std::uint8_t> payload) {
  auto it = paths_.find(dest);
  if (it == paths_.end()) return;
  PathEntry& e = it->second;
  // Assigning keeps the buffer's capacity: no allocation per packet.
  e.last.assign(payload.begin(), payload.end());
  e.haveLast = true;
  std::uint64_t watermark = kNoWatermark;
  // Our coords are kept until the tree changes: not walked per packet.
  const Path& from = cachedPath(selfKey());
  if (auto* l = nextHop(e.coords, watermark)) {
    // The frame is put together in one buffer from the pool.
    trafficBody_.clear();
    encodeTrafficHead(trafficBody_, e.coords, from, selfKey(), dest, watermark);
    Bytes frame = framePool_->take();
    frame.reserve(trafficBody_.size() + payload.size() + 12);
    putUvarint(frame, trafficBody_.size() + payload.size() + 1);
    frame.push_back(static_cast<std::uint8_t>(MsgType::traffic));
    frame.insert(frame.end(), trafficBody_.begin(), trafficBody_.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    l->sendFrame(std::move(frame), true);
    return;
  }
  Traffic tr;
  tr.path = e.coords;
  tr.from = from;
  tr.source = selfKey();
  tr.dest = dest;
  tr.payload.assign(payload.begin(), payload.end());
  handleTraffic(std::move(tr));
}

void Router::sendTraffic(const Key& dest, std::span<const std::uint8_t> payload) {
  if (paths_.count(dest)) {
    routeOwn(dest, payload);
    return;
  }
  Traffic tr;
  tr.source = selfKey();
  tr.dest = dest;
  tr.payload.assign(payload.begin(), payload.end());
  sendLookup(dest);
  auto rit = rumors_.find(bloomTransform(dest));
  if (rit != rumors_.end()) rit->second.traffic = std::move(tr);
}

bool Router::congested(const Key& dest) {
  // Nearly always no link is congested: the route is looked up only if one is.
  bool any = false;
  for (auto& [_, p] : peers_)
    for (auto* l : p.links) any = any || l->congested();
  if (!any) return false;
  auto it = paths_.find(dest);
  if (it == paths_.end()) return false;
  std::uint64_t watermark = kNoWatermark;
  auto* l = nextHop(it->second.coords, watermark);
  return l != nullptr && l->congested();
}

void Router::handleTraffic(Traffic tr) {
  if (auto* l = nextHop(tr.path, tr.watermark)) {
    trafficBody_.clear();  // kept for its capacity: no allocation per packet
    tr.encode(trafficBody_);
    send(l, MsgType::traffic, trafficBody_, true);
    return;
  }
  if (tr.dest == selfKey()) {
    if (auto it = paths_.find(tr.source); it != paths_.end() && !it->second.broken)
      it->second.expires = now() + Clock::Duration(kPathTimeout);
    if (upper_) upper_->onTraffic(tr.source, tr.payload);
    return;
  }
  PathBroken b{tr.from, kNoWatermark, tr.source, tr.dest};
  handleBroken(b);
}

void Router::handleBroken(const PathBroken& in) {
  PathBroken b = in;
  if (forward(b, MsgType::broken)) return;
  if (b.source != selfKey()) return;
  if (auto it = paths_.find(b.dest); it != paths_.end()) {
    it->second.broken = true;
    originateLookup(b.dest);
  }
}

}  // namespace tv::overlay
