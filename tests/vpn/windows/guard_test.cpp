// The fail-closed guard on Windows against the recording stand-in of the
// filter engine: the filters a policy gives (as the engine saw them, decoded
// with the stand-in's own copies of the Windows constants), the provider and
// sublayer they live in, the replacement in one transaction, and that a
// failure anywhere leaves the set before it, or nothing.
#include "vpn/windows/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cwctype>

#include "base/text.h"
#include "vpn/windows/platform.h"
#include "vpn/windows/recording_api.h"
#include "vpn/windows/resolve.h"

namespace tv::vpn::win {
namespace {

using test::RecordingApi;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr std::uint64_t kLuid = 7;

// This test program's path, and as the stand-in's application id shows it.
std::wstring ownPath() {
  wchar_t path[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  return std::wstring(path, n);
}
std::string ownApp() {
  std::wstring s = ownPath();
  for (auto& c : s) c = static_cast<wchar_t>(towlower(c));
  return fromWide(s);
}

PeerEndpoint endpoint(const char* address, std::uint16_t port, bool udp = false) {
  return PeerEndpoint{*IpAddr::parse(address), port, udp};
}

// The expected filters, written out as the stand-in decodes them.
using Lines = std::vector<std::string>;
Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Lines fourLayers(const std::string& rest) {
  return {"connect4" + rest, "accept4" + rest, "connect6" + rest, "accept6" + rest};
}
Lines peer4(const std::string& address, int port, int proto) {
  std::string rest = " w15 permit hard: app=" + ownApp() + ", raddr=" + address + ", rport=" + std::to_string(port) +
                     ", proto=" + std::to_string(proto);
  return {"connect4" + rest, "accept4" + rest};
}
Lines peer6(const std::string& address, int port, int proto) {
  std::string rest = " w15 permit hard: app=" + ownApp() + ", raddr=" + address + ", rport=" + std::to_string(port) +
                     ", proto=" + std::to_string(proto);
  return {"connect6" + rest, "accept6" + rest};
}
Lines dns(std::uint64_t luid) {
  return fourLayers(" w14 block hard: rport=53" + (luid ? ", if!=" + std::to_string(luid) : std::string()));
}
const Lines kLoopback = fourLayers(" w13 permit hard: flags&=1");
Lines adapter(std::uint64_t luid) { return fourLayers(" w12 permit hard: if=" + std::to_string(luid)); }
const Lines kDhcpAndNdp = {
    "connect4 w12 permit hard: proto=17, lport=68, raddr=255.255.255.255, rport=67",
    "accept4 w12 permit hard: proto=17, lport=68, rport=67",
    "connect6 w12 permit hard: proto=17, laddr=fe80::/10, lport=546, raddr=ff02::1:2, rport=547",
    "connect6 w12 permit hard: proto=17, laddr=fe80::/10, lport=546, raddr=ff05::1:3, rport=547",
    "accept6 w12 permit hard: proto=17, raddr=fe80::/10, lport=546, rport=547",
    "connect6 w12 permit hard: proto=58, lport=133, rport=0, raddr=ff02::2",
    "accept6 w12 permit hard: proto=58, lport=134, rport=0, raddr=fe80::/10",
    "connect6 w12 permit hard: proto=58, lport=135, rport=0, raddr=ff02::1:ff00:0/104",
    "connect6 w12 permit hard: proto=58, lport=135, rport=0, raddr=fe80::/10",
    "accept6 w12 permit hard: proto=58, lport=135, rport=0",
    "connect6 w12 permit hard: proto=58, lport=136, rport=0, raddr=fe80::/10",
    "accept6 w12 permit hard: proto=58, lport=136, rport=0",
    "accept6 w12 permit hard: proto=58, lport=137, rport=0, raddr=fe80::/10",
};
const Lines kLan = {
    "connect4 w11 permit hard: raddr=10.0.0.0/8",
    "accept4 w11 permit hard: raddr=10.0.0.0/8",
    "connect4 w11 permit hard: raddr=172.16.0.0/12",
    "accept4 w11 permit hard: raddr=172.16.0.0/12",
    "connect4 w11 permit hard: raddr=192.168.0.0/16",
    "accept4 w11 permit hard: raddr=192.168.0.0/16",
    "connect4 w11 permit hard: raddr=169.254.0.0/16",
    "accept4 w11 permit hard: raddr=169.254.0.0/16",
    "connect4 w11 permit hard: raddr=224.0.0.0/24",
    "connect4 w11 permit hard: raddr=239.0.0.0/8",
    "connect4 w11 permit hard: raddr=255.255.255.255/32",
    "connect6 w11 permit hard: raddr=fe80::/10",
    "accept6 w11 permit hard: raddr=fe80::/10",
    "connect6 w11 permit hard: raddr=fc00::/7",
    "accept6 w11 permit hard: raddr=fc00::/7",
    "connect6 w11 permit hard: raddr=ff01::/16",
    "connect6 w11 permit hard: raddr=ff02::/16",
    "connect6 w11 permit hard: raddr=ff03::/16",
    "connect6 w11 permit hard: raddr=ff04::/16",
    "connect6 w11 permit hard: raddr=ff05::/16",
};
const Lines kBlockAll = fourLayers(" w0 block hard:");

GuardPolicy policy(std::vector<PeerEndpoint> peers, bool allowLan, std::uint64_t luid = 0) {
  GuardPolicy p;
  p.peers = std::move(peers);
  p.allowLan = allowLan;
  p.adapterLuid = luid;
  return p;
}

TEST(WfpGuard, FiltersOfAPolicy) {
  struct Case {
    const char* name;
    GuardPolicy policy;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"first connect: no peers, no adapter, no LAN", policy({}, false), dns(0) + kLoopback + kDhcpAndNdp + kBlockAll},
      {"peers of each kind; one listed twice, an IPv4-mapped one as IPv4",
       policy({endpoint("192.0.2.10", 443), endpoint("2001:db8::10", 8443, true), endpoint("192.0.2.10", 443),
               endpoint("::ffff:198.51.100.7", 9001)},
              false),
       peer4("192.0.2.10", 443, 6) + peer6("2001:db8::10", 8443, 17) + peer4("198.51.100.7", 9001, 6) + dns(0) +
           kLoopback + kDhcpAndNdp + kBlockAll},
      {"the same address on two ports and protocols",
       policy({endpoint("192.0.2.10", 443), endpoint("192.0.2.10", 443, true)}, false),
       peer4("192.0.2.10", 443, 6) + peer4("192.0.2.10", 443, 17) + dns(0) + kLoopback + kDhcpAndNdp + kBlockAll},
      {"with the adapter: DNS passes there only", policy({endpoint("192.0.2.10", 443)}, false, kLuid),
       peer4("192.0.2.10", 443, 6) + dns(kLuid) + kLoopback + adapter(kLuid) + kDhcpAndNdp + kBlockAll},
      {"local network allowed: DNS is still blocked above it", policy({}, true, kLuid),
       dns(kLuid) + kLoopback + adapter(kLuid) + kDhcpAndNdp + kLan + kBlockAll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto api = std::make_shared<RecordingApi>();
    auto g = holdWfpGuard(api, c.policy);
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_THAT(api->filterTexts(), ElementsAreArray(c.want));
    // All in our sublayer at the top weight, under our provider; the
    // application id given back once read.
    ASSERT_EQ(api->subLayers().size(), 1u);
    EXPECT_EQ(api->subLayers()[0].weight, 0xFFFF);
    EXPECT_EQ(api->subLayers()[0].provider, kProviderKey);
    ASSERT_EQ(api->providers().size(), 1u);
    for (const auto& f : api->filtersInPlace()) {
      EXPECT_EQ(f.subLayer, kSubLayerKey);
      EXPECT_EQ(f.provider, kProviderKey);
      EXPECT_EQ(f.name.rfind(L"Torvane", 0), 0u);
    }
    EXPECT_EQ(api->appIdsHeld(), 0u);
    EXPECT_EQ(api->sessions()[0].flags, 1u);  // dynamic: the filters go with the process
    g->reset();
    EXPECT_THAT(api->filterTexts(), IsEmpty());
    EXPECT_TRUE(api->subLayers().empty());
    EXPECT_TRUE(api->providers().empty());
    EXPECT_EQ(api->enginesOpen(), 0u);
  }
}

// The whole first set goes in one transaction, begun after the engine is
// open and the executable's id was read.
TEST(WfpGuard, MadeInOneTransaction) {
  auto api = std::make_shared<RecordingApi>();
  auto g = holdWfpGuard(api, policy({}, false));
  ASSERT_TRUE(g);
  auto lines = api->lines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "FwpmEngineOpen0 server=null authn=10 identity=null name=Torvane flags=1 timeout=0 key=0");
  EXPECT_EQ(lines[1], "FwpmGetAppIdFromFileName0 " + fromWide(ownPath()));
  EXPECT_EQ(lines[2], "FwpmFreeMemory0");
  EXPECT_EQ(lines[3], "FwpmTransactionBegin0 engine=1 flags=0");
  EXPECT_EQ(lines[4], "FwpmProviderAdd0 engine=1 name=Torvane flags=0 sd=null");
  EXPECT_EQ(lines[5], "FwpmSubLayerAdd0 engine=1 name=Torvane provider=Torvane weight=65535 flags=0 sd=null");
  EXPECT_EQ(lines.back(), "FwpmTransactionCommit0 engine=1");
  EXPECT_EQ(api->lines({"FwpmFilterAdd0"}).size(), lines.size() - 7);
}

// Preparing the peers again replaces only their permits, in one
// transaction; the adapter coming changes the DNS blocks and adds its
// permits the same way.
TEST(WfpGuard, UpdatesReplaceWhatChangedInOneTransaction) {
  auto api = std::make_shared<RecordingApi>();
  auto first = policy({endpoint("192.0.2.10", 443), endpoint("198.51.100.7", 9001)}, false);
  auto g = holdWfpGuard(api, first);
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->describe(), "защита: включена, разрешено адресов пиров: 2");
  std::size_t before = api->calls().size();

