// The sealing that share links and invitations have in common: a payload
// encrypted with AES-256-GCM under a fresh key that travels in the link
// itself, "PREFIX" + base64url(nonce || ciphertext || tag) + "#" +
// base64url(key). Each kind authenticates a label of its own, so a link of
// one kind never opens as another.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text.h"

namespace tv::profile::sealing {

inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kKeyBytes = 32;

// The link for plain under a fresh key and nonce (the random source's
// failure is returned).
Result<std::string> seal(std::string_view prefix, std::span<const std::uint8_t> plain, std::string_view label);

enum class Opened { ok, noKey, badKey, damaged, notAuthentic };
// Opens what follows the prefix; plain gets the payload only when ok. The
// checks run in this order: one "#", the key, the payload's length, its
// authenticity.
Opened open(std::string_view afterPrefix, std::string_view label, Bytes& plain);

}  // namespace tv::profile::sealing
