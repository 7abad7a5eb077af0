#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "vpn/udp_bind.h"

namespace tv::wireguard {
namespace {

// One opened socket. Receivers and senders hold it shared while they use the
// descriptors; shutdown() wakes the receivers and closes both descriptors.
struct Socket {
  int fd = -1;
  int wake = -1;
  std::shared_mutex mu;
  bool closed = false;

  ~Socket() { shutdown(); }

  void shutdown() {
    if (wake >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    }
    std::unique_lock lock(mu);
    if (closed) return;
    closed = true;
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
    fd = wake = -1;
  }
};

EndpointPtr endpointFrom(const sockaddr_in6& sa) {
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), &sa.sin6_addr, 16);
  std::uint16_t port = ntohs(sa.sin6_port);
  static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b.data(), mapped, 12) == 0)
    return std::make_shared<StdEndpoint>(IpAddr::v4({b[12], b[13], b[14], b[15]}), port);
  std::string zone;
  if (sa.sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(sa.sin6_scope_id, name)) zone = name;
  }
  return std::make_shared<StdEndpoint>(IpAddr::v6(b, zone), port);
}

sockaddr_in6 sockaddrOf(const StdEndpoint& ep) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(ep.port());
  auto ip = ep.ip();
  if (ip.is4()) {
    auto b4 = ip.bytes4();
    std::uint8_t* a = reinterpret_cast<std::uint8_t*>(&sa.sin6_addr);
    a[10] = a[11] = 0xff;
    std::memcpy(a + 12, b4.data(), 4);
  } else {
    std::memcpy(&sa.sin6_addr, ip.bytes().data(), 16);
    if (!ip.zone().empty()) sa.sin6_scope_id = if_nametoindex(ip.zone().c_str());
  }
  return sa;
}

class UdpBind final : public Bind {
 public:
  Result<OpenedBind> open(std::uint16_t port) override {
    std::lock_guard lock(mu_);
    if (sock_) return bindAlreadyOpenError();
    auto s = std::make_shared<Socket>();
    s->fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s->fd < 0) return Error::posix(errno).wrap("socket");
    int off = 0;
    ::setsockopt(s->fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    int size = 4 << 20;
    ::setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(s->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_any;
    if (::bind(s->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      return Error::posix(errno).wrap("listen udp :" + std::to_string(port) + ": bind");
    socklen_t len = sizeof sa;
    if (::getsockname(s->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return Error::posix(errno).wrap("getsockname");
    if (mark_ != 0) ::setsockopt(s->fd, SOL_SOCKET, SO_MARK, &mark_, sizeof mark_);
    s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wake < 0) return Error::posix(errno).wrap("eventfd");
    sock_ = s;
    OpenedBind out;
    out.port = ntohs(sa.sin6_port);
    out.receivers.push_back([s, last = EndpointPtr()](std::span<const std::span<std::uint8_t>> bufs,
                                                      std::span<std::size_t> sizes,
                                                      std::span<EndpointPtr> eps) mutable -> Result<std::size_t> {
      std::shared_lock lock(s->mu);
      for (;;) {
        if (s->closed) return netClosedError();
        pollfd pf[2] = {{s->fd, POLLIN, 0}, {s->wake, POLLIN, 0}};
        if (::poll(pf, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return Error::posix(errno);
        }
        if (pf[1].revents) return netClosedError();
        sockaddr_in6 from{};
        socklen_t fl = sizeof from;
        auto n =
            ::recvfrom(s->fd, bufs[0].data(), bufs[0].size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
          return Error::posix(errno);
        }
        if (from.sin6_family != AF_INET6) {
          sizes[0] = 0;
          return std::size_t{1};
        }
        // Most datagrams come from the same place: reuse its endpoint.
        auto ep = endpointFrom(from);
        if (!last || !last->equals(*ep)) last = ep;
        eps[0] = last;
        sizes[0] = static_cast<std::size_t>(n);
        return std::size_t{1};
      }
    });
    return out;
  }

  Status close() override {
    std::shared_ptr<Socket> s;
    {
      std::lock_guard lock(mu_);
      s.swap(sock_);
    }
    if (s) s->shutdown();
    return {};
  }

  Status setMark(std::uint32_t mark) override {
    std::lock_guard lock(mu_);
    mark_ = mark;
    if (sock_) {
      std::shared_lock slock(sock_->mu);
      if (!sock_->closed && ::setsockopt(sock_->fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
        return Error::posix(errno).wrap("setsockopt SO_MARK");
    }
    return {};
  }

  Status send(std::span<const std::span<const std::uint8_t>> buffers, const Endpoint& to) override {
    auto* ep = dynamic_cast<const StdEndpoint*>(&to);
    if (!ep) return wrongEndpointTypeError();
    std::shared_ptr<Socket> s;
    {
      std::lock_guard lock(mu_);
      s = sock_;
    }
    if (!s) return netClosedError();
    auto sa = sockaddrOf(*ep);
    std::shared_lock lock(s->mu);
    if (s->closed) return netClosedError();
    for (auto b : buffers) {
      for (;;) {
        auto n = ::sendto(s->fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        if (errno == ENOBUFS || errno == EAGAIN) {
          // The queue is full: wait for room instead of dropping.
          pollfd pf{s->fd, POLLOUT, 0};
          ::poll(&pf, 1, 100);
          continue;
        }
        return Error::posix(errno).wrap("write udp " + ep->toString());
      }
    }
    return {};
  }

  Result<EndpointPtr> parseEndpoint(std::string_view text) override {
    auto ep = StdEndpoint::parse(text);
    if (!ep) return std::move(ep).error();
    return EndpointPtr(*ep);
  }

  std::size_t batchSize() const override { return 1; }

 private:
  std::mutex mu_;
  std::shared_ptr<Socket> sock_;
  std::uint32_t mark_ = 0;
};

}  // namespace

std::shared_ptr<Bind> makeUdpBind() { return std::make_shared<UdpBind>(); }

}  // namespace tv::wireguard
