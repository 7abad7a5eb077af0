// The Windows system layer: the Wintun adapter (opened by the function the
// program passes in), its addresses, DNS server and split routes through IP
// Helper, the peers' bypass routes, WFP filters against DNS leaks, and the
// watch of the network (IP Helper's change notifications) and of resume from
// sleep (the power broadcasts).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "vpn/peers.h"
#include "vpn/platform.h"
#include "vpn/windows/system_api.h"

namespace tv::vpn::win {

struct WindowsOptions {
  std::shared_ptr<SystemApi> api;
  std::function<Result<std::string>()> dataDirectory;
  // Makes the adapter driver usable; returns the driver library's path.
  std::function<Result<std::string>(const Context&, const std::string& dataDir, const Progress&)> ensureDriver;
  std::function<Result<std::shared_ptr<Device>>(const std::string& driverPath)> openAdapter;
  // The peers' host names; resolveHost (resolve.h) when empty.
  ResolveHost resolve;
  // The mutex a connection holds, in the program's private namespace
  // (base/private_mutex.h): one connection at a time per machine.
  std::wstring lockName = L"Connection";
  // Times the network watch's bursts.
  std::shared_ptr<Clock> clock = systemClock();
};

std::unique_ptr<Platform> makeWindowsPlatform(WindowsOptions options);

}  // namespace tv::vpn::win
