/*
 * Maps 32-bit indices to a peer and, once its handshake is done, a session; lookups share the lock
 * and changes hold it alone.
 */
#include "wireguard/index_table.h"

#include "wireguard/crypto.h"
#include "wireguard/noise.h"

namespace tv::wireguard {

std::uint32_t IndexTable::newForHandshake(const std::shared_ptr<Peer>& peer) {
  std::unique_lock lock(mu_);
  for (;;) {
    std::uint32_t idx = 0;
    crypto::random(&idx, sizeof idx);
    // Checking and inserting under one lock keeps two threads from claiming the same draw. Zero is
    // redrawn because removeHandshake takes it to mean no index.
    if (idx == 0 || table_.count(idx)) continue;
    table_.emplace(idx, Entry{peer, nullptr});
    return idx;
  }
}

void IndexTable::swapToKeypair(std::uint32_t index, const std::shared_ptr<Keypair>& kp) {
  std::unique_lock lock(mu_);
  auto it = table_.find(index);
  if (it != table_.end()) it->second.keypair = kp;
}

void IndexTable::removeHandshake(std::uint32_t index) {
  if (index == 0) return;
  std::unique_lock lock(mu_);
  auto it = table_.find(index);
  if (it != table_.end() && !it->second.keypair) table_.erase(it);
}

void IndexTable::removeKeypair(const std::shared_ptr<Keypair>& kp) {
  if (!kp) return;
  std::unique_lock lock(mu_);
  auto it = table_.find(kp->localIndex);
  // The pointer comparison keeps a late removal from erasing an index that has since gone to
  // another session.
  if (it != table_.end() && it->second.keypair == kp) table_.erase(it);
}

std::optional<IndexTable::Entry> IndexTable::lookup(std::uint32_t index) const {
  std::shared_lock lock(mu_);
  auto it = table_.find(index);
  if (it == table_.end()) return std::nullopt;
  // The copy's shared pointers keep the peer and session alive after unlocking.
  return it->second;
}

}  // namespace tv::wireguard