  auto moved = policy({endpoint("192.0.2.10", 443), endpoint("203.0.113.5", 9001)}, false);
  ASSERT_TRUE((*g)->update(moved));
  auto calls = api->calls();
  std::vector<std::string> made;
  for (std::size_t i = before; i < calls.size(); ++i) made.push_back(calls[i].function);
  EXPECT_THAT(made, ElementsAreArray({"FwpmTransactionBegin0", "FwpmFilterDeleteById0", "FwpmFilterDeleteById0",
                                      "FwpmFilterAdd0", "FwpmFilterAdd0", "FwpmTransactionCommit0"}));
  EXPECT_THAT(api->filterTexts(), ElementsAreArray(peer4("192.0.2.10", 443, 6) + dns(0) + kLoopback + kDhcpAndNdp +
                                                   kBlockAll + peer4("203.0.113.5", 9001, 6)));
  EXPECT_EQ((*g)->describe(), "защита: включена, разрешено адресов пиров: 2");

  // The same policy again changes nothing and leaves the engine alone but
  // for an empty transaction.
  before = api->calls().size();
  ASSERT_TRUE((*g)->update(moved));
  EXPECT_EQ(api->calls().size() - before, 2u);

  auto withAdapter = moved;
  withAdapter.adapterLuid = kLuid;
  withAdapter.peers.pop_back();
  ASSERT_TRUE((*g)->update(withAdapter));
  EXPECT_THAT(api->filterTexts(), ElementsAreArray(peer4("192.0.2.10", 443, 6) + kLoopback + kDhcpAndNdp + kBlockAll +
                                                   dns(kLuid) + adapter(kLuid)));
  EXPECT_EQ((*g)->describe(), "защита: включена, разрешено адресов пиров: 1");
}

// A failure inside the transaction aborts it: the set in place stays whole,
// and the next update works from it.
TEST(WfpGuard, AFailedUpdateLeavesTheSetBeforeIt) {
  struct Case {
    std::string function;
    std::string message;
  };
  for (const Case& c : {
           Case{"FwpmTransactionBegin0", "защита WFP: FwpmTransactionBegin0: "},
           Case{"FwpmFilterDeleteById0", "фильтр защиты: "},
           Case{"FwpmFilterAdd0", "фильтр защиты: "},
           Case{"FwpmTransactionCommit0", "защита WFP: FwpmTransactionCommit0: "},
       }) {
    SCOPED_TRACE(c.function);
    auto api = std::make_shared<RecordingApi>();
    auto first = policy({endpoint("192.0.2.10", 443)}, true);
    auto g = holdWfpGuard(api, first);
    ASSERT_TRUE(g);
    auto was = api->filterTexts();
    int made = static_cast<int>(api->lines({c.function}).size());
    api->failCall(c.function, made + 1, 0x80320001);

    auto next = policy({endpoint("203.0.113.5", 443)}, true);
    auto st = (*g)->update(next);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message + windowsErrorText(0x80320001));
    EXPECT_THAT(api->filterTexts(), ElementsAreArray(was));
    EXPECT_EQ((*g)->describe(), "защита: включена, разрешено адресов пиров: 1");
    if (c.function != "FwpmTransactionBegin0" && c.function != "FwpmTransactionCommit0")
      EXPECT_EQ(api->lines({"FwpmTransactionAbort0"}).size(), 1u);

    ASSERT_TRUE((*g)->update(next));
    EXPECT_THAT(api->filterTexts(),
                ElementsAreArray(dns(0) + kLoopback + kDhcpAndNdp + kLan + kBlockAll + peer4("203.0.113.5", 443, 6)));
  }
}

