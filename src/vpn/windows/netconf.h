// The Windows network layer of a connection, over SystemApi: the adapter's
// addresses, interface settings and DNS server; the four split routes; the
// peers' bypass host routes; the WFP filters that keep DNS queries inside
// the tunnel; the DNS cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "profile/profile.h"
#include "vpn/peers.h"
#include "vpn/platform.h"
#include "vpn/windows/system_api.h"

namespace tv::vpn::win {

// The adapter's IPv6 address, the same on every machine (prefix /128).
inline constexpr const char* kAdapterIPv6 = "fdfe:7967:6700::1";
// Seconds a bypass host route lives unless renewed.
inline constexpr ULONG kBypassLifetime = 30;
// ERROR_OBJECT_ALREADY_EXISTS: the one creation error a bypass refresh accepts.
inline constexpr DWORD kErrorObjectExists = 5010;

inline constexpr ULONG kProtoNetMgmt = 3;  // MIB_IPPROTO_NETMGMT: a static route

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" as a GUID. Made for constants:
// a malformed text does not compile where a constant is required.
constexpr GUID guid(std::string_view text) {
  auto hex = [&](std::size_t from, std::size_t digits) {
    unsigned long long v = 0;
    for (std::size_t i = from; i < from + digits; ++i) {
      char c = text.at(i);
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) throw "guid: not a hex digit";
      v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
  };
  if (text.size() != 38 || text[0] != '{' || text[9] != '-' || text[14] != '-' || text[19] != '-' || text[24] != '-' ||
      text[37] != '}')
    throw "guid: not in {8-4-4-4-12} form";
  GUID g{};
  g.Data1 = static_cast<unsigned long>(hex(1, 8));
  g.Data2 = static_cast<unsigned short>(hex(10, 4));
  g.Data3 = static_cast<unsigned short>(hex(15, 4));
  g.Data4[0] = static_cast<unsigned char>(hex(20, 2));
  g.Data4[1] = static_cast<unsigned char>(hex(22, 2));
  for (std::size_t i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<unsigned char>(hex(25 + 2 * i, 2));
  return g;
}

// What the MinGW headers lack, as the Windows SDK's um/fwpmu.h defines them
// (FWPM_LAYER_ALE_AUTH_CONNECT_V4/_V6, FWPM_CONDITION_IP_REMOTE_PORT,
// FWPM_CONDITION_IP_LOCAL_INTERFACE) and um/fwpmtypes.h (the session flag).
// The guard's further ones are in guard.h.
inline constexpr GUID kLayerAleAuthConnectV4 = guid("{c38d57d1-05a7-4c33-904f-7fbceee60e82}");
inline constexpr GUID kLayerAleAuthConnectV6 = guid("{4a72393b-319f-44bc-84c3-ba54dcb3b6b4}");
inline constexpr GUID kConditionIpRemotePort = guid("{c35a604d-d22b-4e1a-91b4-68f674ee674b}");
inline constexpr GUID kConditionIpLocalInterface = guid("{4cd62a49-59c3-4969-b7f3-bda5d32890a4}");
inline constexpr UINT32 kSessionFlagDynamic = 0x1;  // FWPM_SESSION_FLAG_DYNAMIC
inline constexpr const wchar_t* kWfpDisplayName = L"Torvane DNS";

// "FunctionName: system message" for a non-zero code, keeping the code.
Error apiError(const char* function, DWORD code);
Status api(const char* function, DWORD code);

// An address as SOCKADDR_INET: 4 bytes, or 16 in the IPv4-mapped form, give
// AF_INET; other 16 bytes AF_INET6; any other length the IPv6 unspecified
// address. Port, flow info and scope id are zero.
SOCKADDR_INET socketIP(std::span<const std::uint8_t> raw);
SOCKADDR_INET socketIP(const IpAddr& a);

// How long configureDevice waits for the adapter's IP interfaces to appear.
inline constexpr std::chrono::milliseconds kInterfaceWait{30000};
inline constexpr std::chrono::milliseconds kInterfacePoll{50};

// The families the adapter was configured for.
struct Families {
  bool ipv4 = false;
  bool ipv6 = false;
};

// Addresses, both families' interface settings and the IPv4 DNS server of the
// adapter. Nothing of it is undone: it goes away with the adapter.
//
// A new adapter gets its IP interfaces a while after it exists: each family
// is waited for (bounded by ctx and `wait`) before it is configured. IPv4 is
// needed; IPv6 is skipped when the system has it turned off, or when it has
// not appeared by the time the wait ends (the connection is then IPv4-only).
// Per family, DAD goes off before the address goes on. An address that
// another interface holds is taken back from it when that interface is not
// up; otherwise the error names that interface. netsh's output is read in
// the console's OEM code page.
Result<Families> configureDevice(SystemApi& api, const Context& ctx, std::uint64_t luid, const profile::Profile& p,
                                 std::chrono::milliseconds wait = kInterfaceWait);

// The starting row of every route we create: the system's defaults, then a
// static route with metric 0 and no flags.
MIB_IPFORWARD_ROW2 initializeRoute(SystemApi& api);
// The split route row for one destination on the adapter.
MIB_IPFORWARD_ROW2 splitRouteRow(SystemApi& api, std::uint64_t luid, const IpPrefix& destination);
// 0.0.0.0/1, 128.0.0.0/1, ::/1 and 8000::/1 on the adapter, in that order
// (the IPv6 pair only with ipv6). On a failure the ones created are deleted
// again and none is returned.
Result<std::vector<MIB_IPFORWARD_ROW2>> installVpnRoutes(SystemApi& api, std::uint64_t luid, bool ipv6 = true);
// Deletes the rows in order, ignoring every result.
void removeVpnRoutes(SystemApi& api, const std::vector<MIB_IPFORWARD_ROW2>& rows);

// The interface and gateway of the system's current best route to `a`.
Result<BestRoute> bestRoute(SystemApi& api, const IpAddr& a);
// The host route of a bypass, with its 30-second lifetimes.
MIB_IPFORWARD_ROW2 bypassRow(SystemApi& api, const Bypass& b);
// Creates each route (then it is ours: owned), renews our own that already
// exist, leaves one that somebody else made alone. Any other error ends it.
Status refreshBypasses(SystemApi& api, std::vector<Bypass>& bypasses);
// Deletes the owned routes, ignoring every result.
void removeBypasses(SystemApi& api, const std::vector<Bypass>& bypasses);

// WFP filters in our own sublayer (guard.h), in a dynamic session, that
// block remote port 53 on every interface but the adapter, IPv4 and IPv6,
// both directions. The clean-up closes the session (and with it the
// filters); on failure nothing is left. The guard has the same blocks among
// its filters; this is for a connection that holds none.
Result<Cleanup> protectDns(std::shared_ptr<SystemApi> api, std::uint64_t luid);
void flushDns(SystemApi& api);

}  // namespace tv::vpn::win
