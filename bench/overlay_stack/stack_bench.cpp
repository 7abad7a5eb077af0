// Throughput of two overlay stacks joined by an in-memory packet pipe, each
// figure also given as a ratio to the kernel's loopback doing the same work,
// measured in the same run:
//   TcpThroughput  bytes/s of one TCP connection   vs a loopback TCP pair
//   UdpDatagrams   1400-byte datagrams/s received   vs a loopback UDP pair
#include <benchmark/benchmark.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "base/context.h"
#include "support/packet_pipe.h"
#include "overlay/stack/stack.h"

namespace {

using namespace tv;
using namespace tv::overlay;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kTcpBytes = 64u << 20;
constexpr std::size_t kDatagram = 1400;
constexpr int kDatagrams = 50000;

std::array<std::uint8_t, 16> addr16(const char* t) { return IpAddr::parse(t)->bytes(); }

struct Pair {
  std::unique_ptr<Stack> a, b;
  Pair() {
    auto [ea, eb] = test::makePacketPipe();
    a = std::move(*Stack::create(ea, addr16("201::a")));
    b = std::move(*Stack::create(eb, addr16("202::b")));
  }
};

double seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- TCP ----

// Moves kTcpBytes from one stack to the other; bytes per second.
double stackTcpRate() {
  Pair p;
  auto l = std::move(*p.b->listenTcp(0));
  auto ctx = withTimeout(Context::background(), 10s);
  auto c = std::move(*p.a->dial(ctx.ctx, "tcp", "[202::b]:" + std::to_string(l->addr().port)));
  auto s = std::move(*l->accept(ctx.ctx));
  auto start = SteadyClock::now();
  auto sender = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> buf(256 * 1024, 0xA5);
    for (std::size_t sent = 0; sent < kTcpBytes; sent += buf.size()) (void)c->write(buf);
    (void)c->closeWrite();
  });
  std::vector<std::uint8_t> buf(256 * 1024);
  std::size_t got = 0;
  for (;;) {
    auto r = s->read(buf);
    if (!r || *r == 0) break;
    got += *r;
  }
  sender.get();
  return static_cast<double>(got) / seconds(SteadyClock::now() - start);
}

double kernelTcpRate() {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket c(io), s(io);
  c.connect(acc.local_endpoint());
  acc.accept(s);
  auto start = SteadyClock::now();
  auto sender = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> buf(256 * 1024, 0xA5);
    for (std::size_t sent = 0; sent < kTcpBytes; sent += buf.size()) asio::write(c, asio::buffer(buf));
    c.shutdown(asio::ip::tcp::socket::shutdown_send);
  });
  std::vector<std::uint8_t> buf(256 * 1024);
  std::size_t got = 0;
  asio::error_code ec;
  while (true) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    got += n;
  }
  sender.get();
  return static_cast<double>(got) / seconds(SteadyClock::now() - start);
}

double cachedRate(double (*f)()) {
  // The reference is measured once per run, best of three.
  static std::map<double (*)(), double> cache;
  auto it = cache.find(f);
  if (it != cache.end()) return it->second;
  double best = 0;
  for (int i = 0; i < 3; i++) best = std::max(best, f());
  return cache[f] = best;
}

void TcpThroughput(benchmark::State& state) {
  double ref = cachedRate(kernelTcpRate);
  double rate = 0;
  for (auto _ : state) rate = stackTcpRate();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTcpBytes));
  state.counters["MiB_per_s"] = rate / (1 << 20);
  state.counters["kernel_MiB_per_s"] = ref / (1 << 20);
  state.counters["ratio_vs_kernel"] = rate / ref;
}
BENCHMARK(TcpThroughput)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// ---- UDP ----

// Floods kDatagrams datagrams; received datagrams per second of sending.
// The share that arrived goes to *delivered.
double stackUdpRate(double* delivered) {
  Pair p;
  auto ua = std::move(*p.a->listenUdp(0));
  auto ub = std::move(*p.b->listenUdp(0));
  UdpAddr to = ub->localAddr();
  std::atomic<int> got{0};
  auto receiver = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> buf(2048);
    for (;;) {
      ub->setReadDeadline(SteadyClock::now() + 200ms);
      if (!ub->readFrom(buf)) return;
      if (got.fetch_add(1) + 1 == kDatagrams) return;
    }
  });
  std::vector<std::uint8_t> d(kDatagram, 0x5A);
  auto start = SteadyClock::now();
  for (int i = 0; i < kDatagrams; i++) (void)ua->writeTo(d, to);
  receiver.get();
  auto end = SteadyClock::now();
  *delivered = static_cast<double>(got.load()) / kDatagrams;
  return got.load() / seconds(end - start);
}

double kernelUdpRate() {
  asio::io_context io;
  asio::ip::udp::socket a(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket b(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto to = b.local_endpoint();
  std::atomic<int> got{0};
  std::atomic<bool> stop{false};
  auto receiver = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> buf(2048);
    asio::ip::udp::endpoint from;
    while (!stop.load()) {
      asio::error_code ec;
      b.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) return;
      if (got.fetch_add(1) + 1 == kDatagrams) return;
    }
  });
  std::vector<std::uint8_t> d(kDatagram, 0x5A);
  auto start = SteadyClock::now();
  for (int i = 0; i < kDatagrams; i++) a.send_to(asio::buffer(d), to);
  // Datagrams the kernel dropped never arrive: give the rest a moment.
  if (receiver.wait_for(200ms) != std::future_status::ready) {
    stop = true;
    a.send_to(asio::buffer(d, 1), to);
    receiver.wait();
  }
  auto end = SteadyClock::now();
  return got.load() / seconds(end - start);
}

void UdpDatagrams(benchmark::State& state) {
  double ref = cachedRate(kernelUdpRate);
  double rate = 0, delivered = 0;
  for (auto _ : state) rate = stackUdpRate(&delivered);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDatagrams));
  state.counters["datagrams_per_s"] = rate;
  // Datagrams beyond the link's 512-packet queue are dropped, as on a real link.
  state.counters["delivered"] = delivered;
  state.counters["kernel_datagrams_per_s"] = ref;
  state.counters["ratio_vs_kernel"] = rate / ref;
}
BENCHMARK(UdpDatagrams)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
