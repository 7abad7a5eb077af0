#include "wireguard/allowed_ips.h"

#include <algorithm>
#include <mutex>

namespace tv::wireguard {

struct AllowedIps::Node {
  std::unique_ptr<Node> child[2];
  Owner owner = nullptr;
};

namespace {

inline int bitAt(const std::uint8_t* a, int i) { return (a[i / 8] >> (7 - i % 8)) & 1; }

}  // namespace

AllowedIps::AllowedIps() : root4_(std::make_unique<Node>()), root6_(std::make_unique<Node>()) {}
AllowedIps::~AllowedIps() = default;

AllowedIps::Node* AllowedIps::root(bool v6) const { return v6 ? root6_.get() : root4_.get(); }

IpPrefix AllowedIps::masked(const IpPrefix& p) {
  auto b = p.addr.bytes();
  int total = p.addr.is6() ? 128 : 32;
  int bits = std::clamp(p.bits, 0, total);
  for (int i = bits; i < total; ++i) b[i / 8] &= static_cast<std::uint8_t>(~(0x80 >> (i % 8)));
  IpPrefix out;
  out.bits = bits;
  out.addr = p.addr.is6() ? IpAddr::v6(b) : IpAddr::v4({b[0], b[1], b[2], b[3]});
  return out;
}

void AllowedIps::eraseLocked(const IpPrefix& p) {
  // Walk down remembering the path, clear the owner, then prune empty leaves.
  Node* path[129];
  Node* n = root(p.addr.is6());
  const auto* a = p.addr.bytes().data();
  path[0] = n;
  for (int i = 0; i < p.bits; ++i) {
    n = n->child[bitAt(a, i)].get();
    if (!n) return;
    path[i + 1] = n;
  }
  n->owner = nullptr;
  for (int i = p.bits; i > 0; --i) {
    Node* cur = path[i];
    if (cur->owner || cur->child[0] || cur->child[1]) break;
    path[i - 1]->child[bitAt(a, i - 1)].reset();
  }
}

void AllowedIps::insert(const IpPrefix& prefix, Owner owner) {
  IpPrefix p = masked(prefix);
  std::unique_lock lock(mu_);
  Node* n = root(p.addr.is6());
  const auto* a = p.addr.bytes().data();
  for (int i = 0; i < p.bits; ++i) {
    auto& c = n->child[bitAt(a, i)];
    if (!c) c = std::make_unique<Node>();
    n = c.get();
  }
  if (n->owner == owner) return;
  if (n->owner) {
    auto& old = byOwner_[n->owner];
    old.erase(std::remove(old.begin(), old.end(), p), old.end());
    if (old.empty()) byOwner_.erase(n->owner);
  }
  n->owner = owner;
  byOwner_[owner].push_back(p);
}

void AllowedIps::remove(const IpPrefix& prefix, Owner owner) {
  IpPrefix p = masked(prefix);
  std::unique_lock lock(mu_);
  auto it = byOwner_.find(owner);
  if (it == byOwner_.end()) return;
  auto& v = it->second;
  auto pos = std::find(v.begin(), v.end(), p);
  if (pos == v.end()) return;
  v.erase(pos);
  if (v.empty()) byOwner_.erase(it);
  eraseLocked(p);
}

void AllowedIps::removeByOwner(Owner owner) {
  std::unique_lock lock(mu_);
  auto it = byOwner_.find(owner);
  if (it == byOwner_.end()) return;
  for (const auto& p : it->second) eraseLocked(p);
  byOwner_.erase(it);
}

std::vector<IpPrefix> AllowedIps::entriesFor(Owner owner) const {
  std::shared_lock lock(mu_);
  auto it = byOwner_.find(owner);
  return it == byOwner_.end() ? std::vector<IpPrefix>{} : it->second;
}

AllowedIps::Owner AllowedIps::lookup(const std::uint8_t* addr, bool v6) const {
  std::shared_lock lock(mu_);
  const Node* n = root(v6);
  Owner best = n->owner;
  int total = v6 ? 128 : 32;
  for (int i = 0; i < total; ++i) {
    n = n->child[bitAt(addr, i)].get();
    if (!n) break;
    if (n->owner) best = n->owner;
  }
  return best;
}

}  // namespace tv::wireguard
