// The real Windows pieces under Wine: the hidden process runner with its
// argument quoting, the system resolver, and the real SystemApi meeting
// functions the system does not export.
#include <windows.h>
#include <shellapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "vpn/windows/guard.h"
#include "vpn/windows/netconf.h"
#include "vpn/windows/power.h"
#include "vpn/windows/process.h"
#include "vpn/windows/resolve.h"
#include "vpn/windows/system_api.h"
#include "vpn/windows/watch.h"

namespace tv::vpn::win {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::wstring systemDir() {
  std::wstring dir;
  EXPECT_EQ(makeSystemApi()->getSystemDirectory(dir), 0u);
  return dir;
}

std::wstring cmdExe() { return systemDir() + L"\\cmd.exe"; }

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// The C runtime's reading of our command line gives back every argument.
TEST(Process, QuotedArgumentsSurviveTheRuntimeParser) {
  struct Case {
    std::wstring arg;
    std::wstring quoted;
  };
  const std::vector<Case> cases = {
      {L"plain", L"plain"},
      {L"", L"\"\""},
      {L"two words", L"\"two words\""},
      {L"name=12", L"name=12"},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"C:\\dir\\", L"C:\\dir\\"},
      {L"C:\\my dir\\", L"\"C:\\my dir\\\\\""},
      {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
      {L"tab\there", L"\"tab\there\""},
      {L"\\\\server\\share", L"\\\\server\\share"},
  };
  std::vector<std::wstring> args;
  for (const auto& c : cases) {
    EXPECT_EQ(quoteArgument(c.arg), c.quoted);
    args.push_back(c.arg);
  }
  std::wstring line = commandLine(L"C:\\Program Files\\x.exe", args);
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(n, static_cast<int>(cases.size()) + 1);
  EXPECT_STREQ(argv[0], L"C:\\Program Files\\x.exe");
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(std::wstring(argv[i + 1]), cases[i].arg) << i;
  LocalFree(argv);
}

TEST(Process, CollectsBothStreamsAndTheExitCode) {
  std::string out;
  auto st = runHidden(Context::background(), cmdExe(), {L"/c", L"echo to-out& echo to-err 1>&2& exit 3"}, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 3");
  EXPECT_THAT(out, HasSubstr("to-out"));
  EXPECT_THAT(out, HasSubstr("to-err"));

  ASSERT_TRUE(runHidden(Context::background(), cmdExe(), {L"/c", L"echo fine"}, out));
  EXPECT_THAT(out, HasSubstr("fine"));
}

TEST(Process, StartFailureIsAWindowsError) {
  std::string out;
  auto st = runHidden(Context::background(), systemDir() + L"\\no-such-program.exe", {}, out);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("CreateProcessW: "));
  EXPECT_TRUE(st.error().windowsCode().has_value());
}

// The child starts a grandchild that loops for ever and holds the output
// pipe: the run returns only if both are killed.
TEST(Process, CancellingKillsTheChildAndItsChildren) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    cancel();
  });
  std::string out;
  auto st = runHidden(ctx, cmdExe(), {L"/c", L"echo looping& cmd.exe /c for /l %i in (0,0,1) do @rem"}, out);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kCanceled));

  // An ended context starts nothing.
  st = runHidden(ctx, cmdExe(), {L"/c", L"echo never"}, out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kCanceled));
  EXPECT_EQ(out, "");
}

TEST(Resolve, LocalhostAndCancellation) {
  auto found = resolveHost(Context::background(), "localhost");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_FALSE(found->empty());
  for (const auto& a : *found) EXPECT_TRUE(a.isLoopback()) << a.toString();

  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  auto r = resolveHost(ctx, "localhost");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kCanceled));
}

