#include "vpn/system.h"

#include "driver/driver.h"
#include "store/store.h"
#include "vpn/windows/platform.h"
#include "vpn/windows/wintun.h"

namespace tv::vpn {

// The Windows layer with the real system calls: the machine's folder that
// only administrators can change (not the user's own store folder, which
// every program of the user may change) as the driver's data directory, the
// verified Wintun driver there or beside an installed program, the adapter
// over that driver.
std::unique_ptr<Platform> systemPlatform() {
  win::WindowsOptions o;
  o.dataDirectory = [] { return driver::machineDirectory(); };
  o.ensureDriver = [](const Context& ctx, const std::string& dataDir, const Progress& progress) {
    return driver::ensure(ctx, dataDir, progress);
  };
  o.openAdapter = [](const std::string& path) { return sys::openWintun(path); };
  return win::makeWindowsPlatform(std::move(o));
}

}  // namespace tv::vpn
