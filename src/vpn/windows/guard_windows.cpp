#include "vpn/windows/guard.h"

#include <algorithm>
#include <deque>
#include <set>
#include <string>

#include "vpn/messages.h"

namespace tv::vpn::win {
namespace {

constexpr UINT8 kTcp = 6, kUdp = 17, kIcmpV6 = 58;

constexpr const wchar_t* kNamePeer = L"Torvane peer";
constexpr const wchar_t* kNameLoopback = L"Torvane loopback";
constexpr const wchar_t* kNameAdapter = L"Torvane adapter";
constexpr const wchar_t* kNameDhcp = L"Torvane DHCP";
constexpr const wchar_t* kNameNdp = L"Torvane NDP";
constexpr const wchar_t* kNameLan = L"Torvane LAN";
constexpr const wchar_t* kNameBlock = L"Torvane block";

struct Layers {
  GUID connect, accept;
};
constexpr Layers kV4{kLayerAleAuthConnectV4, kLayerAleAuthRecvAcceptV4};
constexpr Layers kV6{kLayerAleAuthConnectV6, kLayerAleAuthRecvAcceptV6};

UINT32 hostOrder(const IpAddr& a) {
  auto b = a.bytes4();
  return UINT32(b[0]) << 24 | UINT32(b[1]) << 16 | UINT32(b[2]) << 8 | UINT32(b[3]);
}

// An IPv4-mapped IPv6 address is the IPv4 address it carries.
IpAddr plain(const IpAddr& a) {
  if (!a.is6()) return a;
  const auto& b = a.bytes();
  if (std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; }) && b[10] == 0xFF && b[11] == 0xFF)
    return IpAddr::v4({b[12], b[13], b[14], b[15]});
  return a;
}

WfpCondition equal(const GUID& field, WfpValue v) { return {field, FWP_MATCH_EQUAL, std::move(v)}; }

WfpCondition v4Range(const GUID& field, const char* prefix) {
  auto p = *IpPrefix::parse(prefix);
  UINT32 mask = p.bits == 0 ? 0 : ~UINT32(0) << (32 - p.bits);
  return equal(field, V4Mask{hostOrder(p.addr), mask});
}

WfpCondition v6Range(const GUID& field, const char* prefix) {
  auto p = *IpPrefix::parse(prefix);
  V6Mask m;
  std::copy(p.addr.bytes().begin(), p.addr.bytes().end(), m.addr.begin());
  m.prefixLength = static_cast<UINT8>(p.bits);
  return equal(field, m);
}

std::array<UINT8, 16> bytes16(const IpAddr& a) {
  std::array<UINT8, 16> b{};
  std::copy(a.bytes().begin(), a.bytes().end(), b.begin());
  return b;
}

WfpFilter filter(const wchar_t* name, const GUID& layer, UINT8 weight, UINT32 action,
                 std::vector<WfpCondition> conditions = {}) {
  return WfpFilter{name, layer, weight, action, std::move(conditions)};
}

void both(std::vector<WfpFilter>& out, const Layers& l, const wchar_t* name, UINT8 weight, UINT32 action,
          const std::vector<WfpCondition>& conditions) {
  out.push_back(filter(name, l.connect, weight, action, conditions));
  out.push_back(filter(name, l.accept, weight, action, conditions));
}

void dns(std::vector<WfpFilter>& out, std::uint64_t luid) {
  for (const Layers& l : {kV4, kV6}) {
    std::vector<WfpCondition> c = {equal(kConditionIpRemotePort, UINT16(53))};
    if (luid) c.push_back({kConditionIpLocalInterface, FWP_MATCH_NOT_EQUAL, UINT64(luid)});
    both(out, l, kWfpDisplayName, kWeightDns, FWP_ACTION_BLOCK, c);
  }
}

// An ICMPv6 message of neighbour discovery: its type, code 0.
std::vector<WfpCondition> icmp6(UINT16 type) {
  return {equal(kConditionIpProtocol, kIcmpV6), equal(kConditionIpLocalPort, type),
          equal(kConditionIpRemotePort, UINT16(0))};
}

std::vector<WfpCondition> with(std::vector<WfpCondition> c, WfpCondition more) {
  c.push_back(std::move(more));
  return c;
}

