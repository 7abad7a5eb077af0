// The platform of the system the program runs on.
#pragma once

#include <memory>

#include "vpn/platform.h"

namespace tv::vpn {

// Linux: the TUN and rtnetlink layer with its default settings.
// Windows: the Wintun adapter, IP Helper routes and addresses, WFP DNS filters.
std::unique_ptr<Platform> systemPlatform();

}  // namespace tv::vpn
