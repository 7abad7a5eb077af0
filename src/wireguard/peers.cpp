// The device's peer map: peers by public key, in the order they were added.
#include "wireguard/device_impl.h"

namespace tv::wireguard {
namespace {

constexpr std::size_t kMaxPeers = 1 << 16;

}  // namespace

std::shared_ptr<Peer> DeviceImpl::lookupPeer(const Key& pub) const {
  std::shared_lock lock(peersMu_);
  auto it = peers_.find(pub);
  return it == peers_.end() ? nullptr : it->second;
}

std::shared_ptr<Peer> DeviceImpl::newPeer(const Key& pub) {
  auto p = std::make_shared<Peer>(*this, pub);
  std::unique_lock lock(peersMu_);
  if (peers_.size() >= kMaxPeers) return nullptr;
  peers_.emplace(pub, p);
  peerOrder_.push_back(pub);
  return p;
}

void DeviceImpl::removePeer(const Key& pub) {
  std::shared_ptr<Peer> p;
  {
    std::unique_lock lock(peersMu_);
    auto it = peers_.find(pub);
    if (it == peers_.end()) return;
    p = it->second;
    allowedIps.removeByOwner(p.get());
    peers_.erase(it);
    std::erase(peerOrder_, pub);
  }
  p->stop();
}

void DeviceImpl::removeAllPeers() {
  std::map<Key, std::shared_ptr<Peer>> old;
  {
    std::unique_lock lock(peersMu_);
    for (auto& [k, p] : peers_) allowedIps.removeByOwner(p.get());
    old.swap(peers_);
    peerOrder_.clear();
  }
  for (auto& [k, p] : old) p->stop();
}

std::vector<std::shared_ptr<Peer>> DeviceImpl::peerList() const {
  std::vector<std::shared_ptr<Peer>> list;
  std::shared_lock lock(peersMu_);
  list.reserve(peers_.size());
  for (auto& [k, p] : peers_) list.push_back(p);
  return list;
}

}  // namespace tv::wireguard
