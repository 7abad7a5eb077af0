// Bloom filters of reachable keys, exchanged with on-tree peers only, and the
// multicast of lookups along the peers whose filters hold the key.
#include "overlay/node/router.h"

namespace tv::overlay {

// The filter replaces the peer's previous one as a whole, so keys it no longer reaches drop out of
// ours the next time sendAllBlooms() rebuilds.
Status Router::onBloom(Peer& peer, std::span<const std::uint8_t> body) {
  auto b = Bloom::decode(body);
  if (!b) return Error("decode error");
  if (!(*b == peer.bloom.recv)) {
    peer.bloom.recv = *b;
    // An on-tree peer's first filter is also the sign that it now takes
    // our lookups.
    if (peer.bloom.onTree) reachChanged_ = true;
  }
  // fixOnTree() only raises the flag, so a change seen there can also be acted on here, even when
  // this filter equals the one held.
  if (reachChanged_) retryLookups();
  return {};
}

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
    // A peer that leaves the tree gets an empty filter, so that it stops seeing keys behind us.
    // Resetting send also makes a later return count as new.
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
    // The peer's own filter is left out; merged in, its keys would be advertised back to it.
    for (auto& [ok, op] : peers_)
      if (ok != pk && op.bloom.onTree) b.merge(op.bloom.recv);
    // Bits that vanished are sent once more and mark the filter zDirty; the next call then
    // rebuilds it without them. New bits go out at once.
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
    if (p.bloom.seq >= kBloomResendTicks || isNew) {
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

}  // namespace tv::overlay
