#include <winsock2.h>
#include <ws2tcpip.h>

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

}  // namespace tv::vpn::win
