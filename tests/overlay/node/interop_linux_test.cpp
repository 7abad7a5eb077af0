// Our node against real yggdrasil 0.5.12 nodes, in namespaces the tests make.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/netaddr.h"
#include "overlay/node/node.h"
#include "overlay/node/session.h"
#include "ygg_world_linux.h"

namespace tv::overlay {
namespace {

using namespace std::chrono_literals;
using testing::EnterNetns;
using testing::Netns;
using testing::RealNode;
using testing::RealNodeConfig;
using testing::TempDir;
using testing::waitFor;

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::interopSkipReason(); !why.empty()) GTEST_SKIP() << why;
    ns_ = std::make_unique<Netns>();
  }

  // Starts our node inside the test namespace.
  std::shared_ptr<Node> startOurs(const std::vector<std::string>& peers, Bytes seed = {}) {
    EnterNetns in(*ns_);
    auto n = makeNode(seed, peers);
    EXPECT_TRUE(n) << (n ? "" : n.error().message());
    return n ? *n : nullptr;
  }

  static bool peerUp(Node& n) {
    for (auto& p : n.peers())
      if (p.up) return true;
    return false;
  }

  static std::string lastError(Node& n) {
    for (auto& p : n.peers())
      if (!p.lastError.empty()) return p.lastError;
    return {};
  }

  static nlohmann::json findPeer(const RealNode& r, const std::string& keyHex) {
    auto j = r.ctl("getPeers");
    if (j.is_null() || !j.contains("peers")) return nullptr;
    for (auto& p : j["peers"])
      if (p.value("key", "") == keyHex && p.value("up", false)) return p;
    return nullptr;
  }

  static std::string treeParent(const RealNode& r, const std::string& keyHex) {
    auto j = r.ctl("getTree");
    if (j.is_null() || !j.contains("tree")) return {};
    for (auto& e : j["tree"])
      if (e.value("key", "") == keyHex) return e.value("parent", "");
    return {};
  }

  TempDir dir_;
  std::unique_ptr<Netns> ns_;
};

// One real node listening on every transport, over IPv4 and IPv6.
const std::vector<std::string> kAllListeners = {"tcp://127.0.0.1:12345", "tls://127.0.0.1:12346",
                                                "quic://127.0.0.1:12347", "quic://[::1]:12348"};

struct TransportCase {
  const char* name;
  const char* uri;
};

class PeeringTransports : public Interop, public ::testing::WithParamInterface<TransportCase> {};

TEST_P(PeeringTransports, RealNodeListsUsAndTheTreeConverges) {
  RealNode a(*ns_, dir_.path(), {{}, kAllListeners, {}, {}});
  const std::string uri = GetParam().uri;
  auto ours = startOurs({uri + "?priority=3"});
  ASSERT_TRUE(ours);
  const std::string me = hexEncode(ours->publicKey());
  ASSERT_TRUE(waitFor(10s, [&] { return !findPeer(a, me).is_null(); })) << lastError(*ours) << "\n" << a.log();
  auto row = findPeer(a, me);
  EXPECT_EQ(row.value("address", ""), ours->addressText());
  EXPECT_EQ(row.value("priority", -1), 3);
  // The real node took the link on the listener we named.
  const std::string scheme = uri.substr(0, uri.find(':'));
  EXPECT_EQ(row.value("remote", "").rfind(scheme + "://", 0), 0u) << row.dump();
  const bool v6 = uri.find('[') != std::string::npos;
  EXPECT_EQ(row.value("remote", "").find('[') != std::string::npos, v6) << row.dump();

  // The lower key is the root; the other node's parent is it.
  const bool weAreRoot = me < a.keyHex();
  ASSERT_TRUE(waitFor(10s,
                      [&] {
                        auto t = ours->tree();
                        std::string root = hexEncode(t.root);
                        if (weAreRoot) return root == me && treeParent(a, a.keyHex()) == me;
                        return root == a.keyHex() && hexEncode(t.parent) == a.keyHex() &&
                               treeParent(a, me) == a.keyHex() && t.coords.size() == 1;
                      }))
      << "root " << hexEncode(ours->tree().root);
}

