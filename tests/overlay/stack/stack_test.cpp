// Two stacks joined back to back by an in-memory packet pipe.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "base/context.h"
#include "support/packet_pipe.h"
#include "overlay/stack/stack.h"
#include "helpers.h"

namespace tv::overlay {
namespace {

using namespace std::chrono_literals;
using testing::addr16;

constexpr const char* kAddrA = "201:db8::a";
constexpr const char* kAddrB = "202:db8:1::b";

// Stack addresses are exclusive within the process, as the StackAddress test below checks. The
// pair must therefore be gone before the next test's SetUp creates the same two addresses again.
// gtest builds a new fixture object for each test, which sees to that.
class TwoStacks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [ea, eb] = test::makePacketPipe();
    auto sa = Stack::create(ea, addr16(kAddrA));
    ASSERT_TRUE(sa) << sa.error().message();
    auto sb = Stack::create(eb, addr16(kAddrB));
    ASSERT_TRUE(sb) << sb.error().message();
    // The members are set once both stacks exist. A failed ASSERT in SetUp makes gtest skip the
    // test body, so the bodies use a and b without a null check.
    a = std::move(*sa);
    b = std::move(*sb);
  }

  // A connection from a to a listener on b, and b's end of it.
  std::pair<std::unique_ptr<StreamConn>, std::unique_ptr<StreamConn>> connect() {
    // Port 0 lets the stack pick a free port, which is read back through addr() for the dial. The
    // dial returns before accept is called on this same thread, so the handshake has to complete
    // with nobody waiting in accept.
    auto l = b->listenTcp(0);
    EXPECT_TRUE(l);
    auto ctx = withTimeout(Context::background(), 10s);
    auto c = a->dial(ctx.ctx, "tcp", "[" + std::string(kAddrB) + "]:" + std::to_string((*l)->addr().port));
    EXPECT_TRUE(c) << c.error().message();
    auto s = (*l)->accept(ctx.ctx);
    EXPECT_TRUE(s) << s.error().message();
    // The listener is destroyed on return, so the accepted connection has to outlive the listener
    // it came from.
    return {std::move(*c), std::move(*s)};
  }

  std::unique_ptr<Stack> a, b;
};

// The span borrows the string's memory. With a temporary argument, as in write(bytes("hello")), it
// is valid until the end of that full expression and must not be stored.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST_F(TwoStacks, UdpBothWaysWithSenderAndRealPort) {
  auto ua = a->listenUdp(0);
  ASSERT_TRUE(ua) << ua.error().message();
  auto ub = b->listenUdp(51820);
  ASSERT_TRUE(ub) << ub.error().message();
  UdpAddr la = (*ua)->localAddr();
  EXPECT_EQ(la.ip.toString(), kAddrA);
  EXPECT_NE(la.port, 0);  // the port the stack chose
  EXPECT_EQ((*ub)->localAddr().toString(), "[202:db8:1::b]:51820");

  // Small and near-maximal datagrams, each way.
  for (std::size_t size : {std::size_t{1}, std::size_t{1400}, std::size_t{65000}}) {
    std::vector<std::uint8_t> msg(size);
    // The pattern depends on the size, so the rounds start with different bytes: 1, 120 and 232
    // for sizes 1, 1400 and 65000. The step of 7 is odd, so the bytes repeat after 256 positions
    // and a misplaced block shows up.
    for (std::size_t i = 0; i < size; i++) msg[i] = static_cast<std::uint8_t>(i * 7 + size);
    auto w = (*ua)->writeTo(msg, (*ub)->localAddr());
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(*w, size);
    std::vector<std::uint8_t> buf(65535);
    (*ub)->setReadDeadline(DeadlineClock::now() + 10s);
    auto r = (*ub)->readFrom(buf);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->second, la);
    ASSERT_EQ(r->first, size);
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), buf.begin()));

    // Reversing makes the reply differ from the request for the larger sizes, so a request that
    // came back unchanged would not pass as the answer.
    std::reverse(msg.begin(), msg.end());
    // The reply goes to the sender address that readFrom reported, which proves that the address
    // is usable as a destination and not just printable.
    ASSERT_TRUE((*ub)->writeTo(msg, r->second));
    (*ua)->setReadDeadline(DeadlineClock::now() + 10s);
    auto back = (*ua)->readFrom(buf);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->second, (*ub)->localAddr());
    ASSERT_EQ(back->first, size);
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), buf.begin()));
  }
}

