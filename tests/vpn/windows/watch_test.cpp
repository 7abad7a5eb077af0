// The network watch on Windows: which notifications count, the bursts, the
// power broadcasts, and that nothing reaches the handler once the watch is
// gone, over the recording stand-in's notifications and power window.
#include "vpn/windows/watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "support/manual_clock.h"
#include "vpn/windows/netconf.h"
#include "vpn/windows/platform.h"
#include "vpn/windows/recording_api.h"

namespace tv::vpn::win {
namespace {

using namespace std::chrono_literals;
using test::RecordingApi;
using ::testing::ElementsAre;

constexpr std::uint64_t kAdapter = 7, kUplink = 11;

MIB_IPFORWARD_ROW2 route(const char* prefix, std::uint64_t luid) {
  auto p = *IpPrefix::parse(prefix);
  MIB_IPFORWARD_ROW2 r{};
  r.InterfaceLuid.Value = luid;
  r.DestinationPrefix.Prefix = socketIP(p.addr);
  r.DestinationPrefix.PrefixLength = static_cast<UINT8>(p.bits);
  return r;
}

MIB_IPINTERFACE_ROW ipInterface(std::uint64_t luid) {
  MIB_IPINTERFACE_ROW r{};
  r.Family = AF_INET;
  r.InterfaceLuid.Value = luid;
  return r;
}

MIB_UNICASTIPADDRESS_ROW address(std::uint64_t luid) {
  MIB_UNICASTIPADDRESS_ROW r{};
  r.Address = socketIP(*IpAddr::parse("192.168.1.20"));
  r.InterfaceLuid.Value = luid;
  return r;
}

// --- bursts ---

TEST(WatchBurst, ReportedOnceWhenQuietOrAfterTwoSeconds) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, bool>> events;  // ms after the start, resume
    int due;                                   // ms
    NetworkEvent event;
  };
  for (const Case& c : {
           Case{"one event", {{0, false}}, 200, NetworkEvent::kChanged},
           Case{"a quiet gap ends it", {{0, false}, {150, false}, {300, false}}, 500, NetworkEvent::kChanged},
           Case{"a burst that goes on is cut at 2 s",
                {{0, false},
                 {150, false},
                 {300, false},
                 {450, false},
                 {600, false},
                 {750, false},
                 {900, false},
                 {1050, false},
                 {1200, false},
                 {1350, false},
                 {1500, false},
                 {1650, false},
                 {1800, false},
                 {1950, false}},
                2000,
                NetworkEvent::kChanged},
           Case{"a resume in it makes it a resume",
                {{0, false}, {100, true}, {150, false}},
                350,
                NetworkEvent::kResumed},
       }) {
    SCOPED_TRACE(c.name);
    Clock::TimePoint t0(std::chrono::hours(1));
    Burst b;
    EXPECT_FALSE(b.due());
    for (auto [ms, resume] : c.events) b.add(t0 + std::chrono::milliseconds(ms), resume);
    ASSERT_TRUE(b.due());
    EXPECT_EQ(*b.due(), t0 + std::chrono::milliseconds(c.due));
    EXPECT_FALSE(b.take(t0 + std::chrono::milliseconds(c.due - 1)));
    EXPECT_EQ(b.take(t0 + std::chrono::milliseconds(c.due)), c.event);
    // The next one starts empty.
    EXPECT_FALSE(b.due());
    EXPECT_FALSE(b.take(t0 + 1h));
  }
}

// --- which rows count ---

TEST(WatchNotifications, RegisteredForBothFamiliesWithoutInitialNotification) {
  auto api = std::make_shared<RecordingApi>();
  auto n = ChangeNotifications::open(
      api, [] { return kAdapter; }, [] {});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_THAT(api->lines(),
              ElementsAre("NotifyRouteChange2 family=0 initial=0", "NotifyIpInterfaceChange family=0 initial=0",
                          "NotifyUnicastIpAddressChange family=0 initial=0"));
  EXPECT_EQ(api->notificationsOpen(), 3u);
  n->reset();
  EXPECT_EQ(api->notificationsOpen(), 0u);
  EXPECT_EQ(api->lines({"CancelMibChangeNotify2"}).size(), 3u);
}

