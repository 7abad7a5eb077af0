// The Windows network layer against the recording stand-in of the system:
// the exact calls, their order and fields, the roll-backs, and that a clean
// stop leaves nothing behind.
#include "vpn/windows/netconf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sddl.h>

#include <cstring>
#include <thread>

#include "base/private_mutex.h"
#include "vpn/messages.h"
#include "vpn/windows/platform.h"
#include "vpn/windows/recording_api.h"

namespace tv::vpn::win {
namespace {

using test::RecordingApi;

// The condition keys as Windows defines them, written out independently.
constexpr GUID kRemotePort = {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kLocalInterface = {0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::uint64_t kLuid = 7;
const std::string kInfinite = "4294967295";

profile::Profile profileWith(std::string address, std::int64_t mtu) {
  profile::Profile p;
  p.address = std::move(address);
  p.dns = "10.66.66.1";
  p.mtu = mtu;
  return p;
}

std::string errorText(DWORD code) { return windowsErrorText(code); }

class Netconf : public ::testing::Test {
 protected:
  Netconf() { api->setInterfaceIndex(kLuid, 12); }
  std::shared_ptr<RecordingApi> api = std::make_shared<RecordingApi>();
};

// --- addresses, interface settings, DNS ---

// Per family: the interface row first (it exists once the system made it),
// DAD off, then the address, so that it is never tentative.
TEST_F(Netconf, ConfigureDeviceMakesTheseCallsInOrder) {
  auto families = configureDevice(*api, Context::background(), kLuid, profileWith("10.66.66.2/32", 1280));
  ASSERT_TRUE(families) << families.error().message();
  EXPECT_TRUE(families->ipv4);
  EXPECT_TRUE(families->ipv6);
  EXPECT_THAT(
      api->lines(),
      ElementsAre("GetIpInterfaceEntry family=2 luid=7",
                  "SetIpInterfaceEntry family=2 luid=7 mtu=1280 auto=0 metric=1 dad=0 site=0",
                  "InitializeUnicastIpAddressEntry",
                  "CreateUnicastIpAddressEntry 10.66.66.2/32 luid=7 if=0 origin=1/1 dad=4 life=" + kInfinite + "/" +
                      kInfinite + " skip=0",
                  "GetIpInterfaceEntry family=23 luid=7",
                  "SetIpInterfaceEntry family=23 luid=7 mtu=1280 auto=0 metric=1 dad=0 site=0",
                  "InitializeUnicastIpAddressEntry",
                  "CreateUnicastIpAddressEntry fdfe:7967:6700::1/128 luid=7 if=0 origin=1/1 dad=4 life=" + kInfinite +
                      "/" + kInfinite + " skip=0",
                  "ConvertInterfaceLuidToIndex luid=7", "GetSystemDirectoryW",
                  "RunHidden C:\\windows\\system32\\netsh.exe interface ipv4 set dnsservers name=12 source=static "
                  "address=10.66.66.1 validate=no"));
  ASSERT_EQ(api->runs().size(), 1u);
  EXPECT_EQ(api->runs()[0].size(), 8u);  // eight separate arguments, not one joined text
  EXPECT_EQ(api->runProgram(), L"C:\\windows\\system32\\netsh.exe");
  // Fields the layer does not set are written back as they were read.
  EXPECT_EQ(api->interfaceRow(kLuid, AF_INET).BaseReachableTime, 30000u);
  EXPECT_EQ(api->interfaceRow(kLuid, AF_INET6).RouterDiscoveryBehavior, RouterDiscoveryEnabled);
}

// A new adapter's IP interfaces appear a while after the adapter: each
// family is asked again until it is there.
TEST_F(Netconf, WaitsForEachFamilysInterfaceToAppear) {
  api->interfaceAppearsAfter(AF_INET, 3);
  api->interfaceAppearsAfter(AF_INET6, 2);
  auto families = configureDevice(*api, Context::background(), kLuid, profileWith("10.66.66.2/32", 1280));
  ASSERT_TRUE(families) << families.error().message();
  EXPECT_TRUE(families->ipv4 && families->ipv6);
  EXPECT_EQ(api->lines({"GetIpInterfaceEntry"}),
            (std::vector<std::string>{"GetIpInterfaceEntry family=2 luid=7", "GetIpInterfaceEntry family=2 luid=7",
                                      "GetIpInterfaceEntry family=2 luid=7", "GetIpInterfaceEntry family=23 luid=7",
                                      "GetIpInterfaceEntry family=23 luid=7"}));
  EXPECT_THAT(api->addresses(), ElementsAre("10.66.66.2/32 luid=7", "fdfe:7967:6700::1/128 luid=7"));
  for (const auto& c : api->calls())
    if (c.function != "GetIpInterfaceEntry") EXPECT_EQ(c.result, 0u) << c.function << " " << c.text;
}

TEST_F(Netconf, AnIpv4InterfaceThatNeverAppearsOrACancelEndsTheWait) {
  api->interfaceAppearsAfter(AF_INET, 1 << 30);
  auto families = configureDevice(*api, Context::background(), kLuid, profileWith("10.66.66.2/32", 1280),
                                  std::chrono::milliseconds(100));
  ASSERT_FALSE(families);
  EXPECT_EQ(families.error().message(), std::string(kTextNoIpInterface) + ": GetIpInterfaceEntry: " + errorText(1168));
  EXPECT_THAT(api->addresses(), IsEmpty());

  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  families = configureDevice(*api, ctx, kLuid, profileWith("10.66.66.2/32", 1280));
  ASSERT_FALSE(families);
  EXPECT_TRUE(families.error().is(kCanceled));
}

// With IPv6 turned off the adapter has no IPv6 interface: the connection is
// IPv4 only, at once when the system says so, or once the wait ends.
TEST_F(Netconf, NoIpv6OnTheAdapterConfiguresIpv4Only) {
  for (bool turnedOff : {true, false}) {
    SCOPED_TRACE(turnedOff);
    RecordingApi sys;
    sys.setInterfaceIndex(kLuid, 12);
    sys.noIpv6(turnedOff);
    auto families = configureDevice(sys, Context::background(), kLuid, profileWith("10.66.66.2/32", 1280),
                                    std::chrono::milliseconds(100));
    ASSERT_TRUE(families) << families.error().message();
    EXPECT_TRUE(families->ipv4);
    EXPECT_FALSE(families->ipv6);
    EXPECT_THAT(sys.addresses(), ElementsAre("10.66.66.2/32 luid=7"));
    EXPECT_THAT(sys.lines({"SetIpInterfaceEntry", "CreateUnicastIpAddressEntry"}),
                ::testing::Each(::testing::Not(::testing::HasSubstr("family=23"))));
    if (turnedOff) EXPECT_THAT(sys.lines({"GetIpInterfaceEntry"}), ElementsAre("GetIpInterfaceEntry family=2 luid=7"));
    EXPECT_EQ(sys.runs().size(), 1u);  // the DNS server still goes on
  }
}

// The system refuses an address that another interface holds (another VPN
// client with the same tunnel address): taken back from an interface that is
// not up, else named in the error.
TEST_F(Netconf, AnAddressHeldElsewhereIsTakenBackOrNamed) {
  struct Case {
    std::uint64_t holder;
    bool up;
    bool configured;
  };
  for (const Case& c : {Case{9, false, true}, Case{9, true, false}}) {
    SCOPED_TRACE(c.up);
    RecordingApi sys;
    sys.setInterfaceIndex(kLuid, 12);
    sys.addForeignAddress("10.66.66.2", c.holder, L"Другой VPN", c.up);
    auto families = configureDevice(sys, Context::background(), kLuid, profileWith("10.66.66.2/32", 1280));
    if (c.configured) {
      ASSERT_TRUE(families) << families.error().message();
      EXPECT_THAT(sys.lines({"DeleteUnicastIpAddressEntry"}),
                  ElementsAre("DeleteUnicastIpAddressEntry 10.66.66.2 luid=9"));
      EXPECT_THAT(sys.addresses(), ElementsAre("10.66.66.2/32 luid=7", "fdfe:7967:6700::1/128 luid=7"));
    } else {
      ASSERT_FALSE(families);
      EXPECT_EQ(families.error().message(), std::string(kTextAddressTaken) + "10.66.66.2 — Другой VPN");
      EXPECT_THAT(sys.lines({"DeleteUnicastIpAddressEntry"}), IsEmpty());
      EXPECT_THAT(sys.addresses(), ElementsAre("10.66.66.2/24 luid=9"));
    }
  }
}

TEST_F(Netconf, AddressPrefixAndMtuPerFamily) {
  struct Case {
    std::string address;
    std::int64_t mtu;
    std::string v4;
    ULONG mtu4, mtu6;
  };
  for (const Case& c : {Case{"10.66.66.2/32", 1280, "10.66.66.2/32 luid=7", 1280, 1280},
                        Case{"10.66.66.2/24", 1400, "10.66.66.2/32 luid=7", 1400, 1400},
                        Case{"10.66.66.3", 1000, "10.66.66.3/32 luid=7", 1000, 1280},
                        Case{"10.66.66.4/32", 576, "10.66.66.4/32 luid=7", 576, 1280}}) {
    RecordingApi sys;
    sys.setInterfaceIndex(kLuid, 12);
    ASSERT_TRUE(configureDevice(sys, Context::background(), kLuid, profileWith(c.address, c.mtu)).ok()) << c.address;
    EXPECT_THAT(sys.addresses(), ElementsAre(c.v4, "fdfe:7967:6700::1/128 luid=7")) << c.address;
    EXPECT_EQ(sys.interfaceRow(kLuid, AF_INET).NlMtu, c.mtu4) << c.mtu;
    EXPECT_EQ(sys.interfaceRow(kLuid, AF_INET6).NlMtu, c.mtu6) << c.mtu;
  }
}

TEST_F(Netconf, ConfigureDeviceStopsAtTheFirstErrorInItsForm) {
  struct Case {
    std::string function;
    int nth;
    DWORD code;
    std::string message;     // what the caller gets
    std::string lastCalled;  // nothing after this call
  };
  for (const Case& c : {
           Case{"CreateUnicastIpAddressEntry", 1, 5010, "CreateUnicastIpAddressEntry: " + errorText(5010),
                "GetUnicastIpAddressTable"},
           Case{"CreateUnicastIpAddressEntry", 2, 87, "CreateUnicastIpAddressEntry: " + errorText(87),
                "CreateUnicastIpAddressEntry"},
           Case{"GetIpInterfaceEntry", 2, 5, "GetIpInterfaceEntry: " + errorText(5), "GetIpInterfaceEntry"},
           Case{"SetIpInterfaceEntry", 1, 87, "SetIpInterfaceEntry: " + errorText(87), "SetIpInterfaceEntry"},
           Case{"ConvertInterfaceLuidToIndex", 1, 2, "ConvertInterfaceLuidToIndex: " + errorText(2),
                "ConvertInterfaceLuidToIndex"},
           Case{"GetSystemDirectoryW", 1, 5, errorText(5), "GetSystemDirectoryW"},
       }) {
    RecordingApi sys;
    sys.setInterfaceIndex(kLuid, 12);
    sys.failCall(c.function, c.nth, c.code);
    auto st = configureDevice(sys, Context::background(), kLuid, profileWith("10.66.66.2/32", 1280));
    ASSERT_FALSE(st) << c.function;
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_TRUE(st.error().hasWindowsCode(c.code)) << c.function;
    EXPECT_EQ(sys.calls().back().function, c.lastCalled);
    EXPECT_TRUE(sys.runs().empty()) << c.function;
  }
}

// netsh writes in the console's OEM code page (866 on a Russian system);
// its output reaches the user readable.
TEST_F(Netconf, NetshFailureCarriesItsOutputReadable) {
  struct Case {
    UINT codePage;
    std::string output;
  };
  const std::string cp866 = "\x9d\xab\xa5\xac\xa5\xad\xe2 \xad\xa5 \xad\xa0\xa9\xa4\xa5\xad.\r\n";
  for (const Case& c : {Case{866, cp866}, Case{65001, "Элемент не найден.\r\n"}}) {
    SCOPED_TRACE(c.codePage);
    RecordingApi sys;
    sys.setInterfaceIndex(kLuid, 12);
    sys.setOemCodePage(c.codePage);
    sys.setRun(RecordingApi::Run::fail, c.output, "exit status 1");
    auto st = configureDevice(sys, Context::background(), kLuid, profileWith("10.66.66.2/32", 1280));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "настройка DNS: exit status 1 (Элемент не найден.\r\n)");
  }
}

TEST_F(Netconf, CancellingWhileNetshRunsEndsWithTheDnsError) {
  api->setRun(RecordingApi::Run::block, "partial");
  auto [ctx, cancel] = withCancel(Context::background());
  std::optional<Result<Families>> result;
  std::thread run([&, ctx = ctx] { result = configureDevice(*api, ctx, kLuid, profileWith("10.66.66.2/32", 1280)); });
  api->waitRunning();
  cancel();
  run.join();
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "настройка DNS: context canceled (partial)");
  EXPECT_TRUE(result->error().is(kCanceled));
}

TEST(SocketIP, Forms) {
  struct Case {
    std::vector<std::uint8_t> raw;
    ADDRESS_FAMILY family;
    std::vector<std::uint8_t> address;  // the bytes in the family's address field
  };
  std::vector<std::uint8_t> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::vector<std::uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1};
  std::vector<std::uint8_t> almostMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 192, 0, 2, 1};
  std::vector<std::uint8_t> zero16(16, 0);
  for (const Case& c :
       {Case{{192, 0, 2, 1}, AF_INET, {192, 0, 2, 1}}, Case{mapped, AF_INET, {192, 0, 2, 1}}, Case{v6, AF_INET6, v6},
        Case{almostMapped, AF_INET6, almostMapped}, Case{{}, AF_INET6, zero16}, Case{{1, 2, 3}, AF_INET6, zero16}}) {
    SOCKADDR_INET s = socketIP(c.raw);
    ASSERT_EQ(s.si_family, c.family) << c.raw.size();
    auto* bytes = reinterpret_cast<const std::uint8_t*>(&s);
    EXPECT_EQ(bytes[2] | bytes[3], 0);  // port
    if (c.family == AF_INET) {
      EXPECT_EQ(std::vector<std::uint8_t>(bytes + 4, bytes + 8), c.address);
      EXPECT_EQ(std::vector<std::uint8_t>(bytes + 8, bytes + 28), std::vector<std::uint8_t>(20, 0));
    } else {
      EXPECT_EQ(std::vector<std::uint8_t>(bytes + 4, bytes + 8), std::vector<std::uint8_t>(4, 0));  // flow
      EXPECT_EQ(std::vector<std::uint8_t>(bytes + 8, bytes + 24), c.address);
      EXPECT_EQ(std::vector<std::uint8_t>(bytes + 24, bytes + 28), std::vector<std::uint8_t>(4, 0));  // scope
    }
  }
}