TEST_F(TwoStacks, UdpPortInUseAndOversizedDatagram) {
  auto u1 = b->listenUdp(4000);
  ASSERT_TRUE(u1);
  auto u2 = b->listenUdp(4000);
  ASSERT_FALSE(u2);
  EXPECT_EQ(u2.error().message(), "address already in use");
  // The same port on the other stack is a different socket address.
  EXPECT_TRUE(a->listenUdp(4000));
  // One byte too many: a 40-byte IPv6 header and an 8-byte UDP header leave 65487 of 65535 bytes
  // for the payload, and this asks for 65488.
  std::vector<std::uint8_t> big(65535 - 40 - 8 + 1);
  auto w = (*u1)->writeTo(big, UdpAddr{*IpAddr::parse(kAddrA), 4000});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "message too long");
}

TEST_F(TwoStacks, UdpReadDeadline) {
  auto u = a->listenUdp(0);
  ASSERT_TRUE(u);
  std::vector<std::uint8_t> buf(100);
  (*u)->setReadDeadline(DeadlineClock::now() + 50ms);
  auto r = (*u)->readFrom(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kTimeout));
  EXPECT_EQ(r.error().message(), "i/o timeout");
  // A deadline moved while a read waits takes effect at once.
  (*u)->setReadDeadline(kNoDeadline);
  auto pending = std::async(std::launch::async, [&] { return (*u)->readFrom(buf); });
  // Gives the other thread time to block in readFrom. The deadline in the past then has to wake a
  // waiting read, not merely be noticed when a read starts.
  std::this_thread::sleep_for(50ms);
  (*u)->setReadDeadline(DeadlineClock::now() - 1s);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto late = pending.get();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(kTimeout));
}

// The UDP checksum as RFC 2460 spells it, one 16-bit word at a time.
std::uint16_t referenceUdpChecksum(std::span<const std::uint8_t> pkt) {
  // 32 bits are enough without folding on the way: the longest datagram has 32768 words of at most
  // 0xffff, which stays below 2^31, and the pseudo-header adds little.
  std::uint32_t sum = 0;
  // The length comes from the IPv6 header's payload length. It equals the UDP length here because
  // no extension headers stand between the two headers.
  std::size_t ulen = std::size_t(pkt[4]) << 8 | pkt[5];
  auto add = [&](std::span<const std::uint8_t> b) {
    // A last odd byte counts as the high half of a word padded with zero: {1, 2, 3} adds 0x0102 +
    // 0x0300 = 0x0402.
    for (std::size_t i = 0; i < b.size(); i += 2) sum += std::uint32_t(b[i]) << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
  };
  // The pseudo-header: the 32 bytes from offset 8 are the source and destination addresses. The
  // UDP length and protocol number 17 follow in the next statement.
  add(pkt.subspan(8, 32));
  sum += std::uint32_t(ulen) + 17;
  std::vector<std::uint8_t> udp(pkt.begin() + 40, pkt.begin() + 40 + std::ptrdiff_t(ulen));
  // The checksum field counts as zero, so the function gives the same answer for a packet still
  // being built and for one read off the wire with its checksum filled in.
  udp[6] = udp[7] = 0;
  add(udp);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  std::uint16_t c = std::uint16_t(~sum);
  // A computed zero is sent as 0xffff, because a zero in the field means that no checksum was
  // made.
  return c == 0 ? 0xffff : c;
}

