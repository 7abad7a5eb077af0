#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "provision/socket.h"

namespace tv::provision {
namespace {

// How often a connection attempt looks at its context.
constexpr int kConnectSliceMs = 50;

static_assert(sizeof(sockaddr_storage) <= sizeof(SocketAddress::bytes));

}  // namespace

Result<std::vector<SocketAddress>> resolveTcp(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  auto service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc == EAI_SYSTEM) return Error::posix(errno).wrap("lookup " + host);
  if (rc != 0) return Error("lookup " + host + ": " + gai_strerror(rc));
  std::vector<SocketAddress> out;
  for (auto* a = res; a; a = a->ai_next) {
    SocketAddress sa;
    std::memcpy(sa.bytes.data(), a->ai_addr, a->ai_addrlen);
    sa.len = static_cast<int>(a->ai_addrlen);
    out.push_back(sa);
  }
  freeaddrinfo(res);
  return out;
}

Result<SocketHandle> connectAddress(const Context& ctx, const SocketAddress& sa) {
  sockaddr_storage addr{};
  std::memcpy(&addr, sa.bytes.data(), sizeof addr);
  auto len = static_cast<socklen_t>(sa.len);
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::posix(errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    if (errno != EINPROGRESS) {
      int e = errno;
      ::close(fd);
      return Error::posix(e);
    }
    for (;;) {
      if (ctx.done()) {
        ::close(fd);
        return *ctx.err();
      }
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, kConnectSliceMs);
      if (n < 0 && errno != EINTR) {
        int e = errno;
        ::close(fd);
        return Error::posix(e);
      }
      if (n > 0) break;
    }
    int err = 0;
    socklen_t el = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) {
      ::close(fd);
      return Error::posix(err);
    }
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return static_cast<SocketHandle>(fd);
}

Status initSockets() { return {}; }

Result<std::pair<SocketHandle, SocketHandle>> socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return Error::posix(errno);
  return std::pair<SocketHandle, SocketHandle>{fds[0], fds[1]};
}

void shutdownSocket(SocketHandle s) {
  if (s != kNoSocket) ::shutdown(static_cast<int>(s), SHUT_RDWR);
}

void closeSocket(SocketHandle s) {
  if (s != kNoSocket) ::close(static_cast<int>(s));
}

Result<std::size_t> sendSome(SocketHandle s, std::span<const std::uint8_t> data) {
  for (;;) {
    auto n = ::send(static_cast<int>(s), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::posix(errno);
  }
}

Result<std::size_t> recvSome(SocketHandle s, std::span<std::uint8_t> buf) {
  for (;;) {
    auto n = ::recv(static_cast<int>(s), buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::posix(errno);
  }
}

void waitSocket(SocketHandle s, bool read, bool write, int timeoutMs) {
  pollfd p{static_cast<int>(s), static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
  ::poll(&p, 1, timeoutMs);
}

}  // namespace tv::provision
