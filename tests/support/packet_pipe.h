// Two packet streams joined back to back in memory: what one end writes the
// other end reads. Useful to join two stacks without an overlay.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "base/packet_stream.h"

namespace tv::test {

// Each direction holds up to `capacity` packets; a writer waits while its
// direction is full. Closing an end fails its own reads and writes (also a
// read already waiting); packets written towards a closed end are dropped.
std::pair<std::shared_ptr<PacketStream>, std::shared_ptr<PacketStream>> makePacketPipe(std::size_t capacity = 1024);

}  // namespace tv::test