INSTANTIATE_TEST_SUITE_P(Overlay, PeeringTransports,
                         ::testing::Values(TransportCase{"Tcp", "tcp://127.0.0.1:12345"},
                                           TransportCase{"Tls", "tls://127.0.0.1:12346"},
                                           TransportCase{"Quic", "quic://127.0.0.1:12347"},
                                           TransportCase{"QuicIpv6", "quic://[::1]:12348"}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(Interop, FindsAPathToTheNodeBehindItsPeer) {
  RealNode a(*ns_, dir_.path(), {{}, {"tcp://127.0.0.1:12345"}, {}, {}});
  RealNode b(*ns_, dir_.path(), {{}, {}, {"tcp://127.0.0.1:12345"}, {}});
  auto ours = startOurs({"tcp://127.0.0.1:12345"});
  ASSERT_TRUE(ours);
  auto bAddr = IpAddr::parse(b.address());
  ASSERT_TRUE(bAddr);
  std::optional<Key> bKey;
  ASSERT_TRUE(waitFor(20s, [&] {
    ours->lookupAddress(bAddr->bytes());
    bKey = ours->keyForAddress(bAddr->bytes());
    return bKey.has_value() && ours->pathTo(*bKey).has_value();
  }));
  EXPECT_EQ(hexEncode(*bKey), b.keyHex());
  // B is two hops from us, whoever is root.
  auto ourCoords = ours->tree().coords;
  auto bCoords = *ours->pathTo(*bKey);
  std::size_t common = 0;
  while (common < ourCoords.size() && common < bCoords.size() && ourCoords[common] == bCoords[common]) ++common;
  EXPECT_EQ(ourCoords.size() + bCoords.size() - 2 * common, 2u);
}

// The rules every link follows whatever carries it: key pins, passwords,
// the peer coming back, an idle link kept.
class LinkRules : public Interop, public ::testing::WithParamInterface<TransportCase> {
 protected:
  // The real node listens on the case's address (with a query, if given).
  RealNodeConfig listening(const std::string& query = {}) const {
    return {{}, {std::string(GetParam().uri) + query}, {}, {}};
  }
  std::string dial(const std::string& query = {}) const { return GetParam().uri + query; }
};

TEST_P(LinkRules, PinnedKeysDecideWhetherTheLinkIsKept) {
  RealNode a(*ns_, dir_.path(), listening());
  auto wrong = startOurs({dial("?key=" + std::string(64, '5'))});
  ASSERT_TRUE(wrong);
  ASSERT_TRUE(waitFor(10s, [&] { return !lastError(*wrong).empty(); }));
  EXPECT_EQ(lastError(*wrong), "node public key that does not match pinned keys");
  EXPECT_FALSE(peerUp(*wrong));
  wrong->close();

  auto right = startOurs({dial("?key=" + a.keyHex())});
  ASSERT_TRUE(right);
  EXPECT_TRUE(waitFor(10s, [&] { return peerUp(*right); })) << lastError(*right);
}

TEST_P(LinkRules, PasswordsMustMatch) {
  RealNode a(*ns_, dir_.path(), listening("?password=hunter2"));
  auto wrong = startOurs({dial("?password=hunter3")});
  ASSERT_TRUE(wrong);
  ASSERT_TRUE(waitFor(10s, [&] { return !lastError(*wrong).empty(); }));
  EXPECT_EQ(lastError(*wrong), "password does not match remote side");
  EXPECT_FALSE(peerUp(*wrong));
  wrong->close();

  auto right = startOurs({dial("?password=hunter2")});
  ASSERT_TRUE(right);
  EXPECT_TRUE(waitFor(10s, [&] { return peerUp(*right); })) << lastError(*right);
  EXPECT_FALSE(findPeer(a, hexEncode(right->publicKey())).is_null());
}

TEST_P(LinkRules, RestartedPeerIsPeeredAgain) {
  RealNode a(*ns_, dir_.path(), listening());
  auto ours = startOurs({dial()});
  ASSERT_TRUE(ours);
  const std::string me = hexEncode(ours->publicKey());
  ASSERT_TRUE(waitFor(10s, [&] { return !findPeer(a, me).is_null(); }));
  a.stop();
  ASSERT_TRUE(waitFor(10s, [&] { return !peerUp(*ours); }));
  a.start();
  EXPECT_TRUE(waitFor(30s, [&] { return !findPeer(a, me).is_null() && peerUp(*ours); })) << lastError(*ours);
}

TEST_P(LinkRules, IdleLinkStaysUpForThreeMinutes) {
  const char* slow = std::getenv("TORVANE_SLOW_TESTS");
  if (!slow || std::string(slow) != "1") GTEST_SKIP() << "set TORVANE_SLOW_TESTS=1";
  RealNode a(*ns_, dir_.path(), listening());
  auto ours = startOurs({dial()});
  ASSERT_TRUE(ours);
  const std::string me = hexEncode(ours->publicKey());
  ASSERT_TRUE(waitFor(10s, [&] { return !findPeer(a, me).is_null(); }));
  std::this_thread::sleep_for(190s);
  auto row = findPeer(a, me);
  ASSERT_FALSE(row.is_null()) << a.log();
  EXPECT_GE(row.value("uptime", 0.0), 180.0);
  EXPECT_EQ(a.log().find("Disconnected"), std::string::npos) << a.log();
  for (auto& p : ours->peers()) EXPECT_TRUE(p.up && p.lastError.empty()) << p.lastError;
}

INSTANTIATE_TEST_SUITE_P(Overlay, LinkRules,
                         ::testing::Values(TransportCase{"Tcp", "tcp://127.0.0.1:12345"},
                                           TransportCase{"Quic", "quic://127.0.0.1:12347"}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tv::overlay