TEST(WatchNotifications, DefaultRoutesAndOtherInterfacesCountTheAdapterAndHostRoutesDoNot) {
  auto api = std::make_shared<RecordingApi>();
  std::atomic<std::uint64_t> adapter = 0;
  int changes = 0;
  auto n = ChangeNotifications::open(
      api, [&] { return adapter.load(); }, [&] { ++changes; });
  ASSERT_TRUE(n);
  struct Case {
    const char* name;
    std::function<int()> fire;
    int counts;
  };
  auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      changes = 0;
      EXPECT_EQ(c.fire(), 1) << c.name;  // one registration of that kind
      EXPECT_EQ(changes, c.counts) << c.name;
    }
  };
  // Before there is an adapter every interface is another one.
  check({{"default route, no adapter yet", [&] { return api->fireRoute(route("0.0.0.0/0", kAdapter)); }, 1}});
  adapter = kAdapter;
  check({
      {"IPv4 default route of the uplink", [&] { return api->fireRoute(route("0.0.0.0/0", kUplink)); }, 1},
      {"IPv6 default route removed", [&] { return api->fireRoute(route("::/0", kUplink), MibDeleteInstance); }, 1},
      {"a peer's host route", [&] { return api->fireRoute(route("192.0.2.10/32", kUplink)); }, 0},
      {"a LAN route", [&] { return api->fireRoute(route("192.168.1.0/24", kUplink)); }, 0},
      {"a split route on the adapter", [&] { return api->fireRoute(route("0.0.0.0/1", kAdapter)); }, 0},
      {"a default route on the adapter", [&] { return api->fireRoute(route("0.0.0.0/0", kAdapter)); }, 0},
      {"the uplink's interface", [&] { return api->fireInterface(ipInterface(kUplink)); }, 1},
      {"the adapter's interface", [&] { return api->fireInterface(ipInterface(kAdapter), MibAddInstance); }, 0},
      {"an address of the uplink", [&] { return api->fireAddress(address(kUplink)); }, 1},
      {"an address of the adapter", [&] { return api->fireAddress(address(kAdapter)); }, 0},
  });
}

TEST(WatchNotifications, AFailedRegistrationLeavesNoneAndSaysWhich) {
  auto api = std::make_shared<RecordingApi>();
  api->failCall("NotifyUnicastIpAddressChange", 1, 8);
  auto n = ChangeNotifications::open(
      api, [] { return 0; }, [] {});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "NotifyUnicastIpAddressChange: " + windowsErrorText(8));
  EXPECT_EQ(api->notificationsOpen(), 0u);
}

// --- the watch: events to the handler on its thread ---

// A test clock that also notes every wait of the watch's thread that really
// blocks, with the time it began at: once the thread blocks at time t, it has
// reported everything due by t.
class SettlingClock final : public Clock {
 public:
  TimePoint now() const override { return clock_.now(); }
  WallTime wallNow() const override { return clock_.wallNow(); }
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline) const override {
    if (deadline > clock_.now()) {
      std::lock_guard lk(mu_);
      blockedAt_ = clock_.now();
      settled_.notify_all();
    }
    clock_.waitUntil(cv, lock, deadline);
  }
  void addWatcher(Watcher w) override { clock_.addWatcher(w); }
  void removeWatcher(Watcher w) override { clock_.removeWatcher(w); }

  void advance(Duration d) { clock_.advance(d); }
  // True once the watch's thread blocked at the current time or later.
  bool settle() const {
    TimePoint t = clock_.now();
    std::unique_lock lk(mu_);
    return settled_.wait_for(lk, 10s, [&] { return blockedAt_ && *blockedAt_ >= t; });
  }

 private:
  mutable tv::test::ManualClock clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable settled_;
  mutable std::optional<TimePoint> blockedAt_;
};

struct Events {
  std::mutex mu;
  std::vector<NetworkEvent> seen;
  std::vector<NetworkEvent> get() {
    std::lock_guard lk(mu);
    return seen;
  }
};

class Watching : public ::testing::Test {
 protected:
  void start() {
    WatchOptions o;
    o.api = api;
    o.clock = clock;
    o.adapterLuid = [] { return kAdapter; };
    auto w = watchNetwork(o, [e = events](NetworkEvent ev) {
      std::lock_guard lk(e->mu);
      e->seen.push_back(ev);
    });
    ASSERT_TRUE(w) << w.error().message();
    watch = std::move(*w);
    ASSERT_TRUE(clock->settle());
  }
  // Moves time on and waits until the watch has reported what was due.
  void after(Clock::Duration d) {
    clock->advance(d);
    ASSERT_TRUE(clock->settle());
  }

  std::shared_ptr<RecordingApi> api = std::make_shared<RecordingApi>();
  std::shared_ptr<SettlingClock> clock = std::make_shared<SettlingClock>();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::unique_ptr<NetworkWatch> watch;
};

TEST_F(Watching, ABurstOfChangesIsOneEventAfterItQuietsDown) {
  start();
  api->fireRoute(route("0.0.0.0/0", kUplink), MibDeleteInstance);
  after(150ms);
  api->fireInterface(ipInterface(kUplink));
  api->fireAddress(address(kUplink));
  after(150ms);
  EXPECT_TRUE(events->get().empty());  // 50 ms of quiet still to come
  after(50ms);
  EXPECT_THAT(events->get(), ElementsAre(NetworkEvent::kChanged));
  // The adapter's own rows and host routes are not a change.
  api->fireRoute(route("0.0.0.0/1", kAdapter));
  api->fireRoute(route("192.0.2.10/32", kUplink));
  api->fireAddress(address(kAdapter));
  after(5s);
  EXPECT_THAT(events->get(), ElementsAre(NetworkEvent::kChanged));
}

