// Session encryption of 1280-byte messages through the session layer (framing,
// key bookkeeping, nonce handling) against libsodium's bare crypto_box over
// the same bytes in the same run (the "ratio" counter: 1.0 = as fast as the
// bare cipher); and whole messages per second from one session manager into
// another (seal, decode, open, deliver).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <deque>

#include "overlay/node/session.h"

namespace tv::overlay {
namespace {

constexpr std::size_t kMsg = 1280;
using Steady = std::chrono::steady_clock;

double bareSealSeconds(int n) {
  std::array<std::uint8_t, 32> pk, sk, k;
  crypto_box_keypair(pk.data(), sk.data());
  if (crypto_box_beforenm(k.data(), pk.data(), sk.data()) != 0) std::abort();
  Bytes msg(32 + kMsg, 7), out(msg.size() + crypto_box_MACBYTES);
  std::array<std::uint8_t, 24> nonce{};
  auto t0 = Steady::now();
  for (int i = 0; i < n; ++i) {
    nonce[23] = std::uint8_t(i);
    crypto_box_easy_afternm(out.data(), msg.data(), msg.size(), nonce.data(), k.data());
    benchmark::DoNotOptimize(out.data());
  }
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

struct Pair {
  Identity a = *Identity::fromSeed(Bytes(32, 1));
  Identity b = *Identity::fromSeed(Bytes(32, 2));
  std::deque<std::pair<int, Bytes>> wire;
  std::size_t delivered = 0;
  bool forward = true;
  std::unique_ptr<SessionManager> ma, mb;
  Pair() {
    ma = std::make_unique<SessionManager>(
        a,
        SessionManager::Hooks{[this](const Key&, std::span<const std::uint8_t> m) {
                                if (forward) wire.emplace_back(1, Bytes(m.begin(), m.end()));
                              },
                              [this](const Key&, std::span<const std::uint8_t>) { ++delivered; }},
        SessionManager::Limits{});
    mb = std::make_unique<SessionManager>(
        b,
        SessionManager::Hooks{
            [this](const Key&, std::span<const std::uint8_t> m) { wire.emplace_back(0, Bytes(m.begin(), m.end())); },
            [this](const Key&, std::span<const std::uint8_t>) { ++delivered; }},
        SessionManager::Limits{});
    ma->send(b.publicKey(), Bytes{1});
    pump();
  }
  void pump() {
    while (!wire.empty()) {
      auto [to, m] = std::move(wire.front());
      wire.pop_front();
      (to == 1 ? mb : ma)->handleData(to == 1 ? a.publicKey() : b.publicKey(), m);
    }
  }
};

void BM_SessionSeal(benchmark::State& state) {
  Pair p;
  p.forward = false;  // measure sealing only
  Bytes msg(kMsg, 3);
  std::int64_t n = 0;
  double ours = 0, bare = 0;
  for (auto _ : state) {
    auto t0 = Steady::now();
    for (int i = 0; i < 256; ++i) p.ma->send(p.b.publicKey(), msg);
    ours += std::chrono::duration<double>(Steady::now() - t0).count();
    // The reference runs interleaved, under the same load.
    bare += bareSealSeconds(256);
    n += 256;
  }
  state.SetBytesProcessed(n * std::int64_t(kMsg));
  state.counters["ratio"] = ours > 0 ? bare / ours : 0;
}
BENCHMARK(BM_SessionSeal)->UseRealTime();

void BM_SessionMessagesPerSecond(benchmark::State& state) {
  Pair p;
  Bytes msg(kMsg, 3);
  std::size_t before = p.delivered;
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) p.ma->send(p.b.publicKey(), msg);
    p.pump();
  }
  state.counters["msgs/s"] = benchmark::Counter(double(p.delivered - before), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SessionMessagesPerSecond)->UseRealTime();

}  // namespace
}  // namespace tv::overlay

BENCHMARK_MAIN();
