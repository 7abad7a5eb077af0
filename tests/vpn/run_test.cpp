#include "vpn/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "fakes.h"
#include "support/manual_clock.h"
#include "test_profile.h"

namespace tv::vpn::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

profile::Profile validProfile() { return testProfile({"tcp://peer.example:1234"}); }

Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every call of a run that gets all the way, in order, up to the first
// "Подключено" report.
const Lines kForward = {"begin",
                        "dataDirectory",
                        "ensureDriver",
                        "report:driver into /data",
                        "preparePeers",
                        "refresh",
                        "report:Подключение к Yggdrasil…",
                        "session.new",
                        "openAdapter",
                        "protectDns",
                        "configure",
                        "session.start",
                        "report:Проверка WireGuard…",
                        "probe",
                        "installRoutes",
                        "flushDns",
                        "diagnostics",
                        "report:Подключено+"};

Lines upTo(const std::string& last) {
  Lines out;
  for (auto& e : kForward) {
    out.push_back(e);
    if (e == last) return out;
  }
  ADD_FAILURE() << "no step " << last;
  return out;
}

// Teardown tails, newest resource first.
const Lines kAfterSession = {"session.close", "removeBypasses++", "flushDns", "unlock"};
const Lines kAfterAdapter = Lines{"device.close"} + kAfterSession;
const Lines kAfterGuard = Lines{"unprotectDns"} + kAfterAdapter;
const Lines kAfterRoutes = Lines{"removeRoutes:4"} + kAfterGuard;

class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    auto [c, cancel] = withCancel(Context::background());
    ctx = c;
    script.cancel = cancel;
  }
  ~RunTest() override {
    script.cancel();
    if (runner.joinable()) runner.join();
  }

  void start(profile::Profile p = validProfile()) {
    runner = std::thread([this, p] {
      result = run(
          ctx, "seed",
          [this](const RunState& s) {
            log.add("report:" + s.text + (s.connected ? "+" : ""));
            std::lock_guard lk(mu);
            reports.push_back(s);
          },
          p, platform,
          [this](const std::string& seed, const profile::Profile& prof) -> Result<std::unique_ptr<Session>> {
            log.add("session.new");
            peersSeen = prof.peers;
            if (script.failAt == "session.new") return Error("session.new failed");
            if (script.cancelAt == "session.new") script.cancel();
            auto made = std::make_unique<FakeSession>(log, script);
            session = made.get();
            return std::unique_ptr<Session>(std::move(made));
          },
          clock);
    });
  }
  Status finish() {
    runner.join();
    return result;
  }
  Status runToEnd(profile::Profile p = validProfile()) {
    start(std::move(p));
    return finish();
  }

  Log log;
  Script script;
  std::shared_ptr<tv::test::ManualClock> clock = std::make_shared<tv::test::ManualClock>();
  FakePlatform platform{log, script};
  Context ctx;
  std::thread runner;
  Status result;
  std::mutex mu;
  std::vector<RunState> reports;
  std::vector<std::string> peersSeen;
  std::atomic<FakeSession*> session{nullptr};
};

TEST_F(RunTest, InvalidProfileTouchesNothing) {
  auto p = validProfile();
  p.mtu = 100;
  auto st = runToEnd(p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "неверный MTU");
  EXPECT_TRUE(log.entries().empty());
}

struct FailureCase {
  const char* failAt;
  Lines expected;
  const char* error;  // the full text of the run's result
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.failAt; }
};

class RunFailureTest : public RunTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RunFailureTest, ReleasesWhatWasAcquiredInReverse) {
  const auto& c = GetParam();
  script.failAt = c.failAt;
  auto st = runToEnd();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), c.error);
  EXPECT_EQ(log.entries(), c.expected);
}

const std::string kDecor = std::string("\n") + kDiagnostics;
const std::string kOpenDecorated = "openAdapter failed" + kDecor;
const std::string kConfigureDecorated = "configure failed" + kDecor;
const std::string kStartDecorated = "start failed" + kDecor;
const std::string kProbeDecorated = "no handshake" + kDecor;
const std::string kProtectDecorated = "protectDns failed" + kDecor;
const std::string kRoutesDecorated = "installRoutes failed" + kDecor;

