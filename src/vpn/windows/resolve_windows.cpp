#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "vpn/windows/resolve.h"

namespace tv::vpn::win {
namespace {

DWORD startWinsock() {
  static const DWORD result = [] {
    WSADATA data;
    return static_cast<DWORD>(WSAStartup(MAKEWORD(2, 2), &data));
  }();
  return result;
}

// Both families, as the system's resolver gives them.
Result<std::vector<IpAddr>> lookUp(const std::wstring& host) {
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* res = nullptr;
  int code = GetAddrInfoW(host.c_str(), nullptr, &hints, &res);
  if (code != 0) return Error::windows(static_cast<DWORD>(code)).wrap("GetAddrInfoW");
  std::vector<IpAddr> found;
  for (auto* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      std::array<std::uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      found.push_back(IpAddr::v4(b));
    } else if (a->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      std::array<std::uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      found.push_back(IpAddr::v6(b, sin6->sin6_scope_id ? std::to_string(sin6->sin6_scope_id) : ""));
    }
  }
  FreeAddrInfoW(res);
  return found;
}

}  // namespace

Result<std::vector<IpAddr>> resolveHost(const Context& ctx, const std::string& host) {
  if (ctx.done()) return *ctx.err();
  if (DWORD code = startWinsock()) return Error::windows(code).wrap("WSAStartup");
  return awaitDetached<std::vector<IpAddr>>(ctx, [wide = toWide(host)] { return lookUp(wide); });
}

Result<std::vector<IpAddr>> peerNameServers(SystemApi& api, std::uint64_t adapterLuid) {
  std::vector<InterfaceDns> interfaces;
  if (DWORD code = api.getInterfaceDnsServers(interfaces)) return Error::windows(code).wrap("GetAdaptersAddresses");
  std::vector<IpAddr> first, last;
  auto known = [&](const IpAddr& a) {
    return std::find(first.begin(), first.end(), a) != first.end() ||
           std::find(last.begin(), last.end(), a) != last.end();
  };
  for (const auto& i : interfaces) {
    if (!i.up || (adapterLuid && i.luid == adapterLuid)) continue;
    for (const auto& s : i.servers) {
      IpAddr a;
      if (s.si_family == AF_INET) {
        std::array<std::uint8_t, 4> b;
        std::memcpy(b.data(), &s.Ipv4.sin_addr, 4);
        a = IpAddr::v4(b);
      } else if (s.si_family == AF_INET6) {
        std::array<std::uint8_t, 16> b;
        std::memcpy(b.data(), &s.Ipv6.sin6_addr, 16);
        // A link-local server is reached through its interface.
        ULONG scope = s.Ipv6.sin6_scope_id;
        a = IpAddr::v6(b, (b[0] == 0xfe && (b[1] & 0xc0) == 0x80 && scope) ? std::to_string(scope) : std::string());
      } else {
        continue;
      }
      if (a.isUnspecified() || known(a)) continue;
      bool siteLocal = a.is6() && a.bytes()[0] == 0xfe && (a.bytes()[1] & 0xc0) == 0xc0;
      (a.isLoopback() || siteLocal ? last : first).push_back(a);
    }
  }
  first.insert(first.end(), last.begin(), last.end());
  return first;
}

}  // namespace tv::vpn::win
