/*
 * Runs the Linux platform layer against the real kernel, inside a network namespace that the
 * fixture enters before a test and deletes after it. The fixture sets up an uplink, then a
 * platform whose resolver file, backup and lock lie in a temporary directory. Tests either call
 * the platform's steps singly or hand the platform to run() with a session that connects at once,
 * and then judge the result from outside through ip, nft and the text of the files. A device has
 * to be opened before split routes or the DNS guard can be set up for it. The crash tests fork a
 * child, wait for its byte on a pipe, kill it and look at what stays behind.
 */
#include "vpn/linux/platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "netns.h"
#include "test_profile.h"
#include "vpn/linux/dns.h"
#include "vpn/linux/netlink.h"
#include "vpn/peers.h"
#include "vpn/run.h"

namespace tv::vpn::test {
namespace {

namespace fs = std::filesystem;

// Restoring is checked by comparing with this whole text, so a lost newline or an added line fails
// the test.
const std::string kOriginalResolv = "nameserver 10.77.0.1\nsearch world.test\n";

// A missing file reads as an empty string, so a comparison with the expected text fails instead of
// throwing.
std::string readText(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// The overlay peers the run reaches through the uplink (bypass routes).
const std::vector<std::string> kPeers = {"tcp://10.77.5.5:14001", "tls://[fd77:5::5]:14002"};

// UDP sendto result: 0 when sent, else errno.
int sendUdp(const char* address, std::uint16_t port) {
  // UDP needs no listener: sendto succeeds once the kernel accepts the packet, so 0 says that
  // routing and filtering let it out, not that it arrived.
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address, &to.sin_addr);
  // errno is taken before close, which could overwrite it.
  int rc = ::sendto(s, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1 ? 0 : errno;
  ::close(s);
  return rc;
}

// Also false when no netlink socket can be opened.
bool linkExists(const std::string& name) {
  auto nl = sys::Netlink::open();
  return nl && nl->linkIndex(name).ok();
}

// nft exits with a nonzero status when the table does not exist. The listing runs in the caller's
// namespace, so tables of the host do not count.
bool nftTablePresent() { return tool({"nft", "list", "table", "inet", "torvane"}) == 0; }

class LinuxPlatformTest : public NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone. Without this
    // check the code below would add the uplink to the namespace the test was started in.
    if (IsSkipped() || HasFatalFailure()) return;
    addUplink();
    // The namespace name holds the process id and a serial number, so parallel test processes and
    // successive tests get separate directories.
    dir = fs::temp_directory_path() / nsName();
    fs::create_directories(dir);
    std::ofstream(dir / "resolv.conf") << kOriginalResolv;
    sys::LinuxOptions o;
    o.adapterName = "tvp0";
    // The paths given from here on lie under dir. The state directory is not made here, so the
    // platform has to create it when it saves the resolver file.
    o.dataDir = dir.string();
    o.dns = sys::LinuxOptions::Dns::file;
    o.resolvConf = (dir / "resolv.conf").string();
    o.resolvBackup = (dir / "state" / "resolv.conf.saved").string();
    o.lockFile = (dir / "state" / "connection.lock").string();
    platform = sys::makeLinuxPlatform(o);
  }
  void TearDown() override {
    // dir is still empty when SetUp left early, as it does without root.
    if (!dir.empty()) fs::remove_all(dir);
    NetnsTest::TearDown();
  }

  // Opens the adapter and applies the profile, which also rewrites the resolver file. Null means
  // that opening failed; a failed configuration is recorded as a test failure but still returns
  // the device, so the caller can go on and close it.
  std::shared_ptr<Device> openConfigured(profile::Profile p = testProfile(kPeers)) {
    auto dev = platform->openAdapter("");
    EXPECT_TRUE(dev) << dev.error().message();
    if (!dev) return nullptr;
    auto st = platform->configureAdapter(Context::background(), **dev, p);
    EXPECT_TRUE(st) << st.error().message();
    return *dev;
  }