TEST(Guid, BraceTextToBytes) {
  constexpr GUID g = guid("{c38d57d1-05a7-4c33-904f-7fbceee60e82}");
  static_assert(g.Data1 == 0xc38d57d1 && g.Data2 == 0x05a7 && g.Data3 == 0x4c33);
  const std::uint8_t expected[16] = {0xd1, 0x57, 0x8d, 0xc3, 0xa7, 0x05, 0x33, 0x4c,
                                     0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82};
  EXPECT_EQ(std::memcmp(&g, expected, 16), 0);
  EXPECT_EQ(guid("{4CD62A49-59C3-4969-B7F3-BDA5D32890A4}"), kLocalInterface);
  EXPECT_EQ(kConditionIpLocalInterface, kLocalInterface);
  EXPECT_EQ(kConditionIpRemotePort, kRemotePort);
}

// --- split routes ---

std::string splitLine(const char* function, const char* prefix) {
  return std::string(function) + " " + prefix +
         " luid=7 if=0 via=" + (std::string(prefix).find(':') != std::string::npos ? "::" : "0.0.0.0") +
         " metric=0 proto=3 life=" + kInfinite + "/" + kInfinite + " site=0 flags=0000";
}

TEST_F(Netconf, SplitRoutesInOrderAndRemovedAgain) {
  auto rows = installVpnRoutes(*api, kLuid);
  ASSERT_TRUE(rows);
  EXPECT_THAT(
      api->lines({"CreateIpForwardEntry2"}),
      ElementsAre(splitLine("CreateIpForwardEntry2", "0.0.0.0/1"), splitLine("CreateIpForwardEntry2", "128.0.0.0/1"),
                  splitLine("CreateIpForwardEntry2", "::/1"), splitLine("CreateIpForwardEntry2", "8000::/1")));
  EXPECT_EQ(api->routes().size(), 4u);
  removeVpnRoutes(*api, *rows);
  EXPECT_THAT(api->routes(), IsEmpty());
}

