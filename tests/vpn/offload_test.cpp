#include "vpn/offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace tv::vpn::offload {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

// The Internet checksum the plain way, one big-endian word at a time.
std::uint32_t slowSum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += std::uint32_t(p[n - 1] << 8);
  return sum;
}
std::uint16_t slowFold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}
void put16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xffff);
}

// One TCP segment of a stream whose byte at sequence number s is s * 7 + 3.
struct Seg {
  bool v6 = false;
  int flow = 0;  // the source port's offset
  std::uint32_t seq = 1000;
  std::uint16_t id = 7;
  std::uint8_t flags = kAck;
  std::size_t payload = 1000;
  std::uint8_t ttl = 64;
  bool ipExtra = false;        // IPv4 options, or an IPv6 hop-by-hop header
  std::size_t tcpOptions = 0;  // bytes of NOP options
  std::uint8_t proto = 6;      // 17 makes it a UDP datagram of the same size
  bool damaged = false;        // a payload byte changed after the checksum
};

// The segment as a sender would put it on the wire, checksums correct.
Bytes build(const Seg& s) {
  std::size_t ipHeader = s.v6 ? 40 + (s.ipExtra ? 8 : 0) : 20 + (s.ipExtra ? 4 : 0);
  std::size_t l4Header = s.proto == 6 ? 20 + s.tcpOptions : 8;
  Bytes p(ipHeader + l4Header + s.payload, 0);
  std::uint8_t* ip = p.data();
  std::uint8_t* l4 = ip + ipHeader;
  std::size_t l4Length = p.size() - ipHeader;
  std::uint32_t pseudo;
  if (s.v6) {
    put32(ip, 0x60012345);
    put16(ip + 4, p.size() - 40);
    ip[6] = s.ipExtra ? 0 : s.proto;
    ip[7] = s.ttl;
    for (int i = 0; i < 16; ++i) ip[8 + i] = static_cast<std::uint8_t>(0xfd + i);
    for (int i = 0; i < 16; ++i) ip[24 + i] = static_cast<std::uint8_t>(0x20 + i);
    if (s.ipExtra) {
      ip[40] = s.proto;  // hop-by-hop: next header, length 0, PadN
      ip[42] = 1;
      ip[43] = 4;
    }
    pseudo = slowSum(ip + 8, 32, s.proto + static_cast<std::uint32_t>(l4Length));
  } else {
    ip[0] = static_cast<std::uint8_t>(0x40 | ipHeader / 4);
    ip[1] = 0x02;
    put16(ip + 2, p.size());
    put16(ip + 4, s.id);
    put16(ip + 6, 0x4000);
    ip[8] = s.ttl;
    ip[9] = s.proto;
    put32(ip + 12, 0x0a000002);
    put32(ip + 16, 0xc0a80105);
    if (s.ipExtra) std::memset(ip + 20, 1, 4);
    put16(ip + 10, static_cast<std::uint16_t>(~slowFold(slowSum(ip, ipHeader))));
    pseudo = slowSum(ip + 12, 8, s.proto + static_cast<std::uint32_t>(l4Length));
  }
  put16(l4, 40000 + s.flow);
  put16(l4 + 2, 5201);
  std::uint8_t* data = l4 + l4Header;
  if (s.proto == 6) {
    put32(l4 + 4, s.seq);
    put32(l4 + 8, 777777);
    l4[12] = static_cast<std::uint8_t>((l4Header / 4) << 4);
    l4[13] = s.flags;
    put16(l4 + 14, 501);
    std::memset(l4 + 20, 1, s.tcpOptions);
  } else {
    put16(l4 + 4, l4Length);
  }
  for (std::size_t i = 0; i < s.payload; ++i) data[i] = static_cast<std::uint8_t>((s.seq + i) * 7 + 3);
  std::size_t place = s.proto == 6 ? 16 : 6;
  put16(l4 + place, static_cast<std::uint16_t>(~slowFold(slowSum(l4, l4Length, pseudo))));
  if (s.damaged && s.payload > 0) data[s.payload / 2] ^= 0x10;
  return p;
}

TEST(OnesSum, MatchesThePlainSumForEveryLengthAndStart) {
  std::mt19937 rng(5);
  Bytes b(300);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  for (std::size_t start : {0, 1, 2, 3})
    for (std::size_t n = 0; n + start <= b.size(); n += 7) {
      // An odd start still sums words as they lie from that byte on.
      EXPECT_EQ(onesSum({b.data() + start, n}), slowFold(slowSum(b.data() + start, n))) << start << " " << n;
    }
  EXPECT_EQ(onesSum({b.data(), 10}, 0xffff), slowFold(slowSum(b.data(), 10) + 0xffff));
}

