// The router's tree, Bloom filters, lookups and forwarding, with routers
// joined by in-memory links and a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>

#include "overlay/node/router.h"
#include "support/manual_clock.h"

namespace tv::overlay {
namespace {

struct Mesh;

struct Received {
  Key source;
  Bytes payload;
};

struct Member : RouterUpper {
  std::unique_ptr<Router> router;
  std::vector<Received> got;
  std::vector<Key> found;
  void onTraffic(const Key& s, std::span<const std::uint8_t> p) override {
    got.push_back({s, Bytes(p.begin(), p.end())});
  }
  void onPathFound(const Key& k) override { found.push_back(k); }
};

struct FakeLink : RouterLink {
  Mesh* mesh;
  int from, to;
  Key remote;
  std::uint64_t ord;
  FakeLink* other = nullptr;
  bool up = true;
  const Key& remoteKey() const override { return remote; }
  std::uint8_t priority() const override { return 0; }
  std::uint64_t order() const override { return ord; }
  void sendFrame(Bytes frame, bool) override;
};

struct Mesh {
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::uint64_t counter = 1;
  std::vector<std::unique_ptr<Member>> members;
  std::vector<std::unique_ptr<FakeLink>> links;
  std::deque<std::pair<FakeLink*, Bytes>> inflight;  // delivered to link->other's router
  std::vector<std::string> closedWith;

  int add(std::uint8_t keyByte) {
    auto m = std::make_unique<Member>();
    // Keys are ordered by their first byte, which makes the root predictable.
    auto id = *Identity::fromSeed(Bytes(32, keyByte));
    RouterOptions opts{clock, [this] { return counter++ * 0x9e3779b97f4a7c15ULL; }};
    m->router = std::make_unique<Router>(id, m.get(), opts);
    members.push_back(std::move(m));
    return int(members.size() - 1);
  }
  Router& r(int i) { return *members[i]->router; }
  Member& m(int i) { return *members[i]; }

