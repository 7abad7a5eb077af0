#include "vpn/windows/recording_api.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace tv::vpn::test {
namespace {

constexpr DWORD kNotFound = 1168;   // ERROR_NOT_FOUND
constexpr DWORD kExists = 5010;     // ERROR_OBJECT_ALREADY_EXISTS
constexpr DWORD kFileNotFound = 2;  // ERROR_FILE_NOT_FOUND
constexpr ULONG kInfinite = 0xFFFFFFFF;

SOCKADDR_INET sockaddrOf(const IpAddr& a) {
  SOCKADDR_INET s{};
  if (a.is4()) {
    s.Ipv4.sin_family = AF_INET;
    std::memcpy(&s.Ipv4.sin_addr, a.bytes().data(), 4);
  } else {
    s.Ipv6.sin6_family = AF_INET6;
    std::memcpy(&s.Ipv6.sin6_addr, a.bytes().data(), 16);
    if (!a.zone().empty()) s.Ipv6.sin6_scope_id = static_cast<ULONG>(std::stoul(a.zone()));
  }
  return s;
}

std::optional<IpAddr> addrOf(const SOCKADDR_INET& s) {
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

}  // namespace

RecordingApi::RecordingApi() = default;

std::string RecordingApi::text(const SOCKADDR_INET& s) {
  auto a = addrOf(s);
  if (!a) return "family" + std::to_string(s.si_family);
  std::string t = a->toString();
  if (s.si_family == AF_INET6) {
    if (s.Ipv6.sin6_scope_id) t += "%" + std::to_string(s.Ipv6.sin6_scope_id);
    if (s.Ipv6.sin6_port || s.Ipv6.sin6_flowinfo) t += "!port/flow";
  } else if (s.Ipv4.sin_port) {
    t += "!port";
  }
  return t;
}

std::string RecordingApi::text(const MIB_IPFORWARD_ROW2& r) {
  std::string flags = {char('0' + !!r.Loopback), char('0' + !!r.AutoconfigureAddress), char('0' + !!r.Publish),
                       char('0' + !!r.Immortal)};
  return text(r.DestinationPrefix.Prefix) + "/" + std::to_string(r.DestinationPrefix.PrefixLength) +
         " luid=" + std::to_string(r.InterfaceLuid.Value) + " if=" + std::to_string(r.InterfaceIndex) +
         " via=" + text(r.NextHop) + " metric=" + std::to_string(r.Metric) +
         " proto=" + std::to_string(static_cast<int>(r.Protocol)) + " life=" + std::to_string(r.ValidLifetime) + "/" +
         std::to_string(r.PreferredLifetime) + " site=" + std::to_string(r.SitePrefixLength) + " flags=" + flags;
}

// What names a route to the system: its destination, gateway and interface.
std::string RecordingApi::routeKey(const MIB_IPFORWARD_ROW2& r) {
  return text(r.DestinationPrefix.Prefix) + "/" + std::to_string(r.DestinationPrefix.PrefixLength) +
         " via=" + text(r.NextHop) + " luid=" + std::to_string(r.InterfaceLuid.Value) +
         " if=" + std::to_string(r.InterfaceIndex);
}

void RecordingApi::failCall(const std::string& function, int n, DWORD code) {
  std::lock_guard lk(mu_);
  failures_[function][n] = code;
}

void RecordingApi::addBestRoute(const std::string& prefix, std::uint64_t luid, std::uint32_t index,
                                const std::string& nextHop) {
  std::lock_guard lk(mu_);
  BestEntry e{*IpPrefix::parse(prefix), luid, index, std::nullopt};
  if (!nextHop.empty()) e.nextHop = *IpAddr::parse(nextHop);
  best_.push_back(e);
  std::stable_sort(best_.begin(), best_.end(), [](auto& a, auto& b) { return a.prefix.bits > b.prefix.bits; });
}

void RecordingApi::addRoute(const MIB_IPFORWARD_ROW2& row) {
  std::lock_guard lk(mu_);
  routes_.push_back(row);
}

void RecordingApi::setInterfaceIndex(std::uint64_t luid, NET_IFINDEX index) {
  std::lock_guard lk(mu_);
  indexes_[luid] = index;
}

void RecordingApi::interfaceAppearsAfter(ADDRESS_FAMILY family, int n) {
  std::lock_guard lk(mu_);
  notYet_[family] = n;
}

void RecordingApi::noIpv6(bool turnedOff) {
  std::lock_guard lk(mu_);
  noIpv6_ = true;
  ipv6TurnedOff_ = turnedOff;
}

void RecordingApi::addForeignAddress(const std::string& address, std::uint64_t luid, const std::wstring& alias,
                                     bool up) {
  std::lock_guard lk(mu_);
  MIB_UNICASTIPADDRESS_ROW row{};
  row.Address = sockaddrOf(*IpAddr::parse(address));
  row.InterfaceLuid.Value = luid;
  row.OnLinkPrefixLength = row.Address.si_family == AF_INET ? 24 : 64;
  addresses_.push_back(row);
  foreign_[luid] = Foreign{alias, up};
}

void RecordingApi::setOemCodePage(UINT codePage) {
  std::lock_guard lk(mu_);
  oemCodePage_ = codePage;
}

// Called with mu_ held.
bool RecordingApi::absent(ADDRESS_FAMILY family) const {
  if (family == AF_INET6 && noIpv6_) return true;
  auto it = notYet_.find(family);
  return it != notYet_.end() && it->second > 0;
}

void RecordingApi::setRun(Run how, std::string output, std::string error) {
  std::lock_guard lk(mu_);
  run_ = how;
  runOutput_ = std::move(output);
  runError_ = std::move(error);
}

std::vector<ApiCall> RecordingApi::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<std::string> RecordingApi::lines(const std::vector<std::string>& functions) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    if (!functions.empty() && std::find(functions.begin(), functions.end(), c.function) == functions.end()) continue;
    out.push_back(c.text.empty() ? c.function : c.function + " " + c.text);
  }
  return out;
}