TEST_F(Netconf, ThirdSplitRouteFailingTakesBackTheFirstTwo) {
  MIB_IPFORWARD_ROW2 foreign = initializeRoute(*api);
  foreign.DestinationPrefix.Prefix = socketIP(*IpAddr::parse("0.0.0.0"));
  foreign.InterfaceLuid.Value = 99;
  api->addRoute(foreign);  // a default-like route of another interface stays
  api->failCall("CreateIpForwardEntry2", 3, 87);
  auto rows = installVpnRoutes(*api, kLuid);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "CreateIpForwardEntry2: " + errorText(87));
  EXPECT_TRUE(rows.error().hasWindowsCode(87));
  EXPECT_THAT(api->lines({"DeleteIpForwardEntry2"}), ElementsAre(splitLine("DeleteIpForwardEntry2", "0.0.0.0/1"),
                                                                 splitLine("DeleteIpForwardEntry2", "128.0.0.0/1")));
  EXPECT_THAT(api->routes(), ElementsAre(RecordingApi::routeKey(foreign)));
}

TEST_F(Netconf, RemovingRoutesGoesOnPastFailures) {
  auto rows = installVpnRoutes(*api, kLuid);
  ASSERT_TRUE(rows);
  api->failCall("DeleteIpForwardEntry2", 1, 5);
  removeVpnRoutes(*api, *rows);
  EXPECT_EQ(api->lines({"DeleteIpForwardEntry2"}).size(), 4u);
  EXPECT_EQ(api->routes().size(), 1u);  // the one whose deletion failed
  removeVpnRoutes(*api, *rows);         // already gone: still no trouble
  EXPECT_EQ(api->lines({"DeleteIpForwardEntry2"}).size(), 8u);
  EXPECT_THAT(api->routes(), IsEmpty());
}

