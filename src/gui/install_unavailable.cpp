// Until the provisioning client is part of the build, server installation
// answers every request with a clear refusal.
#include "gui/install.h"
#include "gui/messages.h"

namespace tv::gui {

namespace {

class Unavailable final : public InstallService {
 public:
  Status validate(const InstallRequest&) override { return {}; }
  Result<std::unique_ptr<ServerConnection>> open(const InstallRequest&) override {
    return Error(kTextInstallUnavailable);
  }
};

}  // namespace

std::unique_ptr<InstallService> makeInstallService() { return std::make_unique<Unavailable>(); }

}  // namespace tv::gui