TEST_F(Watching, ResumeFromSleepIsAResumeSuspendIsNothing) {
  start();
  ASSERT_TRUE(api->powerWindowOpen());
  EXPECT_TRUE(api->firePower(PBT_APMSUSPEND));
  after(5s);
  EXPECT_TRUE(events->get().empty());
  EXPECT_TRUE(api->firePower(PBT_APMRESUMEAUTOMATIC));
  EXPECT_TRUE(api->firePower(PBT_APMRESUMESUSPEND));  // after input; the same wake
  api->fireRoute(route("0.0.0.0/0", kUplink));
  after(200ms);
  EXPECT_THAT(events->get(), ElementsAre(NetworkEvent::kResumed));
  EXPECT_TRUE(api->firePower(PBT_APMRESUMESUSPEND));
  after(200ms);
  EXPECT_THAT(events->get(), ElementsAre(NetworkEvent::kResumed, NetworkEvent::kResumed));
}

TEST_F(Watching, NothingReachesTheHandlerOnceTheWatchIsGone) {
  start();
  api->fireRoute(route("0.0.0.0/0", kUplink));  // due, never reported
  watch.reset();
  EXPECT_EQ(api->notificationsOpen(), 0u);
  EXPECT_FALSE(api->powerWindowOpen());
  EXPECT_EQ(api->fireRoute(route("0.0.0.0/0", kUplink)), 0);
  EXPECT_FALSE(api->firePower(PBT_APMRESUMEAUTOMATIC));
  clock->advance(5s);
  EXPECT_TRUE(events->get().empty());
}

// Without a power window (a session without a desktop) the watch still
// watches the network; a failed notification fails it.
TEST_F(Watching, PowerWindowIsOptionalTheNotificationsAreNot) {
  api->failCall("WatchPower", 1, ERROR_INVALID_WINDOW_HANDLE);
  start();
  api->fireRoute(route("::/0", kUplink));
  after(200ms);
  EXPECT_THAT(events->get(), ElementsAre(NetworkEvent::kChanged));
  watch.reset();

  auto other = std::make_shared<RecordingApi>();
  other->failCall("NotifyRouteChange2", 1, ERROR_NOT_SUPPORTED);
  WatchOptions o;
  o.api = other;
  auto w = watchNetwork(o, [](NetworkEvent) {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "NotifyRouteChange2: " + windowsErrorText(ERROR_NOT_SUPPORTED));
  EXPECT_FALSE(other->powerWindowOpen());
}

// The platform tells the watch which adapter is its own once it opened one.
TEST(WatchPlatform, TheOpenedAdapterIsLeftOut) {
  class Adapter final : public Device {
   public:
    Result<std::size_t> read(std::span<std::uint8_t>) override { return Error("EOF", kEndOfStream); }
    Result<std::size_t> write(std::span<const std::uint8_t> p) override { return p.size(); }
    Status close() override { return {}; }
    ErrorChannel& failures() override { return failures_; }
    std::uint32_t index() const override { return 0; }
    std::uint64_t luid() const override { return kAdapter; }
    std::string name() const override { return "Torvane"; }

   private:
    ErrorChannel failures_;
  };
  auto api = std::make_shared<RecordingApi>();
  auto clock = std::make_shared<SettlingClock>();
  WindowsOptions o;
  o.api = api;
  o.clock = clock;
  o.openAdapter = [](const std::string&) -> Result<std::shared_ptr<Device>> { return std::make_shared<Adapter>(); };
  auto platform = makeWindowsPlatform(std::move(o));
  auto events = std::make_shared<Events>();
  auto w = platform->watchNetwork([events](NetworkEvent e) {
    std::lock_guard lk(events->mu);
    events->seen.push_back(e);
  });
  ASSERT_TRUE(w);
  ASSERT_TRUE(clock->settle());
  api->fireInterface(ipInterface(kAdapter));  // not known yet: a change
  clock->advance(200ms);
  ASSERT_TRUE(clock->settle());
  ASSERT_THAT(events->get(), ElementsAre(NetworkEvent::kChanged));
  ASSERT_TRUE(platform->openAdapter("wintun.dll"));
  api->fireInterface(ipInterface(kAdapter));
  api->fireAddress(address(kAdapter));
  clock->advance(5s);
  ASSERT_TRUE(clock->settle());
  EXPECT_EQ(events->get().size(), 1u);
}

}  // namespace
}  // namespace tv::vpn::win
