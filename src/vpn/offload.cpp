#include "vpn/offload.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/thread.h"

namespace tv::vpn::offload {
namespace {

constexpr std::size_t kIpv4HeaderSize = 20;
constexpr std::size_t kIpv6HeaderSize = 40;
constexpr std::size_t kTcpHeaderSize = 20;
constexpr std::uint8_t kProtoTcp = 6;
constexpr std::size_t kTcpChecksum = 16;

constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kCwr = 0x80;

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}
std::uint16_t getLe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
void putLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

std::uint16_t fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::uint16_t addSums(std::uint16_t a, std::uint16_t b) { return fold(std::uint32_t{a} + b); }

// The TCP pseudo header's sum: addresses, protocol and the TCP length.
std::uint16_t pseudoSum(const std::uint8_t* ip, bool v6, std::size_t tcpLength) {
  std::uint16_t sum = v6 ? onesSum({ip + 8, 32}) : onesSum({ip + 12, 8});
  sum = addSums(sum, kProtoTcp);
  sum = addSums(sum, fold(tcpLength));
  return sum;
}

// Completes the checksum at `place` over bytes [start, end) of p, the field
// holding the partial sum the kernel left there (as for CHECKSUM_PARTIAL).
void completeChecksum(std::span<std::uint8_t> p, std::size_t start, std::size_t place) {
  std::uint16_t c = static_cast<std::uint16_t>(~onesSum(p.subspan(start)));
  put16(p.data() + place, c ? c : 0xffff);
}

void setIpv4Checksum(std::uint8_t* ip, std::size_t headerLength) {
  put16(ip + 10, 0);
  put16(ip + 10, static_cast<std::uint16_t>(~onesSum({ip, headerLength})));
}

// The TCP checksum of a whole segment whose IP header starts at ip.
void setTcpChecksum(std::uint8_t* ip, bool v6, std::size_t ipHeaderLength, std::size_t total) {
  std::uint8_t* tcp = ip + ipHeaderLength;
  std::size_t tcpLength = total - ipHeaderLength;
  put16(tcp + kTcpChecksum, 0);
  std::uint16_t sum = addSums(pseudoSum(ip, v6, tcpLength), onesSum({tcp, tcpLength}));
  put16(tcp + kTcpChecksum, static_cast<std::uint16_t>(~sum));
}

}  // namespace

std::uint16_t onesSum(std::span<const std::uint8_t> bytes, std::uint16_t initial) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t sum = 0;
  // Words as the machine reads them; the result is swapped back at the end
  // (the one's-complement sum does not care about byte order otherwise).
  while (n >= 8) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + 4, 4);
    sum += std::uint64_t{a} + b;
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    std::uint32_t a;
    std::memcpy(&a, p, 4);
    sum += a;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t a;
    std::memcpy(&a, p, 2);
    sum += a;
    p += 2;
    n -= 2;
  }
  if (n) {
    if constexpr (std::endian::native == std::endian::little) sum += p[0];
    else sum += std::uint32_t{p[0]} << 8;
  }
  std::uint16_t r = fold(sum);
  if constexpr (std::endian::native == std::endian::little) r = std::byteswap(r);
  return addSums(r, initial);
}

VirtioHeader VirtioHeader::decode(std::span<const std::uint8_t, kVirtioHeaderSize> b) {
  VirtioHeader h;
  h.flags = b[0];
  h.gsoType = b[1];
  h.headerLength = getLe16(&b[2]);
  h.gsoSize = getLe16(&b[4]);
  h.checksumStart = getLe16(&b[6]);
  h.checksumOffset = getLe16(&b[8]);
  return h;
}

void VirtioHeader::encode(std::span<std::uint8_t, kVirtioHeaderSize> b) const {
  b[0] = flags;
  b[1] = gsoType;
  putLe16(&b[2], headerLength);
  putLe16(&b[4], gsoSize);
  putLe16(&b[6], checksumStart);
  putLe16(&b[8], checksumOffset);
}

