// Profiles: one VPN server as the client sees it, its validation, the key
// helpers, the WireGuard configuration made from it, and share links.
//
// Every function here is free of shared state and may run on any thread.
// Validation errors carry one Russian message, meant to be shown as is.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/peer_uri.h"
#include "base/result.h"

namespace tv::profile {

struct Profile {
  std::int64_t version = 0;
  std::string id;             // 16 bytes as 32 hex digits
  std::string name;           // display name
  std::string server;         // server's overlay IPv6 address
  std::int64_t port = 0;      // WireGuard UDP port on that address
  std::string address;        // client tunnel address, "a.b.c.d/32"
  std::string serverAddress;  // server tunnel address
  std::string privateKey;     // standard base64 of 32 bytes
  std::string serverPublicKey;
  std::string presharedKey;
  std::string dns;
  std::int64_t mtu = 0;
  std::vector<std::string> peers;  // overlay peer URIs

  friend bool operator==(const Profile&, const Profile&) = default;
};

inline constexpr std::int64_t kVersion = 1;
inline constexpr std::size_t kMaxNameBytes = 160;
using tv::kMaxPeerBytes;
using tv::kMaxPeers;

// The first rule the profile breaks, in the fixed order, or success.
Status validate(const Profile& p);
// 1 to 16 overlay peer URIs: tcp, tls or quic, with host and port (readPeers
// of base/peer_uri.h, which also hands back the parsed form).
Status validatePeers(std::span<const std::string> peers);

using Key = std::array<std::uint8_t, 32>;

// A WireGuard key in standard base64; all-zero keys are refused.
Result<Key> keyBytes(std::string_view text);

struct KeyPair {
  std::string privateKey;  // standard base64
  std::string publicKey;
};
// A fresh X25519 pair; the private bytes are kept exactly as drawn.
Result<KeyPair> newKey();
// The pair for given private bytes (the X25519 public key of them).
Result<KeyPair> keyPairFrom(const Key& privateKey);
// 32 random bytes as standard base64 (a preshared key). Stops the process if
// the random source fails.
std::string randomKey();
// 16 random bytes as 32 lower-case hex digits. Stops the process if the
// random source fails.
std::string newId();

// Overwrites and empties the private and preshared keys of a profile whose
// keys are no longer needed (the rest of it stays usable).
void wipeKeys(Profile& p);

// "[server]:port" for an IPv6 server, "server:port" otherwise.
std::string endpoint(const Profile& p);
// WireGuard's text configuration with the server as the only peer.
Result<std::string> uapi(const Profile& p);

// The compact JSON object, keys in record order, every key present.
std::string toJson(const Profile& p);
// Reads one JSON object holding only the record's keys, followed by nothing
// but white space. Does not validate.
//   "неверное содержимое профиля" - syntax, wrong type, not an object, unknown key
//   "лишние данные профиля"       - anything but white space after the object
Result<Profile> readJson(std::string_view text);

// Share links: "ygg://v1/" + sealed payload + "#" + key, both base64url.
inline constexpr std::string_view kLinkPrefix = "ygg://v1/";
// Authenticated with every link, never transmitted: names the format and its
// version. Links sealed under another label do not open.
inline constexpr std::string_view kLinkLabel = "torvane-profile/1";
static_assert(kLinkLabel.size() == 17);
inline constexpr std::size_t kMaxJsonBytes = 32768;
inline constexpr std::size_t kMaxLinkBytes = 65536;

Result<std::string> seal(const Profile& p);
Result<Profile> open(std::string_view link);

}  // namespace tv::profile
