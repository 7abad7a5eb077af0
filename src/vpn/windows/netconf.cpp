#include "vpn/windows/netconf.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <cstring>
#include <mutex>
#include <string>

#include "base/text.h"
#include "vpn/messages.h"
#include "vpn/windows/guard.h"

namespace tv::vpn::win {
namespace {

ADDRESS_FAMILY familyOf(const SOCKADDR_INET& s) { return s.si_family; }

// A gateway as the route row carries it: an IPv6 gateway keeps its scope
// (the interface of a link-local next hop).
SOCKADDR_INET nextHopOf(const Bypass& b) {
  if (!b.hasNextHop) {
    SOCKADDR_INET s{};
    s.si_family = b.address.is4() ? AF_INET : AF_INET6;
    return s;
  }
  SOCKADDR_INET s = socketIP(b.nextHop);
  if (s.si_family == AF_INET6 && !b.nextHop.zone().empty()) {
    try {
      s.Ipv6.sin6_scope_id = static_cast<ULONG>(std::stoul(b.nextHop.zone()));
    } catch (...) {
    }
  }
  return s;
}

}  // namespace

Error apiError(const char* function, DWORD code) { return Error::windows(code).wrap(function); }

Status api(const char* function, DWORD code) {
  if (code == 0) return {};
  return apiError(function, code);
}

SOCKADDR_INET socketIP(std::span<const std::uint8_t> raw) {
  SOCKADDR_INET s{};
  bool mapped = raw.size() == 16 && std::all_of(raw.begin(), raw.begin() + 10, [](auto b) { return b == 0; }) &&
                raw[10] == 0xFF && raw[11] == 0xFF;
  if (raw.size() == 4 || mapped) {
    s.Ipv4.sin_family = AF_INET;
    std::memcpy(&s.Ipv4.sin_addr, raw.data() + raw.size() - 4, 4);
  } else {
    s.Ipv6.sin6_family = AF_INET6;
    if (raw.size() == 16) std::memcpy(&s.Ipv6.sin6_addr, raw.data(), 16);
  }
  return s;
}

SOCKADDR_INET socketIP(const IpAddr& a) {
  return socketIP(std::span<const std::uint8_t>(a.bytes().data(), a.is4() ? 4 : 16));
}

namespace {

constexpr DWORD kNotFound = 1168;  // ERROR_NOT_FOUND
using Clock = std::chrono::steady_clock;

// The address of a SOCKADDR_INET (port, flow and scope aside).
std::optional<IpAddr> addressOf(const SOCKADDR_INET& s) {
  if (s.si_family == AF_INET) {
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &s.Ipv4.sin_addr, 4);
    return IpAddr::v4(b);
  }
  if (s.si_family == AF_INET6) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &s.Ipv6.sin6_addr, 16);
    return IpAddr::v6(b);
  }
  return std::nullopt;
}

// The interface row of one family, once the system has it: ERROR_NOT_FOUND
// until then (CreateUnicastIpAddressEntry and SetIpInterfaceEntry
// documentation). Polled until `until`; the context's error when it ends.
Result<bool> awaitInterface(SystemApi& sys, const Context& ctx, MIB_IPINTERFACE_ROW& row, Clock::time_point until) {
  for (;;) {
    DWORD code = sys.getIpInterfaceEntry(&row);
    if (code == 0) return true;
    if (code != kNotFound) return apiError("GetIpInterfaceEntry", code);
    if (Clock::now() >= until) return false;
    if (ctx.waitFor(std::min<Clock::duration>(kInterfacePoll, until - Clock::now()))) return *ctx.err();
  }
}

// Text the console wrote in its OEM code page, as UTF-8. Bytes that are not
// of that page come out as the system decodes them.
std::string fromCodePage(const std::string& bytes, UINT codePage) {
  if (bytes.empty() || codePage == CP_UTF8) return bytes;
  int n = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return bytes;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  return fromWide(wide);
}

// Adds the address; when another interface holds it already (the system
// refuses an address twice), takes it back from an interface that is not
// up, or says which interface has it.
Status addAddress(SystemApi& sys, const MIB_UNICASTIPADDRESS_ROW& row) {
  DWORD code = sys.createUnicastIpAddressEntry(&row);
  if (code != kErrorObjectExists) return api("CreateUnicastIpAddressEntry", code);
  std::vector<MIB_UNICASTIPADDRESS_ROW> rows;
  if (DWORD e = sys.getUnicastIpAddressTable(row.Address.si_family, rows))
    return apiError("GetUnicastIpAddressTable", e);
  const auto ours = addressOf(row.Address);
  for (const auto& held : rows) {
    auto a = addressOf(held.Address);
    if (!a || !ours || a->bytes() != ours->bytes() || a->is4() != ours->is4()) continue;
    if (held.InterfaceLuid.Value == row.InterfaceLuid.Value) return {};  // ours already
    std::wstring alias;
    bool up = false;
    if (DWORD e = sys.getInterfaceState(&held.InterfaceLuid, alias, up)) return apiError("GetIfEntry2", e);
    if (up) return Error(std::string(kTextAddressTaken) + ours->toString() + " — " + fromWide(alias));
    if (DWORD e = sys.deleteUnicastIpAddressEntry(&held)) return apiError("DeleteUnicastIpAddressEntry", e);
    return api("CreateUnicastIpAddressEntry", sys.createUnicastIpAddressEntry(&row));
  }
  return apiError("CreateUnicastIpAddressEntry", code);
}

}  // namespace