std::vector<std::uint8_t> udpPacket(const char* src, std::uint16_t sport, const char* dst, std::uint16_t dport,
                                    std::span<const std::uint8_t> payload) {
  // 40 bytes of IPv6 header plus 8 of UDP header, all zero to begin with. A 5-byte payload gives a
  // packet of 53 bytes and a ulen of 13.
  std::vector<std::uint8_t> p(48 + payload.size());
  std::size_t ulen = 8 + payload.size();
  p[0] = 0x60;
  p[4] = std::uint8_t(ulen >> 8), p[5] = std::uint8_t(ulen);
  // Next header 17 is UDP, and 64 is the hop limit.
  p[6] = 17, p[7] = 64;
  auto s = addr16(src), d = addr16(dst);
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  p[40] = std::uint8_t(sport >> 8), p[41] = std::uint8_t(sport);
  p[42] = std::uint8_t(dport >> 8), p[43] = std::uint8_t(dport);
  p[44] = p[4], p[45] = p[5];
  std::copy(payload.begin(), payload.end(), p.begin() + 48);
  // This has to come last, since the checksum covers the addresses, ports, length and payload
  // written above.
  std::uint16_t c = referenceUdpChecksum(p);
  p[46] = std::uint8_t(c >> 8), p[47] = std::uint8_t(c);
  return p;
}

// A stack facing raw packets: what it writes for a UDP socket, and which
// arriving datagrams reach the socket.
TEST(RawUdp, DatagramsOnTheWireAndWhichOnesAreTaken) {
  auto [mine, wire] = test::makePacketPipe();
  auto st = Stack::create(mine, addr16(kAddrA));
  ASSERT_TRUE(st) << st.error().message();
  auto u = (*st)->listenUdp(5000);
  ASSERT_TRUE(u) << u.error().message();
  std::vector<std::uint8_t> buf(65535);

  // Outgoing, odd and even lengths around the checksum's 32-byte steps, with
  // bytes that carry in every word: header fields and a checksum the RFC way.
  for (std::size_t size : {0, 1, 31, 32, 33, 95, 1281, 1400, 9000}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> msg(size);
    for (std::size_t i = 0; i < size; ++i) msg[i] = i % 3 ? 0xff : std::uint8_t(i * 131 + 7);
    ASSERT_TRUE((*u)->writeTo(msg, UdpAddr{*IpAddr::parse(kAddrB), 51820}));
    auto n = wire->read(buf);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 48 + size);
    std::span<const std::uint8_t> p(buf.data(), *n);
    EXPECT_EQ(p[0], 0x60);
    EXPECT_EQ(p[6], 17);
    EXPECT_EQ(std::size_t(p[4]) << 8 | p[5], 8 + size);
    EXPECT_TRUE(std::equal(p.begin() + 8, p.begin() + 24, addr16(kAddrA).begin()));
    EXPECT_TRUE(std::equal(p.begin() + 24, p.begin() + 40, addr16(kAddrB).begin()));
    EXPECT_EQ(std::uint16_t(p[40] << 8 | p[41]), 5000);
    EXPECT_EQ(std::uint16_t(p[42] << 8 | p[43]), 51820);
    EXPECT_EQ(std::uint16_t(p[46] << 8 | p[47]), referenceUdpChecksum(p));
  }

  // Incoming: only well-formed datagrams with a right checksum are read.
  const std::uint8_t data[] = {1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
    bool taken;
  };
  const Case cases[] = {
      {"well formed", [](auto&) {}, true},
      {"bad checksum", [](auto& p) { p[47] ^= 1; }, false},
      // lwIP takes "no checksum" even over IPv6, as it always did here.
      {"zero checksum", [](auto& p) { p[46] = p[47] = 0; }, true},
      {"payload bit flipped", [](auto& p) { p[50] ^= 0x10; }, false},
      {"UDP length beyond the packet", [](auto& p) { p[45] += 1; }, false},
      {"trailing bytes after the datagram", [](auto& p) { p.push_back(0); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = udpPacket(kAddrB, 7777, kAddrA, 5000, data);
    c.spoil(p);
    ASSERT_TRUE(wire->write(p));
    (*u)->setReadDeadline(DeadlineClock::now() + (c.taken ? 5s : 200ms));
    auto r = (*u)->readFrom(buf);
    if (!c.taken) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->first, sizeof data);
    EXPECT_EQ(r->second.toString(), "[202:db8:1::b]:7777");
    EXPECT_TRUE(std::equal(data, data + sizeof data, buf.begin()));
  }

  // An unbound port is still lwIP's to answer: ICMPv6 port unreachable.
  ASSERT_TRUE(wire->write(udpPacket(kAddrB, 7777, kAddrA, 5001, data)));
  auto n = wire->read(buf);
  ASSERT_TRUE(n);
  ASSERT_GE(*n, 48u);
  EXPECT_EQ(buf[6], 58);
  EXPECT_EQ(buf[40], 1);  // destination unreachable
  EXPECT_EQ(buf[41], 4);  // port unreachable

  // Once the socket is closed its port can be bound again, and datagrams go
  // to the new socket.
  ASSERT_TRUE((*u)->close());
  Result<std::unique_ptr<PacketConn>> again = Error("not yet");
  ASSERT_TRUE(testing::eventually([&] { return bool(again = (*st)->listenUdp(5000)); }));
  ASSERT_TRUE(wire->write(udpPacket(kAddrB, 7777, kAddrA, 5000, data)));
  (*again)->setReadDeadline(DeadlineClock::now() + 5s);
  auto r = (*again)->readFrom(buf);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->first, sizeof data);
  (*st)->close();
}