std::vector<std::vector<std::wstring>> RecordingApi::runs() const {
  std::lock_guard lk(mu_);
  return runs_;
}

std::wstring RecordingApi::runProgram() const {
  std::lock_guard lk(mu_);
  return program_;
}

void RecordingApi::waitRunning() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return running_; });
}

std::vector<std::string> RecordingApi::routes() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& r : routes_) out.push_back(routeKey(r));
  return out;
}

std::vector<MIB_IPFORWARD_ROW2> RecordingApi::routeRows() const {
  std::lock_guard lk(mu_);
  return routes_;
}

std::vector<std::string> RecordingApi::addresses() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& a : addresses_)
    out.push_back(text(a.Address) + "/" + std::to_string(a.OnLinkPrefixLength) +
                  " luid=" + std::to_string(a.InterfaceLuid.Value));
  return out;
}

MIB_IPINTERFACE_ROW RecordingApi::interfaceRow(std::uint64_t luid, ADDRESS_FAMILY family) const {
  std::lock_guard lk(mu_);
  auto it = interfaces_.find({luid, family});
  return it == interfaces_.end() ? MIB_IPINTERFACE_ROW{} : it->second;
}

int RecordingApi::renewals() const {
  std::lock_guard lk(mu_);
  return renewals_;
}

// Called with mu_ held.
std::optional<DWORD> RecordingApi::record(const std::string& function, std::string text) {
  int n = ++counts_[function];
  calls_.push_back({function, std::move(text), 0});
  auto f = failures_.find(function);
  if (f != failures_.end()) {
    auto it = f->second.find(n);
    if (it != f->second.end()) {
      calls_.back().result = it->second;
      return it->second;
    }
  }
  return std::nullopt;
}

DWORD RecordingApi::finish(DWORD code) {
  calls_.back().result = code;
  return code;
}

DWORD RecordingApi::initializeUnicastIpAddressEntry(MIB_UNICASTIPADDRESS_ROW* row) {
  std::lock_guard lk(mu_);
  if (auto f = record("InitializeUnicastIpAddressEntry", "")) return *f;
  // The system's defaults, as far as they matter here.
  std::memset(row, 0, sizeof *row);
  row->ValidLifetime = kInfinite;
  row->PreferredLifetime = kInfinite;
  row->PrefixOrigin = IpPrefixOriginUnchanged;
  row->SuffixOrigin = IpSuffixOriginUnchanged;
  row->OnLinkPrefixLength = 255;
  row->DadState = IpDadStateInvalid;
  return finish(0);
}

DWORD RecordingApi::createUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) {
  std::lock_guard lk(mu_);
  std::string t = text(row->Address) + "/" + std::to_string(row->OnLinkPrefixLength) +
                  " luid=" + std::to_string(row->InterfaceLuid.Value) + " if=" + std::to_string(row->InterfaceIndex) +
                  " origin=" + std::to_string(row->PrefixOrigin) + "/" + std::to_string(row->SuffixOrigin) +
                  " dad=" + std::to_string(row->DadState) + " life=" + std::to_string(row->ValidLifetime) + "/" +
                  std::to_string(row->PreferredLifetime) + " skip=" + std::to_string(!!row->SkipAsSource);
  if (auto f = record("CreateUnicastIpAddressEntry", t)) return *f;
  if (absent(row->Address.si_family)) return finish(kNotFound);
  auto a = addrOf(row->Address);
  if (!a || a->isUnspecified()) return finish(ERROR_INVALID_PARAMETER);
  // The system refuses an address that any interface holds already.
  for (const auto& have : addresses_)
    if (text(have.Address) == text(row->Address)) return finish(kExists);
  addresses_.push_back(*row);
  return finish(0);
}

