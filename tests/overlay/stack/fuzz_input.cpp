// Arbitrary packets from the overlay into a stack with a TCP listener and a
// UDP socket open: whatever arrives must neither crash nor corrupt memory.
// (The fuzz build skips TCP, UDP and ICMPv6 checksum checks.)
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/netaddr.h"
#include "base/text.h"
#include "overlay/stack/core.h"
#include "overlay/stack/stack.h"

namespace {

using namespace tv;
using namespace tv::overlay;

// Hands out the packets the fuzzer gives; counts the reads so that the
// harness knows when the previous packet has gone on to the core thread.
class FeedStream : public PacketStream {
 public:
  void feed(Bytes p) {
    std::unique_lock lock(mu_);
    packets_.push_back(std::move(p));
    cv_.notify_all();
    // The loop reads again only after it queued the packet for the core.
    cv_.wait(lock, [&] { return packets_.empty() && reads_ > takenAt_; });
  }
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(mu_);
    reads_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !packets_.empty(); });
    Bytes p = std::move(packets_.front());
    packets_.pop_front();
    takenAt_ = reads_;
    cv_.notify_all();
    std::size_t n = std::min(buf.size(), p.size());
    std::memcpy(buf.data(), p.data(), n);
    return n;
  }
  Result<std::size_t> write(std::span<const std::uint8_t> p) override { return p.size(); }
  Status close() override { return {}; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> packets_;
  std::uint64_t reads_ = 0;
  std::uint64_t takenAt_ = 0;
};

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