TEST(VirtioHeader, LittleEndianLayout) {
  VirtioHeader h{kNeedsChecksum, kGsoTcpV6, 0x0102, 0x0304, 0x0506, 0x0708};
  std::array<std::uint8_t, kVirtioHeaderSize> b{};
  h.encode(b);
  EXPECT_EQ(b, (std::array<std::uint8_t, 10>{1, 4, 2, 1, 4, 3, 6, 5, 8, 7}));
  EXPECT_EQ(VirtioHeader::decode(b), h);
}

// The segments of one packet, each written into a buffer of exactly its size
// with guard bytes behind it.
std::vector<Bytes> splitAll(const VirtioHeader& h, const Bytes& packet) {
  auto s = Segments::parse(h, packet);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  std::vector<Bytes> out;
  if (!s) return out;
  for (std::size_t i = 0; i < s->count(); ++i) {
    Bytes b(s->size(i) + 8, 0xee);
    EXPECT_FALSE(s->write(i, {b.data(), s->size(i) - 1}));
    EXPECT_TRUE(s->write(i, {b.data(), s->size(i)}));
    for (std::size_t g = s->size(i); g < b.size(); ++g) EXPECT_EQ(b[g], 0xee);
    b.resize(s->size(i));
    out.push_back(std::move(b));
  }
  return out;
}

VirtioHeader tsoHeader(const Seg& s, std::size_t mss) {
  std::size_t ipHeader = s.v6 ? 40 : 20;
  return {kNeedsChecksum,
          s.v6 ? kGsoTcpV6 : kGsoTcpV4,
          static_cast<std::uint16_t>(ipHeader + 20 + s.tcpOptions),
          static_cast<std::uint16_t>(mss),
          static_cast<std::uint16_t>(ipHeader),
          16};
}

TEST(Segments, CutsTsoPacketsIntoTheSegmentsASenderWouldMake) {
  struct Case {
    const char* name;
    Seg big;
    std::size_t mss;
  };
  const Case cases[] = {
      {"v4 whole segments", {.payload = 3000}, 1000},
      {"v4 odd last", {.payload = 2500}, 1000},
      {"v4 one short segment", {.payload = 300}, 1000},
      {"v4 flags of first and last, options",
       {.flags = kAck | kPsh | kFin | kCwr, .payload = 4001, .tcpOptions = 12},
       1188},
      {"v4 id and sequence wrap", {.seq = 0xfffffc00, .id = 0xffff, .payload = 3000}, 1000},
      {"v6 odd last", {.v6 = true, .payload = 64000}, 1208},
      {"v6 flags", {.v6 = true, .flags = kAck | kPsh | kCwr, .payload = 2001, .tcpOptions = 12}, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes big = build(c.big);
    // The kernel leaves only the pseudo header's sum in the field; the cut
    // must not depend on what is there.
    big[(c.big.v6 ? 40 : 20) + 16] ^= 0x5a;
    auto segments = splitAll(tsoHeader(c.big, c.mss), big);
    std::size_t n = (c.big.payload + c.mss - 1) / c.mss;
    ASSERT_EQ(segments.size(), n);
    for (std::size_t k = 0; k < n; ++k) {
      Seg e = c.big;
      e.seq = c.big.seq + static_cast<std::uint32_t>(k * c.mss);
      e.id = static_cast<std::uint16_t>(c.big.id + k);
      e.payload = std::min(c.mss, c.big.payload - k * c.mss);
      if (k + 1 < n) e.flags &= ~(kFin | kPsh);
      if (k > 0) e.flags &= ~kCwr;
      EXPECT_EQ(segments[k], build(e)) << "segment " << k;
    }
  }
}

TEST(Segments, CompletesAChecksumLeftToTheDevice) {
  for (bool v6 : {false, true})
    for (std::uint8_t proto : {std::uint8_t{6}, std::uint8_t{17}}) {
      SCOPED_TRACE(std::string(v6 ? "v6 " : "v4 ") + (proto == 6 ? "tcp" : "udp"));
      Seg s{.v6 = v6, .payload = 333, .proto = proto};
      Bytes want = build(s);
      Bytes partial = want;
      std::size_t start = v6 ? 40 : 20;
      std::size_t place = start + (proto == 6 ? 16 : 6);
      // What the kernel leaves: the complemented final checksum's pseudo
      // header part only, i.e. the sum of the pseudo header.
      std::uint32_t pseudo = v6 ? slowSum(partial.data() + 8, 32) : slowSum(partial.data() + 12, 8);
      put16(partial.data() + place, slowFold(pseudo + proto + static_cast<std::uint32_t>(partial.size() - start)));
      VirtioHeader h{
          kNeedsChecksum, kGsoNone, 0, 0, static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(place - start)};
      auto out = splitAll(h, partial);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0], want);
    }
  // Without NEEDS_CSUM (or with DATA_VALID) the packet is taken as it is.
  Bytes any = build({.payload = 10});
  any[30] ^= 1;
  EXPECT_EQ(splitAll({}, any), std::vector<Bytes>{any});
  EXPECT_EQ(splitAll({kDataValid}, any), std::vector<Bytes>{any});
}