namespace {

constexpr const ErrorKind* kDropKinds[DropCounts::kKinds] = {&kShortPacket, &kUnsupportedGso, &kBadChecksumPlace,
                                                             &kBadIpHeader, &kBadTcpHeader,   &kShortBuffer};

}  // namespace

void DropCounts::count(const Error& e) {
  for (std::size_t i = 0; i < kKinds; ++i)
    if (e.is(*kDropKinds[i])) {
      ++counts[i];
      return;
    }
}

std::uint64_t DropCounts::of(const ErrorKind& kind) const {
  for (std::size_t i = 0; i < kKinds; ++i)
    if (kDropKinds[i] == &kind) return counts[i];
  return 0;
}

std::uint64_t DropCounts::total() const {
  std::uint64_t t = 0;
  for (auto c : counts) t += c;
  return t;
}

Result<Segments> Segments::parse(const VirtioHeader& h, std::span<const std::uint8_t> packet) {
  Segments s;
  s.packet_ = packet;
  s.count_ = 1;
  if (packet.empty()) return Error("empty packet", kShortPacket);
  bool needsChecksum = h.flags & kNeedsChecksum;
  if (h.gsoType == kGsoNone) {
    if (needsChecksum) {
      if (std::size_t{h.checksumStart} + h.checksumOffset + 2 > packet.size())
        return Error("checksum field past the packet's end", kBadChecksumPlace);
      s.kind_ = Kind::checksum;
      s.checksumStart_ = h.checksumStart;
      s.checksumOffset_ = h.checksumOffset;
    }
    return s;
  }
  if (h.gsoType != kGsoTcpV4 && h.gsoType != kGsoTcpV6)
    return Error("segmentation type " + std::to_string(h.gsoType), kUnsupportedGso);
  if (!needsChecksum || h.checksumOffset != kTcpChecksum)
    return Error("TCP segmentation without the TCP checksum to fill", kBadChecksumPlace);
  if (h.gsoSize == 0) return Error("segment size 0", kBadTcpHeader);
  const std::uint8_t* ip = packet.data();
  std::size_t ipHeader;
  if (h.gsoType == kGsoTcpV4) {
    if (packet.size() < kIpv4HeaderSize) return Error("short IPv4 header", kShortPacket);
    if (ip[0] >> 4 != 4) return Error("not IPv4", kBadIpHeader);
    ipHeader = std::size_t{ip[0] & 0x0fu} * 4;
    if (ipHeader < kIpv4HeaderSize) return Error("IPv4 header length", kBadIpHeader);
    if (ip[9] != kProtoTcp) return Error("not TCP", kBadIpHeader);
    if (get16(ip + 6) & 0x3fff) return Error("IPv4 fragment", kBadIpHeader);
    s.kind_ = Kind::tcp4;
  } else {
    if (packet.size() < kIpv6HeaderSize) return Error("short IPv6 header", kShortPacket);
    if (ip[0] >> 4 != 6) return Error("not IPv6", kBadIpHeader);
    // Extension headers would need the pseudo header's final destination.
    if (ip[6] != kProtoTcp) return Error("not TCP right after the IPv6 header", kBadIpHeader);
    ipHeader = kIpv6HeaderSize;
    s.kind_ = Kind::tcp6;
  }
  if (h.checksumStart != ipHeader) return Error("checksum start is not the TCP header", kBadChecksumPlace);
  if (packet.size() < ipHeader + kTcpHeaderSize) return Error("short TCP header", kShortPacket);
  std::size_t tcpHeader = std::size_t(ip[ipHeader + 12] >> 4) * 4;
  if (tcpHeader < kTcpHeaderSize) return Error("TCP data offset", kBadTcpHeader);
  if (packet.size() < ipHeader + tcpHeader) return Error("short TCP options", kShortPacket);
  s.headerLength_ = ipHeader + tcpHeader;
  s.checksumStart_ = ipHeader;
  s.gsoSize_ = h.gsoSize;
  std::size_t payload = packet.size() - s.headerLength_;
  s.count_ = payload == 0 ? 1 : (payload + s.gsoSize_ - 1) / s.gsoSize_;
  return s;
}