Result<Families> configureDevice(SystemApi& sys, const Context& ctx, std::uint64_t luid, const profile::Profile& p,
                                 std::chrono::milliseconds wait) {
  NET_LUID adapter{};
  adapter.Value = luid;
  const Clock::time_point until = Clock::now() + wait;

  // Only the address goes on the adapter, never the prefix written after it.
  const std::string v4 = p.address.substr(0, p.address.find('/'));
  struct Family {
    ADDRESS_FAMILY family;
    std::string address;
    bool* configured;
  };
  Families done;
  const bool skipIpv6 = sys.ipv6TurnedOff();
  for (const Family& f : {Family{AF_INET, v4, &done.ipv4}, Family{AF_INET6, kAdapterIPv6, &done.ipv6}}) {
    if (f.family == AF_INET6 && skipIpv6) continue;
    MIB_IPINTERFACE_ROW row{};
    row.Family = f.family;
    row.InterfaceLuid = adapter;
    auto present = awaitInterface(sys, ctx, row, until);
    if (!present) return std::move(present).error();
    if (!*present) {
      if (f.family == AF_INET) return apiError("GetIpInterfaceEntry", kNotFound).wrap(kTextNoIpInterface);
      continue;  // no IPv6 on this adapter: IPv4 only
    }
    // DAD off before the address goes on, so it never starts out tentative.
    auto mtu = static_cast<ULONG>(p.mtu);
    row.NlMtu = f.family == AF_INET6 ? std::max<ULONG>(mtu, 1280) : mtu;
    row.UseAutomaticMetric = FALSE;
    row.Metric = 1;
    row.DadTransmits = 0;
    row.SitePrefixLength = 0;
    if (auto st = api("SetIpInterfaceEntry", sys.setIpInterfaceEntry(&row)); !st) return st.error();

    MIB_UNICASTIPADDRESS_ROW address{};
    (void)sys.initializeUnicastIpAddressEntry(&address);
    auto a = IpAddr::parse(f.address);
    address.Address = a ? socketIP(*a) : socketIP(std::span<const std::uint8_t>());
    address.InterfaceLuid = adapter;
    address.PrefixOrigin = IpPrefixOriginManual;
    address.SuffixOrigin = IpSuffixOriginManual;
    address.OnLinkPrefixLength = familyOf(address.Address) == AF_INET ? 32 : 128;
    address.DadState = IpDadStatePreferred;
    if (auto st = addAddress(sys, address); !st) return st.error();
    *f.configured = true;
  }

  NET_IFINDEX index = 0;
  if (auto st = api("ConvertInterfaceLuidToIndex", sys.convertInterfaceLuidToIndex(&adapter, &index)); !st)
    return st.error();

  std::wstring dir;
  if (DWORD code = sys.getSystemDirectory(dir)) return Error::windows(code);
  std::wstring netsh = dir + L"\\netsh.exe";
  std::vector<std::wstring> args = {L"interface",
                                    L"ipv4",
                                    L"set",
                                    L"dnsservers",
                                    L"name=" + std::to_wstring(index),
                                    L"source=static",
                                    L"address=" + toWide(p.dns),
                                    L"validate=no"};
  std::string output;
  if (auto st = sys.runHidden(ctx, netsh, args, output); !st) {
    const Error& e = st.error();
    return e.wrapAs(std::string(kTextDnsSetup) + ": " + e.message() + " (" + fromCodePage(output, sys.oemCodePage()) +
                    ")");
  }
  return done;
}

MIB_IPFORWARD_ROW2 initializeRoute(SystemApi& sys) {
  MIB_IPFORWARD_ROW2 row{};
  (void)sys.initializeIpForwardEntry(&row);
  row.SitePrefixLength = 0;
  row.Metric = 0;
  row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(kProtoNetMgmt);
  row.Loopback = FALSE;
  row.AutoconfigureAddress = FALSE;
  row.Publish = FALSE;
  row.Immortal = FALSE;
  return row;
}

MIB_IPFORWARD_ROW2 splitRouteRow(SystemApi& sys, std::uint64_t luid, const IpPrefix& destination) {
  MIB_IPFORWARD_ROW2 row = initializeRoute(sys);
  row.InterfaceLuid.Value = luid;
  row.InterfaceIndex = 0;
  row.DestinationPrefix.Prefix = socketIP(destination.addr);
  row.DestinationPrefix.PrefixLength = static_cast<UINT8>(destination.bits);
  row.NextHop = SOCKADDR_INET{};
  row.NextHop.si_family = familyOf(row.DestinationPrefix.Prefix);  // on-link
  row.Metric = 0;
  row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(kProtoNetMgmt);
  return row;
}

