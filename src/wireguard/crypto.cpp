#include "wireguard/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/thread.h"

namespace tv::wireguard::crypto {
namespace {

[[noreturn]] void fatal(const char* what) {
  // Missing algorithms mean a broken installation; nothing can run without them.
  std::fprintf(stderr, "wireguard: crypto failure: %s\n", what);
  std::abort();
}

struct Algorithms {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2sMac = nullptr;
  EVP_MAC* hmac = nullptr;
  EVP_CIPHER* chacha = nullptr;
  Algorithms() {
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    blake2sMac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!blake2s || !blake2sMac || !hmac || !chacha) fatal("algorithm not available");
    if (sodium_init() < 0) fatal("libsodium init");
  }
};

const Algorithms& algs() {
  static const Algorithms a;
  return a;
}

// Per-thread contexts, reused between calls.
struct ThreadContexts {
  EVP_MD_CTX* md = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  EVP_MAC_CTX* hmac = nullptr;
  EVP_CIPHER_CTX* seal = nullptr;
  EVP_CIPHER_CTX* open = nullptr;
  ThreadContexts() {
    const auto& a = algs();
    md = EVP_MD_CTX_new();
    mac = EVP_MAC_CTX_new(a.blake2sMac);
    hmac = EVP_MAC_CTX_new(a.hmac);
    seal = EVP_CIPHER_CTX_new();
    open = EVP_CIPHER_CTX_new();
    if (!md || !mac || !hmac || !seal || !open) fatal("context allocation");
    std::size_t size = kMacSize;
    OSSL_PARAM macParams[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_END};
    if (EVP_MAC_CTX_set_params(mac, macParams) != 1) fatal("mac size");
    char digest[] = "BLAKE2S-256";
    OSSL_PARAM hmacParams[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    if (EVP_MAC_CTX_set_params(hmac, hmacParams) != 1) fatal("hmac digest");
    if (EVP_EncryptInit_ex2(seal, a.chacha, nullptr, nullptr, nullptr) != 1) fatal("aead init");
    if (EVP_DecryptInit_ex2(open, a.chacha, nullptr, nullptr, nullptr) != 1) fatal("aead init");
  }
  ~ThreadContexts() {
    EVP_MD_CTX_free(md);
    EVP_MAC_CTX_free(mac);
    EVP_MAC_CTX_free(hmac);
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
};

ThreadContexts& tc() {
  static PerThread<ThreadContexts> contexts;
  return contexts.get();
}

void nonceOf(std::uint8_t nonce[12], std::uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

const std::uint8_t kEmpty[1] = {0};
const std::uint8_t* ptrOf(Span s) { return s.data() ? s.data() : kEmpty; }

void macInto(EVP_MAC_CTX* ctx, std::uint8_t* out, std::size_t outSize, Span key, Parts parts) {
  if (EVP_MAC_init(ctx, ptrOf(key), key.size(), nullptr) != 1) fatal("mac init");
  for (auto p : parts)
    if (!p.empty() && EVP_MAC_update(ctx, p.data(), p.size()) != 1) fatal("mac update");
  std::size_t n = 0;
  if (EVP_MAC_final(ctx, out, &n, outSize) != 1 || n != outSize) fatal("mac final");
}

bool sealWith(EVP_CIPHER_CTX* ctx, std::uint8_t* out, std::uint64_t counter, const std::uint8_t* in, std::size_t n,
              Span ad) {
  std::uint8_t nonce[12];
  nonceOf(nonce, counter);
  int len = 0;
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) != 1) return false;
  if (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  if (n > 0 && EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(n)) != 1) return false;
  if (EVP_EncryptFinal_ex(ctx, out + n, &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + n) == 1;
}

bool openWith(EVP_CIPHER_CTX* ctx, std::uint8_t* out, std::uint64_t counter, const std::uint8_t* in, std::size_t n,
              Span ad) {
  if (n < kTagSize) return false;
  std::size_t plain = n - kTagSize;
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, in + plain, kTagSize);
  std::uint8_t nonce[12];
  nonceOf(nonce, counter);
  int len = 0;
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) != 1) return false;
  if (!ad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  if (plain > 0 && EVP_DecryptUpdate(ctx, out, &len, in, static_cast<int>(plain)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return false;
  return EVP_DecryptFinal_ex(ctx, out + plain, &len) == 1;
}

}  // namespace

void hash(Digest& out, Parts parts) {
  auto* ctx = tc().md;
  if (EVP_DigestInit_ex2(ctx, algs().blake2s, nullptr) != 1) fatal("hash init");
  for (auto p : parts)
    if (!p.empty() && EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) fatal("hash update");
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &n) != 1 || n != kHashSize) fatal("hash final");
}

void mac(Mac& out, Span key, Parts parts) { macInto(tc().mac, out.data(), kMacSize, key, parts); }

