// A SystemApi that records every call with its decoded arguments and keeps
// the state the calls would leave in a real system: addresses, interface
// rows, routes, WFP filters and open engines. Tests check the exact calls
// and that a clean stop leaves nothing behind; any call can be made to fail.
//
// Call texts (one line per call, function name and decoded key fields):
//   CreateUnicastIpAddressEntry  "10.66.66.2/32 luid=7 if=0 origin=1/1 dad=4 life=4294967295/4294967295 skip=0"
//   GetIpInterfaceEntry          "family=2 luid=7"
//   SetIpInterfaceEntry          "family=2 luid=7 mtu=1280 auto=0 metric=1 dad=0 site=0"
//   ConvertInterfaceLuidToIndex  "luid=7"
//   Create/Set/DeleteIpForwardEntry2
//                                "0.0.0.0/1 luid=7 if=0 via=0.0.0.0 metric=0 proto=3 life=L/L site=0 flags=0000"
//                                (flags: loopback, autoconfigure, publish, immortal)
//   GetBestRoute2                "198.51.100.7 luid=null if=0 source=null sort=0"
//   FwpmEngineOpen0              "server=null authn=10 identity=null name=Torvane DNS flags=1 timeout=0 key=0"
//   FwpmTransactionBegin0/Commit0/Abort0
//                                "engine=1" (Begin: "engine=1 flags=0")
//   FwpmProviderAdd0             "engine=1 name=Torvane flags=0 sd=null"
//   FwpmSubLayerAdd0             "engine=1 name=Torvane provider=Torvane weight=65535 flags=0 sd=null"
//   FwpmFilterAdd0               "engine=1 name=Torvane DNS sublayer=Torvane provider=Torvane " + the filter's text
//                                + " sd=null"
//   FwpmFilterDeleteById0        "engine=1 id=100"
//   FwpmGetAppIdFromFileName0    the file name
//   FwpmEngineClose0             "engine=1"
//   RunHidden                    "C:\windows\system32\netsh.exe interface ipv4 ..." (arguments joined by blanks)
// A filter's text, decoded with this file's own copies of the Windows
// constants (so a wrong constant in the layer shows):
//   "<layer> w<weight> <action>[ hard][ flags=N]: <condition>, <condition>"
// layers connect4, connect6, accept4, accept6; weight w15 (FWP_UINT8), w-
// (FWP_EMPTY) or w#N (FWP_UINT64); hard: FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT
// and no other flag. Conditions "field<match>value": fields raddr, laddr,
// rport, lport, proto, app, if, flags; matches =, !=, &= (all flags set);
// addresses as text (a range as "prefix/length"), the application id as the
// file name it was made from, numbers in decimal. Sublayer and provider are
// named by the names they were added with ("default" for the zero key).
//   NotifyRouteChange2, NotifyIpInterfaceChange, NotifyUnicastIpAddressChange
//                                "family=0 initial=0"
//   CancelMibChangeNotify2       "handle=1"
// The Initialize… functions, DnsFlushResolverCache, GetSystemDirectoryW and
// WatchPower (the power window) are recorded with an empty text.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/netaddr.h"
#include "vpn/windows/system_api.h"

namespace tv::vpn::test {

struct ApiCall {
  std::string function;
  std::string text;
  DWORD result = 0;
};

// One FwpmFilterAdd0 as the engine saw it during the call.
struct FilterRecord {
  UINT64 id = 0;     // 0 when the add failed
  std::string text;  // as described at the top
  HANDLE engine = nullptr;
  GUID key{};
  std::wstring name;
  bool hasDescription = false;
  UINT32 flags = 0;
  bool hasProvider = false;
  GUID provider{};
  GUID layer{};
  GUID subLayer{};
  UINT32 weightType = 0;
  UINT64 weight = 0;
  UINT32 actionType = 0;
  struct Condition {
    GUID field{};
    UINT32 match = 0;
    UINT32 type = 0;
    UINT16 uint16 = 0;
    const UINT64* uint64 = nullptr;  // the pointer as passed
    UINT64 uint64Value = 0;          // what it pointed at during the call
  };
  std::vector<Condition> conditions;
};

struct ProviderRecord {
  GUID key{};
  std::wstring name;
  UINT32 flags = 0;
};

struct SubLayerRecord {
  GUID key{};
  std::wstring name;
  UINT32 flags = 0;
  bool hasProvider = false;
  GUID provider{};
  UINT16 weight = 0;
};

struct SessionRecord {
  std::wstring name;
  bool hasDescription = false;
  UINT32 flags = 0;
  UINT32 timeout = 0;
  bool zeroKey = false;
};

class RecordingApi final : public win::SystemApi {
 public:
  // How RunHidden behaves: succeed, fail with an error, or wait until the
  // context ends (then fail with its error). The output is given back in
  // every case.
  enum class Run { succeed, fail, block };

