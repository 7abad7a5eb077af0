// Transport encryption and decryption of 1420-byte packets through the
// device's own path, against OpenSSL's raw ChaCha20-Poly1305 over the same
// bytes measured in the same run (the "ratio" counter: 1.0 = as fast as the
// bare cipher); and handshake messages per second.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "wireguard/noise.h"

namespace tv::wireguard {
namespace {

constexpr std::size_t kPacket = 1420;
constexpr std::size_t kMtu = 1420;
constexpr std::size_t kPool = 1024;

using Steady = std::chrono::steady_clock;

std::shared_ptr<Keypair> makeKeypair(const Key& send, const Key& recv) {
  SessionKeys k;
  k.send = send;
  k.recv = recv;
  k.isInitiator = true;
  return std::make_shared<Keypair>(k, Clock::TimePoint{}, 1, 2);
}

void nonceOf(std::uint8_t nonce[12], std::uint64_t counter) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

// The bare cipher: one context with its key, a new nonce per packet.
struct RawCipher {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool enc;
  RawCipher(const Key& k, bool encrypt) : enc(encrypt) {
    if (enc) EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, k.data(), nullptr);
    else EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, k.data(), nullptr);
  }
  ~RawCipher() { EVP_CIPHER_CTX_free(ctx); }
  void seal(std::uint8_t* buf, std::size_t n, std::uint64_t counter) {
    std::uint8_t nonce[12];
    nonceOf(nonce, counter);
    int len = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx, buf, &len, buf, static_cast<int>(n));
    EVP_EncryptFinal_ex(ctx, buf + n, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf + n);
  }
  bool open(std::uint8_t* buf, std::size_t n, std::uint64_t counter) {
    std::uint8_t nonce[12];
    nonceOf(nonce, counter);
    int len = 0;
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(ctx, buf, &len, buf, static_cast<int>(n - 16));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, buf + n - 16);
    return EVP_DecryptFinal_ex(ctx, buf + n - 16, &len) == 1;
  }
};

Key randomKey() {
  Key k;
  crypto::random(k.data(), k.size());
  return k;
}

