// The virtual network adapter as the connection run and the tunnel see it:
// a packet stream (one whole IP packet per read or write) that also names
// the system interface and reports adapter failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/packet_stream.h"
#include "base/result.h"
#include "vpn/channel.h"

namespace tv::vpn {

// Read after Close: tv::kEndOfStream. Write after Close: tv::kClosed.
class Device : public PacketStream {
 public:
  // One whole IP packet into buf; blocks until one arrives or the device
  // closes (then fails with kEndOfStream).
  virtual Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
  // One whole IP packet (1 to 65535 bytes); never blocks on a full queue.
  virtual Result<std::size_t> write(std::span<const std::uint8_t> packet) = 0;
  // Once-only; later and concurrent calls return success. Ends a waiting Read.
  virtual Status close() = 0;

  // Failures that broke the packet exchange, the first one kept until taken.
  virtual ErrorChannel& failures() = 0;
  // How the system addresses the adapter: its interface index and name, and
  // on Windows its NET_LUID (0 elsewhere).
  virtual std::uint32_t index() const = 0;
  virtual std::uint64_t luid() const = 0;
  virtual std::string name() const = 0;
};

}  // namespace tv::vpn
