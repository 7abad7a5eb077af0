// The server's clients service as a client sees it: who uses the server,
// invitations made and redeemed, revocation and renaming.
//
// The service listens on TCP port 51841 of the server's overlay address and
// of its tunnel address. Management goes through the connected tunnel of a
// profile (the service knows the client by its tunnel address); redeeming an
// invitation goes through a temporary overlay node, since the recipient has
// no tunnel yet. One request is one JSON line, answered with one JSON line
// (the protocol is described in docs/server.md). Names in the answers come
// from the server: show them with displayText (base/text.h).
//
// Every call blocks (network, up to the context's end or its own limit) and
// belongs on a background thread. Errors carry one Russian message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "profile/invitation.h"
#include "profile/profile.h"
#include "provision/provision.h"

namespace tv::provision {

inline constexpr std::uint16_t kClientsPort = 51841;
inline constexpr std::size_t kMaxClientsRequestBytes = 4096;
inline constexpr std::size_t kMaxClientsReplyBytes = 262144;
// What an invitation lasts unless told otherwise, and its bounds.
inline constexpr std::int64_t kInvitationDays = 7;
inline constexpr std::int64_t kMaxInvitationDays = 30;

struct ServerClient {
  std::string id;  // 32 hex digits
  std::string name;
  std::string address;      // tunnel address
  std::string fingerprint;  // 16 hex digits of the SHA-256 of its public key
  std::string publicKey;
  std::int64_t created = 0;    // Unix time; 0: not known
  std::int64_t handshake = 0;  // Unix time of the latest handshake; 0: none
  std::int64_t received = 0;   // bytes the server received from it
  std::int64_t sent = 0;       // bytes the server sent to it
  bool owner = false;
  bool self = false;  // the client asking
};

struct PendingInvitation {
  std::string id;
  std::string name;
  std::int64_t created = 0;
  std::int64_t expires = 0;
};

struct ClientList {
  std::vector<ServerClient> clients;
  std::vector<PendingInvitation> invitations;  // empty for a client that is no owner
};

struct NewInvitation {
  std::string id;
  profile::Token token{};
  std::int64_t expires = 0;
};

// One request line and its answer line (tests put a fake in place).
using Exchange = std::function<Result<std::string>(const Context& ctx, const std::string& requestLine)>;

// Over the system's network: a TCP connection from the local address `from`
// (bound first: when this machine has no such address, nothing is sent) to
// `to`:port, the answer read up to its line feed, 20 seconds at most.
Exchange tcpExchange(std::string from, std::string to, std::uint16_t port);

// Requests through the tunnel of one profile: the server it names is checked
// by the service (its WireGuard key), the client is known by the tunnel address.
class ServerClients {
 public:
  ServerClients(Exchange exchange, std::string serverPublicKey)
      : exchange_(std::move(exchange)), server_(std::move(serverPublicKey)) {}
  // Connected through the system's network from the profile's tunnel address
  // to the server's: works only while that profile's tunnel is up.
  static ServerClients throughTunnel(const profile::Profile& p);

  Result<ClientList> list(const Context& ctx) const;
  // days: 1 to kMaxInvitationDays.
  Result<NewInvitation> invite(const Context& ctx, std::string_view name, std::int64_t days) const;
  // The full id of what was revoked (a client or a pending invitation); id
  // may be a prefix of at least 4 hex digits.
  Result<std::string> revoke(const Context& ctx, std::string_view id) const;
  Status rename(const Context& ctx, std::string_view id, std::string_view name) const;

 private:
  Result<std::string> ask(const Context& ctx, const std::string& line) const;
  Exchange exchange_;
  std::string server_;
};

// The invitation for a recipient of the profile's server, from a token the
// service made: the server's overlay address, the profile's peers, and the
// profile's name for the recipient.
profile::Invitation invitationFor(const profile::Profile& p, const NewInvitation& made);

// Redeems the invitation: a key pair and preshared key made here, the public
// key and preshared key sent to the service, and the validated profile built
// from its answer. progress gets what is happening.
Result<profile::Profile> redeem(const Context& ctx, const profile::Invitation& inv, const Progress& progress);
// The same through a given exchange (a temporary overlay node's in redeem).
Result<profile::Profile> redeemWith(const Context& ctx, const profile::Invitation& inv, const Exchange& exchange);

namespace clients {
// Request lines (with their line feed) and answer readers, without I/O.
std::string listRequest(std::string_view serverKey);
std::string inviteRequest(std::string_view serverKey, std::string_view name, std::int64_t ttlSeconds);
std::string revokeRequest(std::string_view serverKey, std::string_view id);
std::string renameRequest(std::string_view serverKey, std::string_view id, std::string_view name);
std::string redeemRequest(const profile::Token& token, std::string_view publicKey, std::string_view presharedKey);
// The error of a refusal, or of an answer that is not one of ours.
Error refusal(std::string_view code);
}  // namespace clients

}  // namespace tv::provision
