// Node identity: the Ed25519 key pair made from a 32-byte seed, and the
// overlay address and /64 subnet that follow from the public key.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/result.h"

namespace tv::overlay {

using Key = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using Address = std::array<std::uint8_t, 16>;
using Subnet = std::array<std::uint8_t, 8>;

inline constexpr std::size_t kSeedSize = 32;

// An Ed25519 signing key. Cheap to copy: copies share one key object and one
// copy of the seed, which is wiped when the last of them goes.
class Identity {
 public:
  // From exactly 32 seed bytes (RFC 8032).
  static Result<Identity> fromSeed(std::span<const std::uint8_t> seed);

  const Key& publicKey() const { return pub_; }
  // All zeros for an identity not made by fromSeed.
  const std::array<std::uint8_t, 32>& seed() const;
  Signature sign(std::span<const std::uint8_t> msg) const;
  // The OpenSSL EVP_PKEY* (for the TLS certificate); owned by this object.
  void* evpKey() const;

 private:
  struct Secret;
  std::shared_ptr<const Secret> secret_;
  Key pub_{};
};

bool verifySignature(const Key& pub, std::span<const std::uint8_t> msg, const Signature& sig);

Address addressForKey(const Key& key);
Subnet subnetForKey(const Key& key);
// Address bytes 0..7 with byte 0 = 0x03.
Subnet subnetOfAddress(const Address& addr);

bool isNodeAddress(std::span<const std::uint8_t> a);    // byte 0 is 0x02
bool isSubnetAddress(std::span<const std::uint8_t> a);  // byte 0 is 0x03

// The key bits that an address (or a subnet) fixes, all later bits set to 1.
Key partialKeyForAddress(const Address& addr);
Key partialKeyForSubnet(const Subnet& subnet);
// The key transform used for Bloom filters and lookups: the subnet partial key.
Key bloomTransform(const Key& key);

}  // namespace tv::overlay
