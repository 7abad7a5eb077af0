// Packets per second through our overlay node against Debian's yggdrasil
// 0.5.12, measured in the same run on the same far end.
//
// The world (namespaces made and removed here, needs root):
//   ns1: R, a real yggdrasil node with a TUN, listening on tcp://10.77.0.1
//   ns2: our node (packet interface in this process) and R2, a second real
//        node with a TUN; both peer with R over the same veth link.
// Forward: IPv6/UDP packets to R's TUN address, written through our node's
// packet interface (ours) or sent by a UDP socket on R2's TUN address (real);
// a UDP socket on R's address counts what arrives. Reverse: a UDP socket on
// R's address sends to our node's address (our node's read counts) or to R2's
// address (a UDP socket on R2's TUN counts).
// Each step offers both senders the same paced rate for the same time; the
// figures are what was sent, what was delivered, the loss, how long the last
// packets took to arrive after sending stopped, and the CPU time the sending
// or receiving node itself used per delivered packet (ours: the node's own
// threads; real: the R2 process with its TUN reads and writes; on either side
// the application's part, i.e. our write/read calls or the UDP socket's
// system calls, is not in it).
//
// usage: bench_overlay_node_pps [--secs S] [--rates r1,r2,...] [--sizes s1,...]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/netaddr.h"
#include "overlay/node/ipv6.h"
#include "overlay/node/node.h"
#include "ygg_world_linux.h"

namespace tv::overlay {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::EnterNetns;
using testing::Netns;
using testing::RealNode;
using testing::RealNodeConfig;

constexpr std::uint16_t kPort = 40404;
constexpr std::uint32_t kMagic = 0x74767070;  // "tvpp"
constexpr std::size_t kHeaders = 48;          // IPv6 + UDP
constexpr std::uint32_t kWarmupRun = 1;

// Ctrl-C ends the run early, still removing the nodes and namespaces.
volatile std::sig_atomic_t interrupted = 0;

double since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

// ---- payload and packets ----------------------------------------------------

// Payload: magic, run, sequence number (big endian), then filler.
void stamp(std::uint8_t* p, std::uint32_t run, std::uint64_t seq) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(kMagic >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[4 + i] = std::uint8_t(run >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) p[8 + i] = std::uint8_t(seq >> (56 - 8 * i));
}

bool readStamp(const std::uint8_t* p, std::size_t n, std::uint32_t& run) {
  if (n < 16) return false;
  std::uint32_t m = 0;
  for (int i = 0; i < 4; ++i) m = m << 8 | p[i];
  if (m != kMagic) return false;
  run = 0;
  for (int i = 0; i < 4; ++i) run = run << 8 | p[4 + i];
  return true;
}

// A whole IPv6/UDP packet of `size` bytes from src to dst, port kPort both ends.
class UdpPacket {
 public:
  UdpPacket(const Address& src, const Address& dst, std::size_t size) {
    Bytes udp(size - kIpv6HeaderSize, 0x5a);
    udp[0] = udp[2] = std::uint8_t(kPort >> 8);
    udp[1] = udp[3] = std::uint8_t(kPort);
    udp[4] = std::uint8_t(udp.size() >> 8);
    udp[5] = std::uint8_t(udp.size());
    p_ = ipv6Packet(src, dst, kIpProtoUdp, 64, udp);
  }
  const Bytes& stamped(std::uint32_t run, std::uint64_t seq) {
    stamp(p_.data() + kHeaders, run, seq);
    auto udp = std::span(p_).subspan(kIpv6HeaderSize);
    udp[6] = udp[7] = 0;
    std::uint16_t c = ipv6Checksum(std::span(p_).subspan(8, 16), std::span(p_).subspan(24, 16), kIpProtoUdp, udp);
    if (c == 0) c = 0xffff;  // zero means "no checksum"
    udp[6] = std::uint8_t(c >> 8);
    udp[7] = std::uint8_t(c);
    return p_;
  }

