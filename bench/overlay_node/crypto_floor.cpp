// What the crypto of the client's data path alone costs on this machine, per
// GB of TCP payload through the tunnel, each way: the libraries' own speed
// for the same primitives and sizes the path uses, nothing else.
//
// Per tunnel packet of MTU bytes (a full TCP segment inside):
//   - WireGuard's ChaCha20-Poly1305 over the padded packet (OpenSSL),
//   - the overlay session's crypto_box (XSalsa20-Poly1305, precomputed key)
//     over the session message that carries the IPv6/UDP datagram (libsodium),
//   - the peer link's TLS record cipher (AES-128-GCM, what a Go TLS 1.3 server
//     with AES hardware picks for our client's offer) over the link frame,
//     in full 16 KiB records (OpenSSL).
// Out seals, back opens. Prints one line per primitive and direction, then
//   floor out S
//   floor back S
// in seconds per GB of TCP payload, for connect_bench.sh.
//
// usage: bench_crypto_floor [--mtu 1280] [--secs 0.3]
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kTag = 16;
constexpr std::size_t kWgHeader = 16;
constexpr std::size_t kIp6Udp = 48;
constexpr std::size_t kSessionOverhead = 1 + 32 + 3 * 3;  // type, next key, key sequences and nonce (varints)
constexpr std::size_t kFrameOverhead = 3 + 1 + 40;        // length, type, path and source key (about)
constexpr std::size_t kTcpIpHeaders = 20 + 20 + 12;       // IPv4, TCP with timestamps
constexpr std::size_t kTlsRecord = 16384;

// CPU seconds of this thread, the measure the client's figure is taken in
// too: on a shared machine, time slices given to others do not count.
double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// CPU seconds per call of f, run for about `secs` of CPU time.
double perCall(double secs, const std::function<void()>& f) {
  std::size_t n = 0, batch = 64;
  double start = cpuSeconds(), elapsed = 0;
  while (elapsed < secs) {
    for (std::size_t i = 0; i < batch; ++i) f();
    n += batch;
    elapsed = cpuSeconds() - start;
  }
  return elapsed / double(n);
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s failed\n", what);
  std::exit(1);
}

// An AEAD of OpenSSL with one context per direction, a new nonce per call,
// in place, as the data path uses it.
struct Aead {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  std::uint64_t counter = 0;
  Aead(const char* name, std::size_t keyLen) {
    std::vector<std::uint8_t> key(keyLen, 0x42);
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (c == nullptr || EVP_EncryptInit_ex2(enc, c, key.data(), nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex2(dec, c, key.data(), nullptr, nullptr) != 1)
      fail(name);
    EVP_CIPHER_free(c);
  }
  ~Aead() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
  void nonce(std::uint8_t n[12], std::uint64_t v) {
    std::memset(n, 0, 12);
    std::memcpy(n + 4, &v, 8);
  }
  // buf holds len bytes and room for the tag.
  void seal(std::uint8_t* buf, std::size_t len, std::uint64_t v) {
    std::uint8_t n[12];
    nonce(n, v);
    int out = 0;
    if (EVP_EncryptInit_ex2(enc, nullptr, nullptr, n, nullptr) != 1 ||
        EVP_EncryptUpdate(enc, buf, &out, buf, int(len)) != 1 || EVP_EncryptFinal_ex(enc, buf + out, &out) != 1 ||
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, int(kTag), buf + len) != 1)
      fail("seal");
  }
  bool open(std::uint8_t* buf, std::size_t len, std::uint64_t v) {
    std::uint8_t n[12];
    nonce(n, v);
    int out = 0;
    if (EVP_DecryptInit_ex2(dec, nullptr, nullptr, n, nullptr) != 1 ||
        EVP_DecryptUpdate(dec, buf, &out, buf, int(len)) != 1 ||
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, int(kTag), buf + len) != 1)
      fail("open");
    return EVP_DecryptFinal_ex(dec, buf + out, &out) == 1;
  }
};

struct Figure {
  double out, back;  // seconds per packet
};

