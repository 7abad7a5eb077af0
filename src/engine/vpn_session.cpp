#include "engine/vpn_session.h"

namespace tv::engine {

vpn::SessionFactory vpnSessionFactory(Options options) {
  return [options](const std::string& seed, const profile::Profile& p) -> Result<std::unique_ptr<vpn::Session>> {
    auto s = engine::Session::create(seed, p, options);
    if (!s) return s.error();
    return std::unique_ptr<vpn::Session>(std::make_unique<VpnSession>(std::move(*s)));
  };
}

}  // namespace tv::engine
