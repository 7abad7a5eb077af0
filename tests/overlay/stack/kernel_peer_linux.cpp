// The stack against the Linux kernel's own TCP/IP: our stack sits on a TUN
// device that the test moves into a network namespace of its own, where the
// kernel holds the other address. Needs root; skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "helpers.h"
#include "overlay/stack/stack.h"

namespace tv::overlay {
namespace {

using namespace std::chrono_literals;
using testing::addr16;

constexpr const char* kKernelAddr = "203:1::1";
constexpr const char* kStackAddr = "203:1::2";

int sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A TUN device as a packet stream; Close wakes a waiting read.
class TunStream : public PacketStream {
 public:
  TunStream(int fd) : fd_(fd) {
    int p[2];
    if (pipe(p) == 0) {
      wakeR_ = p[0];
      wakeW_ = p[1];
    }
  }
  ~TunStream() override {
    (void)close();
    ::close(fd_);
    ::close(wakeR_);
    ::close(wakeW_);
  }
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    for (;;) {
      if (closed_) return Error("tun closed");
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeR_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) return Error::posix(errno);
      if (fds[1].revents != 0 || closed_) return Error("tun closed");
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EAGAIN && errno != EINTR) return Error::posix(errno);
    }
  }
  Result<std::size_t> write(std::span<const std::uint8_t> p) override {
    if (closed_) return Error("tun closed");
    ssize_t n = ::write(fd_, p.data(), p.size());
    if (n < 0) return Error::posix(errno);
    return static_cast<std::size_t>(n);
  }
  Status close() override {
    if (!closed_.exchange(true)) (void)!::write(wakeW_, "x", 1);
    return {};
  }

 private:
  int fd_;
  int wakeR_ = -1, wakeW_ = -1;
  std::atomic<bool> closed_{false};
};

class KernelPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespace and TUN device)";
    ns_ = "tvstk" + std::to_string(getpid());
    dev_ = "tvstk" + std::to_string(getpid() % 100000);
    ASSERT_EQ(sh("ip netns add " + ns_), 0);
    nsCreated_ = true;
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, dev_.c_str(), IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(fd, TUNSETIFF, &ifr), 0) << std::strerror(errno);
    auto tun = std::make_shared<TunStream>(fd);
    // The device keeps its file descriptor when it moves to the namespace.
    ASSERT_EQ(sh("ip link set " + dev_ + " netns " + ns_), 0);
    ASSERT_EQ(sh("ip -n " + ns_ + " link set " + dev_ + " mtu 65535 up"), 0);
    ASSERT_EQ(sh("ip -n " + ns_ + " addr add " + kKernelAddr + "/64 dev " + dev_ + " nodad"), 0);
    auto s = Stack::create(tun, addr16(kStackAddr));
    ASSERT_TRUE(s) << s.error().message();
    stack = std::move(*s);
  }
  void TearDown() override {
    if (stack) stack->close();
    if (nsCreated_) sh("ip netns del " + ns_);
  }

  // Runs fn on a thread inside the namespace (only that thread moves).
  template <class F>
  auto inNamespace(F fn) {
    std::string path = "/var/run/netns/" + ns_;
    return std::async(std::launch::async, [path, fn]() mutable {
      int nfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (nfd < 0 || setns(nfd, CLONE_NEWNET) != 0) throw std::runtime_error("setns failed");
      ::close(nfd);
      return fn();
    });
  }

  std::string ns_, dev_;
  bool nsCreated_ = false;
  std::unique_ptr<Stack> stack;
};

sockaddr_in6 sockAddr(const char* ip, std::uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  inet_pton(AF_INET6, ip, &sa.sin6_addr);
  return sa;
}

std::string sha256Hex(const std::vector<std::uint8_t>& chunks, std::size_t total) {
  // The pattern repeats `chunks`; hash `total` bytes of it.
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  for (std::size_t done = 0; done < total; done += chunks.size())
    EVP_DigestUpdate(c, chunks.data(), std::min(chunks.size(), total - done));
  unsigned char md[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(c, md, &n);
  EVP_MD_CTX_free(c);
  char hex[65];
  for (unsigned i = 0; i < n; i++) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
  return hex;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; i++) v[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 9));
  return v;
}