// The way in that skips the stack's reader: which packets the taker places
// on the socket itself, and a batched read taking them in their order.
TEST(RawUdp, TheDatagramTakerPlacesOnlyPlainDatagramsForBoundPortsAndBatchesKeepOrder) {
  auto [mine, wire] = test::makePacketPipe();
  auto st = Stack::create(mine, addr16(kAddrA));
  ASSERT_TRUE(st) << st.error().message();
  auto u = (*st)->listenUdp(5000);
  ASSERT_TRUE(u) << u.error().message();
  auto take = (*st)->datagramTaker();
  auto flush = (*st)->datagramFlush();
  const std::uint8_t data[] = {9, 8, 7};
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
    bool taken;
  };
  const Case cases[] = {
      {"well formed", [](auto&) {}, true},
      {"bad checksum", [](auto& p) { p[47] ^= 1; }, false},
      // Left to lwIP, which has its own rules for it.
      {"zero checksum", [](auto& p) { p[46] = p[47] = 0; }, false},
      {"unbound port", [](auto& p) { p[43] = 0x89; }, false},
      {"to another address", [](auto& p) { p[39] ^= 1; }, false},
      {"not IPv6", [](auto& p) { p[0] = 0x45; }, false},
      {"truncated", [](auto& p) { p.resize(44); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = udpPacket(kAddrB, 7777, kAddrA, 5000, data);
    c.spoil(p);
    EXPECT_EQ(take(p), c.taken);
  }

  // Five more behind the first: a batch of four, then the rest, in order.
  // They reach the socket when the run is flushed.
  for (std::uint8_t i = 1; i <= 5; ++i) {
    const std::uint8_t d[] = {i, i};
    ASSERT_TRUE(take(udpPacket(kAddrB, 7000 + i, kAddrA, 5000, d)));
  }
  flush();
  std::vector<std::vector<std::uint8_t>> storage(4, std::vector<std::uint8_t>(2048));
  std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
  std::size_t sizes[4] = {};
  UdpAddr from[4];
  (*u)->setReadDeadline(DeadlineClock::now() + 5s);
  auto n = (*u)->readBatch(bufs, sizes, from);
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_EQ(*n, 4u);
  EXPECT_EQ(sizes[0], sizeof data);
  EXPECT_EQ(from[0].port, 7777);
  EXPECT_TRUE(std::equal(data, data + sizeof data, storage[0].begin()));
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(sizes[i], 2u);
    EXPECT_EQ(storage[i][0], i);
    EXPECT_EQ(from[i].port, 7000 + i);
  }
  n = (*u)->readBatch(bufs, sizes, from);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 2u);
  EXPECT_EQ(storage[0][0], 4);
  EXPECT_EQ(storage[1][0], 5);

  // A reader already waiting gets the whole run once it is flushed.
  std::promise<std::size_t> got;
  (*u)->setReadDeadline(kNoDeadline);
  std::thread reader([&] {
    auto r = (*u)->readBatch(bufs, sizes, from);
    got.set_value(r ? *r : 0);
  });
  auto result = got.get_future();
  for (std::uint8_t i = 6; i <= 8; ++i) {
    const std::uint8_t d[] = {i};
    ASSERT_TRUE(take(udpPacket(kAddrB, 7000 + i, kAddrA, 5000, d)));
  }
  EXPECT_NE(result.wait_for(50ms), std::future_status::ready) << "read before the flush";
  flush();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  reader.join();
  EXPECT_EQ(result.get(), 3u);
  EXPECT_EQ(storage[0][0], 6);
  EXPECT_EQ(storage[2][0], 8);

  // Nothing is taken once the stack is closed, nor once it is gone.
  (*st)->close();
  EXPECT_FALSE(take(udpPacket(kAddrB, 7777, kAddrA, 5000, data)));
  u->reset();
  st->reset();
  EXPECT_FALSE(take(udpPacket(kAddrB, 7777, kAddrA, 5000, data)));
}