DWORD RecordingApi::getIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) {
  std::lock_guard lk(mu_);
  if (auto f = record("GetIpInterfaceEntry",
                      "family=" + std::to_string(row->Family) + " luid=" + std::to_string(row->InterfaceLuid.Value)))
    return *f;
  if (auto wait = notYet_.find(row->Family); wait != notYet_.end() && wait->second > 0) --wait->second;
  if (absent(row->Family)) return finish(kNotFound);
  auto key = std::make_pair(row->InterfaceLuid.Value, row->Family);
  auto it = interfaces_.find(key);
  if (it == interfaces_.end()) {
    // A fresh adapter's row, with values the layer must change or keep.
    MIB_IPINTERFACE_ROW fresh{};
    fresh.Family = row->Family;
    fresh.InterfaceLuid = row->InterfaceLuid;
    fresh.InterfaceIndex = 42;
    fresh.NlMtu = 1500;
    fresh.UseAutomaticMetric = TRUE;
    fresh.Metric = 25;
    fresh.DadTransmits = 1;
    fresh.SitePrefixLength = 64;
    fresh.BaseReachableTime = 30000;
    fresh.RouterDiscoveryBehavior = RouterDiscoveryEnabled;
    it = interfaces_.emplace(key, fresh).first;
  }
  *row = it->second;
  return finish(0);
}

DWORD RecordingApi::setIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) {
  std::lock_guard lk(mu_);
  std::string t = "family=" + std::to_string(row->Family) + " luid=" + std::to_string(row->InterfaceLuid.Value) +
                  " mtu=" + std::to_string(row->NlMtu) + " auto=" + std::to_string(!!row->UseAutomaticMetric) +
                  " metric=" + std::to_string(row->Metric) + " dad=" + std::to_string(row->DadTransmits) +
                  " site=" + std::to_string(row->SitePrefixLength);
  if (auto f = record("SetIpInterfaceEntry", t)) return *f;
  if (absent(row->Family)) return finish(kNotFound);
  auto key = std::make_pair(row->InterfaceLuid.Value, row->Family);
  if (!interfaces_.count(key)) return finish(kNotFound);
  interfaces_[key] = *row;
  return finish(0);
}

DWORD RecordingApi::convertInterfaceLuidToIndex(const NET_LUID* luid, NET_IFINDEX* index) {
  std::lock_guard lk(mu_);
  if (auto f = record("ConvertInterfaceLuidToIndex", "luid=" + std::to_string(luid->Value))) return *f;
  auto it = indexes_.find(luid->Value);
  if (it == indexes_.end()) return finish(kFileNotFound);
  *index = it->second;
  return finish(0);
}

DWORD RecordingApi::initializeIpForwardEntry(MIB_IPFORWARD_ROW2* row) {
  std::lock_guard lk(mu_);
  if (auto f = record("InitializeIpForwardEntry", "")) return *f;
  // Defaults that differ from what the layer wants, so that a missed
  // override shows.
  std::memset(row, 0, sizeof *row);
  row->ValidLifetime = kInfinite;
  row->PreferredLifetime = kInfinite;
  row->Metric = 0xFFFFFFFF;
  row->Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_OTHER);
  row->SitePrefixLength = 255;
  row->Loopback = TRUE;
  row->AutoconfigureAddress = TRUE;
  row->Publish = TRUE;
  row->Immortal = TRUE;
  row->Origin = NlroManual;
  return finish(0);
}

DWORD RecordingApi::createIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
  std::lock_guard lk(mu_);
  if (auto f = record("CreateIpForwardEntry2", text(*row))) return *f;
  if (row->DestinationPrefix.Prefix.si_family == AF_INET6 && noIpv6_) return finish(ERROR_NOT_SUPPORTED);
  for (const auto& r : routes_)
    if (routeKey(r) == routeKey(*row)) return finish(kExists);
  routes_.push_back(*row);
  return finish(0);
}

DWORD RecordingApi::setIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
  std::lock_guard lk(mu_);
  if (auto f = record("SetIpForwardEntry2", text(*row))) return *f;
  for (auto& r : routes_)
    if (routeKey(r) == routeKey(*row)) {
      r = *row;
      ++renewals_;
      return finish(0);
    }
  return finish(kNotFound);
}

DWORD RecordingApi::deleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
  std::lock_guard lk(mu_);
  if (auto f = record("DeleteIpForwardEntry2", text(*row))) return *f;
  auto it = std::find_if(routes_.begin(), routes_.end(), [&](auto& r) { return routeKey(r) == routeKey(*row); });
  if (it == routes_.end()) return finish(kNotFound);
  routes_.erase(it);
  return finish(0);
}