// --- bypass routes ---

Bypass bypass(const char* address, const char* nextHop = "") {
  Bypass b;
  b.address = *IpAddr::parse(address);
  b.luid = 11;
  b.index = 3;
  if (*nextHop) {
    b.nextHop = *IpAddr::parse(nextHop);
    b.hasNextHop = true;
  }
  return b;
}

TEST_F(Netconf, BypassRowsAreHostRoutesWithShortLives) {
  std::vector<Bypass> list = {bypass("192.0.2.10", "192.168.1.1"), bypass("2001:db8::10", "fe80::1%3"),
                              bypass("198.51.100.7")};
  ASSERT_TRUE(refreshBypasses(*api, list));
  EXPECT_THAT(api->lines({"CreateIpForwardEntry2"}),
              ElementsAre("CreateIpForwardEntry2 192.0.2.10/32 luid=11 if=3 via=192.168.1.1 metric=0 proto=3 "
                          "life=30/30 site=0 flags=0000",
                          "CreateIpForwardEntry2 2001:db8::10/128 luid=11 if=3 via=fe80::1%3 metric=0 proto=3 "
                          "life=30/30 site=0 flags=0000",
                          "CreateIpForwardEntry2 198.51.100.7/32 luid=11 if=3 via=0.0.0.0 metric=0 proto=3 "
                          "life=30/30 site=0 flags=0000"));
}