  std::pair<FakeLink*, FakeLink*> connect(int a, int b) {
    auto la = std::make_unique<FakeLink>();
    auto lb = std::make_unique<FakeLink>();
    la->mesh = lb->mesh = this;
    la->from = a, la->to = b, la->remote = r(b).selfKey(), la->ord = counter++;
    lb->from = b, lb->to = a, lb->remote = r(a).selfKey(), lb->ord = counter++;
    la->other = lb.get();
    lb->other = la.get();
    auto pa = la.get(), pb = lb.get();
    links.push_back(std::move(la));
    links.push_back(std::move(lb));
    r(a).addLink(pa);
    r(b).addLink(pb);
    return {pa, pb};
  }
  void disconnect(std::pair<FakeLink*, FakeLink*> l) {
    l.first->up = l.second->up = false;
    r(l.first->from).removeLink(l.first);
    r(l.second->from).removeLink(l.second);
  }
  void pump() {
    while (!inflight.empty()) {
      auto [l, f] = std::move(inflight.front());
      inflight.pop_front();
      if (!l->up || !l->other->up) continue;
      auto st = r(l->to).handleFrame(l->other, f);
      if (!st) closedWith.push_back(st.error().message());
    }
  }
  // Advances the clock one second at a time, ticking every router.
  void run(int seconds) {
    for (int s = 0; s < seconds; ++s) {
      pump();
      clock->advance(std::chrono::seconds(1));
      for (auto& m : members) m->router->tick();
      pump();
    }
  }
};

void FakeLink::sendFrame(Bytes frame, bool) {
  std::uint64_t n;
  std::size_t hl = readUvarint(frame, n);
  mesh->inflight.emplace_back(this, Bytes(frame.begin() + std::ptrdiff_t(hl), frame.end()));
}

TEST(Router, TwoNodesTakeTheLowerKeyAsRootAndTheOtherAsItsChild) {
  Mesh mesh;
  int a = mesh.add(1), b = mesh.add(2);
  bool aLower = mesh.r(a).selfKey() < mesh.r(b).selfKey();
  int root = aLower ? a : b, child = aLower ? b : a;
  mesh.connect(a, b);
  mesh.run(3);
  EXPECT_EQ(mesh.r(a).root(), mesh.r(root).selfKey());
  EXPECT_EQ(mesh.r(b).root(), mesh.r(root).selfKey());
  EXPECT_EQ(mesh.r(child).parent(), mesh.r(root).selfKey());
  EXPECT_EQ(mesh.r(child).coords(), Path{1});
  EXPECT_TRUE(mesh.r(root).coords().empty());
  // Self-rooted at start (seq 1), then the first adopted parent (seq 2).
  EXPECT_EQ(mesh.r(child).selfSeq(), 2u);
  EXPECT_TRUE(mesh.r(root).onTree(mesh.r(child).selfKey()));
  EXPECT_TRUE(mesh.r(root).peerBloomHas(mesh.r(child).selfKey(), mesh.r(child).selfKey()));
  EXPECT_TRUE(mesh.closedWith.empty());
}

TEST(Router, ParentLossMakesTheChildItsOwnRootAgain) {
  Mesh mesh;
  int a = mesh.add(1), b = mesh.add(2);
  int child = mesh.r(a).selfKey() < mesh.r(b).selfKey() ? b : a;
  auto l = mesh.connect(a, b);
  mesh.run(3);
  auto seq = mesh.r(child).selfSeq();
  mesh.disconnect(l);
  mesh.run(3);
  EXPECT_EQ(mesh.r(child).root(), mesh.r(child).selfKey());
  EXPECT_GT(mesh.r(child).selfSeq(), seq);
}

TEST(Router, OwnInfoIsRefreshedBeforeOthersWouldExpireIt) {
  Mesh mesh;
  int a = mesh.add(1), b = mesh.add(2);
  int root = mesh.r(a).selfKey() < mesh.r(b).selfKey() ? a : b, child = root == a ? b : a;
  mesh.connect(a, b);
  mesh.run(3);
  auto seq = mesh.r(child).selfSeq();
  mesh.run(11 * 60);  // well past the 5-minute expiry
  auto keys = mesh.r(root).treeKeys();
  EXPECT_NE(std::find(keys.begin(), keys.end(), mesh.r(child).selfKey()), keys.end());
  EXPECT_GE(mesh.r(child).selfSeq(), seq + 2);  // refreshed about every 4 minutes
  EXPECT_EQ(mesh.r(child).parent(), mesh.r(root).selfKey());
}

class Line : public ::testing::Test {
 protected:
  // a – b – c, in any key order.
  void SetUp() override {
    a = mesh.add(1);
    b = mesh.add(2);
    c = mesh.add(3);
    ab = mesh.connect(a, b);
    bc = mesh.connect(b, c);
    mesh.run(5);
  }
  Mesh mesh;
  int a, b, c;
  std::pair<FakeLink*, FakeLink*> ab, bc;
};

TEST_F(Line, TrafficIsBufferedDuringTheLookupAndForwardedByTheMiddleNode) {
  ASSERT_EQ(mesh.r(a).root(), mesh.r(c).root());
  const Key ck = mesh.r(c).selfKey();
  mesh.r(a).sendTraffic(ck, Bytes{1, 2, 3});
  mesh.pump();
  EXPECT_TRUE(mesh.r(a).hasPath(ck));
  ASSERT_EQ(mesh.m(a).found, std::vector<Key>{ck});
  ASSERT_EQ(mesh.m(c).got.size(), 1u);
  EXPECT_EQ(mesh.m(c).got[0].source, mesh.r(a).selfKey());
  EXPECT_EQ(mesh.m(c).got[0].payload, (Bytes{1, 2, 3}));
  EXPECT_TRUE(mesh.m(b).got.empty());

  mesh.r(a).sendTraffic(ck, Bytes{4});
  mesh.pump();
  ASSERT_EQ(mesh.m(c).got.size(), 2u);
}

TEST_F(Line, LookupsByPartialKeyFindTheFullKey) {
  const Key ck = mesh.r(c).selfKey();
  mesh.r(a).sendLookup(partialKeyForAddress(addressForKey(ck)));
  mesh.pump();
  EXPECT_TRUE(mesh.r(a).hasPath(ck));
}

TEST_F(Line, TrafficOverAVanishedHopComesBackAsBroken) {
  const Key ck = mesh.r(c).selfKey();
  mesh.r(a).sendTraffic(ck, Bytes{1});
  mesh.pump();
  ASSERT_TRUE(mesh.r(a).hasPath(ck));
  mesh.disconnect(bc);
  mesh.r(a).sendTraffic(ck, Bytes{2});
  mesh.pump();
  EXPECT_TRUE(mesh.r(a).pathBroken(ck));
  EXPECT_EQ(mesh.m(c).got.size(), 1u);
}

// A node that comes up with traffic already waiting (the client writes its
// first packet before any peer is connected) must not sit out the next tick:
// it joins the tree within the link's first round trips, and the lookup that
// went nowhere is sent again as soon as its peer takes it. Both as the new
// root (lowest key) and as a leaf.
TEST(Router, TrafficWrittenBeforeJoiningLeavesWithoutWaitingForATick) {
  for (bool joinerIsRoot : {true, false}) {
    SCOPED_TRACE(joinerIsRoot ? "joiner has the lowest key" : "joiner has the highest key");
    Mesh mesh;
    std::vector<int> byKey{mesh.add(1), mesh.add(2), mesh.add(3)};
    std::sort(byKey.begin(), byKey.end(), [&](int x, int y) { return mesh.r(x).selfKey() < mesh.r(y).selfKey(); });
    int joiner = joinerIsRoot ? byKey.front() : byKey.back();
    int mid = byKey[1], far = joinerIsRoot ? byKey.back() : byKey.front();
    mesh.connect(mid, far);
    mesh.run(3);
    const Key fk = mesh.r(far).selfKey();
    mesh.r(joiner).sendTraffic(fk, Bytes{5});
    mesh.pump();
    mesh.connect(joiner, mid);
    mesh.pump();  // frames only: no router ticks
    EXPECT_EQ(mesh.r(joiner).root(), mesh.r(byKey.front()).selfKey());
    EXPECT_TRUE(mesh.r(joiner).hasPath(fk));
    ASSERT_EQ(mesh.m(far).got.size(), 1u);
    EXPECT_EQ(mesh.m(far).got[0].payload, Bytes{5});
    EXPECT_TRUE(mesh.closedWith.empty());
  }
}

// We learn a node's coords while the tree is still forming; then a node with
// a lower key joins and becomes the root, so those coords now lead elsewhere.
// The next packet is lost on the old coords, comes back as broken, and once
// the fresh coords arrive it is sent again: nothing written is lost.
TEST(Router, PacketSentOnCoordsThatChangedIsSentAgainOnTheNewOnes) {
  Mesh mesh;
  std::vector<int> byKey{mesh.add(1), mesh.add(2), mesh.add(3)};
  std::sort(byKey.begin(), byKey.end(), [&](int x, int y) { return mesh.r(x).selfKey() < mesh.r(y).selfKey(); });
  int newRoot = byKey[0], dest = byKey[1], us = byKey[2];
  const Key dk = mesh.r(dest).selfKey();
  mesh.connect(us, dest);
  mesh.run(3);
  mesh.r(us).sendTraffic(dk, Bytes{1});
  mesh.pump();
  ASSERT_EQ(mesh.m(dest).got.size(), 1u);
  ASSERT_EQ(mesh.r(us).pathTo(dk), Path{});  // dest is the root for now

  mesh.connect(dest, newRoot);
  mesh.run(3);
  ASSERT_EQ(mesh.r(us).root(), mesh.r(newRoot).selfKey());
  ASSERT_EQ(mesh.r(us).pathTo(dk), Path{});  // stale: that is the new root
  mesh.r(us).sendTraffic(dk, Bytes{2});
  mesh.pump();
  mesh.run(2);
  ASSERT_GE(mesh.m(dest).got.size(), 2u);
  EXPECT_EQ(mesh.m(dest).got[1].payload, Bytes{2});
  EXPECT_NE(mesh.r(us).pathTo(dk), Path{});
  EXPECT_TRUE(mesh.closedWith.empty());
}

// When we move in the tree, the nodes we exchange traffic with learn our new
// coords from us at once, before their next packet to us would be lost.
TEST(Router, MovingInTheTreeTellsTheNodesWeTalkToOurNewCoords) {
  Mesh mesh;
  std::vector<int> byKey{mesh.add(1), mesh.add(2), mesh.add(3), mesh.add(4)};
  std::sort(byKey.begin(), byKey.end(), [&](int x, int y) { return mesh.r(x).selfKey() < mesh.r(y).selfKey(); });
  int root = byKey[0], m1 = byKey[1], m2 = byKey[2], us = byKey[3];
  const Key rk = mesh.r(root).selfKey(), uk = mesh.r(us).selfKey();
  mesh.connect(root, m1);
  mesh.connect(root, m2);
  auto l1 = mesh.connect(m1, us);
  auto l2 = mesh.connect(m2, us);
  mesh.run(3);
  mesh.r(us).sendTraffic(rk, Bytes{1});
  mesh.r(root).sendTraffic(uk, Bytes{2});
  mesh.pump();
  ASSERT_EQ(mesh.r(root).pathTo(uk), mesh.r(us).coords());
  const Path old = mesh.r(us).coords();

  // Our parent goes away; the other middle node takes us in.
  mesh.disconnect(mesh.r(us).parent() == mesh.r(m1).selfKey() ? l1 : l2);
  mesh.run(1);
  ASSERT_NE(mesh.r(us).coords(), old);
  EXPECT_EQ(mesh.r(root).pathTo(uk), mesh.r(us).coords());
  EXPECT_TRUE(mesh.closedWith.empty());
}

// A peer's link whose frames from the router go nowhere.
struct SinkLink : RouterLink {
  Key remote;
  const Key& remoteKey() const override { return remote; }
  std::uint8_t priority() const override { return 0; }
  std::uint64_t order() const override { return 1; }
  void sendFrame(Bytes, bool) override {}
};

// The announcement of a node that is its own root, as a frame.
Bytes rootAnnounceFrame(const Identity& node) {
  Announce a;
  a.key = a.parent = node.publicKey();
  a.res.seq = 1;
  a.res.nonce = 1;
  Bytes msg = treeSigningBytes(a.key, a.parent, 1, 1, 0);
  a.sig = a.res.psig = node.sign(msg);
  Bytes f{static_cast<std::uint8_t>(MsgType::announce)};
  a.encode(f);
  return f;
}

// A peer can make us store only so many tree infos: at the bound a new key
// gets in only by being lower than the highest held, which it replaces, so
// the lowest keys (the root among them) stay known, and our own info stays.
TEST(Router, TreeInfosAreBoundedKeepingTheLowestKeys) {
  Member upper;
  auto self = *Identity::fromSeed(Bytes(32, 200));
  RouterOptions opts;
  opts.clock = std::make_shared<test::ManualClock>();
  opts.maxInfos = 8;
  Router r(self, &upper, opts);
  std::vector<Identity> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(*Identity::fromSeed(Bytes(32, static_cast<std::uint8_t>(i + 1))));
  SinkLink link;
  link.remote = ids[0].publicKey();
  r.addLink(&link);
  for (auto& id : ids) ASSERT_TRUE(r.handleFrame(&link, rootAnnounceFrame(id)));

  std::vector<Key> keys;
  for (auto& id : ids) keys.push_back(id.publicKey());
  std::sort(keys.begin(), keys.end());
  std::vector<Key> want(keys.begin(), keys.begin() + 7);
  want.push_back(self.publicKey());
  std::sort(want.begin(), want.end());
  auto held = r.treeKeys();
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, want);
}

TEST(Router, MalformedOrForgedFramesCloseTheLink) {
  Mesh mesh;
  int a = mesh.add(1), b = mesh.add(2);
  auto l = mesh.connect(a, b);
  mesh.run(2);
  Announce forged{mesh.r(b).selfKey(), mesh.r(b).selfKey(), SigRes{99, 1, 0, {}}, {}};
  Bytes body;
  forged.encode(body);
  struct Case {
    const char* what;
    Bytes frame;
  } cases[] = {
      {"unknown type", Bytes{42}},
      {"short sigreq", Bytes{2, 0x80}},
      {"forged announce",
       [&] {
         Bytes f{4};
         f.insert(f.end(), body.begin(), body.end());
         return f;
       }()},
      {"bad bloom", Bytes{5, 1, 2, 3}},
  };
  for (auto& c : cases) EXPECT_FALSE(mesh.r(a).handleFrame(l.first, c.frame)) << c.what;
  EXPECT_TRUE(mesh.r(a).handleFrame(l.first, Bytes{1}));        // keepalive
  EXPECT_TRUE(mesh.r(a).handleFrame(l.first, Bytes{0, 9, 9}));  // dummy
}

}  // namespace
}  // namespace tv::overlay
