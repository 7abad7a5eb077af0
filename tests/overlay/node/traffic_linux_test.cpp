// IPv6 traffic through our node's packet interface and real yggdrasil nodes
// with TUN interfaces: ours – A (namespace 1) – B (namespace 2). Our link to A
// is TCP unless a test names another.
#include <gtest/gtest.h>

#include "base/netaddr.h"
#include "echo_helper.h"
#include "overlay/node/node.h"
#include "ygg_world_linux.h"

namespace tv::overlay {
namespace {

using namespace std::chrono_literals;
using namespace testing;

class Traffic : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = interopSkipReason(); !why.empty()) GTEST_SKIP() << why;
    ns1_ = std::make_unique<Netns>();
    ns2_ = std::make_unique<Netns>();
    linkNamespaces(*ns1_, *ns2_);
    a_ = std::make_unique<RealNode>(
        *ns1_, dir_.path(),
        RealNodeConfig{{}, {"tcp://127.0.0.1:12345", "tcp://10.77.0.1:12346", "quic://127.0.0.1:12347"}, {}, "ygg0"});
    bSeed_ = Bytes(32, 0x5b);
    b_ = std::make_unique<RealNode>(*ns2_, dir_.path(), RealNodeConfig{bSeed_, {}, {"tcp://10.77.0.1:12346"}, "ygg0"});
    aAddr_ = IpAddr::parse(a_->address())->bytes();
    bAddr_ = IpAddr::parse(b_->address())->bytes();
  }

  std::shared_ptr<Node> startOurs(const std::string& peer = "tcp://127.0.0.1:12345") {
    EnterNetns in(*ns1_);
    auto n = makeNode({}, {peer});
    EXPECT_TRUE(n);
    return n ? *n : nullptr;
  }

  static bool peerUp(Node& n) {
    for (auto& p : n.peers())
      if (p.up) return true;
    return false;
  }

  // Pings until one reply comes back (the tree may still be forming).
  static bool reachable(Echoer& e, const Address& dst, std::uint16_t& seq, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end)
      if (e.ping(dst, seq++, 100, 1s)) return true;
    return false;
  }

  TempDir dir_;
  std::unique_ptr<Netns> ns1_, ns2_;
  std::unique_ptr<RealNode> a_, b_;
  Bytes bSeed_;
  Address aAddr_{}, bAddr_{};
};

class TrafficOver : public Traffic, public ::testing::WithParamInterface<const char*> {};

TEST_P(TrafficOver, EchoesBothWaysDirectlyAndOverTwoHops) {
  auto ours = startOurs(GetParam());
  ASSERT_TRUE(ours);
  Echoer e(ours);
  std::uint16_t seq = 1;
  ASSERT_TRUE(reachable(e, aAddr_, seq, 20s)) << "to A";
  ASSERT_TRUE(reachable(e, bAddr_, seq, 20s)) << "to B";
  const std::string me = ours->addressText();
  EXPECT_EQ(ns1_->run("ping -6 -c 3 -i 0.3 -W 5 " + me), 0) << "from A";
  EXPECT_EQ(ns2_->run("ping -6 -c 3 -i 0.3 -W 5 " + me), 0) << "from B";
  EXPECT_GE(e.requestsAnswered(), 6);
  // Node information over two hops: private, so an empty object.
  auto info = b_->ctl("getNodeInfo key=" + hexEncode(ours->publicKey()));
  ASSERT_FALSE(info.is_null());
  EXPECT_EQ(info.begin()->dump(), "{}");
  // The debug requests a node must answer.
  auto self = b_->ctl("debug_remoteGetSelf key=" + hexEncode(ours->publicKey()));
  ASSERT_FALSE(self.is_null());
  EXPECT_EQ(self.begin()->value("key", ""), hexEncode(ours->publicKey()));
  auto peers = b_->ctl("debug_remoteGetPeers key=" + hexEncode(ours->publicKey()));
  ASSERT_FALSE(peers.is_null());
  EXPECT_EQ(peers.begin()->value("keys", nlohmann::json::array()), nlohmann::json::array({a_->keyHex()}));
}