  fs::path dir;
  std::unique_ptr<Platform> platform;
};

TEST_F(LinuxPlatformTest, AdapterSettingsAndSplitRoutesLeaveNothingBehind) {
  auto dev = openConfigured();
  ASSERT_TRUE(dev);
  std::string link = ip({"-o", "link", "show", "tvp0"});
  EXPECT_TRUE(contains(link, "mtu 1280")) << link;
  EXPECT_TRUE(contains(link, ",UP")) << link;
  std::string addrs = ip({"-o", "addr", "show", "dev", "tvp0"});
  EXPECT_TRUE(contains(addrs, "inet 10.89.0.2/32")) << addrs;
  EXPECT_TRUE(contains(addrs, "inet6 fdfe:7967:6700::1/128")) << addrs;
  std::string resolv = readText(dir / "resolv.conf");
  EXPECT_TRUE(resolv.starts_with(sys::kResolvMarker)) << resolv;
  EXPECT_TRUE(contains(resolv, "\nnameserver 10.89.0.1\n")) << resolv;
  // The backup has to hold the text from before the rewrite, since closing the device restores the
  // file from it.
  EXPECT_EQ(readText(dir / "state" / "resolv.conf.saved"), kOriginalResolv);

  auto routes = platform->installRoutes(*dev);
  ASSERT_TRUE(routes) << routes.error().message();
  EXPECT_EQ(routes->size(), 4u);
  EXPECT_TRUE(contains(ip({"route", "get", "198.51.100.7"}), "dev tvp0"));
  EXPECT_TRUE(contains(ip({"route", "get", "10.77.0.1"}), "dev up0"));  // more specific than /1
  EXPECT_TRUE(contains(ip({"-6", "route", "get", "2001:db8::7"}), "dev tvp0"));
  EXPECT_TRUE(contains(ip({"route", "show", "default"}), "via 10.77.0.1 dev up0"));

  platform->removeRoutes(*routes);
  EXPECT_TRUE(contains(ip({"route", "get", "198.51.100.7"}), "dev up0"));
  // The platform tags its routes with proto 116. Filtering on it leaves out the routes the kernel
  // adds itself for the adapter's addresses.
  EXPECT_EQ(ip({"-6", "route", "show", "dev", "tvp0", "proto", "116"}), "");
  platform->removeRoutes(*routes);  // already gone: no complaint

  (void)dev->close();
  // Closing the device is what removes the interface and puts the resolver file back; removing the
  // routes does neither.
  EXPECT_FALSE(linkExists("tvp0"));
  EXPECT_EQ(readText(dir / "resolv.conf"), kOriginalResolv);
  EXPECT_FALSE(fs::exists(dir / "state" / "resolv.conf.saved"));
}

TEST_F(LinuxPlatformTest, SmallMtuGoesOnTheIPv4Routes) {
  auto p = testProfile(kPeers);
  // IPv6 needs a link MTU of at least 1280, so the interface cannot go down to 1000 while it
  // carries IPv6. The smaller value is set on the IPv4 routes instead, and the IPv6 routes stay
  // without it.
  p.mtu = 1000;
  auto dev = openConfigured(p);
  ASSERT_TRUE(dev);
  EXPECT_TRUE(contains(ip({"-o", "link", "show", "tvp0"}), "mtu 1280"));
  auto routes = platform->installRoutes(*dev);
  ASSERT_TRUE(routes);
  EXPECT_TRUE(contains(ip({"route", "show", "0.0.0.0/1"}), "mtu 1000"));
  EXPECT_FALSE(contains(ip({"-6", "route", "show", "::/1"}), "mtu 1000"));
  (void)dev->close();
}

TEST_F(LinuxPlatformTest, SplitRouteFailureTakesBackTheOthers) {
  auto dev = openConfigured();
  ASSERT_TRUE(dev);
  // Takes the place of one IPv6 half beforehand. 1024 is the kernel's default metric for IPv6
  // routes, so the platform's ::/1 collides with this one and installRoutes fails with part of its
  // work done.
  ASSERT_EQ(tool({"ip", "-6", "route", "add", "::/1", "via", "fd77::1", "dev", "up0", "metric", "1024"}), 0);
  auto routes = platform->installRoutes(*dev);
  ASSERT_FALSE(routes);
  EXPECT_TRUE(routes.error().message().starts_with("RTM_NEWROUTE: ")) << routes.error().message();
  // After a failure the caller gets no route list to pass to removeRoutes, so installRoutes has to
  // undo its own additions. The route on up0 must survive that, as it belongs to somebody else.
  EXPECT_EQ(ip({"route", "show", "dev", "tvp0", "proto", "116"}), "");
  EXPECT_TRUE(contains(ip({"-6", "route", "show", "::/1"}), "dev up0"));
  (void)dev->close();
}

TEST_F(LinuxPlatformTest, ResolverFileLeftByACrashedRunIsPutBack) {
  // What a killed run leaves: its own text in place and the saved original.
  fs::create_directories(dir / "state");
  std::ofstream(dir / "state" / "resolv.conf.saved") << kOriginalResolv;
  // The marker at the start is what tells the platform's own text from a file somebody else wrote.
  std::ofstream(dir / "resolv.conf") << sys::kResolvMarker << "\nnameserver 10.89.0.1\n";
  auto dev = openConfigured();
  ASSERT_TRUE(dev);
  // If configuring saved the current file again, the backup would now hold the marker text and
  // closing would restore a dead tunnel's resolver.
  EXPECT_EQ(readText(dir / "state" / "resolv.conf.saved"), kOriginalResolv);
  (void)dev->close();
  EXPECT_EQ(readText(dir / "resolv.conf"), kOriginalResolv);
}

TEST_F(LinuxPlatformTest, ResolverFileChangedMeanwhileIsLeftAlone) {
  auto dev = openConfigured();
  ASSERT_TRUE(dev);
  // Stands for another program that rewrites the file during the connection. The new text has no
  // marker, and putting the saved one back over it would lose the newer setting. The backup is
  // deleted all the same.
  std::ofstream(dir / "resolv.conf") << "nameserver 10.77.0.9\n";
  (void)dev->close();
  EXPECT_EQ(readText(dir / "resolv.conf"), "nameserver 10.77.0.9\n");
  EXPECT_FALSE(fs::exists(dir / "state" / "resolv.conf.saved"));
}

TEST_F(LinuxPlatformTest, BypassesTouchOnlyOwnedRoutes) {
  // Somebody else's host route for one peer, and a leftover of ours from a
  // run that was killed.
  ASSERT_EQ(tool({"ip", "route", "add", "10.77.6.6/32", "via", "10.77.0.1", "dev", "up0"}), 0);
  // Same shape as the route above, but tagged proto 116. The tag alone decides that begin() may
  // delete this one and must leave the other.
  ASSERT_EQ(tool({"ip", "route", "add", "10.77.9.9/32", "via", "10.77.0.1", "dev", "up0", "proto", "116"}), 0);
  // Kept as text so that the end of the test can show the route was not altered, not merely that
  // one still exists.
  std::string foreign = ip({"route", "show", "10.77.6.6"});

  // The leftover goes when the run begins.
  auto unlock = platform->begin();
  ASSERT_TRUE(unlock) << unlock.error().message();
  EXPECT_EQ(ip({"route", "show", "10.77.9.9"}), "");

  auto p = testProfile(kPeers);
  p.peers = {"tcp://10.77.5.5:1", "tls://[fd77:5::5]:2", "tcp://10.77.6.6:3", "tcp://127.0.0.1:4"};
  auto prepared = platform->preparePeers(Context::background(), p);
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->peers,
            (std::vector<std::string>{"tcp://10.77.5.5:1", "tls://[fd77:5::5]:2", "tcp://10.77.6.6:3"}));
  auto& b = prepared->bypasses;
  ASSERT_EQ(b.size(), 3u);
  auto up0 = sys::Netlink::open()->linkIndex("up0");
  ASSERT_TRUE(up0);
  EXPECT_EQ(b[0].index, *up0);
  EXPECT_EQ(b[0].nextHop, *IpAddr::parse("10.77.0.1"));
  EXPECT_EQ(b[1].nextHop, *IpAddr::parse("fd77::1"));

