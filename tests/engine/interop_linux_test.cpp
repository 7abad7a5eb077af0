// A session against a real server: yggdrasil 0.5.12 with a TUN and
// wireguard-go on its overlay address, reached through a real public peer,
// all in namespaces this test makes and removes.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/random.h"
#include "base/text.h"
#include "engine/session.h"
#include "overlay/node/ygg_world_linux.h"
#include "support/packet_pipe.h"
#include "profile/profile.h"

extern char** environ;

namespace tv::engine {
namespace {

using namespace std::chrono_literals;
using overlay::testing::EnterNetns;
using overlay::testing::Netns;
using overlay::testing::RealNode;
using overlay::testing::TempDir;
using overlay::testing::waitFor;

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A veth pair between two namespaces on its own /24 (a gets .1, b .2).
void link(const Netns& a, const Netns& b, int subnet) {
  static int n = 0;
  std::string va = "tve" + std::to_string(getpid() % 10000) + "a" + std::to_string(n);
  std::string vb = "tve" + std::to_string(getpid() % 10000) + "b" + std::to_string(n++);
  std::string net = "10.78." + std::to_string(subnet) + ".";
  sh("ip -n " + a.name() + " link add " + va + " type veth peer name " + vb + " netns " + b.name());
  sh("ip -n " + a.name() + " addr add " + net + "1/24 dev " + va);
  sh("ip -n " + b.name() + " addr add " + net + "2/24 dev " + vb);
  sh("ip -n " + a.name() + " link set " + va + " up");
  sh("ip -n " + b.name() + " link set " + vb + " up");
}

// wireguard-go in a namespace, stopped by its process id.
class WireguardGo {
 public:
  WireguardGo(const Netns& ns, std::string ifname, const std::string& log) : ns_(ns), if_(std::move(ifname)) {
    std::string cmd = "LOG_LEVEL=verbose exec /usr/sbin/ip netns exec " + ns.name() + " /usr/bin/wireguard-go -f " +
                      if_ + " >" + log + " 2>&1";
    std::vector<std::string> args = {"/bin/sh", "-c", cmd};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) pid_ = pid;
  }
  ~WireguardGo() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) != pid_; ++i) std::this_thread::sleep_for(100ms);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, WNOHANG);
  }
  bool ready() const { return sh("ip netns exec " + ns_.name() + " wg show " + if_) == 0; }

 private:
  const Netns& ns_;
  std::string if_;
  pid_t pid_ = -1;
};

std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t s = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) s += p[i] << 8 | p[i + 1];
  if (n & 1) s += p[n - 1] << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint16_t>(~s);
}

// An IPv4 ICMP echo request from 10.89.0.2 to 10.89.0.1.
Bytes echoRequest(std::uint16_t id, std::uint16_t seq) {
  Bytes p(20 + 8 + 16);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;
  const std::uint8_t src[4] = {10, 89, 0, 2}, dst[4] = {10, 89, 0, 1};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  auto c = checksum(p.data(), 20);
  p[10] = c >> 8;
  p[11] = c & 0xff;
  p[20] = 8;
  p[24] = id >> 8;
  p[25] = id & 0xff;
  p[26] = seq >> 8;
  p[27] = seq & 0xff;
  for (int i = 0; i < 16; ++i) p[28 + i] = static_cast<std::uint8_t>('a' + i);
  c = checksum(p.data() + 20, p.size() - 20);
  p[22] = c >> 8;
  p[23] = c & 0xff;
  return p;
}

bool isEchoReply(const Bytes& p, std::uint16_t id, std::uint16_t seq) {
  if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 1) return false;
  std::size_t ihl = (p[0] & 0x0f) * 4;
  if (p.size() < ihl + 8) return false;
  const std::uint8_t from[4] = {10, 89, 0, 1};
  return std::equal(from, from + 4, p.begin() + 12) && p[ihl] == 0 && (p[ihl + 4] << 8 | p[ihl + 5]) == id &&
         (p[ihl + 6] << 8 | p[ihl + 7]) == seq;
}

class SessionInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = overlay::testing::interopSkipReason(); !why.empty()) GTEST_SKIP() << why;
    if (access("/usr/bin/wireguard-go", X_OK) != 0 || access("/usr/bin/wg", X_OK) != 0)
      GTEST_SKIP() << "wireguard-go or wg is not installed";
    pub_ = std::make_unique<Netns>();
    srv_ = std::make_unique<Netns>();
    cli_ = std::make_unique<Netns>();
    link(*pub_, *srv_, 1);
    link(*pub_, *cli_, 2);
    pubNode_ = std::make_unique<RealNode>(*pub_, dir_.path(),
                                          overlay::testing::RealNodeConfig{{}, {"tcp://0.0.0.0:14001"}, {}, {}});
    srvNode_ = std::make_unique<RealNode>(*srv_, dir_.path(),
                                          overlay::testing::RealNodeConfig{{}, {}, {"tcp://10.78.1.1:14001"}, "ygg0"});

    auto srvKeys = profile::newKey();
    auto cliKeys = profile::newKey();
    ASSERT_TRUE(srvKeys && cliKeys);
    std::string psk = profile::randomKey();
    std::string keyFile = dir_.path() + "/srv.key", pskFile = dir_.path() + "/psk";
    for (auto& [file, text] : {std::pair{keyFile, srvKeys->privateKey}, std::pair{pskFile, psk}}) {
      std::ofstream(file) << text << "\n";
      chmod(file.c_str(), 0600);
    }
    ifname_ = "tvwg" + std::to_string(getpid() % 100000);
    wg_ = std::make_unique<WireguardGo>(*srv_, ifname_, dir_.path() + "/wireguard-go.log");
    ASSERT_TRUE(waitFor(10s, [&] { return wg_->ready(); })) << "wireguard-go did not come up";
    std::string in = "ip netns exec " + srv_->name() + " ";
    ASSERT_EQ(sh(in + "wg set " + ifname_ + " private-key " + keyFile + " listen-port 51840 peer " +
                 cliKeys->publicKey + " preshared-key " + pskFile + " allowed-ips 10.89.0.2/32"),
              0);
    ASSERT_EQ(sh("ip -n " + srv_->name() + " addr add 10.89.0.1/24 dev " + ifname_), 0);
    ASSERT_EQ(sh("ip -n " + srv_->name() + " link set " + ifname_ + " up"), 0);
    // The server's node is up with its TUN once it has peered.
    ASSERT_TRUE(waitFor(15s, [&] {
      auto j = srvNode_->ctl("getPeers");
      if (j.is_null()) return false;
      for (auto& p : j["peers"])
        if (p.value("up", false)) return true;
      return false;
    })) << "the server's node did not peer";

    profile_.version = profile::kVersion;
    profile_.id = profile::newId();
    profile_.name = "interop";
    profile_.server = srvNode_->address();
    profile_.port = 51840;
    profile_.address = "10.89.0.2/32";
    profile_.serverAddress = "10.89.0.1";
    profile_.privateKey = cliKeys->privateKey;
    profile_.serverPublicKey = srvKeys->publicKey;
    profile_.presharedKey = psk;
    profile_.dns = "10.89.0.1";
    profile_.mtu = 1280;
    profile_.peers = {"tcp://10.78.2.1:14001"};
    ASSERT_TRUE(profile::validate(profile_));
  }

  void TearDown() override {
    // The server's view of the handshakes (it logs no keys, only short peer names).
    if (getenv("TV_INTEROP_DEBUG")) std::system(("grep -i handshake " + dir_.path() + "/wireguard-go.log").c_str());
    wg_.reset();
    srvNode_.reset();
    pubNode_.reset();
  }

  std::string newSeed() { return hexEncode(mustRandomBytes(32)); }

  TempDir dir_;
  std::unique_ptr<Netns> pub_, srv_, cli_;
  std::unique_ptr<RealNode> pubNode_, srvNode_;
  std::unique_ptr<WireguardGo> wg_;
  std::string ifname_;
  profile::Profile profile_;
};

TEST_F(SessionInterop, ProbePassesAndAPingComesBackThroughTheTunnel) {
  std::vector<double> times;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    auto [mine, theirs] = test::makePacketPipe();
    auto t0 = std::chrono::steady_clock::now();
    Result<std::unique_ptr<Session>> s = Error("not made");
    {
      EnterNetns in(*cli_);  // the node's sockets live in the client's namespace
      s = Session::create(newSeed(), profile_);
    }
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*s)->start(theirs));
    std::atomic<bool> probing{true};
    // With TV_INTEROP_DEBUG set, every change of the diagnostics while probing.
    std::thread watch([&] {
      if (!getenv("TV_INTEROP_DEBUG")) return;
      std::string last;
      for (int tick = 1; probing; ++tick) {
        std::this_thread::sleep_for(20ms);
        if (tick % 250 == 0) {
          // The server node's view: does it know a path or session to us?
          std::printf("srv paths: %s\nsrv sessions: %s\npub peers: %zu\n", srvNode_->ctl("getPaths").dump().c_str(),
                      srvNode_->ctl("getSessions").dump().c_str(), pubNode_->ctl("getPeers")["peers"].size());
        }
        auto d = (*s)->diagnostics();
        if (d == last) continue;
        last = d;
        for (auto& ch : d)
          if (ch == '\n') ch = '|';
        std::printf("%.3f s: %s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                    d.c_str());
        std::fflush(stdout);
      }
    });
    auto probe = (*s)->probe();
    auto t1 = std::chrono::steady_clock::now();
    probing = false;
    watch.join();
    ASSERT_TRUE(probe) << probe.error().message() << "\n" << (*s)->diagnostics();
    times.push_back(std::chrono::duration<double>(t1 - t0).count());
    std::printf("run %d: New to handshake %.3f s\n", run, times.back());

    // An echo request written into the adapter side comes back from 10.89.0.1.
    std::uint16_t id = static_cast<std::uint16_t>(0x7100 + run);
    std::atomic<bool> replied{false};
    std::atomic<bool> stop{false};
    std::thread reader([&, mine = mine] {
      Bytes buf(65535);
      while (!stop) {
        auto n = mine->read(buf);
        if (!n) return;
        if (isEchoReply(Bytes(buf.begin(), buf.begin() + *n), id, 1)) {
          replied = true;
          return;
        }
      }
    });
    for (int i = 0; i < 50 && !replied; ++i) {
      ASSERT_TRUE(mine->write(echoRequest(id, 1)));
      waitFor(200ms, [&] { return replied.load(); });
    }
    stop = true;
    auto diag = (*s)->diagnostics();
    (*s)->close();  // closes the stream too, ending the reader
    (void)mine->close();
    reader.join();
    EXPECT_TRUE(replied) << diag;
    EXPECT_TRUE(diag.starts_with("Ygg IP: 2")) << diag;
  }
  std::sort(times.begin(), times.end());
  std::printf("New to successful Probe: median %.3f s (min %.3f, max %.3f) over %zu runs\n", times[times.size() / 2],
              times.front(), times.back(), times.size());
}

}  // namespace
}  // namespace tv::engine
