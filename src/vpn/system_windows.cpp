#include "vpn/system.h"

#include "vpn/messages.h"

namespace tv::vpn {
namespace {

// Stands in until the Wintun, IP Helper and WFP layer exists, so that
// programs linking the run build for Windows already.
class Unsupported final : public Platform {
 public:
  Result<Cleanup> begin() override { return no(); }
  Result<std::string> dataDirectory() override { return no(); }
  Result<std::string> ensureDriver(const Context&, const std::string&, const Progress&) override { return no(); }
  Result<PreparedPeers> preparePeers(const Context&, const profile::Profile&) override { return no(); }
  Status refreshBypasses(std::vector<Bypass>&) override { return no(); }
  void removeBypasses(std::vector<Bypass>&) override {}
  Result<std::shared_ptr<Device>> openAdapter(const std::string&) override { return no(); }
  Status configureAdapter(const Context&, Device&, const profile::Profile&) override { return no(); }
  Result<Cleanup> protectDns(Device&) override { return no(); }
  Result<std::vector<Route>> installRoutes(Device&) override { return no(); }
  void removeRoutes(const std::vector<Route>&) override {}
  void flushDns() override {}

 private:
  static Error no() { return Error(kTextUnsupported); }
};

}  // namespace

std::unique_ptr<Platform> systemPlatform() { return std::make_unique<Unsupported>(); }

}  // namespace tv::vpn