// Echoes one after another, small ones, then large ones. Our node must lose
// none. The real node (yggdrasil 0.5.12) drops a packet that has waited 25 ms
// in one of its queues once another one joins it, which a loaded machine (a
// sanitizer build with others beside it) can make it do even to a lone echo.
// So an unanswered echo is sent again, a few times at most and for a few
// echoes in all, but only when our node shows that the loss was not its own:
// the request left on our link, no reply came back on it (or a late one was
// delivered), and our node counted no drop. Any other loss fails.
TEST_P(TrafficOver, ManySmallAndLargeEchoesWithoutLoss) {
  auto ours = startOurs(GetParam());
  ASSERT_TRUE(ours);
  Echoer e(ours);
  std::uint16_t seq = 1;
  ASSERT_TRUE(reachable(e, aAddr_, seq, 20s));
  auto linkBytes = [&] {
    auto ps = ours->peers();
    return ps.empty() ? std::pair<std::uint64_t, std::uint64_t>{} : std::pair{ps[0].bytesIn, ps[0].bytesOut};
  };
  struct Phase {
    std::size_t size;
    int count, mayResend;
  };
  for (auto [size, count, mayResend] : {Phase{1280, 1000, 10}, Phase{60000, 100, 3}}) {
    SCOPED_TRACE(size);
    int resent = 0;
    for (int i = 0; i < count; ++i) {
      for (int attempt = 0;; ++attempt) {
        auto [in0, out0] = linkBytes();
        std::uint16_t s = seq++;
        if (e.ping(aAddr_, s, size, 2s)) break;
        auto [in1, out1] = linkBytes();
        ASSERT_GE(out1 - out0, size) << "echo " << s << " did not leave on our link";
        if (in1 - in0 >= size)
          ASSERT_TRUE(e.waitFor(s, 2s)) << "the reply to echo " << s << " reached our link and was lost";
        ASSERT_LT(attempt, 3) << "echo unanswered, sent four times";
        ++resent;
      }
    }
    EXPECT_LE(resent, mayResend) << "echoes the real node lost";
  }
  auto d = ours->drops();
  EXPECT_EQ(d.outbox, 0u);
  EXPECT_EQ(d.congested, 0u);
  EXPECT_EQ(d.inbox, 0u);
}

INSTANTIATE_TEST_SUITE_P(Overlay, TrafficOver, ::testing::Values("tcp://127.0.0.1:12345", "quic://127.0.0.1:12347"),
                         [](const auto& i) { return std::string(i.param).substr(0, std::string(i.param).find(':')); });

TEST_F(Traffic, FirstPacketWrittenRightAfterPeeringArrives) {
  // A lets the tree settle with B first, then our node joins.
  std::this_thread::sleep_for(2s);
  auto ours = startOurs();
  ASSERT_TRUE(ours);
  Echoer e(ours);
  ASSERT_TRUE(waitFor(10s, [&] { return peerUp(*ours); }));
  // One packet only, at once, to the node two hops away: it must not be lost.
  EXPECT_TRUE(e.ping(bAddr_, 1, 100, 15s));
}

TEST_F(Traffic, TrafficResumesAfterTheRealNodeRestartsWithTheSameKey) {
  auto ours = startOurs();
  ASSERT_TRUE(ours);
  Echoer e(ours);
  std::uint16_t seq = 1;
  ASSERT_TRUE(reachable(e, bAddr_, seq, 20s));
  b_->stop();
  b_->start();
  int inARow = 0;
  auto end = std::chrono::steady_clock::now() + 30s;
  while (inARow < 3 && std::chrono::steady_clock::now() < end) inARow = e.ping(bAddr_, seq++, 100, 1s) ? inARow + 1 : 0;
  EXPECT_EQ(inARow, 3);
}

TEST_F(Traffic, WritesWithABadSourceOrDestinationAreRefused) {
  auto ours = startOurs();
  ASSERT_TRUE(ours);
  Address bad{};
  bad[0] = 0xfd;
  auto r = ours->write(icmpEcho(ours->address(), bad, 128, 1, 1, 100));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid destination address");
  Address other = ours->address();
  other[15] ^= 1;
  r = ours->write(icmpEcho(other, aAddr_, 128, 1, 1, 100));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid source address");
}

}  // namespace
}  // namespace tv::overlay

#ifdef TORVANE_CLI_PATH
namespace tv::overlay {
namespace {

class ProbeOver : public Traffic, public ::testing::WithParamInterface<const char*> {};

TEST_P(ProbeOver, ProbeCommandReportsAddressPeeringPathAndRoundTrips) {
  const std::string peer = GetParam();
  std::string out;
  int rc = ns1_->run(
      std::string(TORVANE_CLI_PATH) + " overlay probe --count 3 --timeout 30 --peer " + peer + " " + a_->address(),
      &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out.rfind("адрес 2", 0), 0u) << out;  // our address comes first
  auto at = [&](const char* s) { return out.find(s); };
  ASSERT_NE(at(("пир подключён " + peer).c_str()), std::string::npos) << out;
  ASSERT_NE(at("путь к "), std::string::npos) << out;
  ASSERT_NE(at("эхо-ответ seq"), std::string::npos) << out;
  EXPECT_LT(at("пир подключён"), at("путь к "));
  EXPECT_LT(at("путь к "), at("эхо-ответ seq"));
  EXPECT_NE(at("ответов на эхо: 3 из 3"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Overlay, ProbeOver, ::testing::Values("tcp://127.0.0.1:12345", "quic://127.0.0.1:12347"),
                         [](const auto& i) { return std::string(i.param).substr(0, std::string(i.param).find(':')); });

}  // namespace
}  // namespace tv::overlay
#endif