  // Ownership is written into the vector itself, so the same vector has to be passed to later
  // refreshes and to the removal.
  ASSERT_TRUE(platform->refreshBypasses(b));
  EXPECT_TRUE(b[0].owned);
  EXPECT_TRUE(b[1].owned);
  EXPECT_FALSE(b[2].owned);
  EXPECT_TRUE(contains(ip({"route", "show", "10.77.5.5"}), "via 10.77.0.1 dev up0 proto 116"));
  // The IPv6 bypass carries a lifetime, so it has to be refreshed while the connection lasts or
  // the kernel drops it.
  EXPECT_TRUE(contains(ip({"-6", "route", "show", "fd77:5::5"}), "expires"));

  // Renewal, and re-creation of one that vanished: still owned.
  ASSERT_EQ(tool({"ip", "route", "del", "10.77.5.5/32"}), 0);
  ASSERT_TRUE(platform->refreshBypasses(b));
  EXPECT_TRUE(b[0].owned);
  EXPECT_TRUE(contains(ip({"route", "show", "10.77.5.5"}), "proto 116"));
  EXPECT_FALSE(b[2].owned);

  platform->removeBypasses(b);
  EXPECT_EQ(ip({"route", "show", "10.77.5.5"}), "");
  EXPECT_EQ(ip({"-6", "route", "show", "fd77:5::5"}), "");
  EXPECT_EQ(ip({"route", "show", "10.77.6.6"}), foreign);
  (*unlock)();
}

