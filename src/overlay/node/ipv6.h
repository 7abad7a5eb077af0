// IPv6 and ICMPv6 packets made by the node itself (Packet Too Big) and by
// the tools that talk through its packet interface (echo requests).
#pragma once

#include <cstdint>
#include <span>

#include "base/text.h"

namespace tv::overlay {

inline constexpr std::size_t kIpv6HeaderSize = 40;
// The largest IPv6 packet the node carries, and the smallest MTU IPv6 allows.
inline constexpr std::size_t kMaxPacketSize = 65535;
inline constexpr std::size_t kMinMtu = 1280;
inline constexpr std::uint8_t kIpProtoUdp = 17;
inline constexpr std::uint8_t kIpProtoIcmp6 = 58;

// The checksum of an upper-layer message (`payload`, its own checksum field
// included as it stands) under the IPv6 pseudo-header for src16 -> dst16 and
// the given next header: 0 when a filled-in field is right.
std::uint16_t ipv6Checksum(std::span<const std::uint8_t> src16, std::span<const std::uint8_t> dst16,
                           std::uint8_t nextHeader, std::span<const std::uint8_t> payload);

// The ICMPv6 checksum of `icmp` as it stands (its checksum field included)
// under the pseudo-header for src16 -> dst16.
std::uint16_t icmp6Checksum(std::span<const std::uint8_t> src16, std::span<const std::uint8_t> dst16,
                            std::span<const std::uint8_t> icmp);

// Writes the checksum of the ICMPv6 message `icmp` (at least 4 bytes) into
// its bytes 2-3, whatever they held before.
void fillIcmp6Checksum(std::span<const std::uint8_t> src16, std::span<const std::uint8_t> dst16,
                       std::span<std::uint8_t> icmp);

// A 40-byte IPv6 header (traffic class and flow label zero) for src16 ->
// dst16 followed by `payload`.
Bytes ipv6Packet(std::span<const std::uint8_t> src16, std::span<const std::uint8_t> dst16, std::uint8_t nextHeader,
                 std::uint8_t hopLimit, std::span<const std::uint8_t> payload);

// The ICMPv6 message `icmp` with its checksum filled in, in an IPv6 packet.
Bytes icmp6Packet(std::span<const std::uint8_t> src16, std::span<const std::uint8_t> dst16, std::uint8_t hopLimit,
                  Bytes icmp);

}  // namespace tv::overlay
