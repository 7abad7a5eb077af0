#include "vpn/linux/tun.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "netns.h"
#include "vpn/linux/netlink.h"

namespace tv::vpn::test {
namespace {

// A TUN with 10.66.0.2/32, up, and 10.66.1.0/24 routed into it.
class TunTest : public NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto d = sys::TunDevice::open("tvt0");
    ASSERT_TRUE(d) << d.error().message();
    dev = *d;
    ASSERT_EQ(tool({"ip", "addr", "add", "10.66.0.2/32", "dev", "tvt0"}), 0);
    ASSERT_EQ(tool({"ip", "link", "set", "tvt0", "up"}), 0);
    ASSERT_EQ(tool({"ip", "route", "add", "10.66.1.0/24", "dev", "tvt0"}), 0);
  }
  void TearDown() override {
    if (dev) (void)dev->close();
    NetnsTest::TearDown();
  }

  // Sends a UDP datagram that the kernel routes into the TUN.
  void sendOut(std::size_t payload, std::uint16_t port = 9999) {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "10.66.1.5", &to.sin_addr);
    std::vector<char> data(payload, 'x');
    ASSERT_EQ(::sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(payload));
    ::close(s);
  }

  // The next UDP packet for `port` (the kernel may also send other packets,
  // such as IPv6 router solicitations, into the interface).
  Result<std::vector<std::uint8_t>> readUdp(std::uint16_t port) {
    std::vector<std::uint8_t> buf(65535);
    for (;;) {
      auto n = dev->read(buf);
      if (!n) return n.error();
      if (*n >= 28 && (buf[0] >> 4) == 4 && buf[9] == 17 && ((buf[22] << 8) | buf[23]) == port)
        return std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<long>(*n));
    }
  }

  std::shared_ptr<sys::TunDevice> dev;
};

TEST_F(TunTest, ReadsWhatTheKernelRoutesIntoIt) {
  sendOut(100);
  auto p = readUdp(9999);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->size(), 128u);
  EXPECT_EQ((std::vector<std::uint8_t>(p->begin() + 16, p->begin() + 20)),
            (std::vector<std::uint8_t>{10, 66, 1, 5}));
}

TEST_F(TunTest, ShortBufferLosesOnlyThatPacket) {
  sendOut(1000, 9998);
  sendOut(10, 9999);
  std::vector<std::uint8_t> small(64);
  bool sawShort = false;
  for (int i = 0; i < 20 && !sawShort; ++i) {
    auto n = dev->read(small);
    if (!n) {
      EXPECT_TRUE(n.error().is(kShortBuffer)) << n.error().message();
      sawShort = true;
    }
  }
  EXPECT_TRUE(sawShort);
  auto next = readUdp(9999);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->size(), 38u);
  EXPECT_FALSE(dev->failures().ready());
}

std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

TEST_F(TunTest, WrittenPacketReachesLocalSocket) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(7777);
  inet_pton(AF_INET, "10.66.0.2", &at.sin_addr);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);

  // IPv4 + UDP from 10.66.1.5:9999 to 10.66.0.2:7777, payload "hello".
  std::vector<std::uint8_t> pkt = {0x45, 0, 0, 33, 0, 1, 0x40, 0, 64, 17, 0, 0, 10, 66, 1, 5, 10, 66, 0, 2,
                                   0x27, 0x0F, 0x1E, 0x61, 0, 13, 0, 0, 'h', 'e', 'l', 'l', 'o'};
  auto c = checksum(pkt.data(), 20);
  pkt[10] = static_cast<std::uint8_t>(c >> 8);
  pkt[11] = static_cast<std::uint8_t>(c);
  auto n = dev->write(pkt);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, pkt.size());

  char got[16] = {};
  timeval tv{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::recv(s, got, sizeof got, 0), 5);
  EXPECT_EQ(std::string(got, 5), "hello");
  ::close(s);
}

TEST_F(TunTest, WriteRefusesEmptyAndOversizedPackets) {
  std::vector<std::uint8_t> empty, huge(65536, 0x45);
  for (auto* p : {&empty, &huge}) {
    auto n = dev->write(*p);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "неверный размер IP пакета");
  }
  EXPECT_FALSE(dev->failures().ready());
}

TEST_F(TunTest, CloseEndsWaitingReadAndRemovesInterface) {
  std::atomic<bool> ended{false};
  Result<std::size_t> readResult = std::size_t{0};
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(2000);
    // Skip whatever the kernel sends on its own until Close ends the stream.
    for (;;) {
      readResult = dev->read(buf);
      if (!readResult) break;
    }
    ended = true;
  });
  std::thread other([&] { (void)dev->close(); });
  EXPECT_TRUE(dev->close());
  other.join();
  reader.join();
  ASSERT_FALSE(readResult);
  EXPECT_TRUE(readResult.error().is(kEndOfStream)) << readResult.error().message();

  std::vector<std::uint8_t> buf(100), pkt(40, 0x45);
  auto r = dev->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kEndOfStream));
  auto w = dev->write(pkt);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(kClosed));
  EXPECT_EQ(w.error().message(), "io: read/write on closed pipe");

  auto nl = sys::Netlink::open();
  ASSERT_TRUE(nl);
  EXPECT_FALSE(nl->linkIndex("tvt0"));
  EXPECT_FALSE(dev->failures().ready());
}

TEST_F(TunTest, CloseRunsHooksNewestFirstBeforeTheInterfaceGoes) {
  std::vector<std::string> order;
  auto nl = sys::Netlink::open();
  ASSERT_TRUE(nl);
  dev->onClose([&] { order.push_back(std::string("first:") + (nl->linkIndex("tvt0") ? "up" : "gone")); });
  dev->onClose([&] { order.push_back("second"); });
  (void)dev->close();
  (void)dev->close();
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first:up"}));
}

}  // namespace
}  // namespace tv::vpn::test
