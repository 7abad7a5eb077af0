// Fuzzes the handling of received datagrams: classification, mac checks,
// initiation and response consumption, cookie replies, transport opening.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "wireguard/noise.h"

using namespace tv::wireguard;
using tv::Clock;

namespace {

struct World {
  Identity self, peer;
  Handshake forPeer;  // our state about the peer, with an initiation outstanding
  CookieChecker checker;
  CookieGenerator generator;
  std::shared_ptr<Keypair> keypair;
  World() {
    for (std::size_t i = 0; i < 32; ++i) {
      self.priv[i] = static_cast<std::uint8_t>(i + 1);
      peer.priv[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    crypto::clamp(self.priv);
    crypto::clamp(peer.priv);
    crypto::publicKey(self.pub, self.priv);
    crypto::publicKey(peer.pub, peer.priv);
    self.present = peer.present = true;
    forPeer.remoteStatic = peer.pub;
    forPeer.precompute(self);
    checker.init(self.pub);
    generator.init(peer.pub);
    SessionKeys k;
    k.send[0] = 1;
    k.recv[0] = 2;
    keypair = std::make_shared<Keypair>(k, Clock::TimePoint{}, 5, 6);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  std::vector<std::uint8_t> msg(data, data + size);
  auto type = classify(msg);
  if (!type) return 0;
  std::uint8_t src[18] = {127, 0, 0, 1, 0x39, 0x30};
  Clock::TimePoint now{};
  switch (*type) {
    case kMessageInitiation: {
      if (!w.checker.checkMac1(msg)) {
        // Still exercise the cookie paths on the rejected message.
        std::uint8_t reply[kCookieReplySize];
        (void)w.checker.checkMac2(msg, {src, 6}, now);
        w.checker.createReply(msg, readLe32(msg.data() + 4), {src, 6}, now, reply);
        w.generator.addMacs(msg, now);
        (void)w.generator.consumeReply(reply, now);
      }
      InitiationReader r;
      Handshake hs = w.forPeer;
      if (readInitiationStatic(w.self, msg.data(), r) && readInitiationTimestamp(hs, msg.data(), r)) {
        acceptInitiation(hs, msg.data(), r, now);
        std::uint8_t resp[kResponseSize];
        if (createResponse(hs, 9, resp)) {
          SessionKeys k;
          (void)deriveSession(hs, k);
        }
      }
      break;
    }
    case kMessageResponse: {
      (void)w.checker.checkMac1(msg);
      Handshake hs = w.forPeer;
      std::uint8_t init[kInitiationSize];
      std::uint8_t ts[12] = {0x40};
      if (createInitiation(w.self, hs, readLe32(msg.data() + 8), ts, init) && consumeResponse(w.self, hs, msg.data())) {
        SessionKeys k;
        (void)deriveSession(hs, k);
      }
      break;
    }
    case kMessageCookieReply:
      (void)w.generator.consumeReply(msg.data(), now);
      break;
    case kMessageTransport: {
      msg.resize(msg.size() + 16);
      (void)openTransport(*w.keypair, msg.data(), size);
      break;
    }
  }
  return 0;
}