std::size_t Segments::size(std::size_t i) const {
  if (kind_ == Kind::plain || kind_ == Kind::checksum) return packet_.size();
  std::size_t payload = packet_.size() - headerLength_;
  std::size_t at = i * gsoSize_;
  return headerLength_ + std::min(gsoSize_, payload - std::min(payload, at));
}

bool Segments::write(std::size_t i, std::span<std::uint8_t> out) const {
  if (i >= count_) return false;
  std::size_t n = size(i);
  if (out.size() < n) return false;
  if (kind_ == Kind::plain || kind_ == Kind::checksum) {
    std::memcpy(out.data(), packet_.data(), n);
    if (kind_ == Kind::checksum) completeChecksum(out.first(n), checksumStart_, checksumStart_ + checksumOffset_);
    return true;
  }
  std::uint8_t* ip = out.data();
  std::memcpy(ip, packet_.data(), headerLength_);
  std::memcpy(ip + headerLength_, packet_.data() + headerLength_ + i * gsoSize_, n - headerLength_);
  bool v6 = kind_ == Kind::tcp6;
  if (v6) {
    put16(ip + 4, static_cast<std::uint16_t>(n - kIpv6HeaderSize));
  } else {
    put16(ip + 2, static_cast<std::uint16_t>(n));
    put16(ip + 4, static_cast<std::uint16_t>(get16(ip + 4) + i));
    setIpv4Checksum(ip, checksumStart_);
  }
  std::uint8_t* tcp = ip + checksumStart_;
  put32(tcp + 4, static_cast<std::uint32_t>(get32(tcp + 4) + i * gsoSize_));
  if (i + 1 < count_) tcp[13] &= static_cast<std::uint8_t>(~(kFin | kPsh));
  if (i > 0) tcp[13] &= static_cast<std::uint8_t>(~kCwr);
  setTcpChecksum(ip, v6, checksumStart_, n);
  return true;
}

namespace {

// A TCP segment that may join others: its headers and where they end.
struct TcpSegment {
  const std::uint8_t* ip = nullptr;
  bool v6 = false;
  std::size_t ipHeader = 0;
  std::size_t headers = 0;  // IP and TCP
  std::size_t payload = 0;
  std::uint8_t flags = 0;
  std::uint32_t seq = 0;