void hmac(Digest& out, Span key, Parts parts) { macInto(tc().hmac, out.data(), kHashSize, key, parts); }

void kdf1(Bytes32& t1, Span key, Span input) {
  Digest t0;
  hmac(t0, key, {input});
  const std::uint8_t one = 1;
  hmac(t1, t0, {Span(&one, 1)});
  wipe(t0.data(), t0.size());
}

void kdf2(Bytes32& t1, Bytes32& t2, Span key, Span input) {
  Digest t0;
  hmac(t0, key, {input});
  const std::uint8_t one = 1, two = 2;
  hmac(t1, t0, {Span(&one, 1)});
  hmac(t2, t0, {t1, Span(&two, 1)});
  wipe(t0.data(), t0.size());
}

void kdf3(Bytes32& t1, Bytes32& t2, Bytes32& t3, Span key, Span input) {
  Digest t0;
  hmac(t0, key, {input});
  const std::uint8_t one = 1, two = 2, three = 3;
  hmac(t1, t0, {Span(&one, 1)});
  hmac(t2, t0, {t1, Span(&two, 1)});
  hmac(t3, t0, {t2, Span(&three, 1)});
  wipe(t0.data(), t0.size());
}

bool x25519(Key& shared, const Key& priv, const Key& pub) {
  EVP_PKEY* sk = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  bool ok = false;
  if (sk && pk) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, sk, nullptr);
    std::size_t n = shared.size();
    ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, pk) == 1 &&
         EVP_PKEY_derive(ctx, shared.data(), &n) == 1 && n == shared.size();
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(sk);
  EVP_PKEY_free(pk);
  if (!ok) {
    wipe(shared.data(), shared.size());
    return false;
  }
  return !isZero(shared.data(), shared.size());
}

void publicKey(Key& pub, const Key& priv) {
  EVP_PKEY* sk = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  std::size_t n = pub.size();
  if (!sk || EVP_PKEY_get_raw_public_key(sk, pub.data(), &n) != 1 || n != pub.size()) fatal("x25519 public");
  EVP_PKEY_free(sk);
}

void clamp(Key& k) {
  k[0] &= 248;
  k[31] = static_cast<std::uint8_t>((k[31] & 127) | 64);
}

void generatePrivateKey(Key& out) {
  random(out.data(), out.size());
  clamp(out);
}

void aeadSeal(std::uint8_t* out, const Key& key, std::uint64_t counter, Span plain, Span ad) {
  auto* ctx = tc().seal;
  if (EVP_EncryptInit_ex2(ctx, nullptr, key.data(), nullptr, nullptr) != 1 ||
      !sealWith(ctx, out, counter, ptrOf(plain), plain.size(), ad))
    fatal("aead seal");
}

bool aeadOpen(std::uint8_t* out, const Key& key, std::uint64_t counter, Span sealed, Span ad) {
  auto* ctx = tc().open;
  if (EVP_DecryptInit_ex2(ctx, nullptr, key.data(), nullptr, nullptr) != 1) fatal("aead open");
  return openWith(ctx, out, counter, ptrOf(sealed), sealed.size(), ad);
}

void xaeadSeal(std::uint8_t* out, const Key& key, const std::uint8_t* nonce24, Span plain, Span ad) {
  algs();
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &n, ptrOf(plain), plain.size(), ptrOf(ad), ad.size(), nullptr,
                                             nonce24, key.data());
}

bool xaeadOpen(std::uint8_t* out, const Key& key, const std::uint8_t* nonce24, Span sealed, Span ad) {
  algs();
  if (sealed.size() < kTagSize) return false;
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &n, nullptr, sealed.data(), sealed.size(), ptrOf(ad),
                                                    ad.size(), nonce24, key.data()) == 0;
}

Aead::Aead(const Key& key, Direction dir) : ctx_(EVP_CIPHER_CTX_new()) {
  int ok = ctx_ ? (dir == Direction::seal ? EVP_EncryptInit_ex2(ctx_, algs().chacha, key.data(), nullptr, nullptr)
                                          : EVP_DecryptInit_ex2(ctx_, algs().chacha, key.data(), nullptr, nullptr))
                : 0;
  if (ok != 1) fatal("aead key");
}

Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }

bool Aead::seal(std::uint8_t* out, std::uint64_t counter, const std::uint8_t* in, std::size_t n) {
  return sealWith(ctx_, out, counter, in, n, {});
}

bool Aead::open(std::uint8_t* out, std::uint64_t counter, const std::uint8_t* sealed, std::size_t n) {
  return openWith(ctx_, out, counter, sealed, n, {});
}

void wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

bool equal(const void* a, const void* b, std::size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

bool isZero(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < n; ++i) acc |= b[i];
  return acc == 0;
}

void random(void* p, std::size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(p), static_cast<int>(n)) != 1) fatal("random");
}

}  // namespace tv::wireguard::crypto
