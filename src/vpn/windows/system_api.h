// The Windows calls of the network layer, behind one interface: adapter
// addresses and interface settings, routes, the best-route lookup, change
// notifications of routes, interfaces and addresses, the WFP filter engine,
// the DNS cache, the system directory, hidden helper programs and the power
// broadcasts. The layer (netconf.h) is written over this interface only, so its
// tests run it against a recording fake; makeSystemApi() is the real one.
//
// Every call returns the Windows code as the system function does (0 is
// success). The real implementation loads iphlpapi.dll, fwpuclnt.dll and
// dnsapi.dll from the system directory only and looks the functions up by
// name: a function the system lacks (Wine has no CreateUnicastIpAddressEntry,
// for one) answers ERROR_PROC_NOT_FOUND instead of stopping the process.
// Functions that return nothing on Windows (the Initialize… ones) return 0
// here, or the lookup's code when they are missing.
#pragma once

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <fwpmu.h>
// clang-format on

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace tv::vpn::win {

// The layouts of the rows the layer fills, as x86-64 Windows has them.
static_assert(sizeof(SOCKADDR_INET) == 28);
static_assert(sizeof(MIB_IPFORWARD_ROW2) == 104);
static_assert(offsetof(MIB_IPFORWARD_ROW2, DestinationPrefix) == 12);
static_assert(offsetof(MIB_IPFORWARD_ROW2, NextHop) == 44);
static_assert(offsetof(MIB_IPFORWARD_ROW2, Metric) == 84);
static_assert(offsetof(MIB_IPFORWARD_ROW2, Protocol) == 88);
static_assert(sizeof(MIB_UNICASTIPADDRESS_ROW) == 80);
static_assert(offsetof(MIB_UNICASTIPADDRESS_ROW, InterfaceLuid) == 32);
static_assert(sizeof(MIB_IPINTERFACE_ROW) == 168);
static_assert(sizeof(FWPM_SESSION0) == 72);
static_assert(sizeof(FWPM_FILTER0) == 200);
static_assert(offsetof(FWPM_FILTER0, numFilterConditions) == 112);
static_assert(offsetof(FWPM_FILTER0, action) == 128);
static_assert(offsetof(FWPM_FILTER0, providerContextKey) == 152);
static_assert(offsetof(FWPM_FILTER0, filterId) == 176);
static_assert(sizeof(FWPM_FILTER_CONDITION0) == 40);
static_assert(sizeof(FWP_VALUE0) == 16);
static_assert(sizeof(FWP_CONDITION_VALUE0) == 16);
// FWPM_PROVIDER0 and FWPM_SUBLAYER0 as the Windows SDK's fwpmtypes.h has
// them. MinGW-w64 declares the sublayer's flags as 16 bits where the SDK has
// 32; the padding that follows keeps every later field where the SDK puts it,
// and the rows are zeroed before use, so the engine reads the same 32 bits.
static_assert(sizeof(FWPM_PROVIDER0) == 64);
static_assert(offsetof(FWPM_PROVIDER0, flags) == 32);
static_assert(offsetof(FWPM_PROVIDER0, providerData) == 40);
static_assert(offsetof(FWPM_PROVIDER0, serviceName) == 56);
static_assert(sizeof(FWPM_SUBLAYER0) == 72);
static_assert(offsetof(FWPM_SUBLAYER0, flags) == 32);
static_assert(offsetof(FWPM_SUBLAYER0, providerKey) == 40);
static_assert(offsetof(FWPM_SUBLAYER0, providerData) == 48);
static_assert(offsetof(FWPM_SUBLAYER0, weight) == 64);
static_assert(sizeof(FWP_BYTE_BLOB) == 16);
static_assert(sizeof(FWP_BYTE_ARRAY16) == 16);
static_assert(sizeof(FWP_V4_ADDR_AND_MASK) == 8);
static_assert(sizeof(FWP_V6_ADDR_AND_MASK) == 17);

// A hidden top-level window of our own on a thread of its own, which the
// system's power broadcasts reach (a message-only window gets no
// broadcasts). Destroying it ends the window and its thread; the handler is
// not called after that.
class PowerWindow {
 public:
  virtual ~PowerWindow() = default;
};
// Called with the event (wParam) of every WM_POWERBROADCAST, on the
// window's thread.
using PowerHandler = std::function<void(WPARAM event)>;

// One interface's DNS servers as GetAdaptersAddresses lists them.
struct InterfaceDns {
  std::uint64_t luid = 0;
  bool up = false;                     // IfOperStatusUp
  std::vector<SOCKADDR_INET> servers;  // in the interface's order
};

class SystemApi {
 public:
  virtual ~SystemApi() = default;

  // iphlpapi.dll
  virtual DWORD initializeUnicastIpAddressEntry(MIB_UNICASTIPADDRESS_ROW* row) = 0;
  virtual DWORD createUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) = 0;
  virtual DWORD getIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) = 0;
  virtual DWORD setIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) = 0;
  virtual DWORD convertInterfaceLuidToIndex(const NET_LUID* luid, NET_IFINDEX* index) = 0;
  virtual DWORD initializeIpForwardEntry(MIB_IPFORWARD_ROW2* row) = 0;
  virtual DWORD createIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) = 0;
  virtual DWORD setIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) = 0;
  virtual DWORD deleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) = 0;
  virtual DWORD getBestRoute2(NET_LUID* luid, NET_IFINDEX index, const SOCKADDR_INET* source,
                              const SOCKADDR_INET* destination, ULONG sortOptions, MIB_IPFORWARD_ROW2* bestRoute,
                              SOCKADDR_INET* bestSource) = 0;

  // Change notifications: the callback runs on a system thread until the
  // registration is cancelled; cancelling waits for a callback under way (so
  // it must not be called from one).
  virtual DWORD notifyRouteChange2(ADDRESS_FAMILY family, PIPFORWARD_CHANGE_CALLBACK callback, void* context,
                                   BOOLEAN initialNotification, HANDLE* handle) = 0;
  virtual DWORD notifyIpInterfaceChange(ADDRESS_FAMILY family, PIPINTERFACE_CHANGE_CALLBACK callback, void* context,
                                        BOOLEAN initialNotification, HANDLE* handle) = 0;
  virtual DWORD notifyUnicastIpAddressChange(ADDRESS_FAMILY family, PUNICAST_IPADDRESS_CHANGE_CALLBACK callback,
                                             void* context, BOOLEAN initialNotification, HANDLE* handle) = 0;
  virtual DWORD cancelMibChangeNotify2(HANDLE handle) = 0;

  // fwpuclnt.dll
  virtual DWORD fwpmEngineOpen0(const wchar_t* serverName, UINT32 authnService, SEC_WINNT_AUTH_IDENTITY_W* authIdentity,
                                const FWPM_SESSION0* session, HANDLE* engine) = 0;
  virtual DWORD fwpmFilterAdd0(HANDLE engine, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR sd, UINT64* id) = 0;
  virtual DWORD fwpmEngineClose0(HANDLE engine) = 0;
  virtual DWORD fwpmTransactionBegin0(HANDLE engine, UINT32 flags) = 0;
  virtual DWORD fwpmTransactionCommit0(HANDLE engine) = 0;
  virtual DWORD fwpmTransactionAbort0(HANDLE engine) = 0;
  virtual DWORD fwpmProviderAdd0(HANDLE engine, const FWPM_PROVIDER0* provider, PSECURITY_DESCRIPTOR sd) = 0;
  virtual DWORD fwpmSubLayerAdd0(HANDLE engine, const FWPM_SUBLAYER0* subLayer, PSECURITY_DESCRIPTOR sd) = 0;
  virtual DWORD fwpmFilterDeleteById0(HANDLE engine, UINT64 id) = 0;
  // The blob is the engine's, given back with fwpmFreeMemory0.
  virtual DWORD fwpmGetAppIdFromFileName0(const wchar_t* fileName, FWP_BYTE_BLOB** appId) = 0;
  virtual void fwpmFreeMemory0(void** p) = 0;

  // dnsapi.dll
  virtual DWORD dnsFlushResolverCache() = 0;

  // The adapter's addresses and interfaces, and what the system says about
  // them (iphlpapi.dll, kernel32, the registry).
  // Every unicast address row of the family (AF_UNSPEC: both).
  virtual DWORD getUnicastIpAddressTable(ADDRESS_FAMILY family, std::vector<MIB_UNICASTIPADDRESS_ROW>& rows) = 0;
  virtual DWORD deleteUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) = 0;
  // The interface's alias (its name as shown) and whether it is up, from
  // GetIfEntry2 on its LUID.
  virtual DWORD getInterfaceState(const NET_LUID* luid, std::wstring& alias, bool& up) = 0;
  // Whether IPv6 is turned off for tunnel or for all other interfaces:
  // HKLM\SYSTEM\CurrentControlSet\Services\Tcpip6\Parameters
  // DisabledComponents with bit 0x01 or 0x10 set (learn.microsoft.com,
  // "Guidance for configuring IPv6 in Windows for advanced users").
  virtual bool ipv6TurnedOff() = 0;
  // The console's OEM code page (GetOEMCP), in which netsh writes.
  virtual UINT oemCodePage() = 0;
  // Every interface's DNS servers (GetAdaptersAddresses, both families), in
  // the order the system lists the interfaces.
  virtual DWORD getInterfaceDnsServers(std::vector<InterfaceDns>& out) = 0;

  // kernel32: the system directory (no trailing separator) into `dir`.
  virtual DWORD getSystemDirectory(std::wstring& dir) = 0;

  // Runs a program with its window hidden, its standard output and error
  // collected together into `output`, bound to ctx (killed when it ends).
  // Fails when the program cannot start, exits non-zero or is killed; the
  // output collected so far is in `output` either way.
  virtual Status runHidden(const Context& ctx, const std::wstring& program, const std::vector<std::wstring>& args,
                           std::string& output) = 0;

  // user32: the power broadcasts, through a window as PowerWindow says.
  // Fails (with the system's code) where no such window can be made, as in
  // a session without a desktop.
  virtual Result<std::unique_ptr<PowerWindow>> watchPower(PowerHandler onPower) = 0;
};

std::shared_ptr<SystemApi> makeSystemApi();

}  // namespace tv::vpn::win
