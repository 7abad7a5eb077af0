// What a tunnel needs of the overlay: UDP sockets on our overlay address, the
// address itself, diagnostics, and a way to stop. NodeStack is the real one;
// tests put fakes in its place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "overlay/stack/net.h"

namespace tv::overlay {

class Network {
 public:
  virtual ~Network() = default;
  // A UDP socket on the node's address (port 0: any free port).
  virtual Result<std::unique_ptr<PacketConn>> listenUdp(std::uint16_t port) = 0;
  // The node's address, RFC 5952 text.
  virtual std::string address() const = 0;
  // The stack's counters and last copy error.
  virtual std::string diagnostics() const = 0;
  // Stops the stack and the node. Once; later calls do nothing.
  virtual void close() = 0;
};

}  // namespace tv::overlay
