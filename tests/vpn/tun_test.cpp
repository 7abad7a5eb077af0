#include "vpn/linux/tun.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <span>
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
  EXPECT_EQ((std::vector<std::uint8_t>(p->begin() + 16, p->begin() + 20)), (std::vector<std::uint8_t>{10, 66, 1, 5}));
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
  std::vector<std::uint8_t> pkt = {0x45, 0, 0, 33,   0,    1,    0x40, 0, 64, 17, 0, 0,   10,  66,  1,   5,  10,
                                   66,   0, 2, 0x27, 0x0F, 0x1E, 0x61, 0, 13, 0,  0, 'h', 'e', 'l', 'l', 'o'};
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

// A TCP peer at 10.66.1.5:4444 played through the TUN against the kernel's
// socket on 10.66.0.2:7777, with the TUN's offloads on and off: segments
// written in one batch reach the socket (merged into one packet when the
// offloads are on), and what the socket sends comes out as segments no
// larger than the MSS we announced, with correct checksums (the kernel
// leaves them to the device when the offloads are on).
class TunTcpTest : public TunTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (!GetParam()) ::setenv("TORVANE_TUN_OFFLOAD", "0", 1);
    TunTest::SetUp();
    ::unsetenv("TORVANE_TUN_OFFLOAD");
  }

  static constexpr std::uint16_t kMss = 1200;

  // IPv4 + TCP from 10.66.1.5:4444 to 10.66.0.2:7777, checksums filled in.
  static std::vector<std::uint8_t> segment(std::uint16_t id, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                                           std::span<const std::uint8_t> data, bool mssOption = false) {
    std::size_t tcpHeader = mssOption ? 24 : 20;
    std::vector<std::uint8_t> p(20 + tcpHeader + data.size());
    auto put16 = [](std::uint8_t* at, std::size_t v) {
      at[0] = static_cast<std::uint8_t>(v >> 8);
      at[1] = static_cast<std::uint8_t>(v);
    };
    p[0] = 0x45;
    put16(&p[2], p.size());
    put16(&p[4], id);
    p[6] = 0x40;
    p[8] = 64;
    p[9] = 6;
    std::memcpy(&p[12], "\x0a\x42\x01\x05\x0a\x42\x00\x02", 8);
    auto c = checksum(p.data(), 20);
    put16(&p[10], c);
    std::uint8_t* t = &p[20];
    put16(t, 4444);
    put16(t + 2, 7777);
    put16(t + 4, seq >> 16);
    put16(t + 6, seq & 0xffff);
    put16(t + 8, ack >> 16);
    put16(t + 10, ack & 0xffff);
    t[12] = static_cast<std::uint8_t>(tcpHeader / 4 << 4);
    t[13] = flags;
    put16(t + 14, 65535);
    if (mssOption) {
      t[20] = 2;
      t[21] = 4;
      put16(t + 22, kMss);
    }
    if (!data.empty()) std::memcpy(t + tcpHeader, data.data(), data.size());
    put16(t + 16, tcpChecksum(p));
    return p;
  }

  // The TCP checksum of an IPv4 packet as it stands (0 when correct and
  // computed over the field too).
  static std::uint16_t tcpChecksum(const std::vector<std::uint8_t>& p) {
    std::size_t tcpLength = p.size() - 20;
    std::vector<std::uint8_t> pseudo(p.begin() + 12, p.begin() + 20);
    pseudo.insert(pseudo.end(),
                  {0, 6, static_cast<std::uint8_t>(tcpLength >> 8), static_cast<std::uint8_t>(tcpLength)});
    pseudo.insert(pseudo.end(), p.begin() + 20, p.end());
    std::vector<std::uint8_t> copy = pseudo;
    copy[12 + 16] = copy[12 + 17] = 0;
    return checksum(copy.data(), copy.size());
  }

  static std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
  }

  // The TCP packets the kernel sends from 7777, read in batches.
  std::vector<std::vector<std::uint8_t>> readTcp(std::size_t atLeast, bool withData) {
    std::vector<std::vector<std::uint8_t>> got;
    std::vector<std::vector<std::uint8_t>> storage(16, std::vector<std::uint8_t>(2000));
    std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<std::size_t> sizes(bufs.size());
    while (got.size() < atLeast) {
      auto n = dev->readPackets(bufs, sizes, 0);
      if (!n) {
        ADD_FAILURE() << n.error().message();
        break;
      }
      for (std::size_t i = 0; i < *n; ++i) {
        auto& b = storage[i];
        if (sizes[i] < 40 || b[0] != 0x45 || b[9] != 6 || ((b[20] << 8) | b[21]) != 7777) continue;
        std::vector<std::uint8_t> p(b.begin(), b.begin() + static_cast<long>(sizes[i]));
        if (withData && p.size() == 20 + std::size_t(p[32] >> 4) * 4) continue;
        got.push_back(std::move(p));
      }
    }
    return got;
  }
};

