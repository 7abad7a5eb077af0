// IP addresses and prefixes in their strict text forms.
//
// IPv4: four decimal parts 0-255 without leading zeros. IPv6: RFC 4291 text
// (with "::" and an optional trailing dotted IPv4 part), optionally followed by
// "%zone". A prefix: such an address (no zone), "/", and a decimal length
// without leading zeros. Nothing else (no spaces, no brackets).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tv {

class IpAddr {
 public:
  IpAddr() = default;
  static IpAddr v4(std::array<std::uint8_t, 4> b);
  static IpAddr v6(const std::array<std::uint8_t, 16>& b, std::string zone = {});
  static std::optional<IpAddr> parse(std::string_view text);

  bool is4() const { return !is6_; }
  bool is6() const { return is6_; }
  // IPv4 addresses use bytes()[0..3]; IPv6 all 16.
  const std::array<std::uint8_t, 16>& bytes() const { return b_; }
  std::array<std::uint8_t, 4> bytes4() const { return {b_[0], b_[1], b_[2], b_[3]}; }
  const std::string& zone() const { return zone_; }

  bool isLoopback() const;
  bool isUnspecified() const;
  bool isMulticast() const;
  // 10/8, 172.16/12, 192.168/16; fc00::/7 for IPv6.
  bool isPrivate() const;
  // The overlay range 200::/7.
  bool isOverlay() const { return is6_ && (b_[0] & 0xFE) == 0x02; }

  // IPv4 dotted quad; IPv6 in RFC 5952 form (lower case, longest zero run
  // compressed), with "%zone" when there is one.
  std::string toString() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;

 private:
  bool is6_ = false;
  std::array<std::uint8_t, 16> b_{};
  std::string zone_;
};

struct IpPrefix {
  IpAddr addr;
  int bits = 0;
  static std::optional<IpPrefix> parse(std::string_view text);
  bool contains(const IpAddr& a) const;
  std::string toString() const { return addr.toString() + "/" + std::to_string(bits); }
  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};

}  // namespace tv