TEST_F(LinuxPlatformTest, NoUsablePeerIsTheUserError) {
  auto p = testProfile(kPeers);
  // localhost comes from the hosts file through the system resolver, as
  // loopback addresses of both families.
  p.peers = {"tcp://127.0.0.1:1", "tcp://[200::5]:2", "tcp://localhost:3"};
  // 200::5 lies in 200::/7, the overlay's own range, and cannot serve as the way into the overlay.
  // With the loopback peers dropped too, no peer is left and the call fails instead of returning
  // an empty list.
  auto prepared = platform->preparePeers(Context::background(), p);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(), kNoPeerAddress);
}

TEST_F(LinuxPlatformTest, DnsGuardBlocksPort53OutsideTheTunnelOnly) {
  auto dev = openConfigured();
  ASSERT_TRUE(dev);
  ASSERT_EQ(tool({"ip", "route", "add", "10.89.0.0/24", "dev", "tvp0"}), 0);
  // Shows that the send works before the guard, so the EPERM below comes from the guard and not
  // from routing.
  EXPECT_EQ(sendUdp("10.77.0.1", 53), 0);

  auto cleanup = platform->protectDns(*dev);
  ASSERT_TRUE(cleanup) << cleanup.error().message();
  EXPECT_TRUE(nftTablePresent());
  // The kernel reports a packet dropped by an output filter to the sender as EPERM.
  EXPECT_EQ(sendUdp("10.77.0.1", 53), EPERM);
  EXPECT_EQ(sendUdp("10.77.0.1", 54), 0);
  EXPECT_EQ(sendUdp("10.89.0.1", 53), 0);  // through the tunnel
  EXPECT_EQ(sendUdp("127.0.0.1", 53), 0);  // a local stub resolver

  // A second guard while one is up is refused and leaves the first in place.
  auto second = platform->protectDns(*dev);
  EXPECT_FALSE(second);
  EXPECT_TRUE(nftTablePresent());

  (*cleanup)();
  EXPECT_FALSE(nftTablePresent());
  EXPECT_EQ(sendUdp("10.77.0.1", 53), 0);
  (void)dev->close();
}

