#include "overlay/node/ipv6.h"

#include <algorithm>

namespace tv::overlay {

std::uint16_t ipv6Checksum(std::span<const std::uint8_t> src, std::span<const std::uint8_t> dst,
                           std::uint8_t nextHeader, std::span<const std::uint8_t> payload) {
  std::uint64_t sum = 0;
  auto add = [&](std::span<const std::uint8_t> b) {
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) sum += std::uint32_t(b[i] << 8 | b[i + 1]);
    if (b.size() % 2) sum += std::uint32_t(b.back() << 8);
  };
  add(src);
  add(dst);
  std::uint32_t len = std::uint32_t(payload.size());
  sum += len >> 16;
  sum += len & 0xffff;
  sum += nextHeader;
  add(payload);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return std::uint16_t(~sum);
}

std::uint16_t icmp6Checksum(std::span<const std::uint8_t> src, std::span<const std::uint8_t> dst,
                            std::span<const std::uint8_t> icmp) {
  return ipv6Checksum(src, dst, kIpProtoIcmp6, icmp);
}

void fillIcmp6Checksum(std::span<const std::uint8_t> src, std::span<const std::uint8_t> dst,
                       std::span<std::uint8_t> icmp) {
  icmp[2] = icmp[3] = 0;
  std::uint16_t c = icmp6Checksum(src, dst, icmp);
  icmp[2] = std::uint8_t(c >> 8);
  icmp[3] = std::uint8_t(c);
}

Bytes ipv6Packet(std::span<const std::uint8_t> src, std::span<const std::uint8_t> dst, std::uint8_t nextHeader,
                 std::uint8_t hopLimit, std::span<const std::uint8_t> payload) {
  Bytes p(kIpv6HeaderSize + payload.size(), 0);
  p[0] = 0x60;
  p[4] = std::uint8_t(payload.size() >> 8);
  p[5] = std::uint8_t(payload.size());
  p[6] = nextHeader;
  p[7] = hopLimit;
  std::copy_n(src.begin(), 16, p.begin() + 8);
  std::copy_n(dst.begin(), 16, p.begin() + 24);
  std::copy(payload.begin(), payload.end(), p.begin() + kIpv6HeaderSize);
  return p;
}

Bytes icmp6Packet(std::span<const std::uint8_t> src, std::span<const std::uint8_t> dst, std::uint8_t hopLimit,
                  Bytes icmp) {
  fillIcmp6Checksum(src, dst, icmp);
  return ipv6Packet(src, dst, kIpProtoIcmp6, hopLimit, icmp);
}

}  // namespace tv::overlay
