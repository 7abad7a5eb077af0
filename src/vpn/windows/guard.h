// The fail-closed guard on Windows: WFP filters of our own provider in a
// sublayer of our own at the top weight, in a dynamic session (the system
// removes them with the process, whatever way it ends).
//
// Inside the sublayer the heaviest matching filter decides; every filter
// clears the action right (FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT), so a lower
// sublayer of another product can neither block what these permit nor permit
// what they block. At ALE_AUTH_CONNECT and ALE_AUTH_RECV_ACCEPT, IPv4 and
// IPv6 (peers: their own family only):
//   15 permit  this executable (its application id) to each peer's address,
//              port and protocol
//   14 block   remote port 53 on every interface but the adapter
//   13 permit  loopback
//   12 permit  the adapter (once the policy names it); DHCPv4 and DHCPv6 of
//              the client; the ICMPv6 of neighbour discovery
//   11 permit  the local networks and their multicast, when allowed
//    0 block   everything else
// The DHCP and neighbour discovery permits are those the references list
// (Mullvad's docs/security.md, "always permitted"): DHCPv4 *:68 to
// 255.255.255.255:67 out and from :67 to :68 in; DHCPv6 from fe80::/10 :546 to
// ff02::1:2 and ff05::1:3 :547 out and from fe80::/10 :547 in; router
// solicitation (133) out to ff02::2, advertisement (134) and redirect (137) in
// from fe80::/10, neighbour solicitation (135) out to ff02::1:ff00:0/104 and
// fe80::/10 and in from anywhere, advertisement (136) out to fe80::/10 and in
// from anywhere, all with code 0.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "base/result.h"
#include "vpn/platform.h"
#include "vpn/windows/netconf.h"
#include "vpn/windows/system_api.h"