TEST_F(Netconf, BypassOwnershipDecidesRenewalAndDeletion) {
  std::vector<Bypass> list = {bypass("192.0.2.10", "192.168.1.1"), bypass("192.0.2.20", "192.168.1.1")};
  MIB_IPFORWARD_ROW2 theirs = bypassRow(*api, list[1]);
  theirs.ValidLifetime = theirs.PreferredLifetime = 0xFFFFFFFF;
  api->addRoute(theirs);  // the second address has a route of somebody else

  ASSERT_TRUE(refreshBypasses(*api, list));
  EXPECT_TRUE(list[0].owned);
  EXPECT_FALSE(list[1].owned);
  EXPECT_EQ(api->renewals(), 0);

  ASSERT_TRUE(refreshBypasses(*api, list));  // ours exists now: renewed; theirs untouched
  EXPECT_EQ(api->renewals(), 1);
  EXPECT_THAT(api->lines({"SetIpForwardEntry2"}),
              ElementsAre("SetIpForwardEntry2 192.0.2.10/32 luid=11 if=3 via=192.168.1.1 metric=0 proto=3 "
                          "life=30/30 site=0 flags=0000"));

  // Ours expired meanwhile (the machine slept): created again, still owned.
  removeBypasses(*api, list);
  ASSERT_TRUE(refreshBypasses(*api, list));
  EXPECT_TRUE(list[0].owned);

  removeBypasses(*api, list);
  EXPECT_THAT(api->routes(), ElementsAre(RecordingApi::routeKey(theirs)));
  EXPECT_EQ(api->routeRows()[0].ValidLifetime, 0xFFFFFFFFu);  // never renewed by us
  for (const auto& line : api->lines({"DeleteIpForwardEntry2", "SetIpForwardEntry2"}))
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("192.0.2.20")));
}