  RecordingApi();

  // --- set-up ---
  // The n-th call (from 1) of `function` returns `code` and changes nothing.
  void failCall(const std::string& function, int n, DWORD code);
  // GetBestRoute2 answers from these, longest prefix first; a destination no
  // entry covers gets ERROR_NOT_FOUND.
  void addBestRoute(const std::string& prefix, std::uint64_t luid, std::uint32_t index,
                    const std::string& nextHop = "");
  // A route somebody else made, present before the test starts.
  void addRoute(const MIB_IPFORWARD_ROW2& row);
  void setInterfaceIndex(std::uint64_t luid, NET_IFINDEX index);
  void setRun(Run how, std::string output = "", std::string error = "exit status 1");
  // The adapter's IP interface of this family exists only from the n-th
  // GetIpInterfaceEntry for it on: before, that call, SetIpInterfaceEntry and
  // CreateUnicastIpAddressEntry of the family answer ERROR_NOT_FOUND.
  void interfaceAppearsAfter(ADDRESS_FAMILY family, int n);
  // No IPv6 on the adapter: its IPv6 calls answer ERROR_NOT_FOUND (interface
  // row, address) or ERROR_NOT_SUPPORTED (routes), as on a machine with IPv6
  // turned off; turnedOff is what the system's setting says.
  void noIpv6(bool turnedOff);
  // An interface with these DNS servers (addresses as text, "%N" for a
  // scope), listed by GetAdaptersAddresses in the order added.
  void addInterfaceDns(std::uint64_t luid, bool up, const std::vector<std::string>& servers);
  // An address another interface holds, with that interface's name and state.
  void addForeignAddress(const std::string& address, std::uint64_t luid, const std::wstring& alias, bool up);
  void setOemCodePage(UINT codePage);

  // --- what happened ---
  std::vector<ApiCall> calls() const;
  // "Function text" lines of the calls of these functions (all when empty).
  std::vector<std::string> lines(const std::vector<std::string>& functions = {}) const;
  std::vector<std::vector<std::wstring>> runs() const;
  std::wstring runProgram() const;
  std::vector<FilterRecord> filterAdds() const;
  std::vector<SessionRecord> sessions() const;
  // Waits until RunHidden is running (for cancelling it).
  void waitRunning();

  // --- notifications, as the system would deliver them ---
  // Calls every registered callback of that kind with the row, on the
  // calling thread, as a system thread would; returns how many were called.
  int fireRoute(const MIB_IPFORWARD_ROW2& row, MIB_NOTIFICATION_TYPE type = MibAddInstance);
  int fireInterface(const MIB_IPINTERFACE_ROW& row, MIB_NOTIFICATION_TYPE type = MibParameterNotification);
  int fireAddress(const MIB_UNICASTIPADDRESS_ROW& row, MIB_NOTIFICATION_TYPE type = MibAddInstance);
  // Delivers WM_POWERBROADCAST with this event to the open power window;
  // false when there is none.
  bool firePower(WPARAM event);
  std::size_t notificationsOpen() const;
  bool powerWindowOpen() const;