void dhcpAndNdp(std::vector<WfpFilter>& out) {
  const UINT8 w = kWeightSystem;
  const UINT32 permit = FWP_ACTION_PERMIT;
  // DHCPv4: the client's broadcast out, the server's answer in.
  out.push_back(
      filter(kNameDhcp, kV4.connect, w, permit,
             {equal(kConditionIpProtocol, kUdp), equal(kConditionIpLocalPort, UINT16(68)),
              equal(kConditionIpRemoteAddress, UINT32(0xFFFFFFFF)), equal(kConditionIpRemotePort, UINT16(67))}));
  out.push_back(filter(kNameDhcp, kV4.accept, w, permit,
                       {equal(kConditionIpProtocol, kUdp), equal(kConditionIpLocalPort, UINT16(68)),
                        equal(kConditionIpRemotePort, UINT16(67))}));
  // DHCPv6: from the link-local address to the two server groups, and back.
  for (const char* group : {"ff02::1:2", "ff05::1:3"})
    out.push_back(filter(
        kNameDhcp, kV6.connect, w, permit,
        {equal(kConditionIpProtocol, kUdp), v6Range(kConditionIpLocalAddress, "fe80::/10"),
         equal(kConditionIpLocalPort, UINT16(546)), equal(kConditionIpRemoteAddress, bytes16(*IpAddr::parse(group))),
         equal(kConditionIpRemotePort, UINT16(547))}));
  out.push_back(filter(kNameDhcp, kV6.accept, w, permit,
                       {equal(kConditionIpProtocol, kUdp), v6Range(kConditionIpRemoteAddress, "fe80::/10"),
                        equal(kConditionIpLocalPort, UINT16(546)), equal(kConditionIpRemotePort, UINT16(547))}));
  // Neighbour discovery.
  out.push_back(filter(kNameNdp, kV6.connect, w, permit,
                       with(icmp6(133), equal(kConditionIpRemoteAddress, bytes16(*IpAddr::parse("ff02::2"))))));
  out.push_back(
      filter(kNameNdp, kV6.accept, w, permit, with(icmp6(134), v6Range(kConditionIpRemoteAddress, "fe80::/10"))));
  out.push_back(filter(kNameNdp, kV6.connect, w, permit,
                       with(icmp6(135), v6Range(kConditionIpRemoteAddress, "ff02::1:ff00:0/104"))));
  out.push_back(
      filter(kNameNdp, kV6.connect, w, permit, with(icmp6(135), v6Range(kConditionIpRemoteAddress, "fe80::/10"))));
  out.push_back(filter(kNameNdp, kV6.accept, w, permit, icmp6(135)));
  out.push_back(
      filter(kNameNdp, kV6.connect, w, permit, with(icmp6(136), v6Range(kConditionIpRemoteAddress, "fe80::/10"))));
  out.push_back(filter(kNameNdp, kV6.accept, w, permit, icmp6(136)));
  out.push_back(
      filter(kNameNdp, kV6.accept, w, permit, with(icmp6(137), v6Range(kConditionIpRemoteAddress, "fe80::/10"))));
}

// The private, link-local and unique-local ranges both ways; their
// multicast (and the IPv4 broadcast) out.
void lan(std::vector<WfpFilter>& out) {
  for (const char* p : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16"})
    both(out, kV4, kNameLan, kWeightLan, FWP_ACTION_PERMIT, {v4Range(kConditionIpRemoteAddress, p)});
  for (const char* p : {"224.0.0.0/24", "239.0.0.0/8", "255.255.255.255/32"})
    out.push_back(
        filter(kNameLan, kV4.connect, kWeightLan, FWP_ACTION_PERMIT, {v4Range(kConditionIpRemoteAddress, p)}));
  for (const char* p : {"fe80::/10", "fc00::/7"})
    both(out, kV6, kNameLan, kWeightLan, FWP_ACTION_PERMIT, {v6Range(kConditionIpRemoteAddress, p)});
  for (const char* p : {"ff01::/16", "ff02::/16", "ff03::/16", "ff04::/16", "ff05::/16"})
    out.push_back(
        filter(kNameLan, kV6.connect, kWeightLan, FWP_ACTION_PERMIT, {v6Range(kConditionIpRemoteAddress, p)}));
}

void peers(std::vector<WfpFilter>& out, const std::vector<PeerEndpoint>& endpoints, const std::vector<UINT8>& appId) {
  std::set<std::tuple<std::string, UINT16, bool>> seen;
  for (const auto& e : endpoints) {
    IpAddr a = plain(e.address);
    if (!seen.insert({a.toString(), e.port, e.udp}).second) continue;
    WfpValue address = a.is4() ? WfpValue(hostOrder(a)) : WfpValue(bytes16(a));
    both(out, a.is4() ? kV4 : kV6, kNamePeer, kWeightPeer, FWP_ACTION_PERMIT,
         {equal(kConditionAleAppId, appId), equal(kConditionIpRemoteAddress, address),
          equal(kConditionIpRemotePort, UINT16(e.port)), equal(kConditionIpProtocol, e.udp ? kUdp : kTcp)});
  }
}

}  // namespace