TEST_F(Netconf, BypassErrorsOtherThanExistingEndTheRefresh) {
  std::vector<Bypass> list = {bypass("192.0.2.10"), bypass("192.0.2.20"), bypass("192.0.2.30")};
  api->failCall("CreateIpForwardEntry2", 2, 5);
  auto st = refreshBypasses(*api, list);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "CreateIpForwardEntry2: " + errorText(5));
  EXPECT_EQ(api->lines({"CreateIpForwardEntry2"}).size(), 2u);  // the third is not visited
  EXPECT_TRUE(list[0].owned);
  EXPECT_FALSE(list[1].owned);

  // A renewal that fails is returned too.
  std::vector<Bypass> again = {list[0]};
  api->failCall("SetIpForwardEntry2", 1, 1168);
  st = refreshBypasses(*api, again);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "SetIpForwardEntry2: " + errorText(1168));
}

// --- peers through the Windows best-route lookup ---

TEST_F(Netconf, PreparePeersAsksTheBestRoutePerAddress) {
  api->addBestRoute("0.0.0.0/0", 11, 3, "192.168.1.1");
  api->addBestRoute("2001:db8::/32", 11, 3, "fe80::1%3");
  WindowsOptions o;
  o.api = api;
  o.resolve = [](const Context&, const std::string& host) -> Result<std::vector<IpAddr>> {
    if (host != "peer.example") return Error("no such host");
    return std::vector<IpAddr>{*IpAddr::parse("192.0.2.10"), *IpAddr::parse("2001:db8::10"),
                               *IpAddr::parse("2001:db9::1"), *IpAddr::parse("201::1")};
  };
  auto platform = makeWindowsPlatform(std::move(o));
  profile::Profile p;
  p.peers = {"tls://peer.example:443", "tcp://[::ffff:198.51.100.7]:80"};
  auto r = platform->preparePeers(Context::background(), p);
  ASSERT_TRUE(r) << r.error().message();
  // 2001:db9::1 has no route and 201::1 is an overlay address: both left out.
  EXPECT_THAT(r->peers, ElementsAre("tls://192.0.2.10:443?sni=peer.example",
                                    "tls://[2001:db8::10]:443?sni=peer.example", "tcp://198.51.100.7:80"));
  EXPECT_THAT(api->lines({"GetBestRoute2"}),
              ElementsAre("GetBestRoute2 192.0.2.10 luid=null if=0 source=null sort=0",
                          "GetBestRoute2 2001:db8::10 luid=null if=0 source=null sort=0",
                          "GetBestRoute2 2001:db9::1 luid=null if=0 source=null sort=0",
                          "GetBestRoute2 198.51.100.7 luid=null if=0 source=null sort=0"));
  ASSERT_EQ(r->bypasses.size(), 3u);
  ASSERT_TRUE(platform->refreshBypasses(r->bypasses));
  EXPECT_THAT(api->routes(),
              ElementsAre("192.0.2.10/32 via=192.168.1.1 luid=11 if=3", "2001:db8::10/128 via=fe80::1%3 luid=11 if=3",
                          "198.51.100.7/32 via=192.168.1.1 luid=11 if=3"));
}

// --- DNS filters ---

// In a sublayer of our own at the top weight, blocks that nothing in a
// lower sublayer can overturn: another product's hard permit for port 53
// there would beat a block in the default sublayer.
TEST_F(Netconf, DnsFiltersHaveTheseFields) {
  auto cleanup = protectDns(api, 0x0123456789abcdefull);
  ASSERT_TRUE(cleanup) << cleanup.error().message();
  const std::string dns = "FwpmFilterAdd0 engine=1 name=Torvane DNS sublayer=Torvane provider=Torvane ";
  const std::string blocks = " w14 block hard: rport=53, if!=81985529216486895 sd=null";
  EXPECT_THAT(api->lines(), ElementsAre("FwpmEngineOpen0 server=null authn=10 identity=null name=Torvane DNS flags=1 "
                                        "timeout=0 key=0",
                                        "FwpmTransactionBegin0 engine=1 flags=0",
                                        "FwpmProviderAdd0 engine=1 name=Torvane flags=0 sd=null",
                                        "FwpmSubLayerAdd0 engine=1 name=Torvane provider=Torvane weight=65535 flags=0 "
                                        "sd=null",
                                        dns + "connect4" + blocks, dns + "accept4" + blocks, dns + "connect6" + blocks,
                                        dns + "accept6" + blocks, "FwpmTransactionCommit0 engine=1"));
  EXPECT_FALSE(api->sessions()[0].hasDescription);
  auto adds = api->filterAdds();
  ASSERT_EQ(adds.size(), 4u);
  for (const auto& f : adds) {
    EXPECT_EQ(f.key, GUID{});
    EXPECT_FALSE(f.hasDescription);
    ASSERT_EQ(f.conditions.size(), 2u);
    EXPECT_EQ(f.conditions[0].field, kRemotePort);
    EXPECT_EQ(f.conditions[0].match, UINT32(FWP_MATCH_EQUAL));
    EXPECT_EQ(f.conditions[0].type, UINT32(FWP_UINT16));
    EXPECT_EQ(f.conditions[0].uint16, 53);
    EXPECT_EQ(f.conditions[1].field, kLocalInterface);
    EXPECT_EQ(f.conditions[1].match, UINT32(FWP_MATCH_NOT_EQUAL));
    EXPECT_EQ(f.conditions[1].type, UINT32(FWP_UINT64));
    EXPECT_EQ(f.conditions[1].uint64Value, 0x0123456789abcdefull);
  }
  EXPECT_EQ(api->filtersPresent(), 4u);
  ASSERT_EQ(api->subLayers().size(), 1u);
  EXPECT_EQ(api->subLayers()[0].weight, 0xFFFF);

  (*cleanup)();
  EXPECT_EQ(api->filtersPresent(), 0u);
  EXPECT_TRUE(api->subLayers().empty());
  EXPECT_TRUE(api->providers().empty());
  EXPECT_EQ(api->enginesOpen(), 0u);
}

