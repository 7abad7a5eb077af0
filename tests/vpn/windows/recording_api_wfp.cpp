// The recording stand-in's filter engine: sessions, transactions, providers,
// sublayers, filters and application ids, with the checks the engine makes
// on them (unknown sublayer or provider, a key added twice, a weight or a
// value of the wrong type, a transaction begun twice or committed without
// one).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwctype>

#include "base/text.h"
#include "vpn/windows/recording_api.h"

namespace tv::vpn::test {
namespace {

// Written out here rather than taken from the layer, so that a wrong
// constant there shows (values: the Windows SDK's um/fwpmu.h).
constexpr GUID kConnectV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kConnectV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kAcceptV4 = {0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kAcceptV6 = {0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
constexpr GUID kRemoteAddress = {0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID kLocalAddress = {0xd9ee00de, 0xc1ef, 0x4617, {0xbf, 0xe3, 0xff, 0xd8, 0xf5, 0xa0, 0x89, 0x57}};
constexpr GUID kRemotePort = {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kLocalPort = {0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
constexpr GUID kProtocol = {0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
constexpr GUID kAppId = {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kLocalInterface = {0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kFlags = {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr UINT32 kDynamic = 1;                   // FWPM_SESSION_FLAG_DYNAMIC
constexpr UINT32 kClearActionRight = 8;          // FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT
constexpr DWORD kInvalidHandle = 6;              // ERROR_INVALID_HANDLE
constexpr DWORD kNotFound = 0x80320003;          // FWP_E_FILTER_NOT_FOUND
constexpr DWORD kProviderNotFound = 0x80320005;  // FWP_E_PROVIDER_NOT_FOUND
constexpr DWORD kSubLayerNotFound = 0x80320007;  // FWP_E_SUBLAYER_NOT_FOUND
constexpr DWORD kAlreadyExists = 0x80320009;     // FWP_E_ALREADY_EXISTS
constexpr DWORD kNoTxn = 0x8032000D;             // FWP_E_NO_TXN_IN_PROGRESS
constexpr DWORD kTxnInProgress = 0x8032000E;     // FWP_E_TXN_IN_PROGRESS
constexpr DWORD kBadWeight = 0x80320025;         // FWP_E_INVALID_WEIGHT
constexpr DWORD kTypeMismatch = 0x80320027;      // FWP_E_TYPE_MISMATCH

std::string keyText(const GUID& g) {
  char b[40];
  std::snprintf(b, sizeof b, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned long>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return b;
}

bool v6Layer(const GUID& layer) { return layer == kConnectV6 || layer == kAcceptV6; }

std::string layerText(const GUID& g) {
  if (g == kConnectV4) return "connect4";
  if (g == kConnectV6) return "connect6";
  if (g == kAcceptV4) return "accept4";
  if (g == kAcceptV6) return "accept6";
  return "layer{" + keyText(g) + "}";
}

std::string fieldText(const GUID& g) {
  if (g == kRemoteAddress) return "raddr";
  if (g == kLocalAddress) return "laddr";
  if (g == kRemotePort) return "rport";
  if (g == kLocalPort) return "lport";
  if (g == kProtocol) return "proto";
  if (g == kAppId) return "app";
  if (g == kLocalInterface) return "if";
  if (g == kFlags) return "flags";
  return "field{" + keyText(g) + "}";
}

std::string matchText(UINT32 m) {
  switch (m) {
    case FWP_MATCH_EQUAL:
      return "=";
    case FWP_MATCH_NOT_EQUAL:
      return "!=";
    case FWP_MATCH_FLAGS_ALL_SET:
      return "&=";
  }
  return "~" + std::to_string(m) + "~";
}

std::string v4Text(UINT32 hostOrder) {
  return IpAddr::v4({std::uint8_t(hostOrder >> 24), std::uint8_t(hostOrder >> 16), std::uint8_t(hostOrder >> 8),
                     std::uint8_t(hostOrder)})
      .toString();
}

std::string v6Text(const UINT8* b) {
  std::array<std::uint8_t, 16> a;
  std::memcpy(a.data(), b, 16);
  return IpAddr::v6(a).toString();
}

int maskLength(UINT32 mask) {
  int n = 0;
  while (n < 32 && (mask & (0x80000000u >> n))) ++n;
  return (n == 32 || (mask << n) == 0) ? n : -1;
}

// The application id the stand-in hands out: the file name as UTF-16, as
// the system gives the device path it makes of it.
std::wstring appIdName(const FWP_BYTE_BLOB* b) {
  if (!b || !b->data) return L"?";
  std::wstring s(reinterpret_cast<const wchar_t*>(b->data), b->size / sizeof(wchar_t));
  while (!s.empty() && s.back() == L'\0') s.pop_back();
  return s;
}

// The value's text, or nothing when its type does not fit the field and
// layer (the engine's FWP_E_TYPE_MISMATCH).
std::optional<std::string> valueText(const FWPM_FILTER_CONDITION0& c, const GUID& layer) {
  const FWP_CONDITION_VALUE0& v = c.conditionValue;
  bool address = c.fieldKey == kRemoteAddress || c.fieldKey == kLocalAddress;
  if (address) {
    if (!v6Layer(layer) && v.type == FWP_UINT32) return v4Text(v.uint32);
    if (!v6Layer(layer) && v.type == FWP_V4_ADDR_MASK && v.v4AddrMask) {
      int n = maskLength(v.v4AddrMask->mask);
      if (n < 0) return std::nullopt;
      return v4Text(v.v4AddrMask->addr) + "/" + std::to_string(n);
    }
    if (v6Layer(layer) && v.type == FWP_BYTE_ARRAY16_TYPE && v.byteArray16) return v6Text(v.byteArray16->byteArray16);
    if (v6Layer(layer) && v.type == FWP_V6_ADDR_MASK && v.v6AddrMask)
      return v6Text(v.v6AddrMask->addr) + "/" + std::to_string(v.v6AddrMask->prefixLength);
    return std::nullopt;
  }
  if (c.fieldKey == kRemotePort || c.fieldKey == kLocalPort) {
    if (v.type != FWP_UINT16) return std::nullopt;
    return std::to_string(v.uint16);
  }
  if (c.fieldKey == kProtocol) {
    if (v.type != FWP_UINT8) return std::nullopt;
    return std::to_string(v.uint8);
  }
  if (c.fieldKey == kAppId) {
    if (v.type != FWP_BYTE_BLOB_TYPE || !v.byteBlob) return std::nullopt;
    return fromWide(appIdName(v.byteBlob));
  }
  if (c.fieldKey == kLocalInterface) {
    if (v.type != FWP_UINT64 || !v.uint64) return std::nullopt;
    return std::to_string(*v.uint64);
  }
  if (c.fieldKey == kFlags) {
    if (v.type != FWP_UINT32) return std::nullopt;
    return std::to_string(v.uint32);
  }
  return "type" + std::to_string(v.type);
}

}  // namespace

RecordingApi::WfpState& RecordingApi::wfpOf(HANDLE engine) {
  auto& e = engines_.at(engine);
  return e.transaction ? *e.transaction : wfp_;
}

std::string RecordingApi::nameOf(const GUID& key, bool subLayer, const WfpState& state) const {
  if (key == GUID{}) return "default";
  if (subLayer) {
    auto it = state.subLayers.find(keyText(key));
    return it == state.subLayers.end() ? "unknown" : fromWide(it->second.first.name);
  }
  auto it = state.providers.find(keyText(key));
  return it == state.providers.end() ? "unknown" : fromWide(it->second.first.name);
}

std::string RecordingApi::filterText(const FWPM_FILTER0& f, const WfpState&) const {
  std::string t = layerText(f.layerKey) + " ";
  if (f.weight.type == FWP_EMPTY) t += "w-";
  else if (f.weight.type == FWP_UINT8) t += "w" + std::to_string(f.weight.uint8);
  else if (f.weight.type == FWP_UINT64 && f.weight.uint64) t += "w#" + std::to_string(*f.weight.uint64);
  else t += "w?";
  if (f.action.type == FWP_ACTION_BLOCK) t += " block";
  else if (f.action.type == FWP_ACTION_PERMIT) t += " permit";
  else t += " action=" + std::to_string(f.action.type);
  if (f.flags == kClearActionRight) t += " hard";
  else if (f.flags) t += " flags=" + std::to_string(f.flags);
  t += ":";
  for (UINT32 i = 0; i < f.numFilterConditions; ++i) {
    const auto& c = f.filterCondition[i];
    auto v = valueText(c, f.layerKey);
    t += (i ? ", " : " ") + fieldText(c.fieldKey) + matchText(c.matchType) + (v ? *v : "?");
  }
  return t;
}

DWORD RecordingApi::fwpmEngineOpen0(const wchar_t* serverName, UINT32 authnService,
                                    SEC_WINNT_AUTH_IDENTITY_W* authIdentity, const FWPM_SESSION0* session,
                                    HANDLE* engine) {
  std::lock_guard lk(mu_);
  SessionRecord s;
  if (session) {
    s.name = session->displayData.name ? session->displayData.name : L"";
    s.hasDescription = session->displayData.description != nullptr;
    s.flags = session->flags;
    s.timeout = session->txnWaitTimeoutInMSec;
    s.zeroKey = session->sessionKey == GUID{};
  }
  std::string t = std::string("server=") + (serverName ? "set" : "null") + " authn=" + std::to_string(authnService) +
                  " identity=" + (authIdentity ? "set" : "null") + " name=" + fromWide(s.name) +
                  " flags=" + std::to_string(s.flags) + " timeout=" + std::to_string(s.timeout) +
                  " key=" + (s.zeroKey ? "0" : "set");
  if (auto f = record("FwpmEngineOpen0", t)) return *f;
  sessions_.push_back(s);
  HANDLE h = reinterpret_cast<HANDLE>(nextEngine_++);
  engines_[h] = Engine{(s.flags & kDynamic) != 0, std::nullopt};
  *engine = h;
  return finish(0);
}

static std::string engineText(HANDLE engine) {
  return "engine=" + std::to_string(reinterpret_cast<std::uintptr_t>(engine));
}

DWORD RecordingApi::fwpmTransactionBegin0(HANDLE engine, UINT32 flags) {
  std::lock_guard lk(mu_);
  if (auto f = record("FwpmTransactionBegin0", engineText(engine) + " flags=" + std::to_string(flags))) return *f;
  auto it = engines_.find(engine);
  if (it == engines_.end()) return finish(kInvalidHandle);
  if (it->second.transaction) return finish(kTxnInProgress);
  it->second.transaction = wfp_;
  return finish(0);
}

DWORD RecordingApi::fwpmTransactionCommit0(HANDLE engine) {
  std::lock_guard lk(mu_);
  auto it = engines_.find(engine);
  if (auto f = record("FwpmTransactionCommit0", engineText(engine))) {
    // A commit that fails leaves nothing of the transaction.
    if (it != engines_.end()) it->second.transaction.reset();
    return *f;
  }
  if (it == engines_.end()) return finish(kInvalidHandle);
  if (!it->second.transaction) return finish(kNoTxn);
  wfp_ = std::move(*it->second.transaction);
  it->second.transaction.reset();
  return finish(0);
}

DWORD RecordingApi::fwpmTransactionAbort0(HANDLE engine) {
  std::lock_guard lk(mu_);
  if (auto f = record("FwpmTransactionAbort0", engineText(engine))) return *f;
  auto it = engines_.find(engine);
  if (it == engines_.end()) return finish(kInvalidHandle);
  if (!it->second.transaction) return finish(kNoTxn);
  it->second.transaction.reset();
  return finish(0);
}

DWORD RecordingApi::fwpmProviderAdd0(HANDLE engine, const FWPM_PROVIDER0* provider, PSECURITY_DESCRIPTOR sd) {
  std::lock_guard lk(mu_);
  ProviderRecord r;
  r.key = provider->providerKey;
  r.name = provider->displayData.name ? provider->displayData.name : L"";
  r.flags = provider->flags;
  if (auto f = record("FwpmProviderAdd0", engineText(engine) + " name=" + fromWide(r.name) +
                                              " flags=" + std::to_string(r.flags) + " sd=" + (sd ? "set" : "null")))
    return *f;
  if (!engines_.count(engine)) return finish(kInvalidHandle);
  WfpState& state = wfpOf(engine);
  if (!state.providers.emplace(keyText(r.key), std::make_pair(r, engine)).second) return finish(kAlreadyExists);
  return finish(0);
}

DWORD RecordingApi::fwpmSubLayerAdd0(HANDLE engine, const FWPM_SUBLAYER0* subLayer, PSECURITY_DESCRIPTOR sd) {
  std::lock_guard lk(mu_);
  SubLayerRecord r;
  r.key = subLayer->subLayerKey;
  r.name = subLayer->displayData.name ? subLayer->displayData.name : L"";
  r.flags = subLayer->flags;
  r.hasProvider = subLayer->providerKey != nullptr;
  if (r.hasProvider) r.provider = *subLayer->providerKey;
  r.weight = subLayer->weight;
  if (!engines_.count(engine)) {
    record("FwpmSubLayerAdd0", engineText(engine));
    return finish(kInvalidHandle);
  }
  WfpState& state = wfpOf(engine);
  std::string t = engineText(engine) + " name=" + fromWide(r.name) +
                  " provider=" + (r.hasProvider ? nameOf(r.provider, false, state) : "none") +
                  " weight=" + std::to_string(r.weight) + " flags=" + std::to_string(r.flags) +
                  " sd=" + (sd ? "set" : "null");
  if (auto f = record("FwpmSubLayerAdd0", t)) return *f;
  if (r.hasProvider && !state.providers.count(keyText(r.provider))) return finish(kProviderNotFound);
  if (!state.subLayers.emplace(keyText(r.key), std::make_pair(r, engine)).second) return finish(kAlreadyExists);
  return finish(0);
}

DWORD RecordingApi::fwpmFilterAdd0(HANDLE engine, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR sd, UINT64* id) {
  std::lock_guard lk(mu_);
  FilterRecord r;
  r.engine = engine;
  r.key = filter->filterKey;
  r.name = filter->displayData.name ? filter->displayData.name : L"";
  r.hasDescription = filter->displayData.description != nullptr;
  r.flags = filter->flags;
  r.hasProvider = filter->providerKey != nullptr || filter->providerData.size != 0;
  if (filter->providerKey) r.provider = *filter->providerKey;
  r.layer = filter->layerKey;
  r.subLayer = filter->subLayerKey;
  r.weightType = filter->weight.type;
  if (r.weightType == FWP_UINT8) r.weight = filter->weight.uint8;
  if (r.weightType == FWP_UINT64 && filter->weight.uint64) r.weight = *filter->weight.uint64;
  r.actionType = filter->action.type;
  bool typesFit = true;
  for (UINT32 i = 0; i < filter->numFilterConditions; ++i) {
    const auto& c = filter->filterCondition[i];
    FilterRecord::Condition d;
    d.field = c.fieldKey;
    d.match = c.matchType;
    d.type = c.conditionValue.type;
    if (d.type == FWP_UINT16) d.uint16 = c.conditionValue.uint16;
    if (d.type == FWP_UINT64) {
      d.uint64 = c.conditionValue.uint64;
      d.uint64Value = d.uint64 ? *d.uint64 : 0;
    }
    typesFit = typesFit && valueText(c, filter->layerKey).has_value();
    r.conditions.push_back(d);
  }
  bool known = engines_.count(engine) != 0;
  const WfpState& state = known ? wfpOf(engine) : wfp_;
  r.text = filterText(*filter, state);
  std::string t = engineText(engine) + " name=" + fromWide(r.name) + " sublayer=" + nameOf(r.subLayer, true, state) +
                  " provider=" + (filter->providerKey ? nameOf(r.provider, false, state) : "none") + " " + r.text +
                  " sd=" + (sd ? "set" : "null");
  filterAdds_.push_back(r);
  if (auto f = record("FwpmFilterAdd0", t)) return *f;
  if (!known) return finish(kInvalidHandle);
  WfpState& s = wfpOf(engine);
  if (r.subLayer != GUID{} && !s.subLayers.count(keyText(r.subLayer))) return finish(kSubLayerNotFound);
  if (filter->providerKey && !s.providers.count(keyText(r.provider))) return finish(kProviderNotFound);
  bool weightFits = r.weightType == FWP_EMPTY || r.weightType == FWP_UINT64 ||
                    (r.weightType == FWP_UINT8 && filter->weight.uint8 <= 15);
  if (!weightFits) return finish(kBadWeight);
  if (!typesFit) return finish(kTypeMismatch);
  r.id = nextFilter_++;
  filterAdds_.back().id = r.id;
  s.filters.emplace(r.id, r);
  if (id) *id = r.id;
  return finish(0);
}

DWORD RecordingApi::fwpmFilterDeleteById0(HANDLE engine, UINT64 id) {
  std::lock_guard lk(mu_);
  if (auto f = record("FwpmFilterDeleteById0", engineText(engine) + " id=" + std::to_string(id))) return *f;
  if (!engines_.count(engine)) return finish(kInvalidHandle);
  if (!wfpOf(engine).filters.erase(id)) return finish(kNotFound);
  return finish(0);
}

DWORD RecordingApi::fwpmEngineClose0(HANDLE engine) {
  std::lock_guard lk(mu_);
  if (auto f = record("FwpmEngineClose0", engineText(engine))) return *f;
  auto it = engines_.find(engine);
  if (it == engines_.end()) return finish(kInvalidHandle);
  // An open transaction is aborted; a dynamic session takes everything it
  // added along.
  if (it->second.dynamic) {
    std::erase_if(wfp_.filters, [&](auto& f) { return f.second.engine == engine; });
    std::erase_if(wfp_.subLayers, [&](auto& s) { return s.second.second == engine; });
    std::erase_if(wfp_.providers, [&](auto& p) { return p.second.second == engine; });
  }
  engines_.erase(it);
  return finish(0);
}

DWORD RecordingApi::fwpmGetAppIdFromFileName0(const wchar_t* fileName, FWP_BYTE_BLOB** appId) {
  std::lock_guard lk(mu_);
  std::wstring name = fileName ? fileName : L"";
  if (auto f = record("FwpmGetAppIdFromFileName0", fromWide(name))) return *f;
  if (!appId || name.empty()) return finish(ERROR_INVALID_PARAMETER);
  std::wstring lower = name;
  for (auto& c : lower) c = static_cast<wchar_t>(towlower(c));
  auto* blob = new FWP_BYTE_BLOB{};
  blob->size = static_cast<UINT32>((lower.size() + 1) * sizeof(wchar_t));
  blob->data = new UINT8[blob->size];
  std::memcpy(blob->data, lower.c_str(), blob->size);
  appIds_[blob] = lower;
  *appId = blob;
  return finish(0);
}

void RecordingApi::fwpmFreeMemory0(void** p) {
  std::lock_guard lk(mu_);
  record("FwpmFreeMemory0", "");
  finish(0);
  if (!p || !*p) return;
  auto* blob = static_cast<FWP_BYTE_BLOB*>(*p);
  if (appIds_.erase(blob)) {
    delete[] blob->data;
    delete blob;
  }
  *p = nullptr;
}

std::vector<FilterRecord> RecordingApi::filterAdds() const {
  std::lock_guard lk(mu_);
  return filterAdds_;
}

std::vector<SessionRecord> RecordingApi::sessions() const {
  std::lock_guard lk(mu_);
  return sessions_;
}

std::size_t RecordingApi::filtersPresent() const {
  std::lock_guard lk(mu_);
  return wfp_.filters.size();
}

std::size_t RecordingApi::enginesOpen() const {
  std::lock_guard lk(mu_);
  return engines_.size();
}

std::vector<FilterRecord> RecordingApi::filtersInPlace() const {
  std::lock_guard lk(mu_);
  std::vector<FilterRecord> out;
  for (const auto& [id, f] : wfp_.filters) out.push_back(f);
  return out;
}

std::vector<std::string> RecordingApi::filterTexts() const {
  std::vector<std::string> out;
  for (const auto& f : filtersInPlace()) out.push_back(f.text);
  return out;
}

std::vector<ProviderRecord> RecordingApi::providers() const {
  std::lock_guard lk(mu_);
  std::vector<ProviderRecord> out;
  for (const auto& [k, p] : wfp_.providers) out.push_back(p.first);
  return out;
}

std::vector<SubLayerRecord> RecordingApi::subLayers() const {
  std::lock_guard lk(mu_);
  std::vector<SubLayerRecord> out;
  for (const auto& [k, s] : wfp_.subLayers) out.push_back(s.first);
  return out;
}

std::size_t RecordingApi::appIdsHeld() const {
  std::lock_guard lk(mu_);
  return appIds_.size();
}

}  // namespace tv::vpn::test