std::vector<WfpFilter> dnsFilters(std::uint64_t adapterLuid) {
  std::vector<WfpFilter> out;
  dns(out, adapterLuid);
  return out;
}

std::vector<WfpFilter> guardFilters(const GuardPolicy& p, const std::vector<UINT8>& appId) {
  std::vector<WfpFilter> out;
  peers(out, p.peers, appId);
  dns(out, p.adapterLuid);
  for (const Layers& l : {kV4, kV6})
    both(out, l, kNameLoopback, kWeightLoopback, FWP_ACTION_PERMIT,
         {{kConditionFlags, FWP_MATCH_FLAGS_ALL_SET, UINT32(FWP_CONDITION_FLAG_IS_LOOPBACK)}});
  if (p.adapterLuid)
    for (const Layers& l : {kV4, kV6})
      both(out, l, kNameAdapter, kWeightSystem, FWP_ACTION_PERMIT,
           {equal(kConditionIpLocalInterface, UINT64(p.adapterLuid))});
  dhcpAndNdp(out);
  if (p.allowLan) lan(out);
  for (const Layers& l : {kV4, kV6}) both(out, l, kNameBlock, kWeightBlock, FWP_ACTION_BLOCK, {});
  return out;
}

// --- the set in the engine ---

WfpSet::WfpSet(std::shared_ptr<SystemApi> api, HANDLE engine, Texts texts)
    : api_(std::move(api)), engine_(engine), texts_(texts) {}

WfpSet::~WfpSet() { (void)api_->fwpmEngineClose0(engine_); }

Result<std::unique_ptr<WfpSet>> WfpSet::open(std::shared_ptr<SystemApi> api, const wchar_t* sessionName,
                                             const std::function<Result<std::vector<WfpFilter>>()>& makeFilters,
                                             Texts texts) {
  std::wstring name = sessionName;
  FWPM_SESSION0 session{};
  session.displayData.name = name.data();
  session.flags = kSessionFlagDynamic;
  session.txnWaitTimeoutInMSec = 0;  // the engine's default
  HANDLE engine = nullptr;
  if (DWORD code = api->fwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine))
    return Error::windows(code).wrap(texts.session);
  // From here the set owns the engine: every way out closes it, and closing
  // the dynamic session takes whatever was added with it.
  std::unique_ptr<WfpSet> set(new WfpSet(api, engine, texts));
  auto filters = makeFilters();
  if (!filters) return std::move(filters).error();

  auto setupError = [&](const char* function, DWORD code) {
    (void)api->fwpmTransactionAbort0(engine);
    return Error::windows(code).wrap(function).wrap(texts.session);
  };
  if (DWORD code = api->fwpmTransactionBegin0(engine, kTransactionReadWrite))
    return Error::windows(code).wrap("FwpmTransactionBegin0").wrap(texts.session);

  std::wstring product = L"Torvane";
  GUID providerKey = kProviderKey;
  FWPM_PROVIDER0 provider{};
  provider.providerKey = kProviderKey;
  provider.displayData.name = product.data();
  if (DWORD code = api->fwpmProviderAdd0(engine, &provider, nullptr)) return setupError("FwpmProviderAdd0", code);

  FWPM_SUBLAYER0 subLayer{};
  subLayer.subLayerKey = kSubLayerKey;
  subLayer.displayData.name = product.data();
  subLayer.providerKey = &providerKey;
  subLayer.weight = kSubLayerWeight;
  if (DWORD code = api->fwpmSubLayerAdd0(engine, &subLayer, nullptr)) return setupError("FwpmSubLayerAdd0", code);

  std::vector<Installed> installed;
  for (const auto& f : *filters) {
    auto id = set->add(f);
    if (!id) {
      (void)api->fwpmTransactionAbort0(engine);
      return std::move(id).error();
    }
    installed.push_back({f, *id});
  }
  if (DWORD code = api->fwpmTransactionCommit0(engine)) return setupError("FwpmTransactionCommit0", code);
  set->installed_ = std::move(installed);
  return set;
}