TEST_F(Netconf, DnsFilterFailuresLeaveNothing) {
  struct Case {
    std::string function;
    int nth;
    std::string message;
    std::size_t adds;
  };
  for (const Case& c : {Case{"FwpmEngineOpen0", 1, "WFP DNS: " + errorText(1764), 0},
                        Case{"FwpmTransactionBegin0", 1, "WFP DNS: FwpmTransactionBegin0: " + errorText(1764), 0},
                        Case{"FwpmProviderAdd0", 1, "WFP DNS: FwpmProviderAdd0: " + errorText(1764), 0},
                        Case{"FwpmSubLayerAdd0", 1, "WFP DNS: FwpmSubLayerAdd0: " + errorText(1764), 0},
                        Case{"FwpmFilterAdd0", 1, "фильтр DNS: " + errorText(1764), 1},
                        Case{"FwpmFilterAdd0", 4, "фильтр DNS: " + errorText(1764), 4},
                        Case{"FwpmTransactionCommit0", 1, "WFP DNS: FwpmTransactionCommit0: " + errorText(1764), 4}}) {
    auto sys = std::make_shared<RecordingApi>();
    sys->failCall(c.function, c.nth, 1764);
    auto r = protectDns(sys, kLuid);
    ASSERT_FALSE(r) << c.function << c.nth;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(r.error().hasWindowsCode(1764));
    EXPECT_EQ(sys->filterAdds().size(), c.adds);
    EXPECT_EQ(sys->filtersPresent(), 0u);
    EXPECT_TRUE(sys->subLayers().empty());
    EXPECT_TRUE(sys->providers().empty());
    EXPECT_EQ(sys->enginesOpen(), 0u);
  }
}

// --- the whole platform: a clean stop leaves nothing ---

class LuidDevice final : public Device {
 public:
  Result<std::size_t> read(std::span<std::uint8_t>) override { return Error("EOF", kEndOfStream); }
  Result<std::size_t> write(std::span<const std::uint8_t> p) override { return p.size(); }
  Status close() override { return {}; }
  ErrorChannel& failures() override { return failures_; }
  std::uint32_t index() const override { return 0; }
  std::uint64_t luid() const override { return kLuid; }
  std::string name() const override { return "Torvane"; }

 private:
  ErrorChannel failures_;
};

