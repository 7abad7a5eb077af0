// Cryptokey routing: longest-prefix match from an IP address to a peer, one
// binary trie per address family. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/netaddr.h"

namespace tv::wireguard {

class AllowedIps {
 public:
  using Owner = const void*;

  AllowedIps();
  ~AllowedIps();
  AllowedIps(const AllowedIps&) = delete;
  AllowedIps& operator=(const AllowedIps&) = delete;

  // Host bits are cleared. A prefix held by another owner moves to this one.
  void insert(const IpPrefix& prefix, Owner owner);
  // Removes the prefix if `owner` holds it.
  void remove(const IpPrefix& prefix, Owner owner);
  void removeByOwner(Owner owner);
  // The owner's prefixes in insertion order.
  std::vector<IpPrefix> entriesFor(Owner owner) const;
  // addr: 4 or 16 bytes.
  Owner lookup(const std::uint8_t* addr, bool v6) const;

  static IpPrefix masked(const IpPrefix& p);

 private:
  struct Node;
  Node* root(bool v6) const;
  void eraseLocked(const IpPrefix& p);
  std::unique_ptr<Node> root4_;
  std::unique_ptr<Node> root6_;
  std::unordered_map<Owner, std::vector<IpPrefix>> byOwner_;
  mutable std::shared_mutex mu_;
};

}  // namespace tv::wireguard
