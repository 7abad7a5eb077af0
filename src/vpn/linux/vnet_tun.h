// A Linux TUN descriptor with virtio headers and TCP segmentation offload:
// the kernel hands over TCP packets of up to 64 KiB, cut here into the
// segments they stand for, and takes batches of our TCP segments merged back
// into such packets (offload.h). One read or write system call then moves up
// to 64 KiB instead of one packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "vpn/offload.h"

namespace tv::vpn::sys {

// Whether offloads are to be tried: yes, unless TORVANE_TUN_OFFLOAD is "0".
bool tunOffloadWanted();

struct OpenedTun {
  int fd = -1;       // non-blocking, close-on-exec
  std::string name;  // as the kernel named the interface
  bool offload = false;
};

// Creates TUN interface `name` (IFF_TUN | IFF_NO_PI). With `offload`, asks for
// virtio headers and checksum, TSO4 and TSO6 offloads; a kernel that refuses
// them gets the interface made again without.
Result<OpenedTun> openTunDescriptor(const std::string& name, bool offload);

// Reads and writes whole IP packets on a descriptor opened with offloads.
// Reads come from one thread at a time (others wait); writes from any.
class VnetTunIo {
 public:
  explicit VnetTunIo(int fd);

  // Fills up to buffers.size() buffers with packets waiting in the kernel,
  // each at `offset`, without blocking: 0 when none waits. Segments that do
  // not fit this call's buffers are handed out by the next. A packet refused
  // by the segmentation is dropped and counted; a segment longer than its
  // buffer too, and that fails the call with kShortBuffer if it was the
  // first. Other errors are the system's.
  Result<std::size_t> read(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes,
                           std::size_t offset);
  // Writes the packets (each buffer from `offset` on), coalesced. A packet the
  // kernel refuses (EINVAL) does not stop the rest and is reported after
  // them; a full queue drops quietly. Returns buffers.size() otherwise.
  Result<std::size_t> write(std::span<const std::span<const std::uint8_t>> buffers, std::size_t offset);

  offload::DropCounts drops();

 private:
  int fd_;
  std::mutex readMu_;
  std::vector<std::uint8_t> buf_;  // the last packet read, virtio header first
  offload::Segments pending_;      // its segments; those from next_ on are still to go
  std::size_t next_ = 0;
  offload::DropCounts drops_;
};

}  // namespace tv::vpn::sys
