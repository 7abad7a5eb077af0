/*
 * Carries IP packets between a Linux TUN descriptor and the PacketDevice interface. openTun
 * obtains the descriptor and an eventfd and hands both to one object, which closes them from then
 * on. Reads and writes hold mu_ shared and can run side by side; closing takes it exclusively, so
 * neither descriptor number can be closed and reused under a running call. A reader blocked in
 * poll holds the shared lock as well, which is why closing signals the eventfd first. With
 * offloads packets pass through io_ in batches, otherwise each system call carries one.
 */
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
#include <shared_mutex>

#include "base/once.h"
#include "wireguard/tun.h"
#include "wireguard/vnet_tun_linux.h"

namespace tv::wireguard {
namespace {

// Packets a read may return: one TSO packet of 64 KiB cut at the smallest
// MTU is about 50 segments.
constexpr std::size_t kOffloadBatch = 64;

class Tun final : public PacketDevice {
 public:
  Tun(OpenedTun t, int wake) : fd_(t.fd), wake_(wake), name_(std::move(t.name)), events_(4) {
    if (t.offload) io_.emplace(fd_);
    events_.send(DeviceEvent::up);
  }
  ~Tun() override { (void)close(); }

  Result<std::size_t> read(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes,
                           std::size_t offset) override {
    std::shared_lock lock(mu_);
    for (;;) {
      if (closed_) return Error::posix(EBADF, "file already closed");
      if (io_) {
        auto n = io_->read(buffers, sizes, offset);
        // A short buffer is handed on unwrapped; readLoop tests for that error, drops the packet
        // and reads on.
        if (!n) return n.error().is(kShortBuffer) ? n.error() : n.error().wrap("read " + name_);
        // A count of zero is no result to return, so it goes on to the poll like EAGAIN below.
        if (*n) return n;
      } else {
        auto n = ::read(fd_, buffers[0].data() + offset, buffers[0].size() - offset);
        if (n >= 0) {
          sizes[0] = static_cast<std::size_t>(n);
          return std::size_t{1};
        }
        if (errno != EAGAIN && errno != EINTR) return Error::posix(errno).wrap("read " + name_);
      }
      pollfd pf[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(pf, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Error::posix(errno);
      }
      // The eventfd is never read, so once signalled it stays readable and wakes each waiting
      // reader, even one that reaches poll later.
      if (pf[1].revents) return Error::posix(EBADF, "file already closed");
    }
  }

  Result<std::size_t> write(std::span<const std::span<const std::uint8_t>> buffers, std::size_t offset) override {
    std::shared_lock lock(mu_);
    if (closed_) return Error::posix(EBADF, "file already closed");
    if (io_) {
      auto n = io_->write(buffers, offset);
      if (!n) return n.error().wrap("write " + name_);
      return n;
    }
    std::size_t done = 0;
    for (auto b : buffers) {
      auto n = ::write(fd_, b.data() + offset, b.size() - offset);
      // A packet refused with EAGAIN is dropped but still counted, so the rest of the batch goes
      // on.
      if (n < 0 && errno != EAGAIN) return Error::posix(errno).wrap("write " + name_);
      ++done;
    }
    return done;
  }

  Result<int> mtu() override {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return Error::posix(errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    int rc = ::ioctl(s, SIOCGIFMTU, &ifr);
    // Saved at once, because closing the socket may overwrite errno.
    int err = errno;
    ::close(s);
    if (rc != 0) return Error::posix(err).wrap("SIOCGIFMTU");
    return ifr.ifr_mtu;
  }

  EventChannel& events() override { return events_; }

  Status close() override {
    // Only the first caller gets past here, so the destructor after an explicit close does not
    // touch the descriptors again.
    if (!once_.claim()) return {};
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    {
      std::unique_lock lock(mu_);
      closed_ = true;
      ::close(fd_);
      ::close(wake_);
    }
    events_.close();
    return {};
  }

  std::size_t batchSize() const override { return io_ ? kOffloadBatch : 1; }
  std::string name() const override { return name_; }

 private:
  int fd_;
  int wake_;
  std::string name_;
  EventChannel events_;
  std::optional<VnetTunIo> io_;  // with offloads
  std::shared_mutex mu_;
  bool closed_ = false;
  OnceFlag once_;
};

}  // namespace

Result<std::shared_ptr<PacketDevice>> openTun(const std::string& name) {
  // IFNAMSIZ is 16 and includes the terminating null: a name of 15 characters passes, one of 16 is
  // refused.
  if (name.size() >= IFNAMSIZ) return Error("interface name too long");
  auto t = openTunDescriptor(name, tunOffloadWanted());
  if (!t) return t.error().wrap("TUNSETIFF");
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(t->fd);
    return Error::posix(err).wrap("eventfd");
  }
  return std::shared_ptr<PacketDevice>(std::make_shared<Tun>(std::move(*t), wake));
}

}  // namespace tv::wireguard
