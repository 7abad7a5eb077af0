#include "vpn/linux/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "vpn/messages.h"

namespace tv::vpn::sys {
namespace {

// The length an IP packet's header claims for the whole packet; 0 when the
// bytes are too few to tell.
std::size_t declaredLength(std::span<const std::uint8_t> p) {
  if (p.empty()) return 0;
  int version = p[0] >> 4;
  if (version == 4 && p.size() >= 4) return (std::size_t{p[2]} << 8) | p[3];
  if (version == 6 && p.size() >= 6) return 40 + ((std::size_t{p[4]} << 8) | p[5]);
  return 0;
}

}  // namespace

Result<std::shared_ptr<TunDevice>> TunDevice::open(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return Error::posix(EINVAL, kTextBadAdapterName);
  auto t = openTunDescriptor(name, tunOffloadWanted());
  if (!t) return t.error().wrap(kTextCreatingTun);
  int fd = t->fd;
  ifreq q{};
  std::memcpy(q.ifr_name, t->name.c_str(), t->name.size());
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int indexResult = sock < 0 ? -1 : ::ioctl(sock, SIOCGIFINDEX, &q);
  int e = errno;
  if (sock >= 0) ::close(sock);
  if (indexResult != 0) {
    ::close(fd);
    return Error::posix(e).wrap(kTextCreatingTun);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e2 = errno;
    ::close(fd);
    return Error::posix(e2);
  }
  return std::shared_ptr<TunDevice>(
      new TunDevice(fd, wake, static_cast<std::uint32_t>(q.ifr_ifindex), std::move(t->name), t->offload));
}

TunDevice::~TunDevice() { (void)close(); }

Error TunDevice::fail(Error e) {
  failures_.offer(e);
  return e;
}

bool TunDevice::enterRead() {
  std::unique_lock lk(mu_);
  if (closed_) return false;
  std::lock_guard rl(readersMu_);
  ++readers_;
  return true;
}

void TunDevice::leaveRead() {
  {
    std::lock_guard rl(readersMu_);
    --readers_;
  }
  readersCv_.notify_all();
}

// Calls attempt until it has a result, waiting for the descriptor to become
// readable (or the device to close) whenever it has none yet.
template <class Attempt>
Result<std::size_t> TunDevice::readWhenReady(Attempt attempt) {
  if (!enterRead()) return Error("EOF", kEndOfStream);
  struct Leave {
    TunDevice* d;
    ~Leave() { d->leaveRead(); }
  } leave{this};

  for (;;) {
    {
      std::shared_lock lk(mu_);
      if (closed_) return Error("EOF", kEndOfStream);
    }
    if (std::optional<Result<std::size_t>> got = attempt()) return std::move(*got);
    pollfd fds[2] = {{wake_, POLLIN, 0}, {fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Error::posix(errno).wrap("TUN wait");
    }
    if (fds[0].revents) return Error("EOF", kEndOfStream);
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) return fail(Error::posix(EIO).wrap("TUN read"));
  }
}

Result<std::size_t> TunDevice::read(std::span<std::uint8_t> buf) {
  if (io_) {
    std::span<std::uint8_t> one[1] = {buf};
    std::size_t size[1] = {0};
    auto n = readPackets(one, size, 0);
    if (!n) return n.error();
    return size[0];
  }
  return readWhenReady([&]() -> std::optional<Result<std::size_t>> {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) {
        // The kernel cuts a packet that does not fit without saying so; the
        // IP header tells how long it was. The packet is lost either way.
        if (declaredLength(buf.first(static_cast<std::size_t>(n))) > static_cast<std::size_t>(n))
          return Error("short buffer", kShortBuffer);
        return static_cast<std::size_t>(n);
      }
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN) return std::nullopt;
      return fail(Error::posix(e).wrap("TUN read"));
    }
  });
}

Result<std::size_t> TunDevice::readPackets(std::span<const std::span<std::uint8_t>> buffers,
                                           std::span<std::size_t> sizes, std::size_t offset) {
  if (!io_) return Device::readPackets(buffers, sizes, offset);
  return readWhenReady([&]() -> std::optional<Result<std::size_t>> {
    auto n = io_->read(buffers, sizes, offset);
    if (!n) {
      // A segment too long for the caller's buffer is lost, nothing more.
      if (n.error().is(kShortBuffer)) return n.error();
      return fail(n.error().wrap("TUN read"));
    }
    if (*n) return n;
    return std::nullopt;
  });
}

Result<std::size_t> TunDevice::writePackets(std::span<const std::span<const std::uint8_t>> buffers,
                                            std::size_t offset) {
  if (!io_) return Device::writePackets(buffers, offset);
  for (auto b : buffers)
    if (b.size() <= offset || b.size() - offset > 65535) return Error(kTextBadPacketSize);
  std::shared_lock lk(mu_);
  if (closed_) return closedPipeError();
  auto n = io_->write(buffers, offset);
  if (n) return n;
  // Not an IP packet the kernel accepts: that packet's fault, not the device's.
  if (n.error().posixCode() == EINVAL) return n.error().wrap("TUN write");
  return fail(n.error().wrap("TUN write"));
}

Result<std::size_t> TunDevice::write(std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet.size() > 65535) return Error(kTextBadPacketSize);
  if (io_) {
    std::span<const std::uint8_t> one[1] = {packet};
    auto n = writePackets(one, 0);
    if (!n) return n.error();
    return packet.size();
  }
  std::shared_lock lk(mu_);
  if (closed_) return closedPipeError();
  for (;;) {
    ssize_t n = ::write(fd_, packet.data(), packet.size());
    if (n >= 0) return packet.size();
    int e = errno;
    if (e == EINTR) continue;
    // A full queue drops the packet, as a congested link would.
    if (e == EAGAIN || e == ENOBUFS) return packet.size();
    // Not an IP packet the kernel accepts: that packet's fault, not the device's.
    if (e == EINVAL) return Error::posix(e).wrap("TUN write");
    return fail(Error::posix(e).wrap("TUN write"));
  }
}

void TunDevice::onClose(std::function<void()> fn) {
  std::lock_guard lk(hooksMu_);
  hooks_.push_back(std::move(fn));
}

Status TunDevice::close() {
  closeOnce_.call([this] {
    {
      std::unique_lock lk(mu_);
      closed_ = true;
    }
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    {
      std::unique_lock rl(readersMu_);
      readersCv_.wait(rl, [&] { return readers_ == 0; });
    }
    std::unique_lock lk(mu_);  // waits for writers still inside
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard hl(hooksMu_);
      hooks.swap(hooks_);
    }
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
    ::close(fd_);  // the interface, its addresses and routes go with it
    ::close(wake_);
  });
  return {};
}

}  // namespace tv::vpn::sys