 private:
  Bytes p_;
};

// ---- receivers --------------------------------------------------------------

// Packets of the current run, and when the last one came.
class Counter {
 public:
  void arm(std::uint32_t run) {
    count_ = 0;
    lastNs_ = 0;
    run_ = run;
  }
  void hit(std::uint32_t run) {
    if (run != run_.load(std::memory_order_relaxed)) return;
    count_.fetch_add(1, std::memory_order_relaxed);
    lastNs_.store(Steady::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  std::uint64_t count() const { return count_; }
  Steady::time_point last() const { return Steady::time_point(Steady::duration(lastNs_.load())); }

 private:
  std::atomic<std::uint32_t> run_{0};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<Steady::rep> lastNs_{0};
};

sockaddr_in6 sockAddr(const Address& a, std::uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  std::memcpy(&sa.sin6_addr, a.data(), 16);
  return sa;
}

// A UDP socket in a namespace bound to addr:port; the address may still be
// tentative right after the TUN came up, so binding is retried.
int udpSocket(const Netns& ns, const Address& addr, std::uint16_t port) {
  EnterNetns in(ns);
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  int big = 16 * 1024 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  timeval tv{0, 100 * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto sa = sockAddr(addr, port);
  bool bound = testing::waitFor(10s, [&] { return bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0; });
  if (!bound) {
    close(fd);
    return -1;
  }
  return fd;
}

class SocketReceiver {
 public:
  explicit SocketReceiver(int fd) : fd_(fd), t_([this] { loop(); }) {}
  ~SocketReceiver() {
    stop_ = true;
    t_.join();
  }
  Counter counter;

 private:
  void loop() {
    constexpr int kBatch = 64;
    std::vector<std::array<std::uint8_t, 2048>> bufs(kBatch);
    std::vector<iovec> iov(kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop_) {
      int n = recvmmsg(fd_, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
      for (int i = 0; i < n; ++i) {
        std::uint32_t run;
        if (readStamp(bufs[i].data(), msgs[i].msg_len, run)) counter.hit(run);
      }
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// Reads our node's packet interface until the node is closed.
class NodeReceiver {
 public:
  explicit NodeReceiver(std::shared_ptr<Node> n) : n_(std::move(n)), t_([this] { loop(); }) {}
  ~NodeReceiver() {
    n_->close();
    t_.join();
  }
  Counter counter;

 private:
  void loop() {
    for (;;) {
      auto r = n_->read();
      if (!r) return;
      const Bytes& p = *r;
      if (p.size() < kHeaders || p[6] != 17 || (p[42] << 8 | p[43]) != kPort) continue;
      std::uint32_t run;
      if (readStamp(p.data() + kHeaders, p.size() - kHeaders, run)) counter.hit(run);
    }
  }
  std::shared_ptr<Node> n_;
  std::thread t_;
};

// ---- CPU time ---------------------------------------------------------------

double ticksToSeconds(unsigned long long t) { return double(t) / double(sysconf(_SC_CLK_TCK)); }

// utime + stime from a /proc .../stat file.
double statCpu(const std::string& path) {
  std::ifstream f(path);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) ut = std::stoull(field);
    if (i == 15) st = std::stoull(field);
  }
  return ticksToSeconds(ut + st);
}

std::set<int> ownThreads() {
  std::set<int> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (auto* e = readdir(d))
      if (e->d_name[0] != '.') out.insert(std::atoi(e->d_name));
    closedir(d);
  }
  return out;
}

// The yggdrasil process running in a namespace.
int yggdrasilIn(const Netns& ns) {
  struct stat want {};
  if (stat(("/var/run/netns/" + ns.name()).c_str(), &want) != 0) return -1;
  int found = -1;
  if (DIR* d = opendir("/proc")) {
    while (auto* e = readdir(d)) {
      int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      char exe[256] = {};
      std::string base = "/proc/" + std::to_string(pid);
      if (readlink((base + "/exe").c_str(), exe, sizeof exe - 1) <= 0) continue;
      if (std::string(exe) != "/usr/sbin/yggdrasil") continue;
      struct stat got {};
      if (stat((base + "/ns/net").c_str(), &got) == 0 && got.st_ino == want.st_ino && got.st_dev == want.st_dev) {
        found = pid;
        break;
      }
    }
    closedir(d);
  }
  return found;
}

// ---- one measured step ------------------------------------------------------

struct Step {
  double secs = 0;
  std::uint64_t sent = 0, delivered = 0;
  double tailMs = 0;  // last arrival after sending stopped
  double cpu = 0;     // the node's own CPU seconds during the step
};

// Calls send(seq) at `rate` per second for `secs` (in bursts of at most 64
// between clock checks); a sender that cannot keep up sends as fast as it can.
template <class Send>
std::uint64_t paced(double rate, double secs, Send&& send) {
  auto t0 = Steady::now();
  std::uint64_t n = 0, ok = 0;
  for (;;) {
    double el = since(t0);
    if (el >= secs || interrupted) break;
    auto due = std::uint64_t(el * rate) + 1;
    if (n >= due) {
      std::this_thread::sleep_for(50us);
      continue;
    }
    for (int k = 0; n < due && k < 64; ++k, ++n)
      if (send(n)) ++ok;
  }
  return ok;
}

std::uint32_t nextRun = 100;

Step measure(Counter& c, double rate, double secs, const std::function<bool(std::uint32_t, std::uint64_t)>& send,
             const std::function<double()>& cpu) {
  std::uint32_t run = nextRun++;
  c.arm(run);
  Step s;
  s.secs = secs;
  double cpu0 = cpu();
  s.sent = paced(rate, secs, [&](std::uint64_t seq) { return send(run, seq); });
  auto stopped = Steady::now();
  // Until nothing more arrives for 300 ms (at most 5 s).
  std::uint64_t seen = c.count();
  auto quietSince = Steady::now();
  while (since(stopped) < 5 && since(quietSince) < 0.3) {
    std::this_thread::sleep_for(20ms);
    if (c.count() != seen) {
      seen = c.count();
      quietSince = Steady::now();
    }
  }
  s.cpu = cpu() - cpu0;
  s.delivered = c.count();
  if (s.delivered > 0) s.tailMs = std::max(0.0, std::chrono::duration<double, std::milli>(c.last() - stopped).count());
  return s;
}

// Sends a packet every 100 ms until one arrives (paths and sessions form).
bool warmUp(Counter& c, const std::function<bool(std::uint32_t, std::uint64_t)>& send) {
  c.arm(kWarmupRun);
  std::uint64_t seq = 0;
  auto t0 = Steady::now();
  while (since(t0) < 30 && !interrupted) {
    send(kWarmupRun, seq++);
    std::this_thread::sleep_for(100ms);
    if (c.count() > 0) return true;
  }
  return false;
}

std::vector<double> parseList(const char* s) {
  std::vector<double> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::atof(item.c_str()));
  return out;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

int run(int argc, char** argv) {
  std::signal(SIGINT, [](int) { interrupted = 1; });
  std::signal(SIGTERM, [](int) { interrupted = 1; });
  double secs = 2;
  std::vector<double> rates = {5000, 20000, 50000, 100000, 200000};
  std::vector<double> sizes = {1280, 100};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--secs") secs = std::atof(argv[i + 1]);
    else if (a == "--rates") rates = parseList(argv[i + 1]);
    else if (a == "--sizes") sizes = parseList(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: %s [--secs S] [--rates r1,r2,...] [--sizes s1,...]\n", argv[0]);
      return 2;
    }
  }
  for (double s : sizes)
    if (s < kHeaders + 16 || s > 1400) {
      std::fprintf(stderr, "packet sizes are whole IPv6 packets of 64 to 1400 bytes\n");
      return 2;
    }
  if (auto why = testing::interopSkipReason(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }

  std::printf("setting up: R in one namespace, our node and R2 in another, veth between them...\n");
  std::fflush(stdout);
  testing::TempDir dir;
  Netns ns1, ns2;
  testing::linkNamespaces(ns1, ns2);
  RealNode r(ns1, dir.path(), RealNodeConfig{{}, {"tcp://10.77.0.1:12346"}, {}, "ygg0"});
  RealNode r2(ns2, dir.path(), RealNodeConfig{{}, {}, {"tcp://10.77.0.1:12346"}, "ygg0"});
  Address rAddr = IpAddr::parse(r.address())->bytes();
  Address r2Addr = IpAddr::parse(r2.address())->bytes();

  auto before = ownThreads();
  std::shared_ptr<Node> ours;
  {
    EnterNetns in(ns2);
    auto n = makeNode({}, {"tcp://10.77.0.1:12346"});
    if (!n) {
      std::fprintf(stderr, "our node did not start: %s\n", n.error().message().c_str());
      return 1;
    }
    ours = *n;
  }
  // Its threads (the resolver's too) exist once its peering is up.
  testing::waitFor(20s, [&] {
    for (auto& p : ours->peers())
      if (p.up) return true;
    return false;
  });
  std::vector<int> nodeThreads;
  for (int t : ownThreads())
    if (!before.count(t)) nodeThreads.push_back(t);
  auto ourCpu = [&] {
    double s = 0;
    for (int t : nodeThreads) s += statCpu("/proc/self/task/" + std::to_string(t) + "/stat");
    return s;
  };
  int r2Pid = yggdrasilIn(ns2);
  auto realCpu = [&] { return r2Pid > 0 ? statCpu("/proc/" + std::to_string(r2Pid) + "/stat") : 0.0; };

  int rRecv = udpSocket(ns1, rAddr, kPort);    // forward: counts at R
  int rSend = udpSocket(ns1, rAddr, 0);        // reverse: sends from R
  int r2Recv = udpSocket(ns2, r2Addr, kPort);  // reverse: counts at R2
  int r2Send = udpSocket(ns2, r2Addr, 0);      // forward: sends from R2
  if (rRecv < 0 || rSend < 0 || r2Recv < 0 || r2Send < 0) {
    std::fprintf(stderr, "could not bind UDP sockets on the TUN addresses\n");
    return 1;
  }
  SocketReceiver atR(rRecv), atR2(r2Recv);
  NodeReceiver atOurs(ours);

  Bytes payload(2048, 0x5a);
  auto sendFrom = [&](int fd, const Address& to, std::size_t size) {
    auto sa = sockAddr(to, kPort);
    return [&payload, fd, sa, size](std::uint32_t run, std::uint64_t seq) {
      stamp(payload.data(), run, seq);
      return sendto(fd, payload.data(), size - kHeaders, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) > 0;
    };
  };

  std::printf(
      "\nPackets per second through one overlay node, ours vs yggdrasil 0.5.12, same run, same far end R\n"
      "(a real node with a TUN, peered over TCP on a veth link; ours and R2 peer with R the same way).\n"
      "  forward: ours = packet interface write to R's TUN address; real = UDP socket on R2's TUN sends;\n"
      "           a UDP socket on R's TUN address counts\n"
      "  reverse: a UDP socket on R sends to our address (our read counts) or to R2's (a socket on R2's TUN counts)\n"
      "Each step offers both the same paced rate for %.1f s. size = whole IPv6 packet. sent/s = accepted by the\n"
      "sender's interface; deliv/s = counted by the receiver / %.1f s; tail = last arrival after sending stopped;\n"
      "cpu = the node's own CPU microseconds per delivered packet (ours: its threads; real: the R2 process with\n"
      "its TUN reads and writes; the application's write/read or UDP socket calls are in neither).\n"
      "ratio = delivered ours/real. Machine: %ld CPUs, load %s.\n\n",
      secs, secs, sysconf(_SC_NPROCESSORS_ONLN), loadAverage().c_str());

  const char* hdr = "%-8s %5s %9s | %9s %9s %6s %7s %6s | %9s %9s %6s %7s %6s | %6s\n";
  std::printf(hdr, "dir", "size", "offered/s", "ours sent", "deliv/s", "loss%", "tail ms", "cpu us", "real sent",
              "deliv/s", "loss%", "tail ms", "cpu us", "ratio");
  struct Peak {
    std::string what;
    double ours = 0, real = 0;
  };
  std::vector<Peak> peaks;
  for (double sizeD : sizes) {
    auto size = std::size_t(sizeD);
    UdpPacket fwd(ours->address(), rAddr, size);
    auto oursFwd = [&](std::uint32_t run, std::uint64_t seq) { return bool(ours->write(fwd.stamped(run, seq))); };
    auto realFwd = sendFrom(r2Send, rAddr, size);
    auto oursRev = sendFrom(rSend, ours->address(), size);
    auto realRev = sendFrom(rSend, r2Addr, size);
    struct Dir {
      const char* name;
      Counter *oursC, *realC;
      std::function<bool(std::uint32_t, std::uint64_t)> oursSend, realSend;
    } dirs[] = {{"forward", &atR.counter, &atR.counter, oursFwd, realFwd},
                {"reverse", &atOurs.counter, &atR2.counter, oursRev, realRev}};
    for (auto& d : dirs) {
      if (interrupted) break;
      if (!warmUp(*d.oursC, d.oursSend) || !warmUp(*d.realC, d.realSend)) {
        if (interrupted) break;
        std::fprintf(stderr, "no packet got through (%s, %zu bytes) within 30 s\n", d.name, size);
        return 1;
      }
      Peak peak{std::string(d.name) + " " + std::to_string(size)};
      for (std::size_t i = 0; i < rates.size() && !interrupted; ++i) {
        double rate = rates[i];
        Step o, re;
        // Alternate who goes first so that drift in the machine's load falls on both.
        if (i % 2 == 0) {
          o = measure(*d.oursC, rate, secs, d.oursSend, ourCpu);
          re = measure(*d.realC, rate, secs, d.realSend, realCpu);
        } else {
          re = measure(*d.realC, rate, secs, d.realSend, realCpu);
          o = measure(*d.oursC, rate, secs, d.oursSend, ourCpu);
        }
        if (interrupted) break;  // a cut-short step is not shown
        auto loss = [](const Step& s) { return s.sent ? 100.0 * (1.0 - double(s.delivered) / double(s.sent)) : 0.0; };
        auto cpuPer = [](const Step& s) { return s.delivered ? 1e6 * s.cpu / double(s.delivered) : 0.0; };
        double od = double(o.delivered) / secs, rd = double(re.delivered) / secs;
        peak.ours = std::max(peak.ours, od);
        peak.real = std::max(peak.real, rd);
        std::printf("%-8s %5zu %9.0f | %9.0f %9.0f %6.1f %7.0f %6.1f | %9.0f %9.0f %6.1f %7.0f %6.1f | %6.2f\n", d.name,
                    size, rate, double(o.sent) / secs, od, loss(o), o.tailMs, cpuPer(o), double(re.sent) / secs, rd,
                    loss(re), re.tailMs, cpuPer(re), rd > 0 ? od / rd : 0.0);
        std::fflush(stdout);
      }
      peaks.push_back(peak);
    }
  }
  if (interrupted) {
    std::printf("interrupted\n");
    return 1;
  }
  std::printf("\nBest delivered packets/s over the steps:\n");
  for (auto& p : peaks)
    std::printf("  %-13s ours %9.0f  real %9.0f  ratio %5.2f\n", p.what.c_str(), p.ours, p.real,
                p.real > 0 ? p.ours / p.real : 0.0);
  std::printf("(load average at the end %s)\n", loadAverage().c_str());
  return 0;
}

}  // namespace
}  // namespace tv::overlay

int main(int argc, char** argv) { return tv::overlay::run(argc, argv); }
