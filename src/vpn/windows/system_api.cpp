#include "vpn/windows/system_api.h"

#include <array>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <memory>

#include "vpn/windows/power.h"
#include "vpn/windows/process.h"

namespace tv::vpn::win {
namespace {

// One system library with the functions we use from it, looked up once.
// A library that does not load leaves every entry empty and keeps its
// loader code, which each call then returns.
template <std::size_t N>
class Library {
 public:
  Library(const wchar_t* file, const std::array<const char*, N>& names) {
    module_ = LoadLibraryExW(file, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module_) {
      loadError_ = GetLastError();
      if (loadError_ == 0) loadError_ = ERROR_MOD_NOT_FOUND;
      return;
    }
    for (std::size_t i = 0; i < N; ++i) procs_[i] = GetProcAddress(module_, names[i]);
  }

  // The function's address, or null with the code to return instead.
  template <typename Fn>
  Fn get(std::size_t i, DWORD& error) const {
    if (!module_) {
      error = loadError_;
      return nullptr;
    }
    if (!procs_[i]) {
      error = ERROR_PROC_NOT_FOUND;
      return nullptr;
    }
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(procs_[i]));
  }

 private:
  HMODULE module_ = nullptr;
  DWORD loadError_ = 0;
  std::array<FARPROC, N> procs_{};
};

enum IpHelper : std::size_t {
  kInitializeUnicastIpAddressEntry,
  kCreateUnicastIpAddressEntry,
  kGetIpInterfaceEntry,
  kSetIpInterfaceEntry,
  kConvertInterfaceLuidToIndex,
  kInitializeIpForwardEntry,
  kCreateIpForwardEntry2,
  kSetIpForwardEntry2,
  kDeleteIpForwardEntry2,
  kGetBestRoute2,
  kGetUnicastIpAddressTable,
  kDeleteUnicastIpAddressEntry,
  kGetIfEntry2,
  kFreeMibTable,
  kGetAdaptersAddresses,
  kNotifyRouteChange2,
  kNotifyIpInterfaceChange,
  kNotifyUnicastIpAddressChange,
  kCancelMibChangeNotify2,
  kIpHelperCount,
};

enum Wfp : std::size_t {
  kFwpmEngineOpen0,
  kFwpmFilterAdd0,
  kFwpmEngineClose0,
  kFwpmTransactionBegin0,
  kFwpmTransactionCommit0,
  kFwpmTransactionAbort0,
  kFwpmProviderAdd0,
  kFwpmSubLayerAdd0,
  kFwpmFilterDeleteById0,
  kFwpmGetAppIdFromFileName0,
  kFwpmFreeMemory0,
  kWfpCount
};

// Function-local statics: the first use loads, and concurrent first uses
// wait for that one load.
const Library<kIpHelperCount>& ipHelper() {
  static const Library<kIpHelperCount> lib(
      L"iphlpapi.dll",
      {"InitializeUnicastIpAddressEntry", "CreateUnicastIpAddressEntry", "GetIpInterfaceEntry", "SetIpInterfaceEntry",
       "ConvertInterfaceLuidToIndex", "InitializeIpForwardEntry", "CreateIpForwardEntry2", "SetIpForwardEntry2",
       "DeleteIpForwardEntry2", "GetBestRoute2", "GetUnicastIpAddressTable", "DeleteUnicastIpAddressEntry",
       "GetIfEntry2", "FreeMibTable", "GetAdaptersAddresses", "NotifyRouteChange2", "NotifyIpInterfaceChange",
       "NotifyUnicastIpAddressChange", "CancelMibChangeNotify2"});
  return lib;
}

const Library<kWfpCount>& wfp() {
  static const Library<kWfpCount> lib(
      L"fwpuclnt.dll", {"FwpmEngineOpen0", "FwpmFilterAdd0", "FwpmEngineClose0", "FwpmTransactionBegin0",
                        "FwpmTransactionCommit0", "FwpmTransactionAbort0", "FwpmProviderAdd0", "FwpmSubLayerAdd0",
                        "FwpmFilterDeleteById0", "FwpmGetAppIdFromFileName0", "FwpmFreeMemory0"});
  return lib;
}

const Library<1>& dnsApi() {
  static const Library<1> lib(L"dnsapi.dll", {"DnsFlushResolverCache"});
  return lib;
}

template <typename Fn, typename Lib, typename... Args>
DWORD call(const Lib& lib, std::size_t i, Args... args) {
  DWORD error = 0;
  auto fn = lib.template get<Fn>(i, error);
  if (!fn) return error;
  return static_cast<DWORD>(fn(args...));
}

template <typename Fn, typename Lib, typename... Args>
DWORD callVoid(const Lib& lib, std::size_t i, Args... args) {
  DWORD error = 0;
  auto fn = lib.template get<Fn>(i, error);
  if (!fn) return error;
  fn(args...);
  return 0;
}

class RealSystemApi final : public SystemApi {
 public:
  DWORD initializeUnicastIpAddressEntry(MIB_UNICASTIPADDRESS_ROW* row) override {
    return callVoid<VOID(WINAPI*)(MIB_UNICASTIPADDRESS_ROW*)>(ipHelper(), kInitializeUnicastIpAddressEntry, row);
  }
  DWORD createUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) override {
    return call<DWORD(WINAPI*)(const MIB_UNICASTIPADDRESS_ROW*)>(ipHelper(), kCreateUnicastIpAddressEntry, row);
  }
  DWORD getIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) override {
    return call<DWORD(WINAPI*)(MIB_IPINTERFACE_ROW*)>(ipHelper(), kGetIpInterfaceEntry, row);
  }
  DWORD setIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) override {
    return call<DWORD(WINAPI*)(MIB_IPINTERFACE_ROW*)>(ipHelper(), kSetIpInterfaceEntry, row);
  }
  DWORD convertInterfaceLuidToIndex(const NET_LUID* luid, NET_IFINDEX* index) override {
    return call<DWORD(WINAPI*)(const NET_LUID*, NET_IFINDEX*)>(ipHelper(), kConvertInterfaceLuidToIndex, luid, index);
  }
  DWORD initializeIpForwardEntry(MIB_IPFORWARD_ROW2* row) override {
    return callVoid<VOID(WINAPI*)(MIB_IPFORWARD_ROW2*)>(ipHelper(), kInitializeIpForwardEntry, row);
  }
  DWORD createIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) override {
    return call<DWORD(WINAPI*)(const MIB_IPFORWARD_ROW2*)>(ipHelper(), kCreateIpForwardEntry2, row);
  }
  DWORD setIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) override {
    return call<DWORD(WINAPI*)(const MIB_IPFORWARD_ROW2*)>(ipHelper(), kSetIpForwardEntry2, row);
  }
  DWORD deleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) override {
    return call<DWORD(WINAPI*)(const MIB_IPFORWARD_ROW2*)>(ipHelper(), kDeleteIpForwardEntry2, row);
  }
  DWORD getBestRoute2(NET_LUID* luid, NET_IFINDEX index, const SOCKADDR_INET* source, const SOCKADDR_INET* destination,
                      ULONG sortOptions, MIB_IPFORWARD_ROW2* bestRoute, SOCKADDR_INET* bestSource) override {
    return call<DWORD(WINAPI*)(NET_LUID*, NET_IFINDEX, const SOCKADDR_INET*, const SOCKADDR_INET*, ULONG,
                               MIB_IPFORWARD_ROW2*, SOCKADDR_INET*)>(ipHelper(), kGetBestRoute2, luid, index, source,
                                                                     destination, sortOptions, bestRoute, bestSource);
  }

  DWORD notifyRouteChange2(ADDRESS_FAMILY family, PIPFORWARD_CHANGE_CALLBACK callback, void* context,
                           BOOLEAN initialNotification, HANDLE* handle) override {
    return call<DWORD(WINAPI*)(ADDRESS_FAMILY, PIPFORWARD_CHANGE_CALLBACK, void*, BOOLEAN, HANDLE*)>(
        ipHelper(), kNotifyRouteChange2, family, callback, context, initialNotification, handle);
  }
  DWORD notifyIpInterfaceChange(ADDRESS_FAMILY family, PIPINTERFACE_CHANGE_CALLBACK callback, void* context,
                                BOOLEAN initialNotification, HANDLE* handle) override {
    return call<DWORD(WINAPI*)(ADDRESS_FAMILY, PIPINTERFACE_CHANGE_CALLBACK, void*, BOOLEAN, HANDLE*)>(
        ipHelper(), kNotifyIpInterfaceChange, family, callback, context, initialNotification, handle);
  }
  DWORD notifyUnicastIpAddressChange(ADDRESS_FAMILY family, PUNICAST_IPADDRESS_CHANGE_CALLBACK callback, void* context,
                                     BOOLEAN initialNotification, HANDLE* handle) override {
    return call<DWORD(WINAPI*)(ADDRESS_FAMILY, PUNICAST_IPADDRESS_CHANGE_CALLBACK, void*, BOOLEAN, HANDLE*)>(
        ipHelper(), kNotifyUnicastIpAddressChange, family, callback, context, initialNotification, handle);
  }
  DWORD cancelMibChangeNotify2(HANDLE handle) override {
    return call<DWORD(WINAPI*)(HANDLE)>(ipHelper(), kCancelMibChangeNotify2, handle);
  }

  DWORD fwpmEngineOpen0(const wchar_t* serverName, UINT32 authnService, SEC_WINNT_AUTH_IDENTITY_W* authIdentity,
                        const FWPM_SESSION0* session, HANDLE* engine) override {
    return call<DWORD(WINAPI*)(const wchar_t*, UINT32, SEC_WINNT_AUTH_IDENTITY_W*, const FWPM_SESSION0*, HANDLE*)>(
        wfp(), kFwpmEngineOpen0, serverName, authnService, authIdentity, session, engine);
  }
  DWORD fwpmFilterAdd0(HANDLE engine, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR sd, UINT64* id) override {
    return call<DWORD(WINAPI*)(HANDLE, const FWPM_FILTER0*, PSECURITY_DESCRIPTOR, UINT64*)>(wfp(), kFwpmFilterAdd0,
                                                                                            engine, filter, sd, id);
  }
  DWORD fwpmEngineClose0(HANDLE engine) override {
    return call<DWORD(WINAPI*)(HANDLE)>(wfp(), kFwpmEngineClose0, engine);
  }
  DWORD fwpmTransactionBegin0(HANDLE engine, UINT32 flags) override {
    return call<DWORD(WINAPI*)(HANDLE, UINT32)>(wfp(), kFwpmTransactionBegin0, engine, flags);
  }
  DWORD fwpmTransactionCommit0(HANDLE engine) override {
    return call<DWORD(WINAPI*)(HANDLE)>(wfp(), kFwpmTransactionCommit0, engine);
  }
  DWORD fwpmTransactionAbort0(HANDLE engine) override {
    return call<DWORD(WINAPI*)(HANDLE)>(wfp(), kFwpmTransactionAbort0, engine);
  }
  DWORD fwpmProviderAdd0(HANDLE engine, const FWPM_PROVIDER0* provider, PSECURITY_DESCRIPTOR sd) override {
    return call<DWORD(WINAPI*)(HANDLE, const FWPM_PROVIDER0*, PSECURITY_DESCRIPTOR)>(wfp(), kFwpmProviderAdd0, engine,
                                                                                     provider, sd);
  }
  DWORD fwpmSubLayerAdd0(HANDLE engine, const FWPM_SUBLAYER0* subLayer, PSECURITY_DESCRIPTOR sd) override {
    return call<DWORD(WINAPI*)(HANDLE, const FWPM_SUBLAYER0*, PSECURITY_DESCRIPTOR)>(wfp(), kFwpmSubLayerAdd0, engine,
                                                                                     subLayer, sd);
  }
  DWORD fwpmFilterDeleteById0(HANDLE engine, UINT64 id) override {
    return call<DWORD(WINAPI*)(HANDLE, UINT64)>(wfp(), kFwpmFilterDeleteById0, engine, id);
  }
  DWORD fwpmGetAppIdFromFileName0(const wchar_t* fileName, FWP_BYTE_BLOB** appId) override {
    return call<DWORD(WINAPI*)(const wchar_t*, FWP_BYTE_BLOB**)>(wfp(), kFwpmGetAppIdFromFileName0, fileName, appId);
  }
  void fwpmFreeMemory0(void** p) override { (void)callVoid<void(WINAPI*)(void**)>(wfp(), kFwpmFreeMemory0, p); }

  // Declared by no MinGW header; the result means nothing and is ignored.
  DWORD dnsFlushResolverCache() override { return callVoid<BOOL(WINAPI*)()>(dnsApi(), 0); }

  DWORD getUnicastIpAddressTable(ADDRESS_FAMILY family, std::vector<MIB_UNICASTIPADDRESS_ROW>& rows) override {
    DWORD error = 0;
    auto get =
        ipHelper().get<DWORD(WINAPI*)(ADDRESS_FAMILY, PMIB_UNICASTIPADDRESS_TABLE*)>(kGetUnicastIpAddressTable, error);
    auto free = ipHelper().get<VOID(WINAPI*)(PVOID)>(kFreeMibTable, error);
    if (!get || !free) return error;
    PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
    if (DWORD code = get(family, &table)) return code;
    rows.assign(table->Table, table->Table + table->NumEntries);
    free(table);
    return 0;
  }
  DWORD deleteUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) override {
    return call<DWORD(WINAPI*)(const MIB_UNICASTIPADDRESS_ROW*)>(ipHelper(), kDeleteUnicastIpAddressEntry, row);
  }
  DWORD getInterfaceState(const NET_LUID* luid, std::wstring& alias, bool& up) override {
    auto row = std::make_unique<MIB_IF_ROW2>();
    row->InterfaceLuid = *luid;
    if (DWORD code = call<DWORD(WINAPI*)(MIB_IF_ROW2*)>(ipHelper(), kGetIfEntry2, row.get())) return code;
    alias.assign(row->Alias, wcsnlen(row->Alias, std::size(row->Alias)));
    up = row->OperStatus == IfOperStatusUp;
    return 0;
  }
  bool ipv6TurnedOff() override {
    DWORD value = 0;
    DWORD size = sizeof value;
    LSTATUS st = RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters",
                              L"DisabledComponents", RRF_RT_REG_DWORD, nullptr, &value, &size);
    return st == ERROR_SUCCESS && (value & 0x11) != 0;
  }
  UINT oemCodePage() override { return GetOEMCP(); }

  DWORD getInterfaceDnsServers(std::vector<InterfaceDns>& out) override {
    DWORD error = 0;
    auto get = ipHelper().get<ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG)>(kGetAdaptersAddresses,
                                                                                                  error);
    if (!get) return error;
    constexpr ULONG kFlags =
        GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_FRIENDLY_NAME;
    // The documented way: start with 15 KB and grow to what the call asks
    // for; the list may grow between two calls.
    ULONG size = 15000;
    std::vector<std::uint64_t> buf;  // 8-byte aligned, as the rows need
    for (int tries = 0;; ++tries) {
      buf.assign(size / sizeof(std::uint64_t) + 1, 0);
      ULONG code = get(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()), &size);
      if (code == ERROR_BUFFER_OVERFLOW && tries < 4) continue;
      out.clear();
      if (code == ERROR_NO_DATA) return 0;
      if (code) return code;
      break;
    }
    for (auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buf.data()); a; a = a->Next) {
      InterfaceDns i;
      i.luid = a->Luid.Value;
      i.up = a->OperStatus == IfOperStatusUp;
      for (auto* d = a->FirstDnsServerAddress; d; d = d->Next) {
        const SOCKADDR* sa = d->Address.lpSockaddr;
        if (!sa) continue;
        SOCKADDR_INET s{};
        if (sa->sa_family == AF_INET && d->Address.iSockaddrLength >= static_cast<INT>(sizeof(SOCKADDR_IN)))
          std::memcpy(&s.Ipv4, sa, sizeof(SOCKADDR_IN));
        else if (sa->sa_family == AF_INET6 && d->Address.iSockaddrLength >= static_cast<INT>(sizeof(SOCKADDR_IN6)))
          std::memcpy(&s.Ipv6, sa, sizeof(SOCKADDR_IN6));
        else continue;
        i.servers.push_back(s);
      }
      out.push_back(std::move(i));
    }
    return 0;
  }

  DWORD getSystemDirectory(std::wstring& dir) override {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      UINT n = GetSystemDirectoryW(buf.data(), static_cast<UINT>(buf.size()));
      if (n == 0) return GetLastError();
      if (n < buf.size()) {
        buf.resize(n);
        dir = std::move(buf);
        return 0;
      }
      buf.resize(n);
    }
  }

  Status runHidden(const Context& ctx, const std::wstring& program, const std::vector<std::wstring>& args,
                   std::string& output) override {
    return win::runHidden(ctx, program, args, output);
  }

  Result<std::unique_ptr<PowerWindow>> watchPower(PowerHandler onPower) override {
    return openPowerWindow(std::move(onPower));
  }
};

}  // namespace

std::shared_ptr<SystemApi> makeSystemApi() { return std::make_shared<RealSystemApi>(); }

}  // namespace tv::vpn::win