void BM_TransportEncrypt(benchmark::State& state) {
  Key key = randomKey();
  auto kp = makeKeypair(key, randomKey());
  std::vector<std::uint8_t> buf(kTransportHeaderSize + kPacket + 32, 0x45);
  RawCipher raw(key, true);
  std::uint64_t counter = 0;
  double oursNs = 0, rawNs = 0;
  for (auto _ : state) {
    // Alternating short runs of both keep them under the same conditions.
    auto t0 = Steady::now();
    for (int i = 0; i < 64; ++i) {
      std::size_t pad = paddingFor(kPacket, kMtu);
      std::size_t n = sealTransport(*kp, counter++, buf.data(), kPacket + pad);
      benchmark::DoNotOptimize(n);
    }
    auto t1 = Steady::now();
    for (int i = 0; i < 64; ++i) raw.seal(buf.data() + kTransportHeaderSize, kPacket, counter++);
    auto t2 = Steady::now();
    oursNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    rawNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.SetItemsProcessed(state.iterations() * 64);
  state.counters["ours_MBps"] = benchmark::Counter(kPacket * 64.0 * state.iterations() / oursNs * 1e3);
  state.counters["openssl_MBps"] = benchmark::Counter(kPacket * 64.0 * state.iterations() / rawNs * 1e3);
  state.counters["ratio"] = rawNs / oursNs;
}
BENCHMARK(BM_TransportEncrypt)->MinTime(1.0);

void BM_TransportDecrypt(benchmark::State& state) {
  Key key = randomKey();
  auto sender = makeKeypair(key, randomKey());
  auto receiver = makeKeypair(randomKey(), key);
  RawCipher raw(key, false);
  std::vector<std::vector<std::uint8_t>> pool(kPool);
  std::size_t size = 0;
  for (std::size_t i = 0; i < kPool; ++i) {
    pool[i].assign(kTransportHeaderSize + kPacket + 32, static_cast<std::uint8_t>(i));
    size = sealTransport(*sender, i, pool[i].data(), kPacket);
  }
  std::vector<std::uint8_t> work(size);
  std::size_t next = 0;
  double oursNs = 0, rawNs = 0;
  for (auto _ : state) {
    auto t0 = Steady::now();
    for (int i = 0; i < 64; ++i) {
      std::memcpy(work.data(), pool[next % kPool].data(), size);
      auto n = openTransport(*receiver, work.data(), size);
      if (!n) state.SkipWithError("decryption failed");
      ++next;
    }
    auto t1 = Steady::now();
    for (int i = 0; i < 64; ++i) {
      std::size_t at = (next - 64 + i) % kPool;
      std::memcpy(work.data(), pool[at].data(), size);
      if (!raw.open(work.data() + kTransportHeaderSize, size - kTransportHeaderSize, at))
        state.SkipWithError("raw decryption failed");
    }
    auto t2 = Steady::now();
    oursNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    rawNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    if (next % kPool == 0) {
      std::lock_guard lock(receiver->recvMu);
      receiver->replay.reset();  // the pool's counters come round again
    }
  }
  state.SetItemsProcessed(state.iterations() * 64);
  state.counters["ours_MBps"] = benchmark::Counter(kPacket * 64.0 * state.iterations() / oursNs * 1e3);
  state.counters["openssl_MBps"] = benchmark::Counter(kPacket * 64.0 * state.iterations() / rawNs * 1e3);
  state.counters["ratio"] = rawNs / oursNs;
}
BENCHMARK(BM_TransportDecrypt)->MinTime(1.0);

struct Pair {
  Identity i, r;
  Handshake hi, hr;
  CookieGenerator gi, gr;
  Pair() {
    crypto::generatePrivateKey(i.priv);
    crypto::publicKey(i.pub, i.priv);
    crypto::generatePrivateKey(r.priv);
    crypto::publicKey(r.pub, r.priv);
    i.present = r.present = true;
    hi.remoteStatic = r.pub;
    hr.remoteStatic = i.pub;
    hi.precompute(i);
    hr.precompute(r);
    gi.init(r.pub);
    gr.init(i.pub);
  }
};

void BM_HandshakeInitiation(benchmark::State& state) {
  Pair p;
  std::uint8_t ts[12] = {0x40};
  std::uint8_t msg[kInitiationSize];
  for (auto _ : state) {
    createInitiation(p.i, p.hi, 7, ts, msg);
    p.gi.addMacs({msg, sizeof msg}, {});
    benchmark::DoNotOptimize(msg);
  }
  state.counters["initiations_per_s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandshakeInitiation);

void BM_FullHandshake(benchmark::State& state) {
  Pair p;
  CookieChecker checkR, checkI;
  checkR.init(p.r.pub);
  checkI.init(p.i.pub);
  std::uint8_t ts[12] = {0x40};
  std::uint8_t init[kInitiationSize], resp[kResponseSize];
  for (auto _ : state) {
    createInitiation(p.i, p.hi, 7, ts, init);
    p.gi.addMacs({init, sizeof init}, {});
    InitiationReader reader;
    bool ok = checkR.checkMac1({init, sizeof init}) && readInitiationStatic(p.r, init, reader) &&
              readInitiationTimestamp(p.hr, init, reader);
    acceptInitiation(p.hr, init, reader, {});
    ok = ok && createResponse(p.hr, 9, resp);
    p.gr.addMacs({resp, sizeof resp}, {});
    ok = ok && checkI.checkMac1({resp, sizeof resp}) && consumeResponse(p.i, p.hi, resp);
    SessionKeys a, b;
    ok = ok && deriveSession(p.hi, a) && deriveSession(p.hr, b);
    if (!ok) state.SkipWithError("handshake failed");
  }
  state.counters["handshakes_per_s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FullHandshake);

}  // namespace
}  // namespace tv::wireguard

BENCHMARK_MAIN();