// Fills buf with a reproducible byte sequence (splitmix64).
struct ByteSource {
  std::uint64_t state;
  void fill(std::span<std::uint8_t> buf) {
    // Each step yields eight bytes, low byte first, and a short tail discards the rest: filling 10
    // bytes advances the state twice and drops 6. The stream thus depends on how it is cut into
    // calls, which is why the tests compare digests instead of generating it again on the
    // receiving side.
    for (std::size_t i = 0; i < buf.size(); i += 8) {
      std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      for (std::size_t k = 0; k < 8 && i + k < buf.size(); k++) buf[i + k] = static_cast<std::uint8_t>(z >> (8 * k));
    }
  }
};

// Owns its context and frees it in the destructor, so an object is used where it was made and not
// copied.
struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  void update(std::span<const std::uint8_t> b) { EVP_DigestUpdate(ctx, b.data(), b.size()); }
  // Finishes the digest, so it is called once, after the last update.
  std::string hex() {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; i++) {
      s += d[md[i] >> 4];
      s += d[md[i] & 15];
    }
    return s;
  }
};

// Sends `total` bytes in uneven writes, then ends the direction; returns the
// digest of what was sent.
std::string sendAll(StreamConn& c, std::size_t total, std::uint64_t seed) {
  ByteSource src{seed};
  Sha256 sha;
  std::vector<std::uint8_t> buf(200 * 1024 + 17);
  std::size_t sent = 0, step = 1;
  while (sent < total) {
    // Write sizes run through the multiples of 4099 from 4099 to 200851. The fiftieth would be
    // 204950 and is cut to the buffer's 204817, and the last write is cut to what is left of
    // total.
    std::size_t n = std::min({buf.size(), total - sent, step * 4099});
    step = step % 50 + 1;
    std::span<std::uint8_t> chunk(buf.data(), n);
    src.fill(chunk);
    sha.update(chunk);
    auto w = c.write(chunk);
    // A failure is returned as text in place of the digest, so the caller's comparison with the
    // received digest fails and prints the reason.
    if (!w) return "write failed: " + w.error().message();
    if (*w != n) return "short write";
    sent += n;
  }
  // Without this the receiver would see no end of stream and would wait until its deadline.
  if (auto s = c.closeWrite(); !s) return "close write failed: " + s.error().message();
  return sha.hex();
}

// Reads to the end of the stream; returns the digest and the byte count.
std::pair<std::string, std::size_t> receiveAll(StreamConn& c) {
  Sha256 sha;
  // An odd size that does not line up with the write sizes, so reads cross the boundaries between
  // writes.
  std::vector<std::uint8_t> buf(64 * 1024 + 3);
  std::size_t got = 0;
  // One deadline for the whole stream; it is not renewed after each read.
  c.setReadDeadline(DeadlineClock::now() + 120s);
  for (;;) {
    auto r = c.read(buf);
    if (!r) return {"read failed: " + r.error().message(), got};
    // A successful read of zero bytes means end of stream, not that data is still to come.
    if (*r == 0) break;
    sha.update({buf.data(), *r});
    got += *r;
  }
  return {sha.hex(), got};
}