  // --- the system's state ---
  std::vector<std::string> routes() const;  // the route texts present
  std::vector<MIB_IPFORWARD_ROW2> routeRows() const;
  std::vector<std::string> addresses() const;
  MIB_IPINTERFACE_ROW interfaceRow(std::uint64_t luid, ADDRESS_FAMILY family) const;
  std::size_t filtersPresent() const;
  std::size_t enginesOpen() const;
  // The committed WFP objects: filters in the order they were added.
  std::vector<FilterRecord> filtersInPlace() const;
  std::vector<std::string> filterTexts() const;
  std::vector<ProviderRecord> providers() const;
  std::vector<SubLayerRecord> subLayers() const;
  // Application ids handed out and not given back with FwpmFreeMemory0.
  std::size_t appIdsHeld() const;
  int renewals() const;  // successful SetIpForwardEntry2 calls

  // Texts used in the records.
  static std::string text(const SOCKADDR_INET& s);
  static std::string text(const MIB_IPFORWARD_ROW2& row);
  static std::string routeKey(const MIB_IPFORWARD_ROW2& row);

  // --- SystemApi ---
  DWORD initializeUnicastIpAddressEntry(MIB_UNICASTIPADDRESS_ROW* row) override;
  DWORD createUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) override;
  DWORD getIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) override;
  DWORD setIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) override;
  DWORD convertInterfaceLuidToIndex(const NET_LUID* luid, NET_IFINDEX* index) override;
  DWORD initializeIpForwardEntry(MIB_IPFORWARD_ROW2* row) override;
  DWORD createIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) override;
  DWORD setIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) override;
  DWORD deleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) override;
  DWORD getBestRoute2(NET_LUID* luid, NET_IFINDEX index, const SOCKADDR_INET* source, const SOCKADDR_INET* destination,
                      ULONG sortOptions, MIB_IPFORWARD_ROW2* bestRoute, SOCKADDR_INET* bestSource) override;
  DWORD fwpmEngineOpen0(const wchar_t* serverName, UINT32 authnService, SEC_WINNT_AUTH_IDENTITY_W* authIdentity,
                        const FWPM_SESSION0* session, HANDLE* engine) override;
  DWORD fwpmFilterAdd0(HANDLE engine, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR sd, UINT64* id) override;
  DWORD fwpmEngineClose0(HANDLE engine) override;
  DWORD fwpmTransactionBegin0(HANDLE engine, UINT32 flags) override;
  DWORD fwpmTransactionCommit0(HANDLE engine) override;
  DWORD fwpmTransactionAbort0(HANDLE engine) override;
  DWORD fwpmProviderAdd0(HANDLE engine, const FWPM_PROVIDER0* provider, PSECURITY_DESCRIPTOR sd) override;
  DWORD fwpmSubLayerAdd0(HANDLE engine, const FWPM_SUBLAYER0* subLayer, PSECURITY_DESCRIPTOR sd) override;
  DWORD fwpmFilterDeleteById0(HANDLE engine, UINT64 id) override;
  DWORD fwpmGetAppIdFromFileName0(const wchar_t* fileName, FWP_BYTE_BLOB** appId) override;
  void fwpmFreeMemory0(void** p) override;
  DWORD dnsFlushResolverCache() override;
  DWORD getUnicastIpAddressTable(ADDRESS_FAMILY family, std::vector<MIB_UNICASTIPADDRESS_ROW>& rows) override;
  DWORD deleteUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) override;
  DWORD getInterfaceState(const NET_LUID* luid, std::wstring& alias, bool& up) override;
  bool ipv6TurnedOff() override;
  UINT oemCodePage() override;
  DWORD getInterfaceDnsServers(std::vector<win::InterfaceDns>& out) override;
  DWORD getSystemDirectory(std::wstring& dir) override;
  Status runHidden(const Context& ctx, const std::wstring& program, const std::vector<std::wstring>& args,
                   std::string& output) override;
  DWORD notifyRouteChange2(ADDRESS_FAMILY family, PIPFORWARD_CHANGE_CALLBACK callback, void* context,
                           BOOLEAN initialNotification, HANDLE* handle) override;
  DWORD notifyIpInterfaceChange(ADDRESS_FAMILY family, PIPINTERFACE_CHANGE_CALLBACK callback, void* context,
                                BOOLEAN initialNotification, HANDLE* handle) override;
  DWORD notifyUnicastIpAddressChange(ADDRESS_FAMILY family, PUNICAST_IPADDRESS_CHANGE_CALLBACK callback, void* context,
                                     BOOLEAN initialNotification, HANDLE* handle) override;
  DWORD cancelMibChangeNotify2(HANDLE handle) override;
  Result<std::unique_ptr<win::PowerWindow>> watchPower(win::PowerHandler onPower) override;

 private:
  // Records the call; returns the injected failure code for it, if any.
  std::optional<DWORD> record(const std::string& function, std::string text);
  DWORD finish(DWORD code);

  struct BestEntry {
    IpPrefix prefix;
    std::uint64_t luid;
    std::uint32_t index;
    std::optional<IpAddr> nextHop;
  };
  // What the filter engine holds: committed (wfp_), or staged in an open
  // transaction of one engine handle, which its commit makes the committed
  // state and its abort (or the handle's close) drops.
  struct WfpState {
    std::map<UINT64, FilterRecord> filters;
    std::map<std::string, std::pair<ProviderRecord, HANDLE>> providers;  // by key text; the session that added it
    std::map<std::string, std::pair<SubLayerRecord, HANDLE>> subLayers;
  };
  struct Engine {
    bool dynamic = false;
    std::optional<WfpState> transaction;
  };
  WfpState& wfpOf(HANDLE engine);  // the state a call of this engine changes
  std::string filterText(const FWPM_FILTER0& f, const WfpState& state) const;
  std::string nameOf(const GUID& key, bool subLayer, const WfpState& state) const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ApiCall> calls_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::map<int, DWORD>> failures_;
  std::vector<BestEntry> best_;
  std::vector<MIB_IPFORWARD_ROW2> routes_;
  std::vector<MIB_UNICASTIPADDRESS_ROW> addresses_;
  std::map<std::pair<std::uint64_t, ADDRESS_FAMILY>, MIB_IPINTERFACE_ROW> interfaces_;
  std::map<std::uint64_t, NET_IFINDEX> indexes_;
  std::map<HANDLE, Engine> engines_;
  WfpState wfp_;
  std::vector<FilterRecord> filterAdds_;
  std::map<const FWP_BYTE_BLOB*, std::wstring> appIds_;  // handed out, by blob
  std::vector<SessionRecord> sessions_;
  std::uintptr_t nextEngine_ = 1;
  UINT64 nextFilter_ = 100;
  int renewals_ = 0;
  Run run_ = Run::succeed;
  std::string runOutput_;
  std::string runError_;
  bool running_ = false;
  std::vector<std::vector<std::wstring>> runs_;
  std::wstring program_;
  // Adapter interfaces not there yet: family -> GetIpInterfaceEntry calls
  // still to come before it appears.
  std::map<ADDRESS_FAMILY, int> notYet_;
  bool noIpv6_ = false;
  bool ipv6TurnedOff_ = false;
  struct Foreign {
    std::wstring alias;
    bool up;
  };
  std::map<std::uint64_t, Foreign> foreign_;
  UINT oemCodePage_ = 866;  // a Russian system's
  std::vector<win::InterfaceDns> interfaceDns_;
  bool absent(ADDRESS_FAMILY family) const;

  // Notification registrations by handle; a cancel waits while a fire of
  // that registration is calling its callback, as the system does.
  struct Registration {
    int kind = 0;  // 0 route, 1 interface, 2 address
    void* callback = nullptr;
    void* context = nullptr;
    int calling = 0;
  };
  DWORD registerNotification(const char* function, int kind, ADDRESS_FAMILY family, void* callback, void* context,
                             BOOLEAN initial, HANDLE* handle);
  template <typename Row, typename Callback>
  int fire(int kind, Row row, MIB_NOTIFICATION_TYPE type);
  std::map<HANDLE, Registration> registrations_;
  std::uintptr_t nextNotification_ = 1;
  struct Power;
  class PowerWindowStandIn;
  std::shared_ptr<Power> power_;
};

}  // namespace tv::vpn::test
