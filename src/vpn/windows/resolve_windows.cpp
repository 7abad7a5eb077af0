#include <winsock2.h>
#include <ws2tcpip.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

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

struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int code = 0;
  std::vector<IpAddr> found;
};

void lookUp(const std::shared_ptr<Lookup>& st, const std::wstring& host) {
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* res = nullptr;
  int code = GetAddrInfoW(host.c_str(), nullptr, &hints, &res);
  std::vector<IpAddr> found;
  for (auto* a = res; code == 0 && a; a = a->ai_next) {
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
  if (res) FreeAddrInfoW(res);
  {
    std::lock_guard lk(st->mu);
    st->done = true;
    st->code = code;
    st->found = std::move(found);
  }
  st->cv.notify_all();
}

}  // namespace

Result<std::vector<IpAddr>> resolveHost(const Context& ctx, const std::string& host) {
  if (ctx.done()) return *ctx.err();
  if (DWORD code = startWinsock()) return Error::windows(code).wrap("WSAStartup");
  auto st = std::make_shared<Lookup>();
  std::thread([st, wide = toWide(host)] { lookUp(st, wide); }).detach();
  auto wake = ctx.onDone([st] {
    std::lock_guard lk(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock lk(st->mu);
  st->cv.wait(lk, [&] { return st->done || ctx.done(); });
  if (!st->done) return *ctx.err();
  if (st->code != 0) return Error::windows(static_cast<DWORD>(st->code)).wrap("GetAddrInfoW");
  return st->found;
}

}  // namespace tv::vpn::win
