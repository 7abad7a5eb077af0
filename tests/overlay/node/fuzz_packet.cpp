// The IPv6 packet layer over the sessions, driven from both sides: packets
// the host writes (through the same check the node applies first), and
// packets and protocol messages a peer sends through a real session. What
// reaches the host must be for our address or subnet and from the sender's;
// what goes back to the peer must be a well-formed reply.
//
// Input: records [op][len u16 le][len bytes]. op & 3: 0 the host writes a
// packet, 1 the peer sends a packet, 2 the peer sends a protocol message,
// 3 time passes (bytes[0] seconds) or a path to the peer is found. Bits 2–4
// aim a packet's addresses at the right node (bit 2 the source, bit 3 the
// destination, bit 4 subnet addresses) so that it gets past the address checks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include "overlay/node/packet.h"
#include "support/manual_clock.h"

using namespace tv;
using namespace tv::overlay;

namespace {

Bytes addressBytes(const Key& k, bool subnet) {
  Bytes a(16, 0);
  if (subnet) {
    auto s = subnetForKey(k);
    std::copy(s.begin(), s.end(), a.begin());
    a[15] = 1;
  } else {
    auto n = addressForKey(k);
    std::copy(n.begin(), n.end(), a.begin());
  }
  return a;
}

bool fromTo(std::span<const std::uint8_t> p, const Key& src, const Key& dst) {
  auto sa = addressForKey(src);
  auto ss = subnetForKey(src);
  auto da = addressForKey(dst);
  auto ds = subnetForKey(dst);
  bool srcOk = std::equal(sa.begin(), sa.end(), p.begin() + 8) || std::equal(ss.begin(), ss.end(), p.begin() + 8);
  bool dstOk = std::equal(da.begin(), da.end(), p.begin() + 24) || std::equal(ds.begin(), ds.end(), p.begin() + 24);
  return srcOk && dstOk;
}

struct World {
  static inline const Identity self = *Identity::fromSeed(Bytes(32, 1));
  static inline const Identity peer = *Identity::fromSeed(Bytes(32, 2));
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::deque<Bytes> toPeer, toSelf;
  std::unique_ptr<PacketCore> core;
  std::unique_ptr<SessionManager> remote;

  World() {
    PacketOptions opts;
    opts.mtu = 1280;
    opts.clock = clock;
    PacketCore::Hooks hooks;
    hooks.sendTraffic = [this](const Key& k, std::span<const std::uint8_t> m) {
      if (k != peer.publicKey()) std::abort();
      toPeer.push_back(Bytes(m.begin(), m.end()));
    };
    hooks.lookup = [](const Key&) {};
    hooks.deliver = [](std::span<const std::uint8_t> p) {
      // Only for us, and only from the peer that sent it.
      if (p.size() < kIpv6HeaderSize || (p[0] >> 4) != 6 || !fromTo(p, peer.publicKey(), self.publicKey()))
        std::abort();
    };
    hooks.debugInfo = [](std::uint8_t) {
      return std::pair<std::size_t, std::vector<Key>>{3, {peer.publicKey(), self.publicKey()}};
    };
    core = std::make_unique<PacketCore>(self, opts, hooks);
    SessionManager::Hooks rh{
        [this](const Key&, std::span<const std::uint8_t> m) { toSelf.push_back(Bytes(m.begin(), m.end())); },
        [this](const Key& from, std::span<const std::uint8_t> m) { fromCore(from, m); }};
    remote = std::make_unique<SessionManager>(peer, rh, SessionManager::Limits{}, clock);
    // The session is set up once (a node information request); inputs use it.
    remote->send(self.publicKey(), Bytes{2, 1});
    pump();
  }

  // Lets what an input left waiting expire, so that inputs do not pile up.
  void settle() {
    clock->advance(kPendingTime + std::chrono::seconds(1));
    core->tick();
    remote->tick();
    pump();
  }

  // What the packet layer sends the peer: packets (forwarded writes, Packet
  // Too Big) or protocol answers.
  void fromCore(const Key& from, std::span<const std::uint8_t> m) {
    if (from != self.publicKey() || m.empty()) std::abort();
    if (m[0] == 1) {
      if (m.size() < 1 + kIpv6HeaderSize || (m[1] >> 4) != 6) std::abort();
    } else if (m[0] == 2) {
      if (m.size() < 2) std::abort();
    } else {
      std::abort();
    }
  }

  void pump() {
    for (int i = 0; i < 16 && (!toPeer.empty() || !toSelf.empty()); ++i) {
      while (!toPeer.empty()) {
        Bytes m = std::move(toPeer.front());
        toPeer.pop_front();
        remote->handleData(self.publicKey(), m);
      }
      while (!toSelf.empty()) {
        Bytes m = std::move(toSelf.front());
        toSelf.pop_front();
        core->handleTraffic(peer.publicKey(), Bytes(m.begin(), m.end()));
      }
    }
    toPeer.clear();
    toSelf.clear();
  }
};

void aim(Bytes& p, std::uint8_t op, const Key& src, const Key& dst) {
  if (p.size() < kIpv6HeaderSize) return;
  bool subnet = op & 0x10;
  if (op & 0x04) {
    auto a = addressBytes(src, subnet);
    std::copy(a.begin(), a.end(), p.begin() + 8);
  }
  if (op & 0x08) {
    auto a = addressBytes(dst, subnet);
    std::copy(a.begin(), a.end(), p.begin() + 24);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World& w = *new World();
  const Key& selfKey = w.self.publicKey();
  const Key& peerKey = w.peer.publicKey();
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 3) {
    std::uint8_t op = in[0];
    std::size_t len = std::min<std::size_t>(in.size() - 3, in[1] | in[2] << 8);
    Bytes body(in.begin() + 3, in.begin() + 3 + std::ptrdiff_t(len));
    in = in.subspan(3 + len);
    switch (op & 3) {
      case 0: {
        aim(body, op, selfKey, peerKey);
        Address own = addressForKey(selfKey);
        if (PacketCore::checkOutgoing(body, own)) w.core->write(body);
        break;
      }
      case 1: {
        aim(body, op, peerKey, selfKey);
        body.insert(body.begin(), 1);
        w.remote->send(selfKey, std::move(body));
        break;
      }
      case 2:
        body.insert(body.begin(), 2);
        w.remote->send(selfKey, std::move(body));
        break;
      case 3:
        if (op & 0x04) w.core->handlePathFound(peerKey);
        if (!body.empty()) w.clock->advance(std::chrono::seconds(body[0]));
        w.core->tick();
        w.remote->tick();
        break;
    }
    w.pump();
  }
  w.settle();
  return 0;
}