// Wine's iphlpapi.dll lacks most of these functions: the calls report
// ERROR_PROC_NOT_FOUND and the layer turns that into its usual error.
TEST(RealSystemApi, MissingExportsAreErrors) {
  if (!underWine()) GTEST_SKIP() << "needs Wine's partial iphlpapi.dll";
  auto sys = makeSystemApi();
  MIB_UNICASTIPADDRESS_ROW address{};
  EXPECT_EQ(sys->initializeUnicastIpAddressEntry(&address), DWORD(ERROR_PROC_NOT_FOUND));
  EXPECT_EQ(sys->createUnicastIpAddressEntry(&address), DWORD(ERROR_PROC_NOT_FOUND));
  MIB_IPFORWARD_ROW2 route{};
  EXPECT_EQ(sys->createIpForwardEntry2(&route), DWORD(ERROR_PROC_NOT_FOUND));

  profile::Profile p;
  p.address = "10.66.66.2/32";
  p.dns = "10.66.66.1";
  p.mtu = 1280;
  auto st = configureDevice(*sys, Context::background(), 1, p);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("GetIpInterfaceEntry: "));
  EXPECT_TRUE(st.error().hasWindowsCode(ERROR_PROC_NOT_FOUND));

  // What Wine has of the address table, copied out of the system's buffer.
  std::vector<MIB_UNICASTIPADDRESS_ROW> rows;
  EXPECT_EQ(sys->getUnicastIpAddressTable(AF_UNSPEC, rows), 0u);
  EXPECT_FALSE(rows.empty()) << "at least the loopback addresses";
  EXPECT_NE(sys->oemCodePage(), 0u);

  auto routes = installVpnRoutes(*sys, 1);
  ASSERT_FALSE(routes);
  EXPECT_TRUE(routes.error().hasWindowsCode(ERROR_PROC_NOT_FOUND));

  // Present but not working under Wine: an error all the same, no crash.
  auto guard = protectDns(sys, 1);
  EXPECT_FALSE(guard);
  flushDns(*sys);
  auto held = holdWfpGuard(sys, GuardPolicy{});
  ASSERT_FALSE(held);
  EXPECT_THAT(held.error().message(), ::testing::StartsWith("защита WFP: "));
}

// Wine has the three change notifications; the watch runs on them.
TEST(RealSystemApi, TheNetworkWatchRunsOnTheRealNotifications) {
  if (!underWine()) GTEST_SKIP() << "needs Wine's partial iphlpapi.dll";
  WatchOptions o;
  o.api = makeSystemApi();
  auto w = watchNetwork(o, [](NetworkEvent) {});
  ASSERT_TRUE(w) << w.error().message();
  w->reset();
}

// GetAdaptersAddresses under Wine lists the Linux interfaces; whatever it
// lists comes back as rows, and the servers to ask are taken from them.
TEST(RealSystemApi, InterfaceDnsServers) {
  auto sys = makeSystemApi();
  std::vector<InterfaceDns> interfaces;
  ASSERT_EQ(sys->getInterfaceDnsServers(interfaces), 0u);
  for (const auto& i : interfaces)
    for (const auto& s : i.servers) EXPECT_TRUE(s.si_family == AF_INET || s.si_family == AF_INET6);
  EXPECT_TRUE(peerNameServers(*sys, 0));
}

// Each test runs in a process of its own, so this is the first use of the
// libraries: every thread must see the one load finished.
TEST(RealSystemApi, FirstUseFromManyThreads) {
  if (!underWine()) GTEST_SKIP() << "needs Wine's partial iphlpapi.dll";
  auto sys = makeSystemApi();
  std::vector<DWORD> codes(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < codes.size(); ++i)
    threads.emplace_back([&, i] {
      MIB_IPFORWARD_ROW2 row{};
      NET_LUID luid{};
      NET_IFINDEX index = 0;
      codes[i] = i % 2 ? sys->deleteIpForwardEntry2(&row) : sys->convertInterfaceLuidToIndex(&luid, &index);
    });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i % 2) EXPECT_EQ(codes[i], DWORD(ERROR_PROC_NOT_FOUND));
    else EXPECT_NE(codes[i], DWORD(ERROR_PROC_NOT_FOUND));  // exported: the real call ran
  }
}

// The power window needs a desktop: under Wine the test prefix's null
// display driver gives one.

bool desktopAvailable() {
  HWND w = CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (!w) return false;
  DestroyWindow(w);
  return true;
}

TEST(PowerWindow, ATopLevelWindowGetsThePowerBroadcast) {
  if (!desktopAvailable()) GTEST_SKIP() << "no desktop to make windows on";
  std::mutex mu;
  std::condition_variable cv;
  std::vector<WPARAM> got;
  auto w = openPowerWindow([&](WPARAM e) {
    std::lock_guard lk(mu);
    got.push_back(e);
    cv.notify_all();
  });
  ASSERT_TRUE(w) << w.error().message();
  HWND found = FindWindowW(kPowerWindowClass, nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(GetParent(found), nullptr);
  EXPECT_FALSE(IsWindowVisible(found));
  // A broadcast reaches top-level windows only, as the system's does.
  DWORD_PTR result = 0;
  ASSERT_TRUE(SendMessageTimeoutW(HWND_BROADCAST, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0, SMTO_ABORTIFHUNG, 10000,
                                  &result));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return !got.empty(); }));
    EXPECT_THAT(got, ElementsAre(WPARAM(PBT_APMRESUMEAUTOMATIC)));
  }
  w->reset();
  EXPECT_EQ(FindWindowW(kPowerWindowClass, nullptr), nullptr);
  // A second one in the same process (the next connection) works as well.
  auto again = openPowerWindow([](WPARAM) {});
  ASSERT_TRUE(again) << again.error().message();
}

}  // namespace
}  // namespace tv::vpn::win