Result<UINT64> WfpSet::add(const WfpFilter& f) {
  // Everything a condition points at lives here until the call returns (the
  // engine keeps its own copy); a deque never moves what it holds.
  std::deque<UINT64> u64;
  std::deque<FWP_BYTE_ARRAY16> b16;
  std::deque<FWP_BYTE_BLOB> blobs;
  std::deque<FWP_V4_ADDR_AND_MASK> v4;
  std::deque<FWP_V6_ADDR_AND_MASK> v6;
  std::vector<FWPM_FILTER_CONDITION0> conditions(f.conditions.size());
  for (std::size_t i = 0; i < f.conditions.size(); ++i) {
    const WfpCondition& c = f.conditions[i];
    FWPM_FILTER_CONDITION0& out = conditions[i];
    out.fieldKey = c.field;
    out.matchType = c.match;
    FWP_CONDITION_VALUE0& v = out.conditionValue;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, UINT8>) {
            v.type = FWP_UINT8;
            v.uint8 = x;
          } else if constexpr (std::is_same_v<T, UINT16>) {
            v.type = FWP_UINT16;
            v.uint16 = x;
          } else if constexpr (std::is_same_v<T, UINT32>) {
            v.type = FWP_UINT32;
            v.uint32 = x;
          } else if constexpr (std::is_same_v<T, UINT64>) {
            v.type = FWP_UINT64;
            v.uint64 = &u64.emplace_back(x);
          } else if constexpr (std::is_same_v<T, std::array<UINT8, 16>>) {
            v.type = FWP_BYTE_ARRAY16_TYPE;
            auto& a = b16.emplace_back();
            std::copy(x.begin(), x.end(), a.byteArray16);
            v.byteArray16 = &a;
          } else if constexpr (std::is_same_v<T, std::vector<UINT8>>) {
            v.type = FWP_BYTE_BLOB_TYPE;
            auto& b = blobs.emplace_back();
            b.size = static_cast<UINT32>(x.size());
            b.data = const_cast<UINT8*>(x.data());
            v.byteBlob = &b;
          } else if constexpr (std::is_same_v<T, V4Mask>) {
            v.type = FWP_V4_ADDR_MASK;
            v.v4AddrMask = &v4.emplace_back(FWP_V4_ADDR_AND_MASK{x.addr, x.mask});
          } else {
            v.type = FWP_V6_ADDR_MASK;
            auto& m = v6.emplace_back();
            std::copy(x.addr.begin(), x.addr.end(), m.addr);
            m.prefixLength = x.prefixLength;
            v.v6AddrMask = &m;
          }
        },
        c.value);
  }
  std::wstring name = f.name;
  GUID providerKey = kProviderKey;
  FWPM_FILTER0 filter{};
  filter.displayData.name = name.data();
  filter.flags = kFilterFlagClearActionRight;
  filter.providerKey = &providerKey;
  filter.layerKey = f.layer;
  filter.subLayerKey = kSubLayerKey;
  filter.weight.type = FWP_UINT8;
  filter.weight.uint8 = f.weight;
  filter.numFilterConditions = static_cast<UINT32>(conditions.size());
  filter.filterCondition = conditions.empty() ? nullptr : conditions.data();
  filter.action.type = f.action;
  UINT64 id = 0;
  if (DWORD code = api_->fwpmFilterAdd0(engine_, &filter, nullptr, &id))
    return Error::windows(code).wrap(texts_.filter);
  return id;
}

