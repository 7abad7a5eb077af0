// The server's clients in the desktop program: the service that asks the
// server (the provisioning client in Torvane.exe, a scripted one in the
// tests), the clients window (the list with "Отозвать", and invitations),
// the import of an invitation and the export of one.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "profile/invitation.h"
#include "profile/profile.h"
#include "provision/clients.h"

namespace tv::gui {

class ClientsService {
 public:
  virtual ~ClientsService() = default;
  // Through the connected tunnel of p (which needs no keys for this).
  virtual Result<provision::ClientList> list(const Context& ctx, const profile::Profile& p) = 0;
  virtual Result<provision::NewInvitation> invite(const Context& ctx, const profile::Profile& p, std::string_view name,
                                                  std::int64_t days) = 0;
  virtual Result<std::string> revoke(const Context& ctx, const profile::Profile& p, std::string_view id) = 0;
  // Through a temporary overlay node; progress gets each step's text on the
  // calling thread.
  virtual Result<profile::Profile> redeem(const Context& ctx, const profile::Invitation& inv,
                                          const std::function<void(const std::string&)>& progress) = 0;
};

// What this build asks the server with.
std::unique_ptr<ClientsService> makeClientsService();

inline constexpr const wchar_t* kClientsClass = L"Torvane.Clients";
// The clients window's controls.
inline constexpr int kClientsNoteId = 501, kClientsListId = 502, kClientsNameId = 503, kClientsLinkId = 504;
inline constexpr int kCmdClientsRefresh = 511, kCmdClientsRevoke = 512, kCmdClientsInvite = 513;
// The add window's choice of what the export gives.
inline constexpr int kExportInvitationId = 205, kExportFullCopyId = 206;

// The clients window for the connected profile (brought forward when open).
void showClients();
LRESULT CALLBACK clientsProc(HWND w, UINT msg, WPARAM wp, LPARAM lp);
// The connection came up or went: the window follows, and an invitation
// asked for before connecting is made now.
void clientsConnectionChanged();
// The add window's import of an invitation: the add window closes, the
// status line shows the steps, and the profile is added at the end.
void importInvitation(const std::string& link);
// The add window's export as an invitation of the selected profile: it is
// made through the connection, which is started first when the user agrees.
void exportInvitation();

}  // namespace tv::gui
