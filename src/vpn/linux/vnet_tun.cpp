#include "vpn/linux/vnet_tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tv::vpn::sys {
namespace {

// The kernel's largest TSO packet behind its header, with room to spare.
constexpr std::size_t kReadBufferSize = offload::kVirtioHeaderSize + 65536 + 256;

// One attempt; a kernel that refuses the offloads gives no descriptor.
Result<OpenedTun> openOnce(const std::string& name, bool offload) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error::posix(errno);
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.c_str(), std::min<std::size_t>(name.size(), IFNAMSIZ - 1));
  ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0));
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int e = errno;
    ::close(fd);
    return Error::posix(e);
  }
  OpenedTun t{fd, std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ)), offload};
  if (offload) {
    int size = static_cast<int>(offload::kVirtioHeaderSize);
    unsigned flags = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (::ioctl(fd, TUNSETVNETHDRSZ, &size) != 0 || ::ioctl(fd, TUNSETOFFLOAD, flags) != 0) {
      ::close(fd);
      return OpenedTun{};  // refused: no descriptor
    }
  }
  return t;
}

}  // namespace

bool tunOffloadWanted() {
  const char* v = std::getenv("TORVANE_TUN_OFFLOAD");
  return !v || std::strcmp(v, "0") != 0;
}

Result<OpenedTun> openTunDescriptor(const std::string& name, bool offload) {
  if (offload) {
    auto t = openOnce(name, true);
    // A refused interface was not persistent: closing its descriptor removed
    // it, so it can be made again the plain way.
    if (!t || t->fd >= 0) return t;
  }
  return openOnce(name, false);
}

VnetTunIo::VnetTunIo(int fd) : fd_(fd), buf_(kReadBufferSize) {}

Result<std::size_t> VnetTunIo::read(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes,
                                    std::size_t offset) {
  std::lock_guard lock(readMu_);
  std::size_t n = 0;
  std::size_t room = std::min(buffers.size(), sizes.size());
  for (;;) {
    while (n < room && next_ < pending_.count()) {
      auto out = offset <= buffers[n].size() ? buffers[n].subspan(offset) : std::span<std::uint8_t>{};
      if (!pending_.write(next_, out)) {
        // Not one of this packet's segments would fit.
        next_ = pending_.count();
        Error e("segment longer than the read buffer", kShortBuffer);
        drops_.count(e);
        if (n == 0) return e;
        break;
      }
      sizes[n++] = pending_.size(next_++);
    }
    if (n == room) return n;
    ssize_t got = ::read(fd_, buf_.data(), buf_.size());
    if (got < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN) return n;
      return Error::posix(e);
    }
    auto size = static_cast<std::size_t>(got);
    if (size < offload::kVirtioHeaderSize) {
      drops_.count(Error("no virtio header", offload::kShortPacket));
      continue;
    }
    auto header = offload::VirtioHeader::decode(std::span(buf_).first<offload::kVirtioHeaderSize>());
    auto s = offload::Segments::parse(
        header, std::span(buf_).subspan(offload::kVirtioHeaderSize, size - offload::kVirtioHeaderSize));
    if (!s) {
      drops_.count(s.error());
      continue;
    }
    pending_ = *s;
    next_ = 0;
  }
}

Result<std::size_t> VnetTunIo::write(std::span<const std::span<const std::uint8_t>> buffers, std::size_t offset) {
  thread_local offload::Coalesced plan;
  thread_local std::vector<std::span<const std::uint8_t>> packets;
  thread_local std::vector<iovec> iov;
  packets.clear();
  for (auto b : buffers) packets.push_back(offset <= b.size() ? b.subspan(offset) : std::span<const std::uint8_t>{});
  offload::coalesce(packets, plan);
  int refused = 0;
  for (const auto& item : plan.items) {
    iov.clear();
    iov.push_back({plan.heads.data() + item.headBegin, item.headLength});
    for (std::uint32_t m = 0; m < item.memberCount; ++m) {
      auto p = packets[plan.members[item.memberBegin + m]].subspan(item.skip);
      iov.push_back({const_cast<std::uint8_t*>(p.data()), p.size()});
    }
    for (;;) {
      if (::writev(fd_, iov.data(), static_cast<int>(iov.size())) >= 0) break;
      int e = errno;
      if (e == EINTR) continue;
      // A full queue drops, as a congested link would.
      if (e == EAGAIN || e == ENOBUFS) break;
      if (e == EINVAL) {
        refused = e;
        break;
      }
      return Error::posix(e);
    }
  }
  if (refused) return Error::posix(refused);
  return buffers.size();
}

offload::DropCounts VnetTunIo::drops() {
  std::lock_guard lock(readMu_);
  return drops_;
}

}  // namespace tv::vpn::sys
