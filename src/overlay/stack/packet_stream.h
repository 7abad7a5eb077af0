// The stack consumes the shared packet-stream type.
#pragma once

#include "base/packet_stream.h"

namespace tv::overlay {

using PacketStream = tv::PacketStream;

}  // namespace tv::overlay
