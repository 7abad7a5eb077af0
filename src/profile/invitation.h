// Invitations: links that let a recipient become a client of a server with
// keys of its own. An invitation carries where the server's clients service
// is (its overlay address and port), the overlay peers to reach it, a
// single-use token and the name the recipient's profile gets; no key of
// anybody's. It is sealed like a share link (profile/sealing.h) under a label
// of its own:
//
//   "ygg://i1/" + base64url(nonce || AES-256-GCM(payload) || tag) + "#" + base64url(key)
//
// The payload is binary, so that the link stays short enough for a small QR
// code (about 210 characters with one peer):
//
//   1 byte   format, 1
//   16 bytes the server's overlay address
//   2 bytes  the port, big-endian
//   16 bytes the token
//   1 byte   the name's length N (at most 160), then N bytes of UTF-8
//   1 byte   the number of peers P (1 to 16), then for each a 2-byte
//            big-endian length L (1 to 2048) and L bytes
//
// and nothing after it.
//
// Links begin with "ygg://" and a kind ("v1" a profile, "i1" an invitation);
// a kind this program does not know is refused with its own message, so that
// a link made by a newer program is not taken for a broken one.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "profile/profile.h"

namespace tv::profile {

inline constexpr std::string_view kInvitationPrefix = "ygg://i1/";
// Authenticated with every invitation, never transmitted.
inline constexpr std::string_view kInvitationLabel = "torvane-invitation/1";
inline constexpr std::uint8_t kInvitationFormat = 1;
// The kind between "ygg://" and the next "/": a lower-case letter, then
// lower-case letters and digits.
inline constexpr std::size_t kMaxKindBytes = 16;

using Token = std::array<std::uint8_t, 16>;

struct Invitation {
  std::string server;     // the server's overlay IPv6 address
  std::int64_t port = 0;  // the TCP port of its clients service
  Token token{};
  std::string name;                // the recipient's profile name
  std::vector<std::string> peers;  // overlay peer URIs to reach the server

  friend bool operator==(const Invitation&, const Invitation&) = default;
};

enum class LinkKind { profile, invitation, unknown, invalid };
// What the text (white space around it removed) is: a share link, an
// invitation, a link of a kind this program does not know, or no link.
LinkKind linkKind(std::string_view text);

inline constexpr const char* kTextLinkIsInvitation = "это ссылка-приглашение, а не профиль; импортируйте её";
inline constexpr const char* kTextUnknownLinkKind =
    "ссылка другого вида: эта версия Torvane её не знает; обновите программу";

// The first rule the invitation breaks (one Russian message), or success.
Status validate(const Invitation& inv);
Result<std::string> sealInvitation(const Invitation& inv);
// Checks in the order of a share link's: the prefix, one "#", the key, the
// payload's length, its authenticity; then the payload's form, then validate.
Result<Invitation> openInvitation(std::string_view link);
// Overwrites the token.
void wipe(Invitation& inv);

}  // namespace tv::profile
