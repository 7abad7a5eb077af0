// The tunnel session's states and messages, with fakes at the overlay and
// device seams.
#include <gtest/gtest.h>

#include <thread>

#include "engine/session.h"
#include "fakes.h"
#include "profile/fixture.h"

namespace tv::engine {
namespace {

using namespace std::chrono_literals;
using testing::DeviceScript;
using testing::FakeOverlay;
using testing::FakeStream;

const std::string kSeed(64, 'a');

class SessionTest : public ::testing::Test {
 protected:
  std::unique_ptr<Session> make(Options o) {
    auto s = Session::create(kSeed, profile_, std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }
  std::unique_ptr<Session> make() { return make(testing::fakeOptions(overlay_, script_)); }

  profile::Profile profile_ = profile::testing::validProfile();
  std::shared_ptr<FakeOverlay> overlay_ = std::make_shared<FakeOverlay>();
  std::shared_ptr<DeviceScript> script_ = std::make_shared<DeviceScript>();
};

TEST_F(SessionTest, NewChecksTheProfileFirst) {
  profile_.mtu = 1;
  auto want = profile::validate(profile_);
  ASSERT_FALSE(want);
  bool asked = false;
  auto o = testing::fakeOptions(overlay_, script_);
  o.newOverlay = [&](auto, auto&) -> Result<std::shared_ptr<Overlay>> {
    asked = true;
    return overlay_;
  };
  auto s = Session::create("bad seed", profile_, o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), want.error().message());
  EXPECT_FALSE(asked);
}

TEST_F(SessionTest, NewRefusesSeedsThatAreNot32HexBytes) {
  for (std::string seed : {std::string(), std::string(62, 'a'), std::string(66, 'a'), std::string(63, 'a'),
                           std::string(63, 'a') + "g", std::string(32, 'a')}) {
    auto s = Session::create(seed, profile_, testing::fakeOptions(overlay_, script_));
    ASSERT_FALSE(s) << seed.size();
    EXPECT_EQ(s.error().message(), "неверная идентичность узла");
  }
}

TEST_F(SessionTest, NewGivesTheSeedAndPeersToTheNodeAndPassesItsErrorOn) {
  auto o = testing::fakeOptions(overlay_, script_);
  Bytes gotSeed;
  std::vector<std::string> gotPeers;
  o.newOverlay = [&](std::span<const std::uint8_t> seed,
                     const std::vector<PeerUri>& peers) -> Result<std::shared_ptr<Overlay>> {
    gotSeed.assign(seed.begin(), seed.end());
    for (const auto& p : peers) gotPeers.push_back(p.toString());
    return Error("CreateNIC: no memory");
  };
  auto s = Session::create(std::string(64, '0').replace(62, 2, "ff"), profile_, o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "CreateNIC: no memory");
  Bytes want(32, 0);
  want[31] = 0xff;
  EXPECT_EQ(gotSeed, want);
  EXPECT_EQ(gotPeers, profile_.peers);
}

TEST_F(SessionTest, StartConfiguresAndBringsUpTheDevice) {
  auto s = make();
  auto stream = std::make_shared<FakeStream>();
  ASSERT_TRUE(s->start(stream));
  EXPECT_EQ(script_->created, 1);
  ASSERT_EQ(script_->applied.size(), 1u);
  EXPECT_EQ(script_->applied[0], *profile::uapi(profile_));
  EXPECT_EQ(script_->ups, 1);
  // The packet device is the adaptor: up at once, the profile's MTU.
  EXPECT_EQ(script_->tun->events().receive(), wireguard::DeviceEvent::up);
  EXPECT_EQ(*script_->tun->mtu(), profile_.mtu);
  // The transport is the overlay bind on the node's UDP sockets.
  EXPECT_FALSE(script_->bind->open(0));
  EXPECT_EQ(overlay_->listened, std::vector<std::uint16_t>{0});
  EXPECT_EQ(stream->closes, 0);
}

TEST_F(SessionTest, SecondStartIsRefusedAndLeavesTheDeviceRunning) {
  auto s = make();
  ASSERT_TRUE(s->start(std::make_shared<FakeStream>()));
  auto other = std::make_shared<FakeStream>();
  auto st = s->start(other);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "сеанс остановлен или уже запущен");
  EXPECT_EQ(other->closes, 1);
  EXPECT_EQ(script_->created, 1);
  EXPECT_EQ(script_->closes, 0);
}

TEST_F(SessionTest, StartAfterCloseIsRefused) {
  auto s = make();
  s->close();
  auto stream = std::make_shared<FakeStream>();
  auto st = s->start(stream);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "сеанс остановлен или уже запущен");
  EXPECT_EQ(stream->closes, 1);
  EXPECT_EQ(script_->created, 0);
}