TEST(Segments, RefusesMalformedHeaders) {
  Bytes v4 = build({.payload = 3000});
  Bytes v6 = build({.v6 = true, .payload = 3000});
  VirtioHeader t4 = tsoHeader({}, 1000);
  VirtioHeader t6 = tsoHeader({.v6 = true}, 1000);
  auto with = [](Bytes p, std::size_t at, std::uint8_t v) {
    p[at] = v;
    return p;
  };
  auto header = [](VirtioHeader h, auto change) {
    change(h);
    return h;
  };
  struct Case {
    const char* name;
    VirtioHeader h;
    Bytes packet;
    const ErrorKind& kind;
  };
  const Case cases[] = {
      {"empty", t4, {}, kShortPacket},
      {"checksum past the end", {kNeedsChecksum, kGsoNone, 0, 0, 20, 16}, Bytes(37), kBadChecksumPlace},
      {"checksum start past the end", {kNeedsChecksum, kGsoNone, 0, 0, 60000, 0}, v4, kBadChecksumPlace},
      {"UDP segmentation", header(t4, [](auto& h) { h.gsoType = kGsoUdpL4; }), v4, kUnsupportedGso},
      {"UFO", header(t4, [](auto& h) { h.gsoType = kGsoUdp; }), v4, kUnsupportedGso},
      {"ECN bit", header(t4, [](auto& h) { h.gsoType |= kGsoEcn; }), v4, kUnsupportedGso},
      {"unknown type", header(t4, [](auto& h) { h.gsoType = 9; }), v4, kUnsupportedGso},
      {"TSO without NEEDS_CSUM", header(t4, [](auto& h) { h.flags = 0; }), v4, kBadChecksumPlace},
      {"checksum offset not TCP's", header(t4, [](auto& h) { h.checksumOffset = 6; }), v4, kBadChecksumPlace},
      {"checksum start not after IP", header(t4, [](auto& h) { h.checksumStart = 24; }), v4, kBadChecksumPlace},
      {"segment size 0", header(t4, [](auto& h) { h.gsoSize = 0; }), v4, kBadTcpHeader},
      {"v6 packet as TCPV4", t4, v6, kBadIpHeader},
      {"v4 packet as TCPV6", t6, v4, kBadIpHeader},
      {"IHL 4", t4, with(v4, 0, 0x44), kBadIpHeader},
      {"v4 not TCP", t4, with(v4, 9, 17), kBadIpHeader},
      {"v4 fragment", t4, with(v4, 6, 0x60), kBadIpHeader},
      {"v6 extension header", t6, with(v6, 6, 0), kBadIpHeader},
      {"short v4 header", t4, Bytes(v4.begin(), v4.begin() + 19), kShortPacket},
      {"short v6 header", t6, Bytes(v6.begin(), v6.begin() + 39), kShortPacket},
      {"short TCP header", t4, Bytes(v4.begin(), v4.begin() + 39), kShortPacket},
      {"data offset 4", t4, with(v4, 32, 0x40), kBadTcpHeader},
      {"options past the end", t4, with(Bytes(v4.begin(), v4.begin() + 50), 32, 0xf0), kShortPacket},
  };
  for (const auto& c : cases) {
    auto s = Segments::parse(c.h, c.packet);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().is(c.kind)) << c.name << ": " << s.error().message();
  }
  DropCounts counts;
  for (const auto& c : cases) counts.count(Segments::parse(c.h, c.packet).error());
  counts.count(Error("too long", kShortBuffer));
  EXPECT_EQ(counts.total(), std::size(cases) + 1);
  EXPECT_EQ(counts.of(kUnsupportedGso), 4u);
  EXPECT_EQ(counts.of(kShortBuffer), 1u);
}