Result<std::vector<MIB_IPFORWARD_ROW2>> installVpnRoutes(SystemApi& sys, std::uint64_t luid, bool ipv6) {
  std::vector<MIB_IPFORWARD_ROW2> made;
  for (const char* text : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}) {
    if (!ipv6 && std::string_view(text).find(':') != std::string_view::npos) continue;
    MIB_IPFORWARD_ROW2 row = splitRouteRow(sys, luid, *IpPrefix::parse(text));
    if (DWORD code = sys.createIpForwardEntry2(&row)) {
      removeVpnRoutes(sys, made);
      return apiError("CreateIpForwardEntry2", code);
    }
    made.push_back(row);
  }
  return made;
}

void removeVpnRoutes(SystemApi& sys, const std::vector<MIB_IPFORWARD_ROW2>& rows) {
  for (const auto& row : rows) (void)sys.deleteIpForwardEntry2(&row);
}

Result<BestRoute> bestRoute(SystemApi& sys, const IpAddr& a) {
  SOCKADDR_INET destination = socketIP(a);
  MIB_IPFORWARD_ROW2 best{};
  SOCKADDR_INET source{};
  if (auto st = api("GetBestRoute2", sys.getBestRoute2(nullptr, 0, nullptr, &destination, 0, &best, &source)); !st)
    return st.error();
  BestRoute out;
  out.index = best.InterfaceIndex;
  out.luid = best.InterfaceLuid.Value;
  const SOCKADDR_INET& hop = best.NextHop;
  if (hop.si_family == AF_INET) {
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &hop.Ipv4.sin_addr, 4);
    out.nextHop = IpAddr::v4(b);
  } else if (hop.si_family == AF_INET6) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &hop.Ipv6.sin6_addr, 16);
    ULONG scope = hop.Ipv6.sin6_scope_id;
    out.nextHop = IpAddr::v6(b, scope ? std::to_string(scope) : std::string());
  }
  out.hasNextHop = hop.si_family != 0 && !out.nextHop.isUnspecified();
  return out;
}

// Rebuilt from the bypass each time rather than kept: the same fields give
// the same row, so a refresh, a renewal and the final deletion all name
// exactly the route that was created.
MIB_IPFORWARD_ROW2 bypassRow(SystemApi& sys, const Bypass& b) {
  MIB_IPFORWARD_ROW2 row = initializeRoute(sys);
  row.InterfaceLuid.Value = b.luid;
  row.InterfaceIndex = b.index;
  row.DestinationPrefix.Prefix = socketIP(b.address);
  row.DestinationPrefix.PrefixLength = familyOf(row.DestinationPrefix.Prefix) == AF_INET ? 32 : 128;
  row.NextHop = nextHopOf(b);
  row.Metric = 0;
  row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(kProtoNetMgmt);
  row.ValidLifetime = kBypassLifetime;
  row.PreferredLifetime = kBypassLifetime;
  return row;
}

Status refreshBypasses(SystemApi& sys, std::vector<Bypass>& bypasses) {
  for (auto& b : bypasses) {
    MIB_IPFORWARD_ROW2 row = bypassRow(sys, b);
    auto created = api("CreateIpForwardEntry2", sys.createIpForwardEntry2(&row));
    if (created) {
      b.owned = true;
      continue;
    }
    if (!created.error().hasWindowsCode(kErrorObjectExists)) return created;
    // The route is there already: ours is renewed (which restarts its
    // lifetimes), somebody else's is left exactly as it is.
    if (b.owned) {
      if (auto st = api("SetIpForwardEntry2", sys.setIpForwardEntry2(&row)); !st) return st;
    }
  }
  return {};
}

void removeBypasses(SystemApi& sys, const std::vector<Bypass>& bypasses) {
  for (const auto& b : bypasses) {
    if (!b.owned) continue;
    MIB_IPFORWARD_ROW2 row = bypassRow(sys, b);
    (void)sys.deleteIpForwardEntry2(&row);
  }
}

Result<Cleanup> protectDns(std::shared_ptr<SystemApi> sys, std::uint64_t luid) {
  auto set = WfpSet::open(std::move(sys), kWfpDisplayName,
                          [luid]() -> Result<std::vector<WfpFilter>> { return dnsFilters(luid); },
                          {kTextWfpDns, kTextDnsFilter});
  if (!set) return std::move(set).error();
  // Closing the session removes the filters; the clean-up does it once.
  struct Held {
    std::mutex mu;
    std::unique_ptr<WfpSet> set;
  };
  auto held = std::make_shared<Held>();
  held->set = std::move(*set);
  return Cleanup([held] {
    std::lock_guard lk(held->mu);
    held->set.reset();
  });
}

void flushDns(SystemApi& sys) { (void)sys.dnsFlushResolverCache(); }

}  // namespace tv::vpn::win