TEST_F(KernelPeer, TcpBothWaysWithKernelAndDigest) {
  constexpr std::size_t kUp = 64u << 20, kDown = 16u << 20;
  auto upPattern = pattern(1 << 20, 1), downPattern = pattern(1 << 20, 2);
  int lfd = -1;
  std::promise<void> listening;
  auto server = inNamespace([&]() -> std::string {
    lfd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto sa = sockAddr(kKernelAddr, 7000);
    int on = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, 1) != 0) {
      listening.set_value();
      return "listen failed";
    }
    listening.set_value();
    int c = accept(lfd, nullptr, nullptr);
    ::close(lfd);
    if (c < 0) return "accept failed";
    // Receive everything, then answer with our own stream.
    EVP_MD_CTX* h = EVP_MD_CTX_new();
    EVP_DigestInit_ex(h, EVP_sha256(), nullptr);
    std::vector<std::uint8_t> buf(1 << 16);
    std::size_t got = 0;
    for (;;) {
      ssize_t n = read(c, buf.data(), buf.size());
      if (n <= 0) break;
      EVP_DigestUpdate(h, buf.data(), static_cast<std::size_t>(n));
      got += static_cast<std::size_t>(n);
    }
    unsigned char md[32];
    unsigned int mdn = 0;
    EVP_DigestFinal_ex(h, md, &mdn);
    EVP_MD_CTX_free(h);
    for (std::size_t sent = 0; sent < kDown;) {
      std::size_t n = std::min(downPattern.size(), kDown - sent);
      ssize_t w = write(c, downPattern.data(), n);
      if (w <= 0) break;
      sent += static_cast<std::size_t>(w);
      if (static_cast<std::size_t>(w) < n) continue;
    }
    ::close(c);
    char hex[65];
    for (unsigned i = 0; i < mdn; i++) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
    return std::to_string(got) + " " + hex;
  });
  listening.get_future().wait();

  auto ctx = withTimeout(Context::background(), 10s);
  auto conn = stack->dial(ctx.ctx, "tcp", std::string("[") + kKernelAddr + "]:7000");
  ASSERT_TRUE(conn) << conn.error().message();
  auto& c = **conn;
  for (std::size_t sent = 0; sent < kUp; sent += upPattern.size()) {
    auto w = c.write(upPattern);
    ASSERT_TRUE(w) << w.error().message();
  }
  ASSERT_TRUE(c.closeWrite());
  EVP_MD_CTX* h = EVP_MD_CTX_new();
  EVP_DigestInit_ex(h, EVP_sha256(), nullptr);
  std::vector<std::uint8_t> buf(1 << 16);
  std::size_t got = 0;
  c.setReadDeadline(DeadlineClock::now() + 120s);
  for (;;) {
    auto r = c.read(buf);
    ASSERT_TRUE(r) << r.error().message();
    if (*r == 0) break;
    EVP_DigestUpdate(h, buf.data(), *r);
    got += *r;
  }
  unsigned char md[32];
  unsigned int mdn = 0;
  EVP_DigestFinal_ex(h, md, &mdn);
  EVP_MD_CTX_free(h);
  char hex[65];
  for (unsigned i = 0; i < mdn; i++) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);

  ASSERT_EQ(server.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(server.get(), std::to_string(kUp) + " " + sha256Hex(upPattern, kUp));
  EXPECT_EQ(got, kDown);
  EXPECT_EQ(std::string(hex), sha256Hex(downPattern, kDown));
}

TEST_F(KernelPeer, UdpEchoThroughKernel) {
  std::promise<void> bound;
  auto echo = inNamespace([&]() -> int {
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto sa = sockAddr(kKernelAddr, 7001);
    int ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    bound.set_value();
    if (ok != 0) return -1;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<std::uint8_t> buf(65536);
    int echoed = 0;
    for (int i = 0; i < 3; i++) {
      sockaddr_in6 from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) break;
      sendto(fd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      echoed++;
    }
    ::close(fd);
    return echoed;
  });
  bound.get_future().wait();
  auto u = stack->listenUdp(0);
  ASSERT_TRUE(u);
  UdpAddr to{*IpAddr::parse(kKernelAddr), 7001};
  for (std::size_t size : {std::size_t{1}, std::size_t{1401}, std::size_t{60001}}) {
    auto msg = pattern(size, static_cast<std::uint8_t>(size));
    ASSERT_TRUE((*u)->writeTo(msg, to));
    std::vector<std::uint8_t> buf(65535);
    (*u)->setReadDeadline(DeadlineClock::now() + 10s);
    auto r = (*u)->readFrom(buf);
    ASSERT_TRUE(r) << r.error().message() << " (size " << size << ")";
    EXPECT_EQ(r->second, to);
    ASSERT_EQ(r->first, size);
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), buf.begin()));
  }
  EXPECT_EQ(echo.get(), 3);
}

TEST_F(KernelPeer, KernelPingsTheStack) {
  EXPECT_EQ(sh("ip netns exec " + ns_ + " ping -6 -c 2 -i 0.2 -W 5 -s 3000 " + kStackAddr), 0);
  // (The kernel also sends the interface's own chatter, so only the end is fixed.)
  EXPECT_TRUE(stack->diagnostics().ends_with("; error=")) << stack->diagnostics();
}

TEST_F(KernelPeer, KernelRefusedAndDialsIn) {
  auto ctx = withTimeout(Context::background(), 10s);
  auto refused = stack->dial(ctx.ctx, "tcp", std::string("[") + kKernelAddr + "]:7999");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kConnRefused)) << refused.error().message();

  auto l = stack->listenTcp(2222);
  ASSERT_TRUE(l);
  auto client = inNamespace([&]() -> std::string {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto sa = sockAddr(kStackAddr, 2222);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return "connect failed";
    const char hello[] = "SSH-2.0-test\r\n";
    (void)!write(fd, hello, sizeof hello - 1);
    char buf[64] = {};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "read failed";
  });
  auto s = (*l)->accept(ctx.ctx);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->remoteAddr().ip.toString(), kKernelAddr);
  std::vector<std::uint8_t> buf(64);
  auto r = (*s)->read(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*r)), "SSH-2.0-test\r\n");
  std::string banner = "SSH-2.0-stack\r\n";
  ASSERT_TRUE((*s)->write({reinterpret_cast<const std::uint8_t*>(banner.data()), banner.size()}));
  EXPECT_EQ(client.get(), banner);
}

}  // namespace
}  // namespace tv::overlay
