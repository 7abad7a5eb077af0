#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "base/text.h"
#include "provision/socket.h"

namespace tv::provision {
namespace {

constexpr int kConnectSliceMs = 50;

SOCKET sock(SocketHandle s) { return static_cast<SOCKET>(s); }

Error lastSocketError() { return Error::windows(static_cast<std::uint32_t>(WSAGetLastError())); }

static_assert(sizeof(sockaddr_storage) <= sizeof(SocketAddress::bytes));

}  // namespace

Result<std::vector<SocketAddress>> resolveTcp(const std::string& host, std::uint16_t port) {
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  ADDRINFOW* res = nullptr;
  auto whost = toWide(host);
  auto wport = std::to_wstring(port);
  int rc = GetAddrInfoW(whost.c_str(), wport.c_str(), &hints, &res);
  if (rc != 0) return Error::windows(static_cast<std::uint32_t>(rc)).wrap("lookup " + host);
  std::vector<SocketAddress> out;
  for (auto* a = res; a; a = a->ai_next) {
    SocketAddress sa;
    std::memcpy(sa.bytes.data(), a->ai_addr, a->ai_addrlen);
    sa.len = static_cast<int>(a->ai_addrlen);
    out.push_back(sa);
  }
  FreeAddrInfoW(res);
  return out;
}

Result<SocketHandle> connectAddress(const Context& ctx, const SocketAddress& sa) {
  sockaddr_storage addr{};
  std::memcpy(&addr, sa.bytes.data(), sizeof addr);
  auto len = static_cast<int>(sa.len);
  SOCKET s = ::socket(addr.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return lastSocketError();
  u_long nb = 1;
  ::ioctlsocket(s, FIONBIO, &nb);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
      auto e = lastSocketError();
      ::closesocket(s);
      return e;
    }
    for (;;) {
      if (ctx.done()) {
        ::closesocket(s);
        return *ctx.err();
      }
      fd_set w, x;
      FD_ZERO(&w);
      FD_ZERO(&x);
      FD_SET(s, &w);
      FD_SET(s, &x);
      timeval tv{0, kConnectSliceMs * 1000};
      int n = ::select(0, nullptr, &w, &x, &tv);
      if (n == SOCKET_ERROR) {
        auto e = lastSocketError();
        ::closesocket(s);
        return e;
      }
      if (n > 0) break;
    }
    int err = 0;
    int el = sizeof err;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &el);
    if (err != 0) {
      ::closesocket(s);
      return Error::windows(static_cast<std::uint32_t>(err));
    }
  }
  nb = 0;
  ::ioctlsocket(s, FIONBIO, &nb);
  return static_cast<SocketHandle>(s);
}

Status initSockets() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] {
    WSADATA d;
    rc = WSAStartup(MAKEWORD(2, 2), &d);
  });
  if (rc != 0) return Error::windows(static_cast<std::uint32_t>(rc)).wrap("WSAStartup");
  return {};
}

// Windows has no socketpair: a loopback listener that accepts exactly the
// connection we made (its address checked, so no other program can slip in).
Result<std::pair<SocketHandle, SocketHandle>> socketPair() {
  SOCKET l = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (l == INVALID_SOCKET) return lastSocketError();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int al = sizeof a;
  SOCKET c = INVALID_SOCKET, s = INVALID_SOCKET;
  auto fail = [&] {
    auto e = lastSocketError();
    if (c != INVALID_SOCKET) ::closesocket(c);
    if (s != INVALID_SOCKET) ::closesocket(s);
    ::closesocket(l);
    return e;
  };
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &al) != 0)
    return fail();
  c = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (c == INVALID_SOCKET || ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail();
  sockaddr_in mine{}, peer{};
  int ml = sizeof mine, pl = sizeof peer;
  if (::getsockname(c, reinterpret_cast<sockaddr*>(&mine), &ml) != 0) return fail();
  s = ::accept(l, reinterpret_cast<sockaddr*>(&peer), &pl);
  if (s == INVALID_SOCKET) return fail();
  if (peer.sin_port != mine.sin_port || peer.sin_addr.s_addr != mine.sin_addr.s_addr) {
    WSASetLastError(WSAECONNREFUSED);
    return fail();
  }
  ::closesocket(l);
  return std::pair<SocketHandle, SocketHandle>{static_cast<SocketHandle>(s), static_cast<SocketHandle>(c)};
}

void shutdownSocket(SocketHandle s) {
  if (s != kNoSocket) ::shutdown(sock(s), SD_BOTH);
}

void closeSocket(SocketHandle s) {
  if (s != kNoSocket) ::closesocket(sock(s));
}

Result<std::size_t> sendSome(SocketHandle s, std::span<const std::uint8_t> data) {
  int n = ::send(sock(s), reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0);
  if (n == SOCKET_ERROR) return lastSocketError();
  return static_cast<std::size_t>(n);
}

Result<std::size_t> recvSome(SocketHandle s, std::span<std::uint8_t> buf) {
  int n = ::recv(sock(s), reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
  if (n == SOCKET_ERROR) return lastSocketError();
  return static_cast<std::size_t>(n);
}

void waitSocket(SocketHandle s, bool read, bool write, int timeoutMs) {
  fd_set r, w, x;
  FD_ZERO(&r);
  FD_ZERO(&w);
  FD_ZERO(&x);
  if (read) FD_SET(sock(s), &r);
  if (write) FD_SET(sock(s), &w);
  FD_SET(sock(s), &x);
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::select(0, &r, &w, &x, &tv);
}

}  // namespace tv::provision