INSTANTIATE_TEST_SUITE_P(
    EveryStep, RunFailureTest,
    ::testing::Values(
        // A second connection stops at the lock, before touching anything.
        FailureCase{"begin", {"begin"}, "begin failed"},
        FailureCase{"dataDirectory", {"begin", "dataDirectory", "unlock"}, "dataDirectory failed"},
        FailureCase{"ensureDriver", upTo("ensureDriver") + Lines{"unlock"}, "ensureDriver failed"},
        FailureCase{"preparePeers", upTo("preparePeers") + Lines{"flushDns", "unlock"}, "preparePeers failed"},
        // The routes created before the failure are deleted at once.
        FailureCase{"refresh", upTo("refresh") + Lines{"removeBypasses+-", "flushDns", "unlock"}, "route failed"},
        FailureCase{"session.new", upTo("session.new") + Lines{"removeBypasses++", "flushDns", "unlock"},
                    "session.new failed"},
        FailureCase{"openAdapter", upTo("openAdapter") + Lines{"diagnostics"} + kAfterSession, kOpenDecorated.c_str()},
        FailureCase{"protectDns", upTo("protectDns") + Lines{"device.close", "diagnostics"} + kAfterSession,
                    kProtectDecorated.c_str()},
        FailureCase{"configure",
                    upTo("configure") + Lines{"unprotectDns", "device.close", "diagnostics"} + kAfterSession,
                    kConfigureDecorated.c_str()},
        FailureCase{"session.start",
                    upTo("session.start") + Lines{"unprotectDns", "device.close", "diagnostics"} + kAfterSession,
                    kStartDecorated.c_str()},
        FailureCase{"probe", upTo("probe") + Lines{"unprotectDns", "device.close", "diagnostics"} + kAfterSession,
                    kProbeDecorated.c_str()},
        FailureCase{"installRoutes",
                    upTo("installRoutes") + Lines{"unprotectDns", "device.close", "diagnostics"} + kAfterSession,
                    kRoutesDecorated.c_str()}),
    [](const auto& info) {
      std::string n = info.param.failAt;
      std::erase(n, '.');
      return n;
    });

struct CancelCase {
  const char* cancelAt;
  Lines expected;
  bool connected;  // reached the connected phase: no error at all
  friend void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.cancelAt; }
};

class RunCancelTest : public RunTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(RunCancelTest, StopsWithoutDiagnostics) {
  const auto& c = GetParam();
  script.cancelAt = c.cancelAt;
  auto st = runToEnd();
  EXPECT_EQ(log.entries(), c.expected);
  if (c.connected) {
    EXPECT_TRUE(st) << st.error().message();
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().find('\n'), std::string::npos) << st.error().message();
  }
}

// Cancelled in configure, or earlier once the session exists: the context
// bound configuration step fails with the cancellation.
const Lines kStopsAtConfigure = upTo("configure") + kAfterGuard;
const Lines kStopsConnected = kForward + kAfterRoutes;

INSTANTIATE_TEST_SUITE_P(EveryPhase, RunCancelTest,
                         ::testing::Values(CancelCase{"ensureDriver", upTo("ensureDriver") + Lines{"unlock"}, false},
                                           CancelCase{"preparePeers",
                                                      upTo("preparePeers") + Lines{"flushDns", "unlock"}, false},
                                           CancelCase{"refresh", kStopsAtConfigure, false},
                                           CancelCase{"session.new", kStopsAtConfigure, false},
                                           CancelCase{"openAdapter", kStopsAtConfigure, false},
                                           CancelCase{"configure", kStopsAtConfigure, false},
                                           CancelCase{"protectDns", kStopsAtConfigure, false},
                                           CancelCase{"session.start", upTo("probe") + kAfterGuard, false},
                                           CancelCase{"probe", upTo("probe") + kAfterGuard, false},
                                           CancelCase{"installRoutes", kStopsConnected, true}),
                         [](const auto& info) {
                           std::string n = info.param.cancelAt;
                           std::erase(n, '.');
                           return n;
                         });

TEST_F(RunTest, CancelWhileProbingClosesSessionOnAnotherThread) {
  script.cancelAt = "probe";
  auto st = runToEnd();
  ASSERT_FALSE(st);
  // The probe only returns because the session was closed for it.
  EXPECT_EQ(st.error().message(), "handshake wait stopped");
  EXPECT_GE(script.closedElsewhere.load(), 1);
}

TEST_F(RunTest, SessionGetsRewrittenPeers) {
  script.failAt = "configure";
  (void)runToEnd();
  EXPECT_EQ(peersSeen, Lines{"tcp://192.0.2.1:1234"});
}

class RunConnectedTest : public RunTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(log.waitFor("report:Подключено+"));
  }
};

TEST_F(RunConnectedTest, CancelEndsWithoutErrorAfterFullTeardown) {
  script.cancel();
  auto st = finish();
  EXPECT_TRUE(st);
  EXPECT_EQ(log.entries(), kForward + kAfterRoutes);
  EXPECT_EQ(platform.refreshes, 1);  // no renewal at the refresher's start
}

// The adapter failing, or the tunnel stopping by itself (its WireGuard device
// closed on its own), ends a connection like any other failure.
TEST_F(RunConnectedTest, AdapterFailureEndsWithDecoratedError) {
  platform.device->failures().offer(Error::posix(EIO).wrap("TUN read"));
  auto st = finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "TUN read: " + posixErrorText(EIO) + kDecor);
  EXPECT_EQ(st.error().posixCode(), EIO);  // still unwrappable
  Lines expected = kForward + Lines{"removeRoutes:4", "unprotectDns", "device.close", "diagnostics"} + kAfterSession;
  EXPECT_EQ(log.entries(), expected);
}

