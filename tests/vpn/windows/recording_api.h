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
//   FwpmFilterAdd0               "engine=1 layer=v4 name=Torvane DNS flags=0 weight=0 conditions=2 action=0x1001
//   sd=null" FwpmEngineClose0             "engine=1" RunHidden                    "C:\windows\system32\netsh.exe
//   interface ipv4 ..." (arguments joined by blanks)
// The Initialize… functions, DnsFlushResolverCache and GetSystemDirectoryW
// are recorded with an empty text.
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
  HANDLE engine = nullptr;
  GUID key{};
  std::wstring name;
  bool hasDescription = false;
  UINT32 flags = 0;
  bool hasProvider = false;
  GUID layer{};
  GUID subLayer{};
  UINT32 weightType = 0;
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

  // --- the system's state ---
  std::vector<std::string> routes() const;  // the route texts present
  std::vector<MIB_IPFORWARD_ROW2> routeRows() const;
  std::vector<std::string> addresses() const;
  MIB_IPINTERFACE_ROW interfaceRow(std::uint64_t luid, ADDRESS_FAMILY family) const;
  std::size_t filtersPresent() const;
  std::size_t enginesOpen() const;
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
  DWORD dnsFlushResolverCache() override;
  DWORD getUnicastIpAddressTable(ADDRESS_FAMILY family, std::vector<MIB_UNICASTIPADDRESS_ROW>& rows) override;
  DWORD deleteUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) override;
  DWORD getInterfaceState(const NET_LUID* luid, std::wstring& alias, bool& up) override;
  bool ipv6TurnedOff() override;
  UINT oemCodePage() override;
  DWORD getSystemDirectory(std::wstring& dir) override;
  Status runHidden(const Context& ctx, const std::wstring& program, const std::vector<std::wstring>& args,
                   std::string& output) override;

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
  struct Engine {
    bool dynamic = false;
  };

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
  std::vector<std::pair<HANDLE, UINT64>> filters_;  // engine, filter id
  std::vector<FilterRecord> filterAdds_;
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
  bool absent(ADDRESS_FAMILY family) const;
};

}  // namespace tv::vpn::test