Status WfpSet::replace(const std::vector<WfpFilter>& filters) {
  auto kept = [&](const WfpFilter& f) { return std::find(filters.begin(), filters.end(), f) != filters.end(); };
  if (DWORD code = api_->fwpmTransactionBegin0(engine_, kTransactionReadWrite))
    return Error::windows(code).wrap("FwpmTransactionBegin0").wrap(texts_.session);
  auto fail = [&](Error e) {
    (void)api_->fwpmTransactionAbort0(engine_);
    return e;
  };
  std::vector<Installed> next;
  for (const auto& i : installed_) {
    if (kept(i.filter)) {
      next.push_back(i);
      continue;
    }
    if (DWORD code = api_->fwpmFilterDeleteById0(engine_, i.id)) return fail(Error::windows(code).wrap(texts_.filter));
  }
  for (const auto& f : filters) {
    bool there = std::any_of(installed_.begin(), installed_.end(), [&](const Installed& i) { return i.filter == f; });
    if (there) continue;
    auto id = add(f);
    if (!id) return fail(std::move(id).error());
    next.push_back({f, *id});
  }
  if (DWORD code = api_->fwpmTransactionCommit0(engine_))
    return fail(Error::windows(code).wrap("FwpmTransactionCommit0").wrap(texts_.session));
  installed_ = std::move(next);
  return {};
}

// --- the guard ---

Result<std::vector<UINT8>> ownAppId(SystemApi& api) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return Error::windows(GetLastError()).wrap("GetModuleFileNameW");
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);  // truncated: try a longer buffer
  }
  FWP_BYTE_BLOB* blob = nullptr;
  if (DWORD code = api.fwpmGetAppIdFromFileName0(path.c_str(), &blob))
    return Error::windows(code).wrap("FwpmGetAppIdFromFileName0");
  std::vector<UINT8> id;
  if (blob && blob->data) id.assign(blob->data, blob->data + blob->size);
  api.fwpmFreeMemory0(reinterpret_cast<void**>(&blob));
  return id;
}

namespace {

class WfpGuard final : public Guard {
 public:
  WfpGuard(std::unique_ptr<WfpSet> set, std::vector<UINT8> appId, const GuardPolicy& p)
      : set_(std::move(set)), appId_(std::move(appId)), peerAddresses_(countAddresses(p)) {}

  Status update(const GuardPolicy& p) override {
    std::lock_guard lk(mu_);
    if (auto st = set_->replace(guardFilters(p, appId_)); !st) return st;
    peerAddresses_ = countAddresses(p);
    return {};
  }

  std::string describe() const override {
    std::lock_guard lk(mu_);
    return std::string(kTextGuardOn) + ", " + kTextGuardPeers + std::to_string(peerAddresses_);
  }

 private:
  static std::size_t countAddresses(const GuardPolicy& p) {
    std::set<std::string> a;
    for (const auto& e : p.peers) a.insert(plain(e.address).toString());
    return a.size();
  }

  mutable std::mutex mu_;
  std::unique_ptr<WfpSet> set_;
  std::vector<UINT8> appId_;
  std::size_t peerAddresses_;
};

}  // namespace

Result<std::unique_ptr<Guard>> holdWfpGuard(std::shared_ptr<SystemApi> api, const GuardPolicy& policy) {
  // The application id only once the engine is open: a process without
  // the rights fails on the engine (and Wine's FwpmGetAppIdFromFileName0,
  // a stub, would end the process).
  std::vector<UINT8> appId;
  auto set = WfpSet::open(api, L"Torvane",
                          [&]() -> Result<std::vector<WfpFilter>> {
                            auto id = ownAppId(*api);
                            if (!id) return std::move(id).error().wrap(kTextGuardWfp);
                            appId = std::move(*id);
                            return guardFilters(policy, appId);
                          },
                          {kTextGuardWfp, kTextGuardFilter});
  if (!set) return std::move(set).error();
  return std::unique_ptr<Guard>(new WfpGuard(std::move(*set), std::move(appId), policy));
}

}  // namespace tv::vpn::win
