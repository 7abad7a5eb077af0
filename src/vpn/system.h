// The platform of the system the program runs on.
#pragma once

#include <memory>

#include "vpn/platform.h"

namespace tv::vpn {

// Linux: the TUN and rtnetlink layer with its default settings.
// Windows: the Wintun layer (not written yet: every operation fails).
std::unique_ptr<Platform> systemPlatform();

}  // namespace tv::vpn