TEST_P(TunTcpTest, SegmentsBothWaysThroughAKernelSocket) {
  EXPECT_EQ(dev->offloads(), GetParam());
  EXPECT_EQ(dev->batchSize() > 1, GetParam());
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ls, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(7777);
  inet_pton(AF_INET, "10.66.0.2", &at.sin_addr);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(ls, 1), 0);

  std::uint32_t seq = 1000;
  ASSERT_TRUE(dev->write(segment(1, seq, 0, 0x02, {}, true)));
  auto synAck = readTcp(1, false);
  ASSERT_EQ(synAck.size(), 1u);
  ASSERT_EQ(synAck[0][33], 0x12);
  std::uint32_t theirs = get32(&synAck[0][24]) + 1;
  ++seq;
  ASSERT_TRUE(dev->write(segment(2, seq, theirs, 0x10, {})));
  int cs = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(cs, 0);

  // Ours: three full segments and a short one in one batch.
  std::vector<std::uint8_t> data(3500);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 1);
  std::vector<std::vector<std::uint8_t>> batch;
  for (std::size_t off = 0; off < data.size(); off += 1000) {
    auto part = std::span(data).subspan(off, std::min<std::size_t>(1000, data.size() - off));
    batch.push_back(segment(static_cast<std::uint16_t>(3 + off / 1000), seq + static_cast<std::uint32_t>(off), theirs,
                            off + 1000 >= data.size() ? 0x18 : 0x10, part));
  }
  std::vector<std::span<const std::uint8_t>> views(batch.begin(), batch.end());
  auto w = dev->writePackets(views, 0);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(*w, batch.size());
  std::vector<std::uint8_t> received(data.size());
  std::size_t have = 0;
  timeval tv{10, 0};
  ::setsockopt(cs, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (have < received.size()) {
    auto n = ::recv(cs, received.data() + have, received.size() - have, 0);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(received, data);
  seq += static_cast<std::uint32_t>(data.size());

  // Theirs: within the initial window, so no acknowledgement is needed.
  std::vector<std::uint8_t> reply(9000);
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i * 7 + 5);
  ASSERT_EQ(::send(cs, reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
  std::vector<std::uint8_t> stream;
  std::uint32_t next = theirs;
  while (stream.size() < reply.size()) {
    auto got = readTcp(1, true);
    ASSERT_FALSE(got.empty());
    for (auto& p : got) {
      EXPECT_LE(p.size(), 40u + kMss);
      EXPECT_EQ(checksum(p.data(), 20), 0) << "IPv4 header checksum";
      EXPECT_EQ(tcpChecksum(p), ((p[36] << 8) | p[37])) << "TCP checksum";
      ASSERT_EQ(get32(&p[24]), next);
      std::size_t header = 20 + std::size_t(p[32] >> 4) * 4;
      stream.insert(stream.end(), p.begin() + static_cast<long>(header), p.end());
      next += static_cast<std::uint32_t>(p.size() - header);
    }
  }
  EXPECT_EQ(stream, reply);
  ::close(cs);
  ::close(ls);
}

INSTANTIATE_TEST_SUITE_P(Offloads, TunTcpTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "on" : "off"; });

}  // namespace
}  // namespace tv::vpn::test
