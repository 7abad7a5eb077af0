// Datagrams arriving for WireGuard over the overlay: IPv6 packets from the
// node go into a real stack, whose UDP socket the bind reads. Every datagram
// the bind passes on must come from an overlay address (an IPv4-mapped or
// any other sender is dropped), and a well-formed one that follows it must
// come through whole, with its sender. Answers go back through the bind.
//
// Input: [aim][IPv6 packet…]. aim bits fix up the packet so that it gets past
// the checks in front of the socket: 1 destination = the stack's address,
// 2 destination port = the bind's, 4 the IPv6 and UDP lengths, 8 the UDP
// checksum (done last), 16 the source made an overlay address.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../stack/feed_stream.h"
#include "overlay/bind/bind.h"
#include "overlay/stack/core.h"
#include "overlay/stack/stack.h"

namespace {

using namespace tv;
using namespace tv::overlay;
using tv::overlay::testing::FeedStream;

constexpr std::uint16_t kPort = 51820;
constexpr std::size_t kIp6Header = 40, kUdpHeader = 8;
const std::array<std::uint8_t, 16> kOwn = IpAddr::parse("200::1")->bytes();

void fillChecksum(Bytes& p) {
  std::size_t len = p.size() - kIp6Header;
  std::uint32_t sum = 0;
  auto add = [&](std::uint8_t hi, std::uint8_t lo) { sum += std::uint32_t(hi) << 8 | lo; };
  for (std::size_t i = 8; i < 40; i += 2) add(p[i], p[i + 1]);
  sum += std::uint32_t(len >> 16) + std::uint32_t(len & 0xffff) + 17;
  p[kIp6Header + 6] = p[kIp6Header + 7] = 0;
  for (std::size_t i = kIp6Header; i < p.size(); i += 2) add(p[i], i + 1 < p.size() ? p[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  std::uint16_t c = std::uint16_t(~sum);
  if (c == 0) c = 0xffff;
  p[kIp6Header + 6] = std::uint8_t(c >> 8);
  p[kIp6Header + 7] = std::uint8_t(c);
}

Bytes udpPacket(std::span<const std::uint8_t, 16> src, std::uint16_t srcPort, std::span<const std::uint8_t> payload) {
  Bytes p(kIp6Header + kUdpHeader + payload.size(), 0);
  std::size_t len = kUdpHeader + payload.size();
  p[0] = 0x60;
  p[4] = std::uint8_t(len >> 8);
  p[5] = std::uint8_t(len);
  p[6] = 17;
  p[7] = 64;
  std::copy(src.begin(), src.end(), p.begin() + 8);
  std::copy(kOwn.begin(), kOwn.end(), p.begin() + 24);
  p[40] = std::uint8_t(srcPort >> 8);
  p[41] = std::uint8_t(srcPort);
  p[42] = std::uint8_t(kPort >> 8);
  p[43] = std::uint8_t(kPort);
  p[44] = std::uint8_t(len >> 8);
  p[45] = std::uint8_t(len);
  std::copy(payload.begin(), payload.end(), p.begin() + 48);
  fillChecksum(p);
  return p;
}

struct World {
  std::shared_ptr<FeedStream> feed = std::make_shared<FeedStream>();
  std::unique_ptr<Stack> stack;
  std::unique_ptr<Bind> bind;
  wireguard::ReceiveFunc receive;
  std::uint64_t markers = 0;
  World() {
    stack = std::move(*Stack::create(feed, kOwn));
    bind = std::make_unique<Bind>([this](std::uint16_t port) { return stack->listenUdp(port); });
    auto opened = bind->open(kPort);
    if (!opened || opened->port != kPort || opened->receivers.size() != 1) std::abort();
    receive = opened->receivers[0];
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* w = new World();
  if (size < 1 || size > 65535) return 0;
  std::uint8_t aim = data[0];
  Bytes p(data + 1, data + size);
  if (p.size() >= kIp6Header + kUdpHeader && (p[0] >> 4) == 6) {
    if (aim & 1) std::memcpy(p.data() + 24, kOwn.data(), 16);
    if (aim & 2) {
      p[42] = std::uint8_t(kPort >> 8);
      p[43] = std::uint8_t(kPort);
    }
    if (aim & 4) {
      std::size_t len = p.size() - kIp6Header;
      p[4] = p[44] = std::uint8_t(len >> 8);
      p[5] = p[45] = std::uint8_t(len);
    }
    if (aim & 16) p[8] = 0x02;
    if (aim & 8) fillChecksum(p);
  }
  w->feed->feed(std::move(p));
  overlay::detail::Core::get().call([] {});  // whatever lwIP makes of it has reached the socket

  // A datagram from a known overlay sender follows; everything before it came from the input.
  std::uint64_t mark = ++w->markers;
  const std::array<std::uint8_t, 16> from = IpAddr::parse("201:2::7")->bytes();
  Bytes markPayload(8);
  std::memcpy(markPayload.data(), &mark, 8);
  w->feed->feed(udpPacket(from, 4242, markPayload));

  Bytes buf(65536);
  std::span<std::uint8_t> bufs[1] = {buf};
  std::size_t sizes[1];
  wireguard::EndpointPtr eps[1];
  for (;;) {
    sizes[0] = 0;
    eps[0].reset();
    auto n = w->receive(bufs, sizes, eps);
    if (!n || *n != 1) std::abort();
    if (sizes[0] == 0) continue;  // dropped: not from the overlay
    if (!eps[0] || !eps[0]->ip().isOverlay()) std::abort();
    std::span<const std::uint8_t> got(buf.data(), sizes[0]);
    if (!w->bind->send({&got, 1}, *eps[0])) std::abort();
    auto* ep = dynamic_cast<const wireguard::StdEndpoint*>(eps[0].get());
    if (ep && ep->port() == 4242 && ep->ip().bytes() == from && sizes[0] == 8 && std::memcmp(buf.data(), &mark, 8) == 0)
      break;
  }
  return 0;
}
