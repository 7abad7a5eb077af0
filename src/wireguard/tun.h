// A packet device on a Linux TUN interface (IFF_TUN | IFF_NO_PI). The
// interface is created when opened and vanishes when closed; addresses and
// link state are left to the caller. The up event is queued at once. With
// offloads (vnet_tun_linux.h; off with TORVANE_TUN_OFFLOAD=0, or when the
// kernel refuses them) a read returns up to 64 packets and a write merges
// TCP segments; without, one packet a call.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "wireguard/packet_device.h"

namespace tv::wireguard {

Result<std::shared_ptr<PacketDevice>> openTun(const std::string& name);

}  // namespace tv::wireguard