TEST_F(TwoStacks, TcpTransfer64MiBBothWaysWithDigest) {
  auto [client, server] = connect();
  ASSERT_TRUE(client && server);
  EXPECT_EQ(client->remoteAddr(), server->localAddr());
  EXPECT_EQ(server->remoteAddr(), client->localAddr());
  EXPECT_EQ(client->localAddr().ip.toString(), kAddrA);
  EXPECT_NE(client->localAddr().port, 0);

  constexpr std::size_t kUp = 64u << 20, kDown = 16u << 20;
  // Both senders and both receivers run at the same time, since a sender with no reader would
  // block once the window filled. The seeds differ, so data from the wrong direction would not
  // match.
  auto up = std::async(std::launch::async, [&] { return sendAll(*client, kUp, 1); });
  auto down = std::async(std::launch::async, [&] { return sendAll(*server, kDown, 2); });
  auto gotUp = std::async(std::launch::async, [&] { return receiveAll(*server); });
  auto gotDown = receiveAll(*client);
  auto sentUp = up.get(), sentDown = down.get();
  auto recvUp = gotUp.get();
  // The count separates lost bytes from altered ones, which would show up in the digest alone.
  EXPECT_EQ(recvUp.second, kUp);
  EXPECT_EQ(recvUp.first, sentUp);
  EXPECT_EQ(gotDown.second, kDown);
  EXPECT_EQ(gotDown.first, sentDown);
  EXPECT_TRUE(client->close());
  EXPECT_TRUE(server->close());
}

TEST_F(TwoStacks, TcpCloseDeliversQueuedDataThenEndOfStream) {
  auto [client, server] = connect();
  ASSERT_TRUE(client && server);
  std::vector<std::uint8_t> data(3u << 20, 0x5A);
  // This returns before anyone reads on the server, so the two stacks have to hold the full 3 MiB
  // between them.
  ASSERT_TRUE(client->write(data));
  ASSERT_TRUE(client->close());  // at once: the data is still queued
  auto got = receiveAll(*server);
  EXPECT_EQ(got.second, data.size());
  // Closed locally: further calls fail with the closed-connection error.
  auto r = client->read(data);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kClosed));
  auto w = client->write(data);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "use of closed network connection");
  EXPECT_TRUE(client->close());  // again: harmless
}

TEST_F(TwoStacks, TcpBothHalfClosesEndInEndOfStream) {
  auto [client, server] = connect();
  ASSERT_TRUE(client && server);
  ASSERT_TRUE(client->write(bytes("last words")));
  ASSERT_TRUE(client->closeWrite());
  // The client's FIN arrives first, so the server's FIN is the last one: once
  // it is acknowledged the server's connection is gone from the stack, and its
  // unread data and end of stream must survive that.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(server->closeWrite());
  std::this_thread::sleep_for(200ms);
  std::vector<std::uint8_t> buf(64);
  server->setReadDeadline(DeadlineClock::now() + 10s);
  auto r = server->read(buf);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*r)), "last words");
  auto end = server->read(buf);
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(*end, 0u);
  // closeWrite ended the sending side alone: the reads above still worked, while a write reports a
  // closed connection.
  auto w = server->write(bytes("more"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(kClosed));
  client->setReadDeadline(DeadlineClock::now() + 10s);
  auto cend = client->read(buf);
  ASSERT_TRUE(cend) << cend.error().message();
  EXPECT_EQ(*cend, 0u);
}

TEST_F(TwoStacks, TcpReadDeadlineAndCloseWakeBlockedReader) {
  auto [client, server] = connect();
  ASSERT_TRUE(client && server);
  std::vector<std::uint8_t> buf(16);
  client->setReadDeadline(DeadlineClock::now() + 50ms);
  auto r = client->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kTimeout));
  // The connection survives a timeout.
  client->setReadDeadline(kNoDeadline);
  ASSERT_TRUE(server->write(bytes("hello")));
  auto ok = client->read(buf);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*ok)), "hello");

  auto blocked = std::async(std::launch::async, [&] { return client->read(buf); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(client->close());
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  auto res = blocked.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(kClosed));
}

