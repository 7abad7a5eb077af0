// A Bind on an ordinary UDP socket of the operating system (one dual-stack
// IPv6 socket, IPv4 peers as mapped addresses). Endpoints are StdEndpoint.
#pragma once

#include <memory>

#include "wireguard/bind.h"

namespace tv::wireguard {

std::shared_ptr<Bind> makeUdpBind();

}  // namespace tv::wireguard
