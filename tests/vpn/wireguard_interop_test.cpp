// Our WireGuard device, on the client's own TUN device (through the packet
// device adaptor, as a connection uses it) and a UDP bind, against
// wireguard-go configured with wg, in two network namespaces made (and
// removed) by the test.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "rawtun/device.h"
#include "vpn/linux/tun.h"
#include "vpn/udp_bind.h"
#include "wireguard/crypto.h"
#include "wireguard/device.h"
#include "wireguard/mem_net.h"

namespace tv::wireguard::testing {
namespace {

using namespace std::chrono_literals;

bool haveTool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

int run(const std::string& cmd) {
  int rc = std::system((cmd + " >>/tmp/tvwg-interop.log 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

std::string valueOf(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return {};
}

class WireGuardInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    for (auto* t : {"ip", "wg", "wireguard-go", "ping"})
      if (!haveTool(t)) GTEST_SKIP() << t << " not installed";
    if (FILE* f = std::fopen("/tmp/tvwg-interop.log", "w")) std::fclose(f);
    static int counter = 0;
    sfx_ = std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
    nsUs_ = "tvwgu" + sfx_;
    nsGo_ = "tvwgg" + sfx_;
    ifUs_ = "tvu" + sfx_;
    ifGo_ = "tvg" + sfx_;
    char tmpl[] = "/tmp/tvwg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;

    ASSERT_EQ(run("ip netns add " + nsUs_), 0);
    nsMade_ = true;
    ASSERT_EQ(run("ip netns add " + nsGo_), 0);
    ASSERT_EQ(run("ip -n " + nsUs_ + " link add veth0 type veth peer name veth1 netns " + nsGo_), 0);
    ASSERT_EQ(run("ip -n " + nsUs_ + " link set lo up && ip -n " + nsGo_ + " link set lo up"), 0);
    ASSERT_EQ(run("ip -n " + nsUs_ + " addr add 200::2/64 dev veth0 nodad && ip -n " + nsUs_ + " link set veth0 up"),
              0);
    ASSERT_EQ(run("ip -n " + nsGo_ + " addr add 200::1/64 dev veth1 nodad && ip -n " + nsGo_ + " link set veth1 up"),
              0);

    // Keys: ours in memory, theirs in a file for wg.
    crypto::generatePrivateKey(ourPriv_);
    crypto::publicKey(ourPub_, ourPriv_);
    crypto::generatePrivateKey(goPriv_);
    crypto::publicKey(goPub_, goPriv_);
    {
      auto old = umask(077);
      std::ofstream(dir_ + "/go.key") << base64Encode(goPriv_) << "\n";
      umask(old);
    }

    // wireguard-go in its namespace.
    std::string log = dir_ + "/go.log";
    goPid_ = fork();
    if (goPid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("LOG_LEVEL", "verbose", 1);
      execlp("ip", "ip", "netns", "exec", nsGo_.c_str(), "wireguard-go", "-f", ifGo_.c_str(), (char*)nullptr);
      _exit(127);
    }
    ASSERT_GT(goPid_, 0);
    std::string sock = "/var/run/wireguard/" + ifGo_ + ".sock";
    ASSERT_TRUE(eventually([&] { return access(sock.c_str(), F_OK) == 0; }, 10s)) << "wireguard-go did not start";
    ASSERT_EQ(run("ip -n " + nsGo_ + " addr add 10.89.0.1/24 dev " + ifGo_), 0);
    ASSERT_EQ(run("ip -n " + nsGo_ + " link set " + ifGo_ + " mtu 1420 up"), 0);

    // Our device, created inside our namespace (TUN and sockets belong to it).
    origNs_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int ns = ::open(("/var/run/netns/" + nsUs_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns, 0);
    ASSERT_EQ(setns(ns, CLONE_NEWNET), 0);
    ::close(ns);
    auto tun = vpn::sys::TunDevice::open(ifUs_);
    ASSERT_TRUE(tun.ok()) << tun.error().message();
    Logger logger;
    logger.verbose = [this](std::string_view s) {
      std::lock_guard l(logMu_);
      verbose_.emplace_back(s);
    };
    logger.error = [this](std::string_view s) {
      std::lock_guard l(logMu_);
      errors_.emplace_back(s);
    };
    dev_ = Device::create(rawtun::Device::create(*tun, 1420), makeUdpBind(), logger);
    ASSERT_EQ(run("ip -n " + nsUs_ + " addr add 10.89.0.2/24 dev " + ifUs_), 0);
    ASSERT_EQ(run("ip -n " + nsUs_ + " link set " + ifUs_ + " mtu 1420 up"), 0);
  }

  void TearDown() override {
    if (dev_) dev_->close();
    dev_.reset();
    if (origNs_ >= 0) {
      setns(origNs_, CLONE_NEWNET);
      ::close(origNs_);
    }
    if (goPid_ > 0) {
      // `ip netns exec` execs wireguard-go in place: the pid is wireguard-go's.
      kill(goPid_, SIGTERM);
      waitpid(goPid_, nullptr, 0);
    }
    if (nsMade_) {
      run("ip netns del " + nsUs_);
      run("ip netns del " + nsGo_);
    }
    if (!dir_.empty()) run("rm -rf " + dir_);
  }

  std::string inUs(const std::string& cmd) { return "ip netns exec " + nsUs_ + " " + cmd; }
  std::string inGo(const std::string& cmd) { return "ip netns exec " + nsGo_ + " " + cmd; }

  // wg's latest handshake with us, in Unix seconds (0: none).
  long goLatestHandshake() {
    auto out = capture(inGo("wg show " + ifGo_ + " latest-handshakes"));
    auto tab = out.find('\t');
    return tab == std::string::npos ? 0 : std::atol(out.c_str() + tab + 1);
  }

  long ourLatestHandshake() {
    auto text = dev_->ipcGet();
    return text ? std::atol(valueOf(*text, "last_handshake_time_sec").c_str()) : 0;
  }

  bool loggedVerbose(std::string_view part) {
    std::lock_guard l(logMu_);
    for (auto& v : verbose_)
      if (v.find(part) != std::string::npos) return true;
    return false;
  }

  // We know their endpoint and start the handshake.
  void configureUsAsInitiator() {
    ASSERT_EQ(run(inGo("wg set " + ifGo_ + " listen-port 51820 private-key " + dir_ + "/go.key peer " +
                       base64Encode(ourPub_) + " allowed-ips 10.89.0.2/32")),
              0);
    auto st =
        dev_->ipcSet("private_key=" + hexEncode(ourPriv_) + "\nreplace_peers=true\npublic_key=" + hexEncode(goPub_) +
                     "\nendpoint=[200::1]:51820\nallowed_ip=0.0.0.0/0\n");
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_TRUE(dev_->up().ok());
  }

  // They know our endpoint and start the handshake with their persistent keepalive.
  void configureThemAsInitiator() {
    auto st = dev_->ipcSet("private_key=" + hexEncode(ourPriv_) +
                           "\nlisten_port=51821\npublic_key=" + hexEncode(goPub_) + "\nallowed_ip=10.89.0.1/32\n");
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_TRUE(dev_->up().ok());
    ASSERT_EQ(
        run(inGo("wg set " + ifGo_ + " listen-port 51820 private-key " + dir_ + "/go.key peer " +
                 base64Encode(ourPub_) + " allowed-ips 10.89.0.2/32 endpoint [200::2]:51821 persistent-keepalive 25")),
        0);
  }

  std::string sfx_, nsUs_, nsGo_, ifUs_, ifGo_, dir_;
  bool nsMade_ = false;
  pid_t goPid_ = -1;
  int origNs_ = -1;
  crypto::Key ourPriv_{}, ourPub_{}, goPriv_{}, goPub_{};
  std::unique_ptr<Device> dev_;
  std::mutex logMu_;
  std::vector<std::string> verbose_, errors_;
};

TEST_F(WireGuardInterop, WeInitiateAndPingBothWays) {
  configureUsAsInitiator();
  EXPECT_EQ(run(inUs("ping -c 3 -i 0.2 -W 3 10.89.0.1")), 0);
  EXPECT_EQ(run(inGo("ping -c 3 -i 0.2 -W 3 10.89.0.2")), 0);
  EXPECT_NE(ourLatestHandshake(), 0);
  EXPECT_TRUE(eventually([&] { return goLatestHandshake() != 0; }, 5s));
  EXPECT_TRUE(loggedVerbose("Received handshake response"));
  auto text = dev_->ipcGet();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(valueOf(*text, "endpoint"), "[200::1]:51820");
  EXPECT_NE(valueOf(*text, "rx_bytes"), "0");
  std::lock_guard l(logMu_);
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

TEST_F(WireGuardInterop, TheyInitiateAndPingBothWays) {
  configureThemAsInitiator();
  EXPECT_EQ(run(inGo("ping -c 3 -i 0.2 -W 3 10.89.0.2")), 0);
  EXPECT_EQ(run(inUs("ping -c 3 -i 0.2 -W 3 10.89.0.1")), 0);
  EXPECT_TRUE(eventually([&] { return ourLatestHandshake() != 0; }, 5s));
  EXPECT_TRUE(loggedVerbose("Received handshake initiation"));
  EXPECT_FALSE(loggedVerbose("Sending handshake initiation"));
  auto text = dev_->ipcGet();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(valueOf(*text, "listen_port"), "51821");
  EXPECT_EQ(valueOf(*text, "endpoint").rfind("[200::1]:", 0), 0u);
}

// A TCP stream of 32 MiB through the tunnel in each direction, checked by
// length and SHA-256 at both ends.
constexpr const char* kTransferScript = R"(
import hashlib, socket, sys, time
role, action, host, port, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
if role == "listen":
    srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.settimeout(60); srv.bind((host, port)); srv.listen(1); conn, _ = srv.accept()
else:
    conn = socket.create_connection((host, port), timeout=30)
conn.settimeout(60)
h = hashlib.sha256(); total = 0; start = time.time()
if action == "send":
    block = hashlib.sha256(b"seed").digest() * 2048
    while total < n:
        chunk = block[: min(len(block), n - total)]
        conn.sendall(chunk); h.update(chunk); total += len(chunk)
    conn.shutdown(socket.SHUT_WR)
    conn.recv(1)
else:
    while True:
        d = conn.recv(1 << 16)
        if not d: break
        h.update(d); total += len(d)
print(total, h.hexdigest(), "%.0f" % (total * 8 / max(time.time() - start, 1e-6) / 1e6))
)";

TEST_F(WireGuardInterop, BulkTcpBothWays) {
  if (!haveTool("python3")) GTEST_SKIP() << "python3 not installed";
  configureUsAsInitiator();
  ASSERT_EQ(run(inUs("ping -c 1 -W 3 10.89.0.1")), 0);
  std::ofstream(dir_ + "/transfer.py") << kTransferScript;
  const std::string n = std::to_string(32 << 20);
  int port = 5290;
  for (bool upload : {true, false}) {
    ++port;
    std::string out = dir_ + "/server.out";
    std::string server = inGo("python3 " + dir_ + "/transfer.py listen " + (upload ? "recv" : "send") + " 10.89.0.1 " +
                              std::to_string(port) + " " + n);
    ASSERT_EQ(std::system((server + " >" + out + " 2>&1 &").c_str()), 0);
    ASSERT_TRUE(eventually([&] { return run(inGo("ss -ltn | grep -q 10.89.0.1:" + std::to_string(port))) == 0; }, 10s));
    auto client = capture(inUs("python3 " + dir_ + "/transfer.py connect " + (upload ? "send" : "recv") +
                               " 10.89.0.1 " + std::to_string(port) + " " + n));
    std::string serverOut;
    ASSERT_TRUE(eventually(
        [&] {
          std::ifstream in(out);
          std::getline(in, serverOut);
          return !serverOut.empty();
        },
        30s));
    std::istringstream c(client), sv(serverOut);
    std::string cn, chash, cmbit, sn, shash;
    c >> cn >> chash >> cmbit;
    sv >> sn >> shash;
    EXPECT_EQ(cn, n) << (upload ? "upload" : "download") << ": " << client;
    EXPECT_EQ(sn, n) << serverOut;
    EXPECT_EQ(chash, shash);
    std::printf("%s through the tunnel: %s Mbit/s\n", upload ? "upload" : "download", cmbit.c_str());
  }
}

TEST_F(WireGuardInterop, RealRekeyAfterTwoMinutes) {
  if (!std::getenv("TORVANE_SLOW_TESTS")) GTEST_SKIP() << "slow: set TORVANE_SLOW_TESTS=1";
  configureUsAsInitiator();
  ASSERT_EQ(run(inUs("ping -c 1 -W 3 10.89.0.1")), 0);
  long first = ourLatestHandshake();
  ASSERT_NE(first, 0);
  // One ping a second across the rekey at 120 s.
  EXPECT_EQ(run(inUs("ping -c 130 -i 1 -W 2 10.89.0.1")), 0);
  long second = ourLatestHandshake();
  EXPECT_GE(second, first + 119);
  EXPECT_GE(goLatestHandshake(), first + 119);
  EXPECT_EQ(run(inUs("ping -c 3 -i 0.2 -W 3 10.89.0.1")), 0);
  EXPECT_EQ(run(inGo("ping -c 3 -i 0.2 -W 3 10.89.0.2")), 0);
}

}  // namespace
}  // namespace tv::wireguard::testing