TEST_F(TwoStacks, TcpWriteBlocksOnFullWindowUntilDeadline) {
  auto [client, server] = connect();
  ASSERT_TRUE(client && server);
  // Nobody reads on the server: the window and the send buffers fill up.
  client->setWriteDeadline(DeadlineClock::now() + 2s);
  std::vector<std::uint8_t> chunk(1 << 20, 1);
  // Starts as a success so that the loop condition lets the first write run.
  Result<std::size_t> w = std::size_t{0};
  std::size_t total = 0;
  // The bound ends the test if writes never block: 64 rounds would send 64 MiB, w would still hold
  // a success, and the check below would fail.
  for (int i = 0; i < 64 && w; i++) {
    w = client->write(chunk);
    if (w) total += *w;
  }
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(kTimeout));
  EXPECT_LT(total, 64u << 20);
}

TEST_F(TwoStacks, ListenerHonoursContextAndResetsUnacceptedOnClose) {
  auto l = b->listenTcp(0);
  ASSERT_TRUE(l);
  auto wait = withTimeout(Context::background(), 50ms);
  auto none = (*l)->accept(wait.ctx);
  ASSERT_FALSE(none);
  // A context that runs out gives kDeadlineExceeded, unlike a socket's own read deadline, which
  // gives kTimeout.
  EXPECT_TRUE(none.error().is(kDeadlineExceeded));

  // A connection the listener took but nobody accepted is reset when the
  // listener closes, also when the close meets the connection's last
  // handshake step on the stack's thread (hence the rounds).
  for (int round = 0; round < 20; round++) {
    // Round 0 uses the listener whose accept timed out above, so it also shows that the timeout
    // left the listener working.
    if (round > 0) {
      l = b->listenTcp(0);
      ASSERT_TRUE(l);
    }
    auto ctx = withTimeout(Context::background(), 10s);
    auto c = a->dial(ctx.ctx, "tcp", "[202:db8:1::b]:" + std::to_string((*l)->addr().port));
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE((*l)->close());
    std::vector<std::uint8_t> buf(16);
    (*c)->setReadDeadline(DeadlineClock::now() + 10s);
    auto r = (*c)->read(buf);
    // The client must see an error here. A read of zero bytes would mean an orderly end of stream
    // instead of a reset.
    ASSERT_FALSE(r) << "round " << round;
    EXPECT_TRUE(r.error().is(kConnReset)) << "round " << round << ": " << r.error().message();
    auto again = (*l)->accept(ctx.ctx);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(kClosed));
  }
}

TEST_F(TwoStacks, DialRefusedWhenNothingListens) {
  auto ctx = withTimeout(Context::background(), 10s);
  // The address belongs to b but the port has no listener, so b answers with a refusal and the
  // dial fails well before its 10s limit.
  auto c = a->dial(ctx.ctx, "tcp", "[202:db8:1::b]:9");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(kConnRefused)) << c.error().message();
  EXPECT_EQ(c.error().message(), "connection refused");
}

TEST_F(TwoStacks, DialByServiceName) {
  // The listener sits on 22, the port that the service name ssh stands for, so the dial succeeds
  // only if the name was turned into that number.
  auto l = b->listenTcp(22);
  ASSERT_TRUE(l) << l.error().message();
  auto ctx = withTimeout(Context::background(), 10s);
  auto c = a->dial(ctx.ctx, "tcp", "[202:db8:1::b]:ssh");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->remoteAddr().toString(), "[202:db8:1::b]:22");
}

TEST_F(TwoStacks, DialTimesOutWhenNoOneAnswers) {
  // Nothing owns this address: the SYNs go unanswered.
  auto ctx = withTimeout(Context::background(), 300ms);
  auto c = a->dial(ctx.ctx, "tcp", "[203:dead::1]:80");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(kDeadlineExceeded)) << c.error().message();
  // The abandoned attempt leaves the stack usable.
  auto [client, server] = connect();
  EXPECT_TRUE(client && server);
}

