// The Windows calls of the network layer, behind one interface: adapter
// addresses and interface settings, routes, the best-route lookup, the WFP
// filter engine, the DNS cache, the system directory and hidden helper
// programs. The layer (netconf.h) is written over this interface only, so its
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

  // fwpuclnt.dll
  virtual DWORD fwpmEngineOpen0(const wchar_t* serverName, UINT32 authnService, SEC_WINNT_AUTH_IDENTITY_W* authIdentity,
                                const FWPM_SESSION0* session, HANDLE* engine) = 0;
  virtual DWORD fwpmFilterAdd0(HANDLE engine, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR sd, UINT64* id) = 0;
  virtual DWORD fwpmEngineClose0(HANDLE engine) = 0;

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

  // kernel32: the system directory (no trailing separator) into `dir`.
  virtual DWORD getSystemDirectory(std::wstring& dir) = 0;

  // Runs a program with its window hidden, its standard output and error
  // collected together into `output`, bound to ctx (killed when it ends).
  // Fails when the program cannot start, exits non-zero or is killed; the
  // output collected so far is in `output` either way.
  virtual Status runHidden(const Context& ctx, const std::wstring& program, const std::vector<std::wstring>& args,
                           std::string& output) = 0;
};

std::shared_ptr<SystemApi> makeSystemApi();

}  // namespace tv::vpn::win
