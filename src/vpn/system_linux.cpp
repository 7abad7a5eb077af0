#include "vpn/system.h"

#include "vpn/linux/platform.h"

namespace tv::vpn {

std::unique_ptr<Platform> systemPlatform() { return sys::makeLinuxPlatform(); }

}  // namespace tv::vpn
