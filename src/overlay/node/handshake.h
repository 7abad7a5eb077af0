// The link handshake header ("meta"): version, public key, priority and a
// signature over the password-keyed BLAKE2b hash of the key.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "base/text.h"
#include "overlay/node/identity.h"

namespace tv::overlay {

inline constexpr std::uint16_t kVersionMajor = 0;
inline constexpr std::uint16_t kVersionMinor = 5;
inline constexpr std::size_t kMaxPasswordSize = 64;
inline constexpr std::size_t kMetaPrefixSize = 6;  // "meta" + uint16 length

struct Meta {
  std::uint16_t major = kVersionMajor;
  std::uint16_t minor = kVersionMinor;
  Key key{};
  std::uint8_t priority = 0;
};

// BLAKE2b-512 of the key, keyed with the password (unkeyed when empty).
std::array<std::uint8_t, 64> metaHash(const Key& key, std::string_view password);

// Our header: 123 bytes for version 0.5.
Bytes encodeMeta(const Identity& id, std::uint8_t priority, std::string_view password);

// Length of the rest of the header from its first 6 bytes, or an error
// ("invalid handshake, remote side is not Yggdrasil", "invalid handshake length").
Result<std::size_t> metaRemaining(std::span<const std::uint8_t> prefix);

// Checks the rest of a header (after the 6-byte prefix) against the local password.
Result<Meta> decodeMeta(std::span<const std::uint8_t> rest, std::string_view password);

}  // namespace tv::overlay