TEST_F(TwoStacks, DialCancelledWhilePending) {
  auto ctx = withCancel(Context::background());
  auto pending = std::async(std::launch::async, [&] { return a->dial(ctx.ctx, "tcp", "[203:dead::1]:80"); });
  std::this_thread::sleep_for(100ms);
  // The context has no deadline, so the cancel is what ends the pending dial.
  ctx.cancel();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto c = pending.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "context canceled");
  // Already cancelled: no attempt at all.
  auto again = a->dial(ctx.ctx, "tcp", "[202:db8:1::b]:1");
  // Nothing listens on port 1 of b, so an actual attempt would come back as refused. kCanceled
  // shows that the context was checked first.
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kCanceled));
}

TEST_F(TwoStacks, DialRefusesBadAddressesWithoutLookup) {
  // Brackets do not make a name acceptable, and the expected text quotes the part at fault: the
  // whole address when it cannot be split, or just the port when the number is out of range.
  struct Case {
    const char* address;
    const char* message;
  } cases[] = {
      {"example.org:22", "only numeric overlay IP allowed"},
      {"[localhost]:22", "only numeric overlay IP allowed"},
      {"200::1", "address 200::1: too many colons in address"},
      {"[200::1]", "address [200::1]: missing port in address"},
      {"[200::1:22", "address [200::1:22: missing ']' in address"},
      {"[200::1]:99999", "address 99999: invalid port"},
      {"[200::1]:nosuchservice", "lookup tcp/nosuchservice: unknown port"},
      {"nocolon", "address nocolon: missing port in address"},
  };
  for (const auto& c : cases) {
    auto r = a->dial(Context::background(), "tcp", c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().message(), c.message) << c.address;
  }
}

TEST_F(TwoStacks, CloseEndsEverySocketOfTheStack) {
  auto [client, server] = connect();
  ASSERT_TRUE(client && server);
  auto u = a->listenUdp(0);
  ASSERT_TRUE(u);
  auto l = a->listenTcp(0);
  ASSERT_TRUE(l);
  std::vector<std::uint8_t> buf(100);
  auto tcpRead = std::async(std::launch::async, [&] { return client->read(buf); });
  // This read has its own buffer because the TCP read may be writing to buf at the same time.
  auto udpRead = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> b2(100);
    return u.value()->readFrom(b2);
  });
  // The background context never ends, so closing the stack is the one thing here that can wake
  // this accept.
  auto accept = std::async(std::launch::async, [&] { return l.value()->accept(Context::background()); });
  std::this_thread::sleep_for(50ms);
  a->close();
  for (auto* f : {&tcpRead}) ASSERT_EQ(f->wait_for(10s), std::future_status::ready);
  ASSERT_EQ(udpRead.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(accept.wait_for(10s), std::future_status::ready);
  auto t = tcpRead.get();
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is(kClosed));
  auto ud = udpRead.get();
  ASSERT_FALSE(ud);
  EXPECT_TRUE(ud.error().is(kClosed));
  EXPECT_FALSE(accept.get());
  // Nothing new opens on a closed stack.
  EXPECT_TRUE(a->listenUdp(0).error().is(kClosed));
  // Port 1 has no listener, so kClosed instead of a refusal shows that the closed stack made no
  // attempt.
  EXPECT_TRUE(a->dial(Context::background(), "tcp", "[202:db8:1::b]:1").error().is(kClosed));
  EXPECT_TRUE(a->listenTcp(0).error().is(kClosed));
}

TEST(StackAddress, SameAddressTwiceInOneProcessIsRefused) {
  auto [e1, e2] = test::makePacketPipe();
  auto s1 = Stack::create(e1, addr16("204::1"));
  ASSERT_TRUE(s1);
  auto s2 = Stack::create(e2, addr16("204::1"));
  ASSERT_FALSE(s2);
  EXPECT_EQ(s2.error().message(), "AddProtocolAddress: address 204::1 is in use by another stack");
  // The refused stack closed its packet stream.
  std::vector<std::uint8_t> buf(10);
  EXPECT_FALSE(e2->read(buf));
  // Once the first is closed the address is free again.
  (*s1)->close();
  // A new pipe is needed, since the refused stack closed the other one. s1 still exists here, so
  // it is close() and not destruction that frees the address.
  auto [e3, e4] = test::makePacketPipe();
  EXPECT_TRUE(Stack::create(e3, addr16("204::1")));
}

}  // namespace
}  // namespace tv::overlay