DWORD RecordingApi::getBestRoute2(NET_LUID* luid, NET_IFINDEX index, const SOCKADDR_INET* source,
                                  const SOCKADDR_INET* destination, ULONG sortOptions, MIB_IPFORWARD_ROW2* bestRoute,
                                  SOCKADDR_INET* bestSource) {
  std::lock_guard lk(mu_);
  std::string t = text(*destination) + " luid=" + (luid ? std::to_string(luid->Value) : "null") +
                  " if=" + std::to_string(index) + " source=" + (source ? text(*source) : "null") +
                  " sort=" + std::to_string(sortOptions);
  if (auto f = record("GetBestRoute2", t)) return *f;
  if (!bestRoute || !bestSource) return finish(ERROR_INVALID_PARAMETER);
  auto a = addrOf(*destination);
  if (!a) return finish(ERROR_INVALID_PARAMETER);
  for (const auto& e : best_) {
    if (!e.prefix.contains(*a)) continue;
    std::memset(bestRoute, 0, sizeof *bestRoute);
    bestRoute->InterfaceLuid.Value = e.luid;
    bestRoute->InterfaceIndex = e.index;
    bestRoute->DestinationPrefix.Prefix = sockaddrOf(e.prefix.addr);
    bestRoute->DestinationPrefix.PrefixLength = static_cast<UINT8>(e.prefix.bits);
    if (e.nextHop) {
      bestRoute->NextHop = sockaddrOf(*e.nextHop);
    } else {
      bestRoute->NextHop.si_family = destination->si_family;
    }
    bestRoute->Metric = 35;
    bestRoute->Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NT_AUTOSTATIC);
    *bestSource = SOCKADDR_INET{};
    bestSource->si_family = destination->si_family;
    return finish(0);
  }
  return finish(kNotFound);
}

DWORD RecordingApi::dnsFlushResolverCache() {
  std::lock_guard lk(mu_);
  if (auto f = record("DnsFlushResolverCache", "")) return *f;
  return finish(0);
}

DWORD RecordingApi::getUnicastIpAddressTable(ADDRESS_FAMILY family, std::vector<MIB_UNICASTIPADDRESS_ROW>& rows) {
  std::lock_guard lk(mu_);
  if (auto f = record("GetUnicastIpAddressTable", "family=" + std::to_string(family))) return *f;
  rows.clear();
  for (const auto& a : addresses_)
    if (family == AF_UNSPEC || a.Address.si_family == family) rows.push_back(a);
  return finish(0);
}

DWORD RecordingApi::deleteUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) {
  std::lock_guard lk(mu_);
  if (auto f = record("DeleteUnicastIpAddressEntry",
                      text(row->Address) + " luid=" + std::to_string(row->InterfaceLuid.Value)))
    return *f;
  auto it = std::find_if(addresses_.begin(), addresses_.end(), [&](auto& a) {
    return a.InterfaceLuid.Value == row->InterfaceLuid.Value && text(a.Address) == text(row->Address);
  });
  if (it == addresses_.end()) return finish(kNotFound);
  addresses_.erase(it);
  return finish(0);
}

DWORD RecordingApi::getInterfaceState(const NET_LUID* luid, std::wstring& alias, bool& up) {
  std::lock_guard lk(mu_);
  if (auto f = record("GetIfEntry2", "luid=" + std::to_string(luid->Value))) return *f;
  auto it = foreign_.find(luid->Value);
  if (it == foreign_.end()) return finish(kFileNotFound);
  alias = it->second.alias;
  up = it->second.up;
  return finish(0);
}

bool RecordingApi::ipv6TurnedOff() {
  std::lock_guard lk(mu_);
  return ipv6TurnedOff_;
}

UINT RecordingApi::oemCodePage() {
  std::lock_guard lk(mu_);
  return oemCodePage_;
}

DWORD RecordingApi::getSystemDirectory(std::wstring& dir) {
  std::lock_guard lk(mu_);
  if (auto f = record("GetSystemDirectoryW", "")) return *f;
  dir = L"C:\\windows\\system32";
  return finish(0);
}

Status RecordingApi::runHidden(const Context& ctx, const std::wstring& program, const std::vector<std::wstring>& args,
                               std::string& output) {
  Run how;
  std::string error;
  {
    std::lock_guard lk(mu_);
    std::string t = fromWide(program);
    for (const auto& a : args) t += " " + fromWide(a);
    runs_.push_back(args);
    program_ = program;
    if (auto f = record("RunHidden", t)) return Error::windows(*f);
    how = run_;
    output = runOutput_;
    error = runError_;
    running_ = true;
  }
  cv_.notify_all();
  Status result;
  if (how == Run::block) {
    ctx.wait();
    result = *ctx.err();
  } else if (how == Run::fail) {
    result = Error(error);
  }
  std::lock_guard lk(mu_);
  running_ = false;
  return result;
}

}  // namespace tv::vpn::test