  const std::uint8_t* tcp() const { return ip + ipHeader; }
};

// A packet that is a mergeable TCP segment, or false. `tcpFlow` tells whether
// it was TCP at all (a TCP packet that cannot merge ends its flow's run).
bool readSegment(std::span<const std::uint8_t> p, TcpSegment& s, bool& tcpFlow) {
  tcpFlow = false;
  if (p.empty()) return false;
  const std::uint8_t* ip = p.data();
  s.ip = ip;
  if (ip[0] >> 4 == 4) {
    if (p.size() < kIpv4HeaderSize || ip[9] != kProtoTcp) return false;
    s.ipHeader = std::size_t{ip[0] & 0x0fu} * 4;
    tcpFlow = s.ipHeader >= kIpv4HeaderSize && p.size() >= s.ipHeader + kTcpHeaderSize;
    // Options, fragments and a length that is not the packet's stay as they are.
    if (s.ipHeader != kIpv4HeaderSize || get16(ip + 2) != p.size() || (get16(ip + 6) & 0xbfff)) return false;
  } else if (ip[0] >> 4 == 6) {
    if (p.size() < kIpv6HeaderSize + kTcpHeaderSize || ip[6] != kProtoTcp) return false;
    tcpFlow = true;
    s.ipHeader = kIpv6HeaderSize;
    s.v6 = true;
    if (get16(ip + 4) + kIpv6HeaderSize != p.size()) return false;
  } else {
    return false;
  }
  if (!tcpFlow) return false;
  const std::uint8_t* tcp = ip + s.ipHeader;
  std::size_t tcpHeader = std::size_t(tcp[12] >> 4) * 4;
  if (tcpHeader < kTcpHeaderSize || p.size() < s.ipHeader + tcpHeader) return false;
  s.headers = s.ipHeader + tcpHeader;
  s.payload = p.size() - s.headers;
  s.flags = tcp[13];
  s.seq = get32(tcp + 4);
  // Data with ACK, and PSH at most: anything else has a meaning of its own.
  if (s.payload == 0 || (s.flags & ~kPsh) != kAck) return false;
  // WireGuard vouches only for the tunnel: a segment damaged on its way to
  // the server arrives with a wrong checksum. Alone it goes to the kernel as
  // it is, and the kernel drops it; merged, it would be taken on the strength
  // of the checksum the merge asks the kernel to trust.
  return onesSum(p.subspan(s.ipHeader), pseudoSum(ip, s.v6, p.size() - s.ipHeader)) == 0xffff;
}

// The bytes of a flow's identity: addresses and ports.
bool sameFlow(const TcpSegment& a, const TcpSegment& b) {
  if (a.v6 != b.v6) return false;
  bool addresses = a.v6 ? std::memcmp(a.ip + 8, b.ip + 8, 32) == 0 : std::memcmp(a.ip + 12, b.ip + 12, 8) == 0;
  return addresses && std::memcmp(a.tcp(), b.tcp(), 4) == 0;
}

// A run of segments being merged into one item, or a packet passed as is.
struct Run {
  TcpSegment first;
  std::size_t total = 0;  // bytes of the merged packet
  std::uint32_t nextSeq = 0;
  std::uint16_t count = 1;
  bool push = false;
};

// Whether s continues r: the headers equal but for what changes from segment
// to segment, the sequence following on, the size no larger than the first's.
bool continues(const Run& r, const TcpSegment& s) {
  const TcpSegment& f = r.first;
  if (s.headers != f.headers || s.seq != r.nextSeq || s.payload > f.payload) return false;
  if (r.total + s.payload > kMaxCoalesced) return false;
  if (f.v6) {
    // Version, traffic class, flow label; next header and hop limit.
    if (std::memcmp(f.ip, s.ip, 4) != 0 || std::memcmp(f.ip + 6, s.ip + 6, 2) != 0) return false;
  } else {
    // Version and length, TOS; flags; TTL and protocol. The identification
    // counts up by one a segment, as segmentation would make it.
    if (std::memcmp(f.ip, s.ip, 2) != 0 || std::memcmp(f.ip + 6, s.ip + 6, 4) != 0) return false;
    if (get16(s.ip + 4) != static_cast<std::uint16_t>(get16(f.ip + 4) + r.count)) return false;
  }
  const std::uint8_t* a = f.tcp();
  const std::uint8_t* b = s.tcp();
  // Acknowledgement, data offset; window; urgent pointer and options. The
  // flags were checked to be ACK, with PSH allowed on the last segment only.
  return std::memcmp(a + 8, b + 8, 5) == 0 && std::memcmp(a + 14, b + 14, 2) == 0 &&
         std::memcmp(a + 18, b + 18, f.headers - f.ipHeader - 18) == 0;
}

// The head of an item: its virtio header and, for several segments, the
// first segment's headers with the whole length and the pseudo header's sum
// in the TCP checksum, as the kernel expects of a packet it is to segment.
void appendHead(Coalesced& out, Coalesced::Item& item, const Run& r) {
  item.headBegin = static_cast<std::uint32_t>(out.heads.size());
  if (r.count < 2) {
    out.heads.resize(out.heads.size() + kVirtioHeaderSize);
    VirtioHeader{}.encode(
        std::span<std::uint8_t, kVirtioHeaderSize>(out.heads.data() + item.headBegin, kVirtioHeaderSize));
    item.headLength = kVirtioHeaderSize;
    item.skip = 0;
    return;
  }
  const TcpSegment& f = r.first;
  out.heads.resize(out.heads.size() + kVirtioHeaderSize + f.headers);
  std::uint8_t* ip = out.heads.data() + item.headBegin + kVirtioHeaderSize;
  std::memcpy(ip, f.ip, f.headers);
  if (f.v6) {
    put16(ip + 4, static_cast<std::uint16_t>(r.total - kIpv6HeaderSize));
  } else {
    put16(ip + 2, static_cast<std::uint16_t>(r.total));
    setIpv4Checksum(ip, f.ipHeader);
  }
  std::uint8_t* tcp = ip + f.ipHeader;
  if (r.push) tcp[13] |= kPsh;
  put16(tcp + kTcpChecksum, pseudoSum(ip, f.v6, r.total - f.ipHeader));
  VirtioHeader h;
  h.flags = kNeedsChecksum;
  h.gsoType = f.v6 ? kGsoTcpV6 : kGsoTcpV4;
  h.headerLength = static_cast<std::uint16_t>(f.headers);
  h.gsoSize = static_cast<std::uint16_t>(f.payload);
  h.checksumStart = static_cast<std::uint16_t>(f.ipHeader);
  h.checksumOffset = kTcpChecksum;
  h.encode(std::span<std::uint8_t, kVirtioHeaderSize>(out.heads.data() + item.headBegin, kVirtioHeaderSize));
  item.headLength = static_cast<std::uint32_t>(kVirtioHeaderSize + f.headers);
  item.skip = static_cast<std::uint32_t>(f.headers);
}

}  // namespace

