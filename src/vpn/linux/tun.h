// A Linux TUN interface as the tunnel's packet device.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/once.h"
#include "vpn/device.h"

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
  TunDevice(int fd, int wake, std::uint32_t index, std::string name)
      : fd_(fd), wake_(wake), index_(index), name_(std::move(name)) {}
  Error fail(Error e);

  int fd_;
  int wake_;  // eventfd, readable once Close has begun
  std::uint32_t index_;
  std::string name_;
  ErrorChannel failures_;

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