// Any failure while the guard goes up leaves nothing at all.
TEST(WfpGuard, AFailureWhileGoingUpLeavesNothing) {
  struct Case {
    std::string function;
    int nth;
    std::string message;
  };
  for (const Case& c : {
           Case{"FwpmEngineOpen0", 1, "защита WFP: "},
           Case{"FwpmGetAppIdFromFileName0", 1, "защита WFP: FwpmGetAppIdFromFileName0: "},
           Case{"FwpmTransactionBegin0", 1, "защита WFP: FwpmTransactionBegin0: "},
           Case{"FwpmProviderAdd0", 1, "защита WFP: FwpmProviderAdd0: "},
           Case{"FwpmSubLayerAdd0", 1, "защита WFP: FwpmSubLayerAdd0: "},
           Case{"FwpmFilterAdd0", 1, "фильтр защиты: "},
           Case{"FwpmFilterAdd0", 20, "фильтр защиты: "},
           Case{"FwpmTransactionCommit0", 1, "защита WFP: FwpmTransactionCommit0: "},
       }) {
    SCOPED_TRACE(c.function + " " + std::to_string(c.nth));
    auto api = std::make_shared<RecordingApi>();
    api->failCall(c.function, c.nth, ERROR_ACCESS_DENIED);
    auto g = holdWfpGuard(api, policy({endpoint("192.0.2.10", 443)}, true, kLuid));
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), c.message + windowsErrorText(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(g.error().hasWindowsCode(ERROR_ACCESS_DENIED));
    EXPECT_THAT(api->filterTexts(), IsEmpty());
    EXPECT_TRUE(api->subLayers().empty());
    EXPECT_TRUE(api->providers().empty());
    EXPECT_EQ(api->enginesOpen(), 0u);
    EXPECT_EQ(api->appIdsHeld(), 0u);
  }
}