void coalesce(std::span<const std::span<const std::uint8_t>> packets, Coalesced& out) {
  out.items.clear();
  out.heads.clear();
  out.members.clear();
  // Scratch kept from call to call, per thread.
  struct Scratch {
    std::vector<Run> runs;
    std::vector<std::uint32_t> itemOf;
    std::vector<std::uint32_t> open;
  };
  static PerThread<Scratch> scratch;
  auto& [runs, itemOf, open] = scratch.get();
  runs.clear();
  open.clear();
  itemOf.resize(packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    TcpSegment s;
    bool tcpFlow = false;
    bool mergeable = readSegment(packets[i], s, tcpFlow);
    auto flow = open.end();
    if (tcpFlow)
      flow = std::find_if(open.begin(), open.end(), [&](std::uint32_t k) { return sameFlow(runs[k].first, s); });
    if (flow != open.end()) {
      Run& r = runs[*flow];
      if (mergeable && continues(r, s)) {
        itemOf[i] = *flow;
        ++r.count;
        r.total += s.payload;
        r.nextSeq = s.seq + static_cast<std::uint32_t>(s.payload);
        r.push = s.flags & kPsh;
        // A run is complete once its last segment is shorter or pushes.
        if (r.push || s.payload < r.first.payload) open.erase(flow);
        continue;
      }
      // Whatever comes next in this flow must not overtake the run.
      open.erase(flow);
    }
    itemOf[i] = static_cast<std::uint32_t>(runs.size());
    Run r;
    r.total = packets[i].size();
    if (mergeable) {
      r.first = s;
      r.nextSeq = s.seq + static_cast<std::uint32_t>(s.payload);
      r.push = s.flags & kPsh;
      if (!r.push) open.push_back(static_cast<std::uint32_t>(runs.size()));
    }
    runs.push_back(r);
  }
  // Members listed item by item, each item's in packet order.
  out.items.resize(runs.size());
  std::uint32_t at = 0;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    out.items[k].memberBegin = at;
    out.items[k].memberCount = 0;
    at += runs[k].count;
  }
  out.members.resize(packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    auto& item = out.items[itemOf[i]];
    out.members[item.memberBegin + item.memberCount++] = static_cast<std::uint32_t>(i);
  }
  for (std::size_t k = 0; k < runs.size(); ++k) appendHead(out, out.items[k], runs[k]);
}

}  // namespace tv::vpn::offload
