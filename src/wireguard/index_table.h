// The device's 32-bit receiver indices: each maps to a pending handshake or
// to a session of a peer. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace tv::wireguard {

struct Keypair;
struct Peer;

class IndexTable {
 public:
  // keypair is empty while the index belongs to a handshake in progress.
  struct Entry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;
  };
  // A fresh random non-zero index for a handshake of `peer`.
  std::uint32_t newForHandshake(const std::shared_ptr<Peer>& peer);
  // The handshake under `index` became the session `kp`.
  void swapToKeypair(std::uint32_t index, const std::shared_ptr<Keypair>& kp);
  // Removes the index if it still belongs to a handshake.
  void removeHandshake(std::uint32_t index);
  // Removes kp's index if it still names kp.
  void removeKeypair(const std::shared_ptr<Keypair>& kp);
  std::optional<Entry> lookup(std::uint32_t index) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint32_t, Entry> table_;
};

}  // namespace tv::wireguard
