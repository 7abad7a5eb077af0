#include "overlay/node/identity.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace tv::overlay {

struct Identity::Secret {
  EVP_PKEY* key = nullptr;
  std::array<std::uint8_t, 32> seed{};
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() {
    EVP_PKEY_free(key);  // wipes its own copy of the private key
    OPENSSL_cleanse(seed.data(), seed.size());
  }
};

Result<Identity> Identity::fromSeed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kSeedSize) return Error("seed must be 32 bytes");
  auto secret = std::make_shared<Secret>();
  secret->key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (!secret->key) return Error("cannot create Ed25519 key");
  Identity id;
  std::size_t len = id.pub_.size();
  if (EVP_PKEY_get_raw_public_key(secret->key, id.pub_.data(), &len) != 1 || len != 32)
    return Error("cannot derive Ed25519 public key");
  std::copy(seed.begin(), seed.end(), secret->seed.begin());
  id.secret_ = std::move(secret);
  return id;
}

const std::array<std::uint8_t, 32>& Identity::seed() const {
  static const std::array<std::uint8_t, 32> kNone{};
  return secret_ ? secret_->seed : kNone;
}

void* Identity::evpKey() const { return secret_ ? secret_->key : nullptr; }

Signature Identity::sign(std::span<const std::uint8_t> msg) const {
  Signature sig{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = sig.size();
  if (ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(evpKey())) == 1)
    EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
  EVP_MD_CTX_free(ctx);
  return sig;
}

bool verifySignature(const Key& pub, std::span<const std::uint8_t> msg, const Signature& sig) {
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  if (!pk) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pk) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pk);
  return ok;
}

namespace {

// Both transforms run for every packet, so they move whole bytes.

// Address bytes 2.. from the inverted key bits after the leading ones and one zero.
Address deriveAddress(const Key& key) {
  Key inv;
  for (std::size_t i = 0; i < 32; ++i) inv[i] = std::uint8_t(~key[i]);
  std::size_t ones = 0, lead = 0;
  while (lead < 32 && inv[lead] == 0xff) ++lead;
  ones = lead * 8 + (lead < 32 ? std::size_t(std::countl_one(inv[lead])) : 0);
  Address a{};
  a[0] = 0x02;
  a[1] = std::uint8_t(ones);
  // Byte j is the 8 bits starting at bit ones + 1 + 8j (zeros past the key).
  auto at = [&](std::size_t q) -> unsigned { return q < 32 ? inv[q] : 0u; };
  std::size_t q = (ones + 1) / 8, r = (ones + 1) % 8;
  for (std::size_t j = 2; j < 16; ++j, ++q) a[j] = std::uint8_t(at(q) << r | at(q + 1) >> (8 - r));
  return a;
}

// Builds a partial key from `ones` and `nbytes` bytes of address payload.
Key partialKey(std::uint8_t ones, const std::uint8_t* bits, std::size_t nbytes) {
  Key k{};
  std::size_t full = ones / 8;
  for (std::size_t i = 0; i < full; ++i) k[i] = 0xff;
  if (ones % 8) k[full] = std::uint8_t(0xff << (8 - ones % 8));
  // One zero bit after the ones, then the payload.
  std::size_t q = (ones + 1u) / 8, r = (ones + 1u) % 8;
  for (std::size_t j = 0; j < nbytes && q < 32; ++j, ++q) {
    k[q] |= std::uint8_t(bits[j] >> r);
    if (r && q + 1 < 32) k[q + 1] |= std::uint8_t(bits[j] << (8 - r));
  }
  for (auto& b : k) b = std::uint8_t(~b);
  return k;
}

}  // namespace

Address addressForKey(const Key& key) { return deriveAddress(key); }

Subnet subnetForKey(const Key& key) { return subnetOfAddress(deriveAddress(key)); }

Subnet subnetOfAddress(const Address& addr) {
  Subnet s;
  std::copy_n(addr.begin(), 8, s.begin());
  s[0] = 0x03;
  return s;
}

bool isNodeAddress(std::span<const std::uint8_t> a) { return !a.empty() && a[0] == 0x02; }
bool isSubnetAddress(std::span<const std::uint8_t> a) { return !a.empty() && a[0] == 0x03; }

Key partialKeyForAddress(const Address& addr) { return partialKey(addr[1], addr.data() + 2, 14); }

Key partialKeyForSubnet(const Subnet& subnet) { return partialKey(subnet[1], subnet.data() + 2, 6); }

Key bloomTransform(const Key& key) { return partialKeyForSubnet(subnetForKey(key)); }

}  // namespace tv::overlay
