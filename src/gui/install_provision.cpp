// Server installation through the provisioning client: the form's request
// becomes a provisioning request, checked by its rules, and the connection is
// the provisioning client's own.
#include "gui/install.h"
#include "provision/provision.h"

namespace tv::gui {

namespace {

// A full copy, credentials included; the caller wipes it.
provision::Request toRequest(const InstallRequest& r) {
  provision::Request out;
  out.host = r.host;
  out.port = r.port;
  out.user = r.user;
  out.password = r.password;
  out.privateKey = r.privateKey;
  out.keyPassword = r.keyPassphrase;
  out.sudoPassword = r.sudoPassword;
  out.name = r.name;
  out.peers = r.peers;
  return out;
}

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
  Status validate(const InstallRequest& request) override {
    auto r = toRequest(request);
    auto st = provision::validate(r);
    provision::wipeCredentials(r);
    return st;
  }
  Result<std::unique_ptr<ServerConnection>> open(const Context& ctx, const InstallRequest& request) override {
    if (ctx.done()) return *ctx.err();
    // create wipes the request it is given.
    auto c = provision::Connection::create(toRequest(request));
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
