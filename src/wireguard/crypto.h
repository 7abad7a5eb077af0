// The primitives of the WireGuard protocol, from OpenSSL 3 (BLAKE2s, keyed
// BLAKE2s, HMAC-BLAKE2s, X25519, ChaCha20-Poly1305) and libsodium
// (XChaCha20-Poly1305).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace tv::wireguard::crypto {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kHashSize = 32;
inline constexpr std::size_t kMacSize = 16;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kXNonceSize = 24;

using Key = std::array<std::uint8_t, kKeySize>;
using Digest = std::array<std::uint8_t, kHashSize>;
using Mac = std::array<std::uint8_t, kMacSize>;
using Bytes32 = std::array<std::uint8_t, 32>;
using Span = std::span<const std::uint8_t>;
using Parts = std::initializer_list<Span>;

// BLAKE2s-256 of the concatenated parts.
void hash(Digest& out, Parts parts);
// Keyed BLAKE2s with a 16-byte output (key of 1..32 bytes).
void mac(Mac& out, Span key, Parts parts);
// HMAC with BLAKE2s-256.
void hmac(Digest& out, Span key, Parts parts);
// The protocol's KDF: t1..tn from the chaining key and the input.
void kdf1(Bytes32& t1, Span key, Span input);
void kdf2(Bytes32& t1, Bytes32& t2, Span key, Span input);
void kdf3(Bytes32& t1, Bytes32& t2, Bytes32& t3, Span key, Span input);

// X25519. False when the result is all zeros or the library refuses the point.
bool x25519(Key& shared, const Key& priv, const Key& pub);
void publicKey(Key& pub, const Key& priv);
void clamp(Key& k);
// 32 random bytes, clamped.
void generatePrivateKey(Key& out);

// One-shot ChaCha20-Poly1305 with the protocol's nonce (4 zero bytes and the
// counter, little-endian). out has plain.size() + 16 bytes (may equal plain).
void aeadSeal(std::uint8_t* out, const Key& key, std::uint64_t counter, Span plain, Span ad);
// out has sealed.size() - 16 bytes. False on a bad tag.
bool aeadOpen(std::uint8_t* out, const Key& key, std::uint64_t counter, Span sealed, Span ad);

// XChaCha20-Poly1305 (cookies).
void xaeadSeal(std::uint8_t* out, const Key& key, const std::uint8_t* nonce24, Span plain, Span ad);
bool xaeadOpen(std::uint8_t* out, const Key& key, const std::uint8_t* nonce24, Span sealed, Span ad);

// A ChaCha20-Poly1305 context that keeps its key schedule between messages:
// the transport keys seal or open many packets. Not thread-safe.
class Aead {
 public:
  enum class Direction { seal, open };
  Aead(const Key& key, Direction dir);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // In place allowed (out == in). seal writes n + 16 bytes.
  bool seal(std::uint8_t* out, std::uint64_t counter, const std::uint8_t* in, std::size_t n);
  // sealed is n bytes (>= 16); writes n - 16 bytes. False on a bad tag.
  bool open(std::uint8_t* out, std::uint64_t counter, const std::uint8_t* sealed, std::size_t n);

 private:
  EVP_CIPHER_CTX* ctx_;
};

void wipe(void* p, std::size_t n);
// Wipes a region when it goes out of scope, whichever way the scope is left.
struct Wiper {
  void* p;
  std::size_t n;
  ~Wiper() { wipe(p, n); }
};
bool equal(const void* a, const void* b, std::size_t n);  // constant time
bool isZero(const void* p, std::size_t n);                // constant time
void random(void* p, std::size_t n);

}  // namespace tv::wireguard::crypto
