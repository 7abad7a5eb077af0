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
  // Packets the stream refused on their way in (malformed, or too large for
  // the reader's buffer) since it opened; streams that refuse none say 0.
  virtual std::uint64_t dropped() { return 0; }

  // Streams that move several packets a call say how many; the WireGuard
  // packet-device adaptor then uses the two calls below. The defaults move
  // one packet a call.
  virtual std::size_t batchSize() const { return 1; }
  // Reads up to buffers.size() packets, each at `offset` in its buffer, their
  // lengths into sizes; blocks as read does until there is one.
  virtual Result<std::size_t> readPackets(std::span<const std::span<std::uint8_t>> buffers,
                                          std::span<std::size_t> sizes, std::size_t offset) {
    auto n = read(buffers[0].subspan(offset));
    if (!n) return n.error();
    sizes[0] = *n;
    return std::size_t{1};
  }
  // Writes each buffer from `offset` on as one packet. Returns the number
  // written, or the failure that stopped the batch.
  virtual Result<std::size_t> writePackets(std::span<const std::span<const std::uint8_t>> buffers, std::size_t offset) {
    for (auto b : buffers) {
      auto n = write(b.subspan(offset));
      if (!n) return n.error();
    }
    return buffers.size();
  }
};

}  // namespace tv