TEST(Segments, NeverWritesPastASegmentWhateverTheHeaderSays) {
  std::mt19937 rng(11);
  Bytes v4 = build({.payload = 2000, .tcpOptions = 8});
  Bytes v6 = build({.v6 = true, .payload = 2000});
  for (int round = 0; round < 20000; ++round) {
    Bytes p = round % 2 ? v4 : v6;
    p.resize(rng() % (p.size() + 1));
    for (int k = rng() % 3; k > 0 && !p.empty(); --k) p[rng() % std::min<std::size_t>(p.size(), 64)] = rng();
    VirtioHeader h{static_cast<std::uint8_t>(rng() % 4),
                   static_cast<std::uint8_t>(std::array{0, 1, 4, 3}[rng() % 4]),
                   static_cast<std::uint16_t>(rng() % 100),
                   static_cast<std::uint16_t>(rng() % 1500),
                   static_cast<std::uint16_t>(rng() % 2 ? (round % 2 ? 20 : 40) : rng() % 2100),
                   static_cast<std::uint16_t>(rng() % 2 ? 16 : rng() % 30)};
    auto s = Segments::parse(h, p);
    if (!s) continue;
    std::size_t total = 0;
    for (std::size_t i = 0; i < s->count(); ++i) {
      Bytes b(s->size(i) + 4, 0xee);
      ASSERT_TRUE(s->write(i, {b.data(), s->size(i)}));
      ASSERT_EQ(b[s->size(i)], 0xee);
      total += s->size(i);
    }
    ASSERT_GE(total, p.size());
    ASSERT_FALSE(s->write(s->count(), {}));
  }
}

// The bytes of item k as the kernel gets them, the virtio header apart.
std::pair<VirtioHeader, Bytes> flatten(const Coalesced& c, std::size_t k, const std::vector<Bytes>& packets) {
  const auto& item = c.items[k];
  auto head = std::span(c.heads).subspan(item.headBegin, item.headLength);
  auto h = VirtioHeader::decode(head.first<kVirtioHeaderSize>());
  Bytes b(head.begin() + kVirtioHeaderSize, head.end());
  for (std::uint32_t m = 0; m < item.memberCount; ++m) {
    const Bytes& p = packets[c.members[item.memberBegin + m]];
    b.insert(b.end(), p.begin() + item.skip, p.end());
  }
  return {h, b};
}

std::vector<std::vector<std::uint32_t>> groups(const Coalesced& c) {
  std::vector<std::vector<std::uint32_t>> g;
  for (const auto& item : c.items)
    g.emplace_back(c.members.begin() + item.memberBegin, c.members.begin() + item.memberBegin + item.memberCount);
  return g;
}

// A run of n in-order segments of one flow, from sequence 1000 and id 7.
std::vector<Seg> run(std::size_t n, Seg s = {}) {
  std::vector<Seg> r;
  for (std::size_t i = 0; i < n; ++i) {
    r.push_back(s);
    s.seq += static_cast<std::uint32_t>(s.payload);
    ++s.id;
  }
  return r;
}

