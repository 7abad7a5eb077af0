// Fuzzes the session layer's input: init/ack and traffic decoding, and a
// session manager (with a session already up) fed arbitrary messages.
#include <cstdint>
#include <memory>

#include "overlay/node/session.h"

using namespace tv;
using namespace tv::overlay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Identity a = *Identity::fromSeed(Bytes(32, 1));
  static Identity b = *Identity::fromSeed(Bytes(32, 2));
  static BoxKey aPriv = boxPrivateFromSeed(a.seed());
  std::span<const std::uint8_t> in(data, size);
  (void)decodeSessionInit(in, aPriv, b.publicKey());
  (void)decodeTrafficHeader(in);

  // Two managers with a session between them; then b's messages are replaced by the input.
  Bytes toA, toB;
  std::vector<Bytes> delivered;
  SessionManager::Hooks ha{[&](const Key&, Bytes m) { toB = std::move(m); },
                           [&](const Key&, Bytes m) { delivered.push_back(std::move(m)); }};
  SessionManager::Hooks hb{[&](const Key&, Bytes m) { toA = std::move(m); }, [](const Key&, Bytes) {}};
  SessionManager ma(a, ha, {});
  SessionManager mb(b, hb, {});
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
  ma.handleData(b.publicKey(), in);
  ma.tick();
  return 0;
}