// Through the platform: while a guard is held the DNS blocks are its own,
// so the adapter's DNS step adds none; without one they come on their own.
TEST(WfpGuard, PlatformDnsStepUnderTheGuard) {
  class Adapter final : public Device {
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
  auto api = std::make_shared<RecordingApi>();
  WindowsOptions o;
  o.api = api;
  auto platform = makeWindowsPlatform(std::move(o));
  Adapter dev;
  {
    auto g = platform->holdGuard(policy({}, false, kLuid));
    ASSERT_TRUE(g) << g.error().message();
    auto unprotect = platform->protectDns(dev);
    ASSERT_TRUE(unprotect);
    EXPECT_FALSE(*unprotect);
    EXPECT_EQ(api->sessions().size(), 1u);
    EXPECT_EQ((*g)->describe(), "защита: включена, разрешено адресов пиров: 0");
  }
  EXPECT_THAT(api->filterTexts(), IsEmpty());
  auto unprotect = platform->protectDns(dev);
  ASSERT_TRUE(unprotect);
  ASSERT_TRUE(*unprotect);
  EXPECT_THAT(api->filterTexts(), ElementsAreArray(dns(kLuid)));
  (*unprotect)();
  EXPECT_THAT(api->filterTexts(), IsEmpty());
}

// The servers the program asks itself for the peers' names: those of the
// interfaces that are up, not the adapter's, each once; loopback and the
// site-local placeholders last.
TEST(PeerNameServers, UpInterfacesButTheAdapterLocalOnesLast) {
  auto api = std::make_shared<RecordingApi>();
  api->addInterfaceDns(kLuid, true, {"10.66.66.1"});  // the adapter's own
  api->addInterfaceDns(11, true, {"fec0:0:0:ffff::1%1", "192.168.1.1", "fe80::1%11", "192.168.1.1"});
  api->addInterfaceDns(12, false, {"10.0.0.53"});  // cable out
  api->addInterfaceDns(13, true, {"127.0.0.1", "2001:db8::53"});
  auto servers = peerNameServers(*api, kLuid);
  ASSERT_TRUE(servers) << servers.error().message();
  std::vector<std::string> got;
  for (const auto& a : *servers) got.push_back(a.toString());
  EXPECT_THAT(got, ElementsAreArray({"192.168.1.1", "fe80::1%11", "2001:db8::53", "fec0:0:0:ffff::1", "127.0.0.1"}));

  api->failCall("GetAdaptersAddresses", 2, ERROR_NOT_ENOUGH_MEMORY);
  auto failed = peerNameServers(*api, kLuid);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "GetAdaptersAddresses: " + windowsErrorText(ERROR_NOT_ENOUGH_MEMORY));
}

}  // namespace
}  // namespace tv::vpn::win
