// A Linux TUN interface as the tunnel's packet device. It asks the kernel for
// TCP segmentation offloads (vnet_tun.h) unless
// TORVANE_TUN_OFFLOAD=0: then the batch calls move up to 64 packets, TCP
// segments the kernel hands over in 64 KiB packets are cut to the MTU, and
// segments written in one batch are merged. Without them (refused by the
// kernel, or turned off), one packet a call.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/once.h"
#include "vpn/device.h"
#include "vpn/linux/vnet_tun.h"

namespace tv::vpn::sys {

class TunDevice final : public Device {
 public:
  // Creates the interface (down, without addresses) in the calling thread's
  // network namespace. It exists until Close.
  static Result<std::shared_ptr<TunDevice>> open(const std::string& name);
  ~TunDevice() override;

  Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  Result<std::size_t> write(std::span<const std::uint8_t> packet) override;
  Status close() override;

  std::size_t batchSize() const override { return io_ ? kOffloadBatch : 1; }
  Result<std::size_t> readPackets(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes,
                                  std::size_t offset) override;
  Result<std::size_t> writePackets(std::span<const std::span<const std::uint8_t>> buffers, std::size_t offset) override;
  bool offloads() const { return io_.has_value(); }
  std::uint64_t dropped() override { return io_ ? io_->drops().total() : 0; }

  ErrorChannel& failures() override { return failures_; }
  std::uint32_t index() const override { return index_; }
  std::uint64_t luid() const override { return 0; }
  std::string name() const override { return name_; }

  // Runs at Close, newest first, after the last Read and Write have left and
  // before the interface goes away: undoes settings made outside the
  // interface itself (such as the system resolver's).
  void onClose(std::function<void()> fn);

  // The IPv4 path MTU the configuration asked for, when the link's own MTU
  // had to be higher (IPv6 needs at least 1280); 0 otherwise.
  std::uint32_t ipv4Mtu = 0;

 private:
  // One TSO packet of 64 KiB cut at the smallest MTU is about 50 segments.
  static constexpr std::size_t kOffloadBatch = 64;

  TunDevice(int fd, int wake, std::uint32_t index, std::string name, bool offload)
      : fd_(fd), wake_(wake), index_(index), name_(std::move(name)) {
    if (offload) io_.emplace(fd);
  }
  Error fail(Error e);
  // Counts this thread among the readers until leaveRead; false (and not
  // counted) once closed.
  bool enterRead();
  void leaveRead();
  template <class Attempt>
  Result<std::size_t> readWhenReady(Attempt attempt);

  int fd_;
  int wake_;  // eventfd, readable once Close has begun
  std::uint32_t index_;
  std::string name_;
  ErrorChannel failures_;
  std::optional<VnetTunIo> io_;  // with offloads

  std::shared_mutex mu_;  // guards closed_; Write holds it shared throughout
  bool closed_ = false;
  std::mutex readersMu_;
  std::condition_variable readersCv_;
  int readers_ = 0;
  Once closeOnce_;
  std::mutex hooksMu_;
  std::vector<std::function<void()>> hooks_;
};

}  // namespace tv::vpn::sys