namespace tv::vpn::win {

// Ours, made for this program (random, 2027-01-04); fixed so the filters can
// be found by provider (netsh wfp show filters) and so a second session that
// tried to add them again would fail instead of doubling them.
inline constexpr GUID kProviderKey = guid("{d643841c-50b9-4e9f-85b3-423ba004af2c}");
inline constexpr GUID kSubLayerKey = guid("{f91438f6-b64a-4537-9550-db9ee3a2a096}");
inline constexpr UINT16 kSubLayerWeight = 0xFFFF;  // the highest a sublayer can have

// What the MinGW headers lack, as the Windows SDK's um/fwpmu.h and
// um/fwpmtypes.h define them (FWPM_LAYER_…, FWPM_CONDITION_…,
// FWPM_FILTER_FLAG_…; learn.microsoft.com/windows/win32/fwp/
// management-filtering-layer-identifiers- and …/filtering-condition-identifiers-).
inline constexpr GUID kLayerAleAuthRecvAcceptV4 = guid("{e1cd9fe7-f4b5-4273-96c0-592e487b8650}");
inline constexpr GUID kLayerAleAuthRecvAcceptV6 = guid("{a3b42c97-9f04-4672-b87e-cee9c483257f}");
inline constexpr GUID kConditionIpRemoteAddress = guid("{b235ae9a-1d64-49b8-a44c-5ff3d9095045}");
inline constexpr GUID kConditionIpLocalAddress = guid("{d9ee00de-c1ef-4617-bfe3-ffd8f5a08957}");
inline constexpr GUID kConditionIpProtocol = guid("{3971ef2b-623e-4f9a-8cb1-6e79b806b9a7}");
// FWPM_CONDITION_ICMP_TYPE is this key (the SDK defines it so).
inline constexpr GUID kConditionIpLocalPort = guid("{0c1ba1af-5765-453f-af22-a8f791ac775b}");
inline constexpr GUID kConditionAleAppId = guid("{d78e1e87-8644-4ea5-9437-d809ecefc971}");
inline constexpr GUID kConditionFlags = guid("{632ce23b-5167-435c-86d7-e903684aa80c}");
inline constexpr UINT32 kFilterFlagClearActionRight = 0x00000008;  // FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT
// FwpmTransactionBegin0 flags: 0 is a read-write transaction.
inline constexpr UINT32 kTransactionReadWrite = 0;

inline constexpr UINT8 kWeightPeer = 15, kWeightDns = 14, kWeightLoopback = 13, kWeightSystem = 12, kWeightLan = 11,
                       kWeightBlock = 0;

// One condition's value, as the engine takes it.
struct V4Mask {
  UINT32 addr = 0, mask = 0;  // host order
  friend bool operator==(const V4Mask&, const V4Mask&) = default;
};
struct V6Mask {
  std::array<UINT8, 16> addr{};
  UINT8 prefixLength = 0;
  friend bool operator==(const V6Mask&, const V6Mask&) = default;
};
using WfpValue = std::variant<UINT8, UINT16, UINT32, UINT64, std::array<UINT8, 16>, std::vector<UINT8>, V4Mask, V6Mask>;

struct WfpCondition {
  GUID field{};
  FWP_MATCH_TYPE match = FWP_MATCH_EQUAL;
  WfpValue value;
  friend bool operator==(const WfpCondition&, const WfpCondition&) = default;
};

// One filter of our sublayer, as data: what it is installed from and what a
// replacement compares.
struct WfpFilter {
  const wchar_t* name = L"";
  GUID layer{};
  UINT8 weight = 0;
  UINT32 action = FWP_ACTION_BLOCK;
  std::vector<WfpCondition> conditions;
  friend bool operator==(const WfpFilter& a, const WfpFilter& b) {
    return std::wstring_view(a.name) == b.name && a.layer == b.layer && a.weight == b.weight && a.action == b.action &&
           a.conditions == b.conditions;
  }
};

// The filters of a policy, in the order they are added; `appId` is this
// executable's application id (FwpmGetAppIdFromFileName0). The same peer
// endpoint listed twice gives its permits once.
std::vector<WfpFilter> guardFilters(const GuardPolicy& policy, const std::vector<UINT8>& appId);
// The DNS blocks alone: remote port 53 on every interface but the adapter
// (every interface while luid is 0).
std::vector<WfpFilter> dnsFilters(std::uint64_t adapterLuid);

// A set of filters in our sublayer, in a dynamic session of its own. Made in
// one transaction (provider, sublayer, filters) and replaced in one: the
// filters that differ go, the new ones come, and nothing is in between; on a
// failure the transaction is aborted and the set in place stays as it was.
// Destroying it closes the session, which removes all of it.
class WfpSet {
 public:
  struct Texts {
    const char* session;  // prefix of a failure to open or set up the session
    const char* filter;   // prefix of a failure to add or delete a filter
  };
  // `filters` is asked once the session is open (so a process that may not
  // open one fails there, before anything else is looked at).
  static Result<std::unique_ptr<WfpSet>> open(std::shared_ptr<SystemApi> api, const wchar_t* sessionName,
                                              const std::function<Result<std::vector<WfpFilter>>()>& filters,
                                              Texts texts);
  ~WfpSet();
  WfpSet(const WfpSet&) = delete;
  WfpSet& operator=(const WfpSet&) = delete;

  Status replace(const std::vector<WfpFilter>& filters);

 private:
  WfpSet(std::shared_ptr<SystemApi> api, HANDLE engine, Texts texts);
  struct Installed {
    WfpFilter filter;
    UINT64 id;
  };
  // Inside a transaction: adds one filter.
  Result<UINT64> add(const WfpFilter& f);

  std::shared_ptr<SystemApi> api_;
  HANDLE engine_;
  Texts texts_;
  std::vector<Installed> installed_;
};

// This executable's application id for the ALE_APP_ID condition.
Result<std::vector<UINT8>> ownAppId(SystemApi& api);

// The guard of a policy (see the top of this file). Fails, leaving nothing,
// when the application id, the session or any filter cannot be had.
Result<std::unique_ptr<Guard>> holdWfpGuard(std::shared_ptr<SystemApi> api, const GuardPolicy& policy);

}  // namespace tv::vpn::win
