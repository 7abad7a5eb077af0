#include "vpn/system.h"

#include "driver/driver.h"
#include "store/store.h"
#include "vpn/windows/platform.h"
#include "vpn/windows/wintun.h"

namespace tv::vpn {

// The Windows layer with the real system calls: the store's folder as the
// data directory, the verified Wintun driver in it, the adapter over that
// driver.
std::unique_ptr<Platform> systemPlatform() {
  win::WindowsOptions o;
  o.dataDirectory = [] { return store::directory(); };
  o.ensureDriver = [](const Context& ctx, const std::string& dataDir, const Progress& progress) {
    return driver::ensure(ctx, dataDir, progress);
  };
  o.openAdapter = [](const std::string& path) { return sys::openWintun(path); };
  return win::makeWindowsPlatform(std::move(o));
}

}  // namespace tv::vpn