TEST_F(Netconf, PlatformRunThroughLeavesNothingBehind) {
  api->addBestRoute("0.0.0.0/0", 11, 3, "192.168.1.1");
  WindowsOptions o;
  o.api = api;
  o.resolve = [](const Context&, const std::string&) -> Result<std::vector<IpAddr>> { return Error("unused"); };
  auto platform = makeWindowsPlatform(std::move(o));
  LuidDevice dev;
  profile::Profile p = profileWith("10.66.66.2/32", 1280);
  p.peers = {"tcp://192.0.2.10:9001"};

  auto peers = platform->preparePeers(Context::background(), p);
  ASSERT_TRUE(peers);
  ASSERT_TRUE(platform->refreshBypasses(peers->bypasses));
  ASSERT_TRUE(platform->configureAdapter(Context::background(), dev, p));
  auto unprotect = platform->protectDns(dev);
  ASSERT_TRUE(unprotect);
  auto routes = platform->installRoutes(dev);
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->size(), 4u);
  EXPECT_EQ((*routes)[2].destination.toString(), "::/1");
  platform->flushDns();
  EXPECT_EQ(api->routes().size(), 5u);
  EXPECT_EQ(api->filtersPresent(), 4u);

  platform->removeRoutes(*routes);
  (*unprotect)();
  platform->removeBypasses(peers->bypasses);
  platform->flushDns();
  EXPECT_THAT(api->routes(), IsEmpty());
  EXPECT_EQ(api->filtersPresent(), 0u);
  EXPECT_EQ(api->enginesOpen(), 0u);
  EXPECT_EQ(api->lines({"DnsFlushResolverCache"}).size(), 2u);
  // The addresses stay: they go with the adapter.
  EXPECT_EQ(api->addresses().size(), 2u);
}

// IPv6 turned off: the connection is IPv4 only, routes included, but the
// IPv6 DNS filter still goes in (WFP has its layers either way).
TEST_F(Netconf, PlatformWithoutIpv6OnTheAdapterConnectsIpv4Only) {
  api->noIpv6(true);
  WindowsOptions o;
  o.api = api;
  auto platform = makeWindowsPlatform(std::move(o));
  LuidDevice dev;
  ASSERT_TRUE(platform->configureAdapter(Context::background(), dev, profileWith("10.66.66.2/32", 1280)));
  auto unprotect = platform->protectDns(dev);
  ASSERT_TRUE(unprotect) << unprotect.error().message();
  // The IPv6 DNS blocks go in all the same: WFP's layers do not depend on it.
  EXPECT_THAT(api->filterTexts(), ::testing::Contains("connect6 w14 block hard: rport=53, if!=7"));
  EXPECT_EQ(api->filtersPresent(), 4u);
  auto routes = platform->installRoutes(dev);
  ASSERT_TRUE(routes) << routes.error().message();
  ASSERT_EQ(routes->size(), 2u);
  EXPECT_EQ((*routes)[1].destination.toString(), "128.0.0.0/1");
  platform->removeRoutes(*routes);
  (*unprotect)();
  EXPECT_THAT(api->routes(), IsEmpty());
}

// One connection at a time: while one holds the machine's lock a second one
// fails at its first step; once released, the next one gets it.
void expectOneConnectionAtATime(const std::shared_ptr<RecordingApi>& api, const std::wstring& lockName) {
  WindowsOptions o;
  o.api = api;
  o.lockName = lockName;
  auto platform = makeWindowsPlatform(o);
  auto other = makeWindowsPlatform(o);
  auto first = platform->begin();
  ASSERT_TRUE(first) << first.error().message();
  auto second = other->begin();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kTextAlreadyConnected);
  (*first)();
  auto third = other->begin();
  ASSERT_TRUE(third) << third.error().message();
  (*third)();
  EXPECT_THAT(api->calls(), IsEmpty());  // nothing of the system was touched
}

TEST_F(Netconf, OneConnectionAtATime) {
  expectOneConnectionAtATime(api, L"ConnectionTest" + std::to_wstring(GetCurrentProcessId()));
}

// Mutexes of the same name that somebody made first in the global and
// session namespaces (where the lock used to live), even ones we may not
// open, change nothing: the lock lives in the private namespace.
TEST_F(Netconf, NamesTakenElsewhereFirstChangeNothing) {
  if (!privateNamespaceAvailable()) GTEST_SKIP() << "no private namespaces on this system (Wine)";
  std::wstring name = L"SquatTest" + std::to_wstring(GetCurrentProcessId());
  SECURITY_ATTRIBUTES systemOnly{sizeof systemOnly, nullptr, FALSE};
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)", SDDL_REVISION_1,
                                                                   &systemOnly.lpSecurityDescriptor, nullptr));
  std::vector<HANDLE> squatters;
  for (std::wstring prefix : {L"Global\\", L"Local\\", L"Global\\Torvane-"}) {
    HANDLE h = CreateMutexW(&systemOnly, TRUE, (prefix + name).c_str());
    if (h) squatters.push_back(h);
  }
  LocalFree(systemOnly.lpSecurityDescriptor);
  ASSERT_FALSE(squatters.empty());
  expectOneConnectionAtATime(api, name);
  for (HANDLE h : squatters) CloseHandle(h);
}

}  // namespace
}  // namespace tv::vpn::win