TEST_F(SessionTest, FailedStartClosesEverythingAndLeavesTheSessionStartable) {
  struct Case {
    const char* name;
    bool setFails, upFails;
    const char* error;
  };
  for (auto c : {Case{"set", true, false, "IPC error -22: invalid public key"},
                 Case{"up", false, true, "IPC error -98: no port"}}) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<DeviceScript>();
    if (c.setFails) script_->setError = Error(c.error);
    if (c.upFails) script_->upError = Error(c.error);
    auto s = make();
    auto stream = std::make_shared<FakeStream>();
    auto st = s->start(stream);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(script_->ups, c.setFails ? 0 : 1);
    EXPECT_EQ(script_->closes, 1);
    EXPECT_EQ(stream->closes, 1);
    EXPECT_EQ(s->stats(), StatMap{});
    // Still in the created state: a later start may succeed.
    script_->setError.reset();
    script_->upError.reset();
    EXPECT_TRUE(s->start(std::make_shared<FakeStream>()));
  }
}

TEST_F(SessionTest, CloseClosesDeviceStreamAndNodeOnceFromManyThreads) {
  auto s = make();
  auto stream = std::make_shared<FakeStream>();
  ASSERT_TRUE(s->start(stream));
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { s->close(); });
  for (auto& t : ts) t.join();
  s->close();
  EXPECT_EQ(script_->closes, 1);
  EXPECT_EQ(stream->closes, 1);
  EXPECT_EQ(overlay_->closes, 1);
  EXPECT_EQ(s->stats(), StatMap{});
  s.reset();  // the destructor closes nothing again
  EXPECT_EQ(overlay_->closes, 1);
}

TEST_F(SessionTest, CloseOfANeverStartedSessionClosesTheNode) {
  auto s = make();
  s->close();
  EXPECT_EQ(overlay_->closes, 1);
  EXPECT_EQ(script_->created, 0);
}

TEST_F(SessionTest, ProbeReturnsAtOnceAfterAHandshake) {
  auto o = testing::fakeOptions(overlay_, script_);
  o.probeInterval = 1h;  // only the first, immediate check can succeed
  auto s = make(o);
  script_->setConfig("last_handshake_time_sec=1765000000\n");
  ASSERT_TRUE(s->start(std::make_shared<FakeStream>()));
  EXPECT_TRUE(s->probe());
}

TEST_F(SessionTest, ProbeWaitsForTheFirstHandshake) {
  auto s = make();
  script_->setConfig("last_handshake_time_sec=0\n");
  ASSERT_TRUE(s->start(std::make_shared<FakeStream>()));
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    script_->setConfig("last_handshake_time_sec=0\nlast_handshake_time_sec=17\n");
  });
  EXPECT_TRUE(s->probe());
  later.join();
}

TEST_F(SessionTest, ProbeGivesUpAtItsBound) {
  auto o = testing::fakeOptions(overlay_, script_);
  o.probeLimit = 60ms;
  auto s = make(o);
  ASSERT_TRUE(s->start(std::make_shared<FakeStream>()));
  auto st = s->probe();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "WireGuard не установил handshake: context deadline exceeded");
  EXPECT_TRUE(st.error().is(kDeadlineExceeded));
}

TEST_F(SessionTest, CloseEndsAProbeOnANeverStartedSession) {
  auto o = testing::fakeOptions(overlay_, script_);
  o.probeInterval = 1h;  // no poll can end it; only Close
  auto s = make(o);
  std::optional<Status> result;
  std::thread prober([&] { result = s->probe(); });
  std::this_thread::sleep_for(30ms);
  s->close();
  prober.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().message(), "WireGuard не установил handshake: context canceled");
  // A probe after Close ends at once the same way.
  auto again = s->probe();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(kCanceled));
}

TEST_F(SessionTest, ProbeEndsWithTheCallersContext) {
  auto o = testing::fakeOptions(overlay_, script_);
  o.probeInterval = 1h;
  auto s = make(o);
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto st = s->probe(ctx);
  t.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "WireGuard не установил handshake: context canceled");
  EXPECT_EQ(overlay_->closes, 0);  // the session itself goes on
}

