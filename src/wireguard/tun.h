// A packet device on a Linux TUN interface (IFF_TUN | IFF_NO_PI). The
// interface is created when opened and vanishes when closed; addresses and
// link state are left to the caller. The up event is queued at once.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "wireguard/packet_device.h"

namespace tv::wireguard {

Result<std::shared_ptr<PacketDevice>> openTun(const std::string& name);

}  // namespace tv::wireguard
