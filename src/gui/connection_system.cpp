// The program connects with the connection run on the system's own platform.
#include "engine/session.h"
#include "gui/app.h"
#include "vpn/system.h"

namespace tv::gui {

RunConnection makeRunConnection() {
  return [](const Context& ctx, const std::string& seed, const vpn::Report& report, profile::Profile p) {
    auto platform = vpn::systemPlatform();
    return vpn::run(ctx, seed, report, std::move(p), *platform, engine::vpnSessionFactory());
  };
}

}  // namespace tv::gui
