// A packet stream as the WireGuard device's packet device: as many packets a
// call as the stream takes (its batchSize(); one for most), the up event
// queued at once.
#pragma once

#include <cstdint>
#include <memory>

#include "base/once.h"
#include "base/packet_stream.h"
#include "wireguard/packet_device.h"

namespace tv::rawtun {

class Device final : public wireguard::PacketDevice {
 public:
  // Wraps rw, reporting mtu; the event queue already holds the up event.
  static std::shared_ptr<Device> create(std::shared_ptr<PacketStream> rw, std::int64_t mtu);

  Device(std::shared_ptr<PacketStream> rw, std::int64_t mtu);

  Result<std::size_t> read(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes,
                           std::size_t offset) override;
  // The device's write: the count when every buffer went out, else the error.
  Result<std::size_t> write(std::span<const std::span<const std::uint8_t>> buffers, std::size_t offset) override;

  // Both halves of a write: how many buffers were written before the first
  // failure (all of them on success) and that failure. A stream that writes
  // in batches reports 0 with the failure that stopped its batch.
  struct Written {
    std::size_t count = 0;
    Status status;
  };
  Written writePackets(std::span<const std::span<const std::uint8_t>> buffers, std::size_t offset);
  Result<int> mtu() override { return static_cast<int>(mtu_); }
  wireguard::EventChannel& events() override { return events_; }
  // Closes the stream, then the event queue; once. Later calls succeed.
  Status close() override;
  std::size_t batchSize() const override { return batch_; }

 private:
  std::shared_ptr<PacketStream> rw_;
  std::int64_t mtu_;
  std::size_t batch_;
  wireguard::EventChannel events_{1};
  OnceFlag once_;
};

}  // namespace tv::rawtun