// Seal and open of `len` bytes, the opened copy prepared by one seal.
Figure measureAead(const char* name, std::size_t keyLen, std::size_t len, double secs) {
  Aead a(name, keyLen);
  std::vector<std::uint8_t> buf(len + kTag, 0x17), sealed(len + kTag), work(len + kTag);
  std::uint64_t v = 0;
  double out = perCall(secs, [&] { a.seal(buf.data(), len, ++v); });
  std::vector<std::uint8_t> plain(len + kTag, 0x17);
  a.seal(plain.data(), len, 7);
  sealed = plain;
  double back = perCall(secs, [&] {
    std::memcpy(work.data(), sealed.data(), sealed.size());
    if (!a.open(work.data(), len, 7)) fail("authentication");
  });
  // The copy that restores the sealed bytes is not the cipher's: take it out.
  double copy = perCall(secs / 4, [&] { std::memcpy(work.data(), sealed.data(), sealed.size()); });
  return {out, back - copy};
}

Figure measureBox(std::size_t len, double secs) {
  std::uint8_t pk[crypto_box_PUBLICKEYBYTES], sk[crypto_box_SECRETKEYBYTES], k[crypto_box_BEFORENMBYTES];
  std::uint8_t nonce[crypto_box_NONCEBYTES] = {};
  crypto_box_keypair(pk, sk);
  if (crypto_box_beforenm(k, pk, sk) != 0) fail("crypto_box_beforenm");
  std::vector<std::uint8_t> msg(len, 0x17), boxed(len + crypto_box_MACBYTES), plain(len);
  double out = perCall(secs, [&] {
    ++nonce[0];
    crypto_box_easy_afternm(boxed.data(), msg.data(), msg.size(), nonce, k);
  });
  crypto_box_easy_afternm(boxed.data(), msg.data(), msg.size(), nonce, k);
  double back = perCall(secs, [&] {
    if (crypto_box_open_easy_afternm(plain.data(), boxed.data(), boxed.size(), nonce, k) != 0) fail("box open");
  });
  return {out, back};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mtu = 1280;
  double secs = 0.3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mtu") mtu = std::strtoul(argv[i + 1], nullptr, 10);
    else if (a == "--secs") secs = std::strtod(argv[i + 1], nullptr);
    else {
      std::fprintf(stderr, "usage: %s [--mtu N] [--secs S]\n", argv[0]);
      return 2;
    }
  }
  if (sodium_init() < 0) fail("sodium_init");
  if (mtu < 1280 || mtu > 9000) {
    std::fprintf(stderr, "mtu out of range\n");
    return 2;
  }

  const std::size_t wgPlain = (mtu + 15) / 16 * 16;
  const std::size_t wgMessage = kWgHeader + wgPlain + kTag;
  const std::size_t sessionPlain = kSessionOverhead + kIp6Udp + wgMessage;
  const std::size_t frame = kFrameOverhead + sessionPlain + crypto_box_MACBYTES;
  const double payload = double(mtu - kTcpIpHeaders);

  Figure wg = measureAead("ChaCha20-Poly1305", 32, wgPlain, secs);
  Figure box = measureBox(sessionPlain, secs);
  Figure rec = measureAead("AES-128-GCM", 16, kTlsRecord, secs);
  const double recShare = double(frame) / double(kTlsRecord);
  Figure tls{rec.out * recShare, rec.back * recShare};

  auto perGb = [&](double perPacket) { return perPacket * 1e9 / payload; };
  std::printf("packet %zu B: WireGuard %zu B, session %zu B, link frame %zu B\n", mtu, wgPlain, sessionPlain, frame);
  std::printf("%-36s %10s %10s\n", "s per GB of TCP payload", "out", "back");
  std::printf("%-36s %10.3f %10.3f\n", "ChaCha20-Poly1305 (OpenSSL)", perGb(wg.out), perGb(wg.back));
  std::printf("%-36s %10.3f %10.3f\n", "crypto_box afternm (libsodium)", perGb(box.out), perGb(box.back));
  std::printf("%-36s %10.3f %10.3f\n", "TLS AES-128-GCM records (OpenSSL)", perGb(tls.out), perGb(tls.back));
  std::printf("floor out %.3f\n", perGb(wg.out + box.out + tls.out));
  std::printf("floor back %.3f\n", perGb(wg.back + box.back + tls.back));
  return 0;
}
