// The server's clients through the provisioning client: the tunnel of the
// connected profile for the list, invitations and revocations, a temporary
// overlay node for redeeming.
#include "gui/clients.h"

namespace tv::gui {

namespace {

class Service final : public ClientsService {
 public:
  Result<provision::ClientList> list(const Context& ctx, const profile::Profile& p) override {
    return provision::ServerClients::throughTunnel(p).list(ctx);
  }
  Result<provision::NewInvitation> invite(const Context& ctx, const profile::Profile& p, std::string_view name,
                                          std::int64_t days) override {
    return provision::ServerClients::throughTunnel(p).invite(ctx, name, days);
  }
  Result<std::string> revoke(const Context& ctx, const profile::Profile& p, std::string_view id) override {
    return provision::ServerClients::throughTunnel(p).revoke(ctx, id);
  }
  Result<profile::Profile> redeem(const Context& ctx, const profile::Invitation& inv,
                                  const std::function<void(const std::string&)>& progress) override {
    return provision::redeem(ctx, inv, progress);
  }
};

}  // namespace

std::unique_ptr<ClientsService> makeClientsService() { return std::make_unique<Service>(); }

}  // namespace tv::gui