TEST_F(RunConnectedTest, TunnelStoppingByItselfEndsWithDecoratedError) {
  session.load()->failures().offer(Error("туннель WireGuard остановился: TUN read failed"));
  auto st = finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "туннель WireGuard остановился: TUN read failed" + kDecor);
  Lines expected = kForward + Lines{"removeRoutes:4", "unprotectDns", "device.close", "diagnostics"} + kAfterSession;
  EXPECT_EQ(log.entries(), expected);
}

// The log from the first "Подключено" report on, without the status reports
// of the connected phase, which take turns with the renewals in any order.
// The teardown's own "diagnostics" (for the error text) comes after
// "removeRoutes" and stays.
Lines afterConnectingWithoutStatus(const Lines& log) {
  if (log.size() < kForward.size() || !std::equal(kForward.begin(), kForward.end(), log.begin())) {
    ADD_FAILURE() << "the run did not get connected first";
    return log;
  }
  auto teardown = std::find(log.begin(), log.end(), "removeRoutes:4");
  Lines out;
  for (auto it = log.begin() + std::ssize(kForward); it != log.end(); ++it)
    if (it >= teardown || (*it != "diagnostics" && *it != "report:Подключено+")) out.push_back(*it);
  return out;
}

TEST_F(RunConnectedTest, RefresherRenewsEveryPeriodAndItsFailureEndsTheRun) {
  clock->advance(kRefreshPeriod - 1ms);
  ASSERT_TRUE(log.waitFor("report:Подключено+", 2));  // the status ticks meanwhile
  EXPECT_EQ(platform.refreshes, 1);
  clock->advance(1ms);
  ASSERT_TRUE(log.waitFor("refresh", 2));
  script.failAt = "refresh2";
  platform.refreshes = 1;  // make the next renewal fail
  clock->advance(kRefreshPeriod);
  auto st = finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "route failed" + kDecor);
  Lines expected = {"refresh",     "refresh",       "removeRoutes:4",   "unprotectDns", "device.close",
                    "diagnostics", "session.close", "removeBypasses++", "flushDns",     "unlock"};
  EXPECT_EQ(afterConnectingWithoutStatus(log.entries()), expected);
}

TEST_F(RunConnectedTest, CancelDuringRenewalWaitsForItBeforeDeletingRoutes) {
  script.cancelAt = "renewal";
  clock->advance(kRefreshPeriod);
  EXPECT_TRUE(finish());
  auto entries = log.entries();
  auto end = std::find(entries.begin(), entries.end(), "renewal.end");
  auto removal = std::find(entries.begin(), entries.end(), "removeBypasses++");
  ASSERT_NE(end, entries.end());
  EXPECT_LT(end, removal) << "the routes went while the renewal still ran";
  EXPECT_EQ(Lines(removal, entries.end()), (Lines{"removeBypasses++", "flushDns", "unlock"}));
}

TEST_F(RunConnectedTest, ReportsFreshDiagnosticsOnEveryTick) {
  clock->advance(kStatusPeriod);
  ASSERT_TRUE(log.waitFor("report:Подключено+", 2));
  clock->advance(kStatusPeriod);
  ASSERT_TRUE(log.waitFor("report:Подключено+", 3));
  script.cancel();
  EXPECT_TRUE(finish());
  std::lock_guard lk(mu);
  ASSERT_EQ(reports.size(), 6u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(reports[i].connected);
    EXPECT_TRUE(reports[i].diagnostics.empty());
  }
  EXPECT_EQ(reports[0].text, "driver into /data");  // the driver step's progress
  EXPECT_EQ(reports[1].text, kTextConnecting);
  EXPECT_EQ(reports[2].text, kTextProbing);
  for (std::size_t i = 3; i < 6; ++i) {
    EXPECT_EQ(reports[i].text, kTextConnected);
    EXPECT_TRUE(reports[i].connected);
    EXPECT_EQ(reports[i].diagnostics, kDiagnostics);
  }
  int diag = 0;
  for (auto& e : log.entries()) diag += e == "diagnostics";
  EXPECT_EQ(diag, 3);  // one fresh reading per report, none on a cancelled teardown
}

TEST_F(RunConnectedTest, StatusTicksMissedWhileBusyAreDropped) {
  // Three periods at once make one report, and the next tick is a whole
  // period after it.
  clock->advance(3 * kStatusPeriod);
  ASSERT_TRUE(log.waitFor("report:Подключено+", 2));
  clock->advance(kStatusPeriod - 1ms);
  clock->advance(1ms);
  ASSERT_TRUE(log.waitFor("report:Подключено+", 3));
  script.cancel();
  EXPECT_TRUE(finish());
  std::lock_guard lk(mu);
  EXPECT_EQ(reports.size(), 6u);
}

}  // namespace
}  // namespace tv::vpn::test
