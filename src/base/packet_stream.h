// A packet stream: whole IP packets in both directions.
//
// The overlay node's IPv6 packet interface, the system's virtual adapter and
// the ends of in-memory pipes in tests are packet streams; the WireGuard
// packet-device adaptor wraps one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace tv {

class PacketStream {
 public:
  virtual ~PacketStream() = default;

  // Reads one whole IP packet into buf and returns its length, blocking until
  // one arrives. Fails once the stream is closed (also a read already waiting).
  virtual Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
  // Writes one whole IP packet; returns how many bytes were taken.
  virtual Result<std::size_t> write(std::span<const std::uint8_t> packet) = 0;
  // Closes the stream. Safe to call more than once and from any thread.
  virtual Status close() = 0;
};

}  // namespace tv
