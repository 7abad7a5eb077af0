// The clients service's requests and answers, and what the client does with
// them. The transports (the tunnel's TCP and the overlay's) are in
// clients_transport.cpp.
#include "provision/clients.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "base/netaddr.h"
#include "base/secrets.h"
#include "base/text.h"
#include "profile/json.h"
#include "provision/messages.h"

namespace tv::provision {
namespace {

constexpr int kVersion = 1;

using Json = nlohmann::json;

bool isHex(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A name the service takes: at most 160 bytes of UTF-8, no control characters.
bool validClientName(std::string_view name) {
  return name.size() <= profile::kMaxNameBytes && validUtf8(name) && std::none_of(name.begin(), name.end(), [](char c) {
           auto b = static_cast<unsigned char>(c);
           return b < 0x20 || b == 0x7f;
         });
}

std::string line(const Json& j) { return j.dump() + "\n"; }

// The answer's object when "ok" is true; the refusal's error otherwise.
template <class J>
Result<J> answerOf(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  J j = J::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error(kTextClientsBadReply);
  auto v = j.find("v");
  auto ok = j.find("ok");
  if (v == j.end() || !v->is_number_integer() || v->template get<std::int64_t>() != kVersion || ok == j.end() ||
      !ok->is_boolean())
    return Error(kTextClientsBadReply);
  if (!ok->template get<bool>()) {
    auto code = j.find("code");
    if (code == j.end() || !code->is_string()) return Error(kTextClientsBadReply);
    return clients::refusal(code->template get_ref<const typename J::string_t&>());
  }
  return j;
}

bool readString(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readCount(const Json& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(v);
  } else {
    out = it->get<std::int64_t>();
  }
  return out >= 0;
}

bool readFlag(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool readClient(const Json& j, ServerClient& c) {
  return j.is_object() && readString(j, "id", c.id) && isHex(c.id, 32, 32) && readString(j, "name", c.name) &&
         readString(j, "address", c.address) && readString(j, "fingerprint", c.fingerprint) &&
         readString(j, "public_key", c.publicKey) && readCount(j, "created", c.created) &&
         readCount(j, "handshake", c.handshake) && readCount(j, "rx", c.received) && readCount(j, "tx", c.sent) &&
         readFlag(j, "owner", c.owner) && readFlag(j, "self", c.self);
}

bool readInvitation(const Json& j, PendingInvitation& i) {
  return j.is_object() && readString(j, "id", i.id) && isHex(i.id, 32, 32) && readString(j, "name", i.name) &&
         readCount(j, "created", i.created) && readCount(j, "expires", i.expires);
}

Json request(const char* op) { return Json{{"v", kVersion}, {"op", op}}; }

}  // namespace

namespace clients {

std::string listRequest(std::string_view serverKey) {
  auto j = request("list");
  j["server"] = serverKey;
  return line(j);
}

std::string inviteRequest(std::string_view serverKey, std::string_view name, std::int64_t ttlSeconds) {
  auto j = request("invite");
  j["server"] = serverKey;
  j["name"] = name;
  j["ttl"] = ttlSeconds;
  return line(j);
}

std::string revokeRequest(std::string_view serverKey, std::string_view id) {
  auto j = request("revoke");
  j["server"] = serverKey;
  j["id"] = id;
  return line(j);
}

std::string renameRequest(std::string_view serverKey, std::string_view id, std::string_view name) {
  auto j = request("rename");
  j["server"] = serverKey;
  j["id"] = id;
  j["name"] = name;
  return line(j);
}

// Carries the preshared key: built in the wiping JSON type, and the caller
// wipes the line.
std::string redeemRequest(const profile::Token& token, std::string_view publicKey, std::string_view presharedKey) {
  profile::Json j = profile::Json::object();
  j["v"] = kVersion;
  j["op"] = "redeem";
  auto hex = hexEncode(token);
  j["token"] = profile::secretText(hex);
  wipe(hex);
  j["client_public_key"] = profile::secretText(publicKey);
  j["preshared_key"] = profile::secretText(presharedKey);
  auto text = j.dump();
  std::string out(text.data(), text.size());
  out += "\n";
  return out;
}

Error refusal(std::string_view code) {
  struct Known {
    std::string_view code;
    const char* text;
  };
  static constexpr Known kKnown[] = {
      {"invalid_token", kTextInvalidToken},
      {"rate_limited", kTextRateLimited},
      {"busy", kTextServerBusy},
      {"not_owner", kTextNotOwner},
      {"not_client", kTextNotClient},
      {"wrong_server", kTextWrongServer},
      {"no_addresses", kTextNoAddresses},
      {"key_taken", kTextKeyTaken},
      {"not_found", kTextClientNotFound},
      {"ambiguous", kTextAmbiguousId},
      {"self", kTextRevokeSelf},
      {"too_many_invites", kTextTooManyInvitations},
      {"bad_name", kTextBadClientName},
      {"internal", kTextClientsFailed},
      {"tunnel_only", kTextTunnelOnly},
      // ours, not understood: a service of another version
      {"bad_request", kTextClientsOld},
      {"version", kTextClientsOld},
      {"unknown_op", kTextClientsOld},
      {"too_large", kTextClientsOld},
      {"truncated", kTextClientsOld},
      {"timeout", kTextClientsOld},
  };
  for (const auto& k : kKnown)
    if (k.code == code) return Error(k.text);
  // A code of a newer service: shown only when it looks like one.
  bool plain = !code.empty() && code.size() <= 32 &&
               code.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string_view::npos;
  return Error(plain ? std::string(kTextClientsUnknown) + std::string(code) : std::string(kTextClientsBadReply));
}

}  // namespace clients

Result<std::string> ServerClients::ask(const Context& ctx, const std::string& request) const {
  auto reply = exchange_(ctx, request);
  if (!reply) return reply.error();
  return reply;
}

Result<ClientList> ServerClients::list(const Context& ctx) const {
  auto reply = ask(ctx, clients::listRequest(server_));
  if (!reply) return reply.error();
  auto j = answerOf<Json>(*reply);
  if (!j) return j.error();
  auto c = j->find("clients");
  auto i = j->find("invites");
  if (c == j->end() || !c->is_array() || i == j->end() || !i->is_array()) return Error(kTextClientsBadReply);
  ClientList out;
  for (const auto& e : *c) {
    ServerClient client;
    if (!readClient(e, client)) return Error(kTextClientsBadReply);
    out.clients.push_back(std::move(client));
  }
  for (const auto& e : *i) {
    PendingInvitation inv;
    if (!readInvitation(e, inv)) return Error(kTextClientsBadReply);
    out.invitations.push_back(std::move(inv));
  }
  return out;
}

Result<NewInvitation> ServerClients::invite(const Context& ctx, std::string_view name, std::int64_t days) const {
  if (!validClientName(name)) return Error(kTextBadClientName);
  if (days < 1 || days > kMaxInvitationDays) return Error(kTextBadDays);
  auto reply = ask(ctx, clients::inviteRequest(server_, name, days * 86400));
  if (!reply) return reply.error();
  // The answer carries the token: read in the wiping JSON type.
  auto j = answerOf<profile::Json>(*reply);
  wipe(*reply);
  if (!j) return j.error();
  NewInvitation out;
  auto id = j->find("id");
  auto token = j->find("token");
  auto expires = j->find("expires");
  if (id == j->end() || !id->is_string() || token == j->end() || !token->is_string() || expires == j->end() ||
      !expires->is_number_integer())
    return Error(kTextClientsBadReply);
  out.id = profile::plainText(id->get_ref<const SecretString&>());
  auto raw = hexDecode(std::string_view(token->get_ref<const SecretString&>()));
  if (!isHex(out.id, 32, 32) || !raw || raw->size() != out.token.size()) {
    if (raw) wipe(*raw);
    return Error(kTextClientsBadReply);
  }
  std::copy(raw->begin(), raw->end(), out.token.begin());
  wipe(*raw);
  out.expires = expires->get<std::int64_t>();
  return out;
}

Result<std::string> ServerClients::revoke(const Context& ctx, std::string_view id) const {
  if (!isHex(id, 4, 32)) return Error(kTextBadClientId);
  auto reply = ask(ctx, clients::revokeRequest(server_, id));
  if (!reply) return reply.error();
  auto j = answerOf<Json>(*reply);
  if (!j) return j.error();
  std::string full;
  if (!readString(*j, "id", full) || !isHex(full, 32, 32) || !full.starts_with(id)) return Error(kTextClientsBadReply);
  return full;
}

Status ServerClients::rename(const Context& ctx, std::string_view id, std::string_view name) const {
  if (!isHex(id, 4, 32)) return Error(kTextBadClientId);
  if (!validClientName(name)) return Error(kTextBadClientName);
  auto reply = ask(ctx, clients::renameRequest(server_, id, name));
  if (!reply) return reply.error();
  auto j = answerOf<Json>(*reply);
  if (!j) return j.error();
  return {};
}

profile::Invitation invitationFor(const profile::Profile& p, const NewInvitation& made) {
  profile::Invitation inv;
  inv.server = p.server;
  inv.port = kClientsPort;
  inv.token = made.token;
  inv.name = p.name;
  inv.peers = p.peers;
  return inv;
}

Result<profile::Profile> redeemWith(const Context& ctx, const profile::Invitation& inv, const Exchange& exchange) {
  if (auto st = profile::validate(inv); !st) return st.error();
  auto keys = profile::newKey();
  if (!keys) return keys.error();
  auto psk = profile::randomKey();
  auto requestLine = clients::redeemRequest(inv.token, keys->publicKey, psk);
  auto reply = exchange(ctx, requestLine);
  wipe(requestLine);
  auto drop = [&](Error e) -> Error {
    wipe(keys->privateKey);
    wipe(psk);
    return e;
  };
  if (!reply) return drop(reply.error());
  auto j = answerOf<Json>(*reply);
  if (!j) return drop(j.error());
  std::string serverYgg, address, serverKey;
  std::int64_t port = 0;
  if (!readString(*j, "server_ygg", serverYgg) || !readCount(*j, "port", port) || !readString(*j, "address", address) ||
      !readString(*j, "server_public_key", serverKey))
    return drop(Error(kTextClientsBadReply));
  // The overlay address authenticated the server; its answer must name it.
  auto told = IpAddr::parse(serverYgg);
  auto asked = IpAddr::parse(inv.server);
  if (!told || !asked || *told != *asked) return drop(Error(kTextServerMismatch));

  profile::Profile p;
  p.version = profile::kVersion;
  p.id = profile::newId();
  p.name = inv.name.empty() ? "Torvane · " + asked->toString() : inv.name;
  p.server = asked->toString();
  p.port = port;
  p.address = address;
  p.serverAddress = "10.89.0.1";
  p.privateKey = keys->privateKey;
  p.serverPublicKey = serverKey;
  p.presharedKey = psk;
  p.dns = "1.1.1.1";
  p.mtu = 1200;
  p.peers = inv.peers;
  wipe(keys->privateKey);
  wipe(psk);
  if (auto st = profile::validate(p); !st) {
    profile::wipeKeys(p);
    return st.error();
  }
  return p;
}

}  // namespace tv::provision