TEST(Coalesce, MergesInOrderSegmentsOfAFlowAndNothingElse) {
  using G = std::vector<std::vector<std::uint32_t>>;
  struct Case {
    const char* name;
    std::vector<Seg> batch;
    G want;
  };
  auto edit = [](std::vector<Seg> b, std::size_t i, auto change) {
    change(b[i]);
    return b;
  };
  auto concat = [](std::vector<Seg> a, const std::vector<Seg>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto interleave = [](const std::vector<Seg>& a, const std::vector<Seg>& b) {
    std::vector<Seg> r;
    for (std::size_t i = 0; i < a.size(); ++i) r.insert(r.end(), {a[i], b[i]});
    return r;
  };
  Seg other{.flow = 1};
  const Case cases[] = {
      {"one flow", run(4), {{0, 1, 2, 3}}},
      {"one flow v6", run(3, {.v6 = true, .tcpOptions = 12}), {{0, 1, 2}}},
      {"a single segment", run(1), {{0}}},
      {"shorter last", edit(run(3), 2, [](Seg& s) { s.payload = 10; }), {{0, 1, 2}}},
      {"PSH on the last", edit(run(3), 2, [](Seg& s) { s.flags |= kPsh; }), {{0, 1, 2}}},
      {"PSH in the middle", edit(run(4), 1, [](Seg& s) { s.flags |= kPsh; }), {{0, 1}, {2, 3}}},
      {"PSH first", edit(run(3), 0, [](Seg& s) { s.flags |= kPsh; }), {{0}, {1, 2}}},
      {"FIN", edit(run(3), 2, [](Seg& s) { s.flags |= kFin; }), {{0, 1}, {2}}},
      {"SYN", edit(run(3), 1, [](Seg& s) { s.flags = kSyn | kAck; }), {{0}, {1}, {2}}},
      {"CWR", edit(run(3), 1, [](Seg& s) { s.flags |= kCwr; }), {{0}, {1}, {2}}},
      {"gap in sequence", edit(run(4), 2, [](Seg& s) { s.seq += 1; }), {{0, 1}, {2}, {3}}},
      {"retransmission", edit(run(3), 2, [](Seg& s) { s.seq -= 1000; }), {{0, 1}, {2}}},
      {"shorter in the middle", edit(run(3), 1, [](Seg& s) { s.payload = 500; }), {{0, 1}, {2}}},
      {"longer after", edit(run(3), 1, [](Seg& s) { s.payload = 1001; }), {{0}, {1}, {2}}},
      {"id not counting up", edit(run(3), 2, [](Seg& s) { s.id += 5; }), {{0, 1}, {2}}},
      {"other TTL", edit(run(3), 1, [](Seg& s) { s.ttl = 3; }), {{0}, {1}, {2}}},
      {"other options", edit(run(3, {.tcpOptions = 4}), 1, [](Seg& s) { s.tcpOptions = 8; }), {{0}, {1}, {2}}},
      {"IPv4 options", run(2, {.ipExtra = true}), {{0}, {1}}},
      {"IPv6 hop-by-hop header", run(2, {.v6 = true, .ipExtra = true}), {{0}, {1}}},
      {"a damaged segment between", edit(run(4), 1, [](Seg& s) { s.damaged = true; }), {{0}, {1}, {2, 3}}},
      {"a pure ACK between", edit(run(3), 1, [](Seg& s) { s.payload = 0; }), {{0}, {1}, {2}}},
      {"v4 and v6", {Seg{}, Seg{.v6 = true, .seq = 2000}}, {{0}, {1}}},
      {"two flows interleaved", interleave(run(3), run(3, other)), {{0, 2, 4}, {1, 3, 5}}},
      {"UDP between", concat(concat(run(1), {Seg{.proto = 17}}), run(2, {.seq = 2000, .id = 8})), {{0, 2, 3}, {1}}},
      // What follows an unmergeable packet of the flow must not overtake it.
      {"after an unmergeable one",
       concat(concat(run(2), {Seg{.seq = 3000, .id = 9, .flags = kAck | kFin, .payload = 5}}),
              run(1, {.seq = 3005, .id = 10})),
       {{0, 1}, {2}, {3}}},
  };
  Coalesced c;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::vector<Bytes> packets;
    for (const auto& s : cs.batch) packets.push_back(build(s));
    std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
    coalesce(views, c);
    auto got = groups(c);
    EXPECT_EQ(got, cs.want);
    // Each item cut again gives back exactly its members.
    for (std::size_t k = 0; k < c.items.size(); ++k) {
      auto [h, bytes] = flatten(c, k, packets);
      std::vector<Bytes> members;
      for (auto m : got[k]) members.push_back(packets[m]);
      if (members.size() == 1) {
        EXPECT_EQ(h, VirtioHeader{});
      } else {
        EXPECT_EQ(h.flags, kNeedsChecksum);
        EXPECT_EQ(h.gsoSize, cs.batch[got[k][0]].payload);
        // The field holds the pseudo header's sum: completing it over the
        // TCP bytes gives the merged packet's true checksum.
        Bytes whole = bytes;
        std::size_t start = h.checksumStart;
        std::uint32_t pseudo = cs.batch[0].v6 ? slowSum(whole.data() + 8, 32) : slowSum(whole.data() + 12, 8);
        std::uint16_t field = static_cast<std::uint16_t>(whole[start + 16] << 8 | whole[start + 17]);
        EXPECT_EQ(field, slowFold(pseudo + 6 + static_cast<std::uint32_t>(whole.size() - start)));
      }
      EXPECT_EQ(splitAll(h, bytes), members);
    }
  }
}

TEST(Coalesce, StaysWithin64KiB) {
  auto batch = run(131, {.payload = 1000});
  std::vector<Bytes> packets;
  for (const auto& s : batch) packets.push_back(build(s));
  std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
  Coalesced c;
  coalesce(views, c);
  ASSERT_EQ(c.items.size(), 3u);
  EXPECT_EQ(c.items[0].memberCount, 65u);  // 40 bytes of headers + 65 * 1000 <= 65535
  std::vector<Bytes> again;
  for (std::size_t k = 0; k < c.items.size(); ++k) {
    auto [h, bytes] = flatten(c, k, packets);
    EXPECT_LE(bytes.size(), kMaxCoalesced);
    for (auto& b : splitAll(h, bytes)) again.push_back(b);
  }
  EXPECT_EQ(again, packets);
}

}  // namespace
}  // namespace tv::vpn::offload
