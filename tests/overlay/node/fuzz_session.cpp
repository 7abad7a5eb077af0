// Fuzzes the session layer's input: init/ack and traffic decoding, and a
// session manager (with a session already up) fed arbitrary messages.
//
// The two managers and their session are set up once and kept across inputs
// (setting them up costs a dozen key operations, which capped the run at a few
// hundred inputs a second). Nothing an input can do without the session's
// keys changes that session, and time stands still, so every input meets the
// same state; should a session ever go, the pair is set up again.
#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "overlay/node/session.h"

using namespace tv;
using namespace tv::overlay;

namespace {

class StillClock final : public Clock {
 public:
  TimePoint now() const override { return TimePoint(std::chrono::hours(1)); }
  WallTime wallNow() const override { return WallTime(std::chrono::hours(24 * 365 * 50)); }
  void waitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, TimePoint) const override {}
};

struct Pair {
  Identity a = *Identity::fromSeed(Bytes(32, 1));
  Identity b = *Identity::fromSeed(Bytes(32, 2));
  std::shared_ptr<Clock> clock = std::make_shared<StillClock>();
  Bytes toA, toB;
  std::size_t delivered = 0;
  SessionManager ma{a,
                    {[this](const Key&, std::span<const std::uint8_t> m) { toB = Bytes(m.begin(), m.end()); },
                     [this](const Key&, std::span<const std::uint8_t>) { ++delivered; }},
                    {},
                    clock};
  SessionManager mb{b,
                    {[this](const Key&, std::span<const std::uint8_t> m) { toA = Bytes(m.begin(), m.end()); },
                     [](const Key&, std::span<const std::uint8_t>) {}},
                    {},
                    clock};

  // Runs the init/ack exchange that ma.send starts.
  void connect() {
    ma.send(b.publicKey(), Bytes{1});
    for (int i = 0; i < 4 && (!toA.empty() || !toB.empty()); ++i) {
      if (!toB.empty()) {
        Bytes m = std::move(toB);
        toB.clear();
        mb.handleData(a.publicKey(), m);
      }
      if (!toA.empty()) {
        Bytes m = std::move(toA);
        toA.clear();
        ma.handleData(b.publicKey(), m);
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::unique_ptr<Pair> pair;
  if (!pair || !pair->ma.hasSession(pair->b.publicKey())) {
    pair = std::make_unique<Pair>();
    pair->connect();
  }
  static BoxSecret aPriv = boxPrivateFromSeed(pair->a.seed());
  std::span<const std::uint8_t> in(data, size);
  (void)decodeSessionInit(in, aPriv, pair->b.publicKey());
  (void)decodeTrafficHeader(in);

  pair->ma.handleData(pair->b.publicKey(), in);
  pair->ma.tick();
  // Whatever ma answered (an init towards b) is not delivered: b stays as it was.
  pair->toB.clear();
  pair->toA.clear();
  return 0;
}
