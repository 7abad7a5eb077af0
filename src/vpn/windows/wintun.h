// The Wintun adapter as the tunnel's packet device (Windows).
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "vpn/device.h"

namespace tv::vpn::sys {

// Loads wintun.dll from its full path (its own dependencies are looked up
// only beside it and in System32) once for the life of the process (it is
// never unloaded), creates the adapter "Torvane" with its fixed GUID and
// starts one session on it. The adapter exists until the device is closed; closing
// removes it from the system with everything bound to it (addresses, routes,
// DNS settings).
//
// index() is 0: the system addresses the adapter by luid().
Result<std::shared_ptr<Device>> openWintun(const std::string& dllPath);

}  // namespace tv::vpn::sys
