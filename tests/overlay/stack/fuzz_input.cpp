// Arbitrary packets from the overlay into a stack with a TCP listener and a
// UDP socket open: whatever arrives must neither crash nor corrupt memory.
// (The fuzz build skips TCP, UDP and ICMPv6 checksum checks.)
#include <cstdint>
#include <cstring>

#include "base/netaddr.h"
#include "base/text.h"
#include "feed_stream.h"
#include "overlay/stack/core.h"
#include "overlay/stack/stack.h"

namespace {

using namespace tv;
using namespace tv::overlay;
using tv::overlay::testing::FeedStream;

struct World {
  std::shared_ptr<FeedStream> feed = std::make_shared<FeedStream>();
  std::unique_ptr<Stack> stack;
  std::unique_ptr<TcpListener> listener;
  std::unique_ptr<PacketConn> udp;
  World() {
    stack = std::move(*Stack::create(feed, IpAddr::parse("200::1")->bytes()));
    listener = std::move(*stack->listenTcp(22));
    udp = std::move(*stack->listenUdp(51820));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* w = new World();
  if (size == 0 || size > 65535) return 0;
  Bytes p(data, data + size);
  // Aim most inputs at the stack's own address so they get past IPv6 input.
  if (size >= 40 && (p[0] >> 4) == 6) {
    auto own = IpAddr::parse("200::1")->bytes();
    std::memcpy(p.data() + 24, own.data(), 16);
  }
  w->feed->feed(std::move(p));
  tv::overlay::detail::Core::get().call([] {});  // the packet has been through lwIP
  return 0;
}
