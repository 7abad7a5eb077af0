// The plaintext side of the WireGuard device: a packet device moving IP
// packets in batches, with room before each packet for the transport header.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"

namespace tv::wireguard {

enum class DeviceEvent { up, down, mtuUpdate };

// A closable queue of device events. send() blocks while the queue is full;
// receive() blocks until an event arrives or the queue is closed and drained.
class EventChannel {
 public:
  explicit EventChannel(std::size_t capacity = 1) : capacity_(capacity ? capacity : 1) {}
  // False when the channel is closed.
  bool send(DeviceEvent ev);
  std::optional<DeviceEvent> receive();
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DeviceEvent> q_;
  std::size_t capacity_;
  bool closed_ = false;
};

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  // Reads up to buffers.size() packets, each placed at `offset` in its buffer;
  // stores their lengths in sizes and returns the count. An error other than
  // after close() makes the WireGuard device close itself.
  virtual Result<std::size_t> read(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes,
                                   std::size_t offset) = 0;
  // Writes, for each buffer, the bytes from `offset` to its end as one packet.
  // Returns the number of buffers written.
  virtual Result<std::size_t> write(std::span<const std::span<const std::uint8_t>> buffers, std::size_t offset) = 0;
  virtual Result<int> mtu() = 0;
  virtual EventChannel& events() = 0;
  // Ends a blocked read, closes the event channel. Once; later calls succeed.
  virtual Status close() = 0;
  virtual std::size_t batchSize() const = 0;
  virtual std::string name() const { return {}; }
};

}  // namespace tv::wireguard