TEST_F(SessionTest, DiagnosticsBeforeStartShowsZeros) {
  auto s = make();
  EXPECT_EQ(s->diagnostics(),
            "Ygg IP: 200:1234::5\nWireGuard handshake=0; sent=0 received=0; TUN drops=0\npackets in=3 out=4; error=\n");
  EXPECT_EQ(s->address(), "200:1234::5");
}

TEST_F(SessionTest, DiagnosticsShowsCountersAndTheLast16DeviceErrors) {
  auto s = make();
  script_->setConfig("last_handshake_time_sec=1765000000\ntx_bytes=1480\nrx_bytes=920\n");
  auto tun = std::make_shared<FakeStream>();
  tun->drops = 7;
  ASSERT_TRUE(s->start(tun));
  script_->logger.verbose("peer(abcd) - sending handshake initiation");
  for (int i = 1; i <= 17; ++i) script_->logger.error("error " + std::to_string(i));
  std::string want = "Ygg IP: 200:1234::5\nWireGuard handshake=1765000000; sent=1480 received=920; TUN drops=7\n"
                     "packets in=3 out=4; error=\n";
  for (int i = 2; i <= 17; ++i) want += "error " + std::to_string(i) + (i < 17 ? "\n" : "");
  EXPECT_EQ(s->diagnostics(), want);
}

// A device that closes by itself (as on a failed read from the adapter) is
// reported with its last error; a close asked for by the session is not.
TEST_F(SessionTest, DeviceClosingByItselfIsReportedOnce) {
  auto s = make();
  ASSERT_TRUE(s->start(std::make_shared<FakeStream>()));
  script_->logger.error("Failed to read packet from TUN device: read failure");
  script_->device->close();
  std::optional<Error> got;
  for (int i = 0; i < 500 && !got; ++i) {
    got = s->failures().take();
    if (!got) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message(), "туннель WireGuard остановился: Failed to read packet from TUN device: read failure");

  auto quiet = make();
  ASSERT_TRUE(quiet->start(std::make_shared<FakeStream>()));
  quiet->close();
  EXPECT_FALSE(quiet->failures().take());
}

TEST_F(SessionTest, UnreadableConfigurationGivesEmptyStats) {
  auto s = make();
  script_->setConfig("tx_bytes=5\n");
  ASSERT_TRUE(s->start(std::make_shared<FakeStream>()));
  EXPECT_EQ(s->stats(), (StatMap{{"last_handshake_time_sec", 0}, {"tx_bytes", 5}, {"rx_bytes", 0}}));
  script_->getFails = true;
  EXPECT_EQ(s->stats(), StatMap{});
  EXPECT_NE(s->diagnostics().find("\nWireGuard handshake=0; sent=0 received=0; TUN drops=0\n"), std::string::npos);
}

TEST_F(SessionTest, NotesOfSessionsAreKeptApart) {
  auto s1 = make();
  auto script2 = std::make_shared<DeviceScript>();
  auto s2 = make(testing::fakeOptions(std::make_shared<FakeOverlay>(), script2));
  ASSERT_TRUE(s1->start(std::make_shared<FakeStream>()));
  ASSERT_TRUE(s2->start(std::make_shared<FakeStream>()));
  script_->logger.error("first");
  script2->logger.error("second");
  EXPECT_TRUE(s1->diagnostics().ends_with("\nfirst"));
  EXPECT_TRUE(s2->diagnostics().ends_with("\nsecond"));
}

TEST_F(SessionTest, VpnSessionFactoryMakesSessionsTheRunCanDrive) {
  auto factory = vpnSessionFactory(testing::fakeOptions(overlay_, script_));
  auto bad = factory("zz", profile_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "неверная идентичность узла");
  auto v = factory(kSeed, profile_);
  ASSERT_TRUE(v);
  script_->setConfig("last_handshake_time_sec=3\n");
  ASSERT_TRUE((*v)->start(std::make_shared<FakeStream>()));
  EXPECT_TRUE((*v)->probe(Context::background()));
  EXPECT_TRUE((*v)->diagnostics().starts_with("Ygg IP: 200:1234::5\nWireGuard handshake=3;"));
  (*v)->close();
  (*v)->close();
  EXPECT_EQ(script_->closes, 1);
  EXPECT_EQ(overlay_->closes, 1);
}

}  // namespace
}  // namespace tv::engine
