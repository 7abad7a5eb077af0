// Server installation through the provisioning client: the form's request
// is checked by its rules, and the connection is the provisioning client's
// own.
#include "gui/install.h"

namespace tv::gui {

namespace {

class Connection final : public ServerConnection {
 public:
  explicit Connection(std::unique_ptr<provision::Connection> c) : c_(std::move(c)) {}
  Result<std::string> fingerprint(const Context& ctx) override { return c_->fingerprint(ctx); }
  Result<profile::Profile> install(const Context& ctx, const std::string& fingerprint,
                                   const std::function<void(const std::string&)>& progress) override {
    return c_->install(ctx, fingerprint, progress);
  }
  void close() override { c_->close(); }

 private:
  // Holds the only other copy of the credentials; wiped when destroyed.
  std::unique_ptr<provision::Connection> c_;
};

class Service final : public InstallService {
 public:
  Status validate(const provision::Request& request) override { return provision::validate(request); }
  Result<std::unique_ptr<ServerConnection>> open(const Context& ctx, const provision::Request& request) override {
    if (ctx.done()) return *ctx.err();
    // create wipes the copy it is given.
    auto c = provision::Connection::create(request);
    if (!c) return c.error();
    if (ctx.done()) {
      (*c)->close();
      return *ctx.err();
    }
    return std::unique_ptr<ServerConnection>(std::make_unique<Connection>(std::move(c).value()));
  }
};

}  // namespace

std::unique_ptr<InstallService> makeInstallService() { return std::make_unique<Service>(); }

}  // namespace tv::gui
