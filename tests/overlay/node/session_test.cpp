// Encrypted sessions between two managers wired back to back, the packet layer's
// Packet Too Big, and node creation as the client does it.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "base/netaddr.h"
#include "overlay/node/node.h"
#include "overlay/node/packet.h"
#include "overlay/node/session.h"
#include "support/manual_clock.h"

namespace tv::overlay {
namespace {

struct Pair {
  struct Side {
    Identity id;
    std::unique_ptr<SessionManager> mgr;
    std::vector<Bytes> got;
  };
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  Side a{*Identity::fromSeed(Bytes(32, 1)), nullptr, {}};
  Side b{*Identity::fromSeed(Bytes(32, 2)), nullptr, {}};
  std::deque<std::pair<int, Bytes>> wire;  // (receiving side, message)
  bool drop = false;
  std::function<void(int, Bytes&)> tap;

  Pair() {
    make(a, 1);
    make(b, 0);
  }
  void make(Side& s, int peerIndex) {
    SessionManager::Hooks h;
    h.sendTraffic = [this, peerIndex](const Key&, std::span<const std::uint8_t> m) {
      if (!drop) wire.emplace_back(peerIndex, Bytes(m.begin(), m.end()));
    };
    h.deliver = [&s](const Key&, std::span<const std::uint8_t> m) { s.got.push_back(Bytes(m.begin(), m.end())); };
    s.mgr = std::make_unique<SessionManager>(s.id, h, SessionManager::Limits{}, clock);
  }
  Side& side(int i) { return i == 0 ? a : b; }
  void pump() {
    while (!wire.empty()) {
      auto [to, m] = std::move(wire.front());
      wire.pop_front();
      if (tap) tap(to, m);
      Side& dst = side(to);
      Side& src = side(1 - to);
      dst.mgr->handleData(src.id.publicKey(), m);
    }
  }
};

TEST(Session, EveryMessageWrittenBeforeTheHandshakeArrivesInOrder) {
  Pair p;
  for (std::uint8_t i = 0; i < 5; ++i) p.a.mgr->send(p.b.id.publicKey(), Bytes{1, i});
  EXPECT_EQ(p.a.mgr->pendingFor(p.b.id.publicKey()), 5u);
  p.pump();
  ASSERT_EQ(p.b.got.size(), 5u);
  for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(p.b.got[i], (Bytes{1, i}));
  EXPECT_TRUE(p.a.mgr->hasSession(p.b.id.publicKey()));
  EXPECT_TRUE(p.b.mgr->hasSession(p.a.id.publicKey()));
  p.b.mgr->send(p.a.id.publicKey(), Bytes{9});
  p.pump();
  ASSERT_EQ(p.a.got.size(), 1u);
}

TEST(Session, PendingMessagesAreBoundedAndAged) {
  Pair p;
  p.drop = true;  // the handshake cannot complete
  for (int i = 0; i < 200; ++i) p.a.mgr->send(p.b.id.publicKey(), Bytes(10, std::uint8_t(i)));
  EXPECT_EQ(p.a.mgr->pendingFor(p.b.id.publicKey()), SessionManager::Limits{}.packets);
  p.clock->advance(std::chrono::seconds(11));
  p.a.mgr->tick();
  EXPECT_EQ(p.a.mgr->pendingFor(p.b.id.publicKey()), 0u);
}

TEST(Session, ReplayedTrafficIsDeliveredOnce) {
  Pair p;
  p.a.mgr->send(p.b.id.publicKey(), Bytes{1});
  p.pump();
  Bytes captured;
  p.tap = [&](int to, Bytes& m) {
    if (to == 1 && m[0] == kSessionTraffic) captured = m;
  };
  p.a.mgr->send(p.b.id.publicKey(), Bytes{2});
  p.pump();
  ASSERT_FALSE(captured.empty());
  p.tap = nullptr;
  p.b.mgr->handleData(p.a.id.publicKey(), captured);
  p.pump();
  EXPECT_EQ(p.b.got.size(), 2u);
  // A tampered message is not delivered either.
  captured.back() ^= 1;
  p.b.mgr->handleData(p.a.id.publicKey(), captured);
  p.pump();
  EXPECT_EQ(p.b.got.size(), 2u);
}

TEST(Session, ARestartedPeerResynchronises) {
  Pair p;
  p.a.mgr->send(p.b.id.publicKey(), Bytes{1});
  p.pump();
  ASSERT_EQ(p.b.got.size(), 1u);
  // b restarts with the same key and no state; the clock moved on.
  p.b.got.clear();
  p.clock->advance(std::chrono::seconds(5));
  p.make(p.b, 0);
  // Inits carry wall-clock seconds: a repeat within the same second is ignored.
  for (int i = 0; i < 4 && p.b.got.empty(); ++i, p.clock->advance(std::chrono::seconds(1))) {
    p.a.mgr->send(p.b.id.publicKey(), Bytes{7});
    p.pump();
  }
  ASSERT_FALSE(p.b.got.empty());
  EXPECT_EQ(p.b.got.back(), Bytes{7});
}

// The responder took our init and made its session, but its ack was lost
// (it looked us up before its neighbours could route to us). A repeat with
// the same seq is ignored by design, so the retry a second later must carry a
// newer one, or the handshake waits for the responder's session to time out.
TEST(Session, AnInitWhoseAckWasLostIsAnsweredOnALaterRetry) {
  Pair p;
  p.a.mgr->send(p.b.id.publicKey(), Bytes{1});
  p.tap = [&](int to, Bytes&) { p.drop = to == 1; };  // b's answer is lost
  p.pump();
  p.tap = nullptr;
  p.drop = false;
  ASSERT_TRUE(p.b.mgr->hasSession(p.a.id.publicKey()));
  ASSERT_FALSE(p.a.mgr->hasSession(p.b.id.publicKey()));
  for (int i = 0; i < 3 && p.b.got.empty(); ++i) {
    p.clock->advance(std::chrono::seconds(1));
    p.a.mgr->tick();
    p.pump();
  }
  EXPECT_TRUE(p.a.mgr->hasSession(p.b.id.publicKey()));
  ASSERT_EQ(p.b.got.size(), 1u);
  EXPECT_EQ(p.b.got[0], Bytes{1});
  // Both ends agree on the keys: traffic flows both ways afterwards.
  p.b.mgr->send(p.a.id.publicKey(), Bytes{2});
  p.a.mgr->send(p.b.id.publicKey(), Bytes{3});
  p.pump();
  ASSERT_EQ(p.a.got.size(), 1u);
  EXPECT_EQ(p.a.got[0], Bytes{2});
  EXPECT_EQ(p.b.got.back(), Bytes{3});
}

TEST(Session, SessionsEndAfterAMinuteIdle) {
  Pair p;
  p.a.mgr->send(p.b.id.publicKey(), Bytes{1});
  p.pump();
  p.clock->advance(std::chrono::seconds(61));
  p.a.mgr->tick();
  EXPECT_FALSE(p.a.mgr->hasSession(p.b.id.publicKey()));
}

// Inits from made-up keys cost a key exchange and leave a session each:
// strangers get a bounded number of key operations a second.
TEST(Session, StrangersCannotMakeUsSpendWithoutBound) {
  Pair p;
  auto bKey = p.b.id.publicKey();
  int answered = 0;
  SessionManager::Hooks h;
  h.sendTraffic = [&](const Key&, std::span<const std::uint8_t>) { ++answered; };
  h.deliver = [](const Key&, std::span<const std::uint8_t>) {};
  auto victim = std::make_unique<SessionManager>(p.b.id, h, SessionManager::Limits{}, p.clock);
  std::vector<std::pair<Key, Bytes>> forged;
  for (int i = 0; i < 3 * kStrangerMessagesPerSecond; ++i) {
    auto id = *Identity::fromSeed(Bytes(32, static_cast<std::uint8_t>(i + 10)));
    SessionInit m{BoxKeyPair::generate().pub, BoxKeyPair::generate().pub, 0, 1700000000};
    forged.emplace_back(id.publicKey(), encodeSessionInit(kSessionInit, m, id, bKey));
  }
  for (auto& [key, msg] : forged) victim->handleData(key, msg);
  EXPECT_EQ(victim->sessionCount(), static_cast<std::size_t>(kStrangerMessagesPerSecond));
  EXPECT_EQ(answered, kStrangerMessagesPerSecond);

  // Traffic for sessions we do not have is answered within the same budget.
  Bytes traffic(80, 0);
  traffic[0] = kSessionTraffic;
  answered = 0;
  for (auto& [key, msg] : forged) victim->handleData(key, traffic);
  EXPECT_EQ(answered, 0);  // this second's budget is spent
  p.clock->advance(std::chrono::seconds(1));
  for (auto& [key, msg] : forged) victim->handleData(key, traffic);
  EXPECT_EQ(answered, kStrangerMessagesPerSecond);
}

TEST(Session, InitsAreSignedBySender) {
  auto a = *Identity::fromSeed(Bytes(32, 1));
  auto b = *Identity::fromSeed(Bytes(32, 2));
  auto c = *Identity::fromSeed(Bytes(32, 3));
  SessionInit m{BoxKeyPair::generate().pub, BoxKeyPair::generate().pub, 4, 1700000000};
  Bytes msg = encodeSessionInit(kSessionInit, m, a, b.publicKey());
  ASSERT_EQ(msg.size(), kSessionInitSize);
  auto bPriv = boxPrivateFromSeed(b.seed());
  auto got = decodeSessionInit(msg, bPriv, a.publicKey());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->keySeq, 4u);
  EXPECT_EQ(got->next, m.next);
  EXPECT_FALSE(decodeSessionInit(msg, bPriv, c.publicKey()));
  EXPECT_FALSE(decodeSessionInit(msg, boxPrivateFromSeed(c.seed()), a.publicKey()));
}

TEST(Session, X25519KeysFollowTheEd25519Identity) {
  auto id = *Identity::fromSeed(Bytes(32, 0));
  auto pub = boxPublicFromKey(id.publicKey());
  ASSERT_TRUE(pub);
  EXPECT_EQ(hexEncode(*pub), "5bf55c73b82ebe22be80f3430667af570fae2556a6415e6b30d4065300aa947d");
  EXPECT_EQ(hexEncode(boxPrivateFromSeed(id.seed())).substr(0, 8), "5046adc1");
}

TEST(PacketTooBig, QuotesTheStartOfThePacketBackToItsSource) {
  Bytes p(2048, 0xab);
  p[0] = 0x60;
  for (int i = 0; i < 16; ++i) p[8 + i] = std::uint8_t(0x20 + i), p[24 + i] = std::uint8_t(0x40 + i);
  Bytes ptb = makePacketTooBig(p, 1280);
  ASSERT_EQ(ptb.size(), 560u);
  EXPECT_EQ(ptb[6], 58);
  EXPECT_EQ(ptb[7], 255);
  EXPECT_TRUE(std::equal(ptb.begin() + 8, ptb.begin() + 24, p.begin() + 24));
  EXPECT_TRUE(std::equal(ptb.begin() + 24, ptb.begin() + 40, p.begin() + 8));
  EXPECT_EQ(ptb[40], 2);
  EXPECT_EQ(ptb[41], 0);
  EXPECT_EQ((ptb[44] << 24 | ptb[45] << 16 | ptb[46] << 8 | ptb[47]), 1280);
  EXPECT_TRUE(std::equal(ptb.begin() + 48, ptb.end(), p.begin()));
  // The checksum over the pseudo-header comes out as zero when included.
  EXPECT_EQ(icmp6Checksum(std::span(ptb).subspan(8, 16), std::span(ptb).subspan(24, 16), std::span(ptb).subspan(40)),
            0);
}

TEST(NewNode, ChecksPeersFirstThenTheSeed) {
  struct Case {
    Bytes seed;
    std::vector<std::string> peers;
    const char* want;
  } cases[] = {
      {Bytes(16, 1), {}, "нужно от 1 до 16 пиров Yggdrasil"},
      {Bytes(16, 1), std::vector<std::string>(17, "tcp://127.0.0.1:1"), "нужно от 1 до 16 пиров Yggdrasil"},
      {Bytes(16, 1), {"udp://host:1"}, "неверный URI пира"},
      {Bytes(16, 1), {"tls://user@host:1"}, "неверный URI пира"},
      {Bytes(16, 1), {"tls://host:1#x"}, "неверный URI пира"},
      {Bytes(16, 1), {"tcp://host"}, "неверный порт пира"},
      {Bytes(16, 1), {"tls://host:0"}, "неверный порт пира"},
      {Bytes(16, 1), {std::string("tcp://") + std::string(2041, 'h') + ":1"}, "неверный URI пира"},
      {Bytes(16, 1), {"tcp://127.0.0.1:1"}, "node seed must be 32 bytes"},
      {Bytes(64, 1), {"TLS://[::1]:443?key=00"}, "node seed must be 32 bytes"},
  };
  for (auto& c : cases) {
    auto n = makeNode(c.seed, c.peers);
    ASSERT_FALSE(n) << c.want;
    EXPECT_EQ(n.error().message(), c.want);
  }
}

TEST(NewNode, SeedsGiveStableOrFreshAddressesInTheOverlayRange) {
  const std::vector<std::string> peers = {"tcp://127.0.0.1:9"};  // nothing listens there
  auto a = makeNode(Bytes(32, 5), peers);
  auto b = makeNode(Bytes(32, 5), peers);
  auto r1 = makeNode({}, peers);
  auto r2 = makeNode({}, peers);
  ASSERT_TRUE(a && b && r1 && r2);
  EXPECT_EQ((*a)->addressText(), (*b)->addressText());
  EXPECT_NE((*r1)->addressText(), (*r2)->addressText());
  for (auto* n : {&a, &r1}) EXPECT_TRUE(IpAddr::parse((**n)->addressText())->isOverlay());
  // Reading a closed node fails instead of blocking.
  (*a)->close();
  EXPECT_FALSE((*a)->read());
  EXPECT_FALSE((*a)->write(Bytes(40, 0x60)));
}

// One batch joins the outbox under one lock, so the loop cannot take any of
// it meanwhile: what passes either bound is dropped and counted.
TEST(NewNode, TheOutboxIsBoundedByPacketsAndBytesAndCountsWhatItDrops) {
  auto packet = [](Node& n, std::size_t size) {
    Bytes p(size, 0);
    p[0] = 0x60;
    auto self = n.address();
    std::copy(self.begin(), self.end(), p.begin() + 8);
    p[24] = 0x02;
    return p;
  };
  // Small packets: the count bound comes first.
  auto n = makeNode(Bytes(32, 7), {"tcp://127.0.0.1:9"});
  ASSERT_TRUE(n);
  Bytes small = packet(**n, 100);
  std::vector<std::span<const std::uint8_t>> many(kOutboxPackets + 10, small);
  ASSERT_TRUE((*n)->writePackets(many));
  EXPECT_EQ((*n)->outboxDrops(), 10u);

  // Large ones: the byte bound.
  auto m = makeNode(Bytes(32, 8), {"tcp://127.0.0.1:9"});
  ASSERT_TRUE(m);
  Bytes big = packet(**m, 65535);
  std::vector<std::span<const std::uint8_t>> large(kOutboxBytes / big.size() + 3, big);
  ASSERT_TRUE((*m)->writePackets(large));
  EXPECT_EQ((*m)->outboxDrops(), 3u);

  // A refused packet stops the batch.
  Bytes good = packet(**m, 100), bad = good;
  bad[24] = 0xfd;
  std::vector<std::span<const std::uint8_t>> mixed = {good, bad, good};
  auto r = (*m)->writePackets(mixed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid destination address");
}

TEST(NewNode, PacketStreamTakesOurPacketsAndCloseEndsABlockedRead) {
  auto n = makeNode(Bytes(32, 6), {"tcp://127.0.0.1:9"});
  ASSERT_TRUE(n);
  auto s = packetStream(*n);
  Bytes p(60, 0);
  p[0] = 0x60;
  auto self = (*n)->address();
  std::copy(self.begin(), self.end(), p.begin() + 8);
  p[24] = 0x02;
  auto w = s->write(p);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(*w, p.size());
  p[24] = 0xfd;
  EXPECT_FALSE(s->write(p));
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(s->close());
  });
  std::array<std::uint8_t, 2048> buf;
  EXPECT_FALSE(s->read(buf));  // returns once closed
  closer.join();
  EXPECT_TRUE(s->close());
}

}  // namespace
}  // namespace tv::overlay