// Our own children (of every thread) that run the given program.
std::vector<pid_t> childrenRunning(const std::string& program) {
  std::vector<pid_t> out;
  // The kernel lists children under the thread that forked them, so a look at the main thread
  // alone could miss an nft started from another one.
  for (auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream f(task.path() / "children");
    pid_t pid;
    while (f >> pid) {
      std::string exe;
      std::error_code ec;
      // A child may exit between the listing and this look. The error code form then gives an
      // empty name, which does not match, instead of throwing.
      exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
      if (exe == program) out.push_back(pid);
    }
  }
  return out;
}

TEST_F(LinuxPlatformTest, DnsGuardLostWhileConnectedIsAnAdapterFailure) {
  auto dev = openConfigured();
  ASSERT_TRUE(dev);
  auto cleanup = platform->protectDns(*dev);
  ASSERT_TRUE(cleanup) << cleanup.error().message();
  auto nft = childrenRunning("nft");
  // Fatal on purpose: the next line indexes the list and kills what it finds.
  ASSERT_EQ(nft.size(), 1u);
  ::kill(nft[0], SIGKILL);
  bool failed = false;
  // The loss is noticed on another thread or process's time, so poll for up to 100 × 100 ms, about
  // ten seconds.
  for (int i = 0; i < 100 && !failed; ++i) {
    failed = dev->failures().ready();
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(failed);
  // The loss reaches the run through the device's own failure channel, so a connection watching
  // the device learns of it there. The cleanup called next has to cope with a guard whose nft is
  // already dead.
  EXPECT_EQ(dev->failures().take()->message(), "nftables DNS: защита DNS пропала");
  (*cleanup)();
  EXPECT_FALSE(nftTablePresent());
  (void)dev->close();
}

// A forked child that runs `work` with the write end of a pipe, and the
// first byte it writes there: its sign that it is ready (0 when it closed
// the pipe without one). The child ends by _exit after `work` or by being
// killed.
struct ReadyChild {
  pid_t pid = -1;
  char ready = 0;
};

ReadyChild forkUntilReady(const std::function<void(int readyFd)>& work) {
  ReadyChild child;
  int fds[2];
  // pid stays -1 when the pipe or the fork fails, which the callers' check for a pid above 0
  // catches.
  if (::pipe(fds) != 0) return child;
  child.pid = ::fork();
  if (child.pid == 0) {
    ::close(fds[0]);
    // After the work the child leaves by _exit, so it does not run the test framework's teardown
    // or static destructors a second time.
    work(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's copy of the write end is closed by now. Otherwise a child that died without
  // writing would leave this read waiting forever instead of giving end of file.
  if (child.pid > 0 && ::read(fds[0], &child.ready, 1) != 1) child.ready = 0;
  ::close(fds[0]);
  return child;
}

// SIGKILL cannot be handled, so no destructor or cleanup runs in the child. Waiting for it means
// its descriptors are closed on return, which lets callers check for the interface at once.
void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(LinuxPlatformTest, DnsGuardGoesWhenTheProcessIsKilled) {
  auto child = forkUntilReady([](int readyFd) {
    // No adapter is opened in this test, so the guard has to go up although no interface tvp0
    // exists.
    auto guard = sys::blockOutsideDns("torvane", "tvp0");
    char c = guard ? 'y' : 'n';
    (void)!::write(readyFd, &c, 1);
    // Keeps guard in scope until the kill; leaving the lambda would destroy it. pause returns
    // after a handled signal, hence the loop.
    for (;;) ::pause();
  });
  ASSERT_GT(child.pid, 0);
  ASSERT_EQ(child.ready, 'y');
  EXPECT_TRUE(nftTablePresent());
  killAndReap(child.pid);
  // The nft child sees its input end and exits; the kernel drops its table.
  bool gone = false;
  // killAndReap waits for the forked child but not for its nft child, which ends a little later,
  // so the table is polled for.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !nftTablePresent();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone);
}

// A session that is connected at once.
class InstantSession final : public Session {
 public:
  // The packet stream is dropped, so no traffic passes through the session; the tests look at
  // system state alone.
  Status start(std::shared_ptr<PacketStream>) override { return {}; }
  Status probe(const Context&) override { return {}; }
  std::string diagnostics() override { return "Ygg IP: 200::1"; }
  void close() override {}
  // Nothing reports into this channel, so the session itself does not end the run.
  ErrorChannel& failures() override { return failures_; }

 private:
  ErrorChannel failures_;
};

// Runs a connection to the connected phase and returns the run's result
// after `whileConnected` and cancellation.
Status connectThenCancel(Platform& platform, const std::function<void()>& whileConnected) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
  Status result;
  // The thread inherits the test's namespace because it is started after setns. It writes result
  // without the lock, which holds up because result is read after join.
  std::thread runner([&, ctx = ctx] {
    result = run(
        ctx, "seed",
        [&](const RunState& s) {
          std::lock_guard lk(mu);
          // Once true it stays true, so a later state that is no longer connected cannot hide the
          // event from the waiting thread.
          connected = connected || s.connected;
          cv.notify_all();
        },
        testProfile(kPeers), platform,
        [](const std::string&, const profile::Profile&) -> Result<std::unique_ptr<Session>> {
          return std::unique_ptr<Session>(std::make_unique<InstantSession>());
        });
  });
  {
    std::unique_lock lk(mu);
    // A timeout is recorded but does not return, because the runner still has to be cancelled and
    // joined; destroying a joinable thread ends the process.
    bool ok = cv.wait_for(lk, std::chrono::seconds(30), [&] { return connected; });
    EXPECT_TRUE(ok);
  }
  whileConnected();
  cancel();
  runner.join();
  return result;
}

// Looks at tagged routes on every interface, so both split routes and bypasses count as leftovers.
void expectNothingLeft(const fs::path& dir) {
  EXPECT_FALSE(linkExists("tvp0"));
  std::string out;
  tool({"ip", "route", "show", "proto", "116"}, &out);
  EXPECT_EQ(out, "");
  tool({"ip", "-6", "route", "show", "proto", "116"}, &out);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(nftTablePresent());
  EXPECT_EQ(readText(dir / "resolv.conf"), kOriginalResolv);
  EXPECT_FALSE(fs::exists(dir / "state" / "resolv.conf.saved"));
}

// What a run killed while connected leaves behind, and that the next run
// clears it: the interface with its addresses and split routes goes with the
// process, the nftables table with its nft child; the IPv4 bypass routes
// (Linux gives them no lifetime), the IPv6 ones (until they expire) and the
// rewritten resolver file stay until the next run starts.
TEST_F(LinuxPlatformTest, KilledRunLeavesOnlyWhatTheNextRunClears) {
  // The fork gives the child its own copy of platform, and what that copy remembers dies with it.
  // The parent's platform knows nothing of the run and has to find the leftovers through the route
  // tag and the saved file.
  auto child = forkUntilReady([&](int readyFd) {
    auto [ctx, cancel] = withCancel(Context::background());
    (void)run(
        ctx, "seed",
        [&](const RunState& s) {
          if (s.connected) (void)!::write(readyFd, "c", 1);
        },
        testProfile(kPeers), *platform,
        [](const std::string&, const profile::Profile&) -> Result<std::unique_ptr<Session>> {
          return std::unique_ptr<Session>(std::make_unique<InstantSession>());
        });
  });
  ASSERT_GT(child.pid, 0);
  ASSERT_EQ(child.ready, 'c');
  EXPECT_TRUE(linkExists("tvp0"));
  killAndReap(child.pid);

  // Checked without waiting, unlike the table below: the interface goes when the killed process's
  // descriptors close, and that process has been reaped.
  EXPECT_FALSE(linkExists("tvp0"));
  EXPECT_TRUE(contains(ip({"route", "get", "198.51.100.7"}), "dev up0"));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !nftTablePresent();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(contains(ip({"route", "show", "10.77.5.5"}), "proto 116"));
  EXPECT_TRUE(contains(ip({"-6", "route", "show", "fd77:5::5"}), "expires"));
  EXPECT_TRUE(readText(dir / "resolv.conf").starts_with(sys::kResolvMarker));
  EXPECT_EQ(readText(dir / "state" / "resolv.conf.saved"), kOriginalResolv);

  // The next run's first step puts the resolver back and takes the stale
  // bypass away, before any peer name is looked up.
  {
    auto unlock = platform->begin();
    ASSERT_TRUE(unlock) << unlock.error().message();
    EXPECT_EQ(readText(dir / "resolv.conf"), kOriginalResolv);
    EXPECT_FALSE(fs::exists(dir / "state" / "resolv.conf.saved"));
    EXPECT_FALSE(contains(ip({"route", "show", "10.77.5.5"}), "proto 116"));
    (*unlock)();
  }

  // A full run after the cleanup. It takes the lock again, so the block above had to release it
  // first.
  auto st = connectThenCancel(*platform, [&] {
    EXPECT_TRUE(nftTablePresent());
    EXPECT_TRUE(contains(ip({"route", "show", "10.77.5.5"}), "proto 116"));
  });
  EXPECT_TRUE(st) << st.error().message();
  expectNothingLeft(dir);
}

// While one connection runs, a second one fails at its first step and
// leaves the first one's routes and resolver file as they are.
TEST_F(LinuxPlatformTest, SecondConnectionStopsAtTheLockTouchingNothing) {
  auto first = platform->begin();
  ASSERT_TRUE(first) << first.error().message();
  auto dev = openConfigured();
  ASSERT_TRUE(dev);
  // Built by hand instead of by preparePeers, with just the fields a route through the gateway
  // needs.
  std::vector<Bypass> bypasses(1);
  bypasses[0].address = *IpAddr::parse("10.77.5.5");
  auto up0 = sys::Netlink::open()->linkIndex("up0");
  ASSERT_TRUE(up0);
  bypasses[0].index = *up0;
  bypasses[0].nextHop = *IpAddr::parse("10.77.0.1");
  bypasses[0].hasNextHop = true;
  ASSERT_TRUE(platform->refreshBypasses(bypasses));

  // Both calls come from one process, so the lock has to exclude a second holder there too.
  // begin() also clears tagged routes and restores the resolver file, which must wait until the
  // lock is held or it would strip the live connection.
  auto second = platform->begin();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kTextAlreadyConnected);
  EXPECT_TRUE(contains(ip({"route", "show", "10.77.5.5"}), "proto 116"));
  EXPECT_TRUE(readText(dir / "resolv.conf").starts_with(sys::kResolvMarker));

  (*first)();
  auto third = platform->begin();
  EXPECT_TRUE(third) << third.error().message();
  if (third) (*third)();
  // The third begin() clears tagged routes as leftovers, so this bypass can be gone already;
  // removal has to accept that.
  platform->removeBypasses(bypasses);
  (void)dev->close();
}

TEST_F(LinuxPlatformTest, WholeRunConnectsAndCleansUpOnCancel) {
  auto st = connectThenCancel(*platform, [&] {
    EXPECT_TRUE(contains(ip({"route", "get", "198.51.100.7"}), "dev tvp0"));
    EXPECT_TRUE(contains(ip({"route", "get", "10.77.5.5"}), "via 10.77.0.1 dev up0"));
    EXPECT_TRUE(contains(ip({"-6", "route", "get", "fd77:5::5"}), "via fd77::1 dev up0"));
    EXPECT_TRUE(nftTablePresent());
    EXPECT_TRUE(readText(dir / "resolv.conf").starts_with(sys::kResolvMarker));
  });
  // Ending by cancellation counts as success, not as an error.
  EXPECT_TRUE(st) << st.error().message();
  expectNothingLeft(dir);
}

}  // namespace
}  // namespace tv::vpn::test
