#include "base/netaddr.h"

#include "base/text.h"

namespace tv {
namespace {

std::optional<std::array<std::uint8_t, 4>> parse4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    int v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) {
      v = v * 10 + (s[pos] - '0');
      ++pos;
    }
    std::size_t len = pos - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(v);
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parse6(std::string_view s) {
  std::array<std::uint8_t, 16> out{};
  int ellipsis = -1;  // byte index where "::" stands
  std::size_t i = 0;
  int n = 0;  // bytes filled
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return out;
  }
  while (i < s.size()) {
    std::size_t start = i;
    int v = 0;
    while (i < s.size() && hexDigitValue(s[i]) >= 0 && i - start < 4) {
      v = v * 16 + hexDigitValue(s[i]);
      ++i;
    }
    if (i == start) return std::nullopt;
    if (i < s.size() && hexDigitValue(s[i]) >= 0) return std::nullopt;  // more than four digits
    if (i < s.size() && s[i] == '.') {
      // Trailing dotted IPv4: must be last and fit.
      if (n > 12) return std::nullopt;
      auto v4 = parse4(s.substr(start));
      if (!v4) return std::nullopt;
      for (int k = 0; k < 4; ++k) out[n + k] = (*v4)[k];
      n += 4;
      i = s.size();
      break;
    }
    if (n > 14) return std::nullopt;
    out[n] = static_cast<std::uint8_t>(v >> 8);
    out[n + 1] = static_cast<std::uint8_t>(v);
    n += 2;
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return std::nullopt;  // trailing single colon
    }
  }
  if (ellipsis < 0) {
    if (n != 16) return std::nullopt;
  } else {
    if (n >= 16) return std::nullopt;  // "::" must stand for at least one group
    int gap = 16 - n;
    for (int k = n - 1; k >= ellipsis; --k) out[k + gap] = out[k];
    for (int k = ellipsis; k < ellipsis + gap; ++k) out[k] = 0;
  }
  return out;
}

}  // namespace

IpAddr IpAddr::v4(std::array<std::uint8_t, 4> b) {
  IpAddr a;
  for (int i = 0; i < 4; ++i) a.b_[i] = b[i];
  return a;
}

IpAddr IpAddr::v6(const std::array<std::uint8_t, 16>& b, std::string zone) {
  IpAddr a;
  a.is6_ = true;
  a.b_ = b;
  a.zone_ = std::move(zone);
  return a;
}

std::optional<IpAddr> IpAddr::parse(std::string_view s) {
  if (s.find(':') == std::string_view::npos) {
    auto v = parse4(s);
    if (!v) return std::nullopt;
    return v4(*v);
  }
  std::string zone;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    if (zone.empty()) return std::nullopt;
    s = s.substr(0, pct);
  }
  auto v = parse6(s);
  if (!v) return std::nullopt;
  return v6(*v, std::move(zone));
}

bool IpAddr::isLoopback() const {
  if (!is6_) return b_[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (b_[i]) return false;
  return b_[15] == 1;
}

bool IpAddr::isUnspecified() const {
  int n = is6_ ? 16 : 4;
  for (int i = 0; i < n; ++i)
    if (b_[i]) return false;
  return true;
}

bool IpAddr::isMulticast() const { return is6_ ? b_[0] == 0xFF : (b_[0] & 0xF0) == 224; }

bool IpAddr::isPrivate() const {
  if (is6_) return (b_[0] & 0xFE) == 0xFC;
  return b_[0] == 10 || (b_[0] == 172 && (b_[1] & 0xF0) == 16) || (b_[0] == 192 && b_[1] == 168);
}

std::string IpAddr::toString() const {
  if (!is6_) {
    return std::to_string(b_[0]) + "." + std::to_string(b_[1]) + "." + std::to_string(b_[2]) + "." +
           std::to_string(b_[3]);
  }
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (b_[2 * i] == 0 && b_[2 * i + 1] == 0) {
      int j = i;
      while (j < 8 && b_[2 * j] == 0 && b_[2 * j + 1] == 0) ++j;
      if (j - i > bestLen && j - i >= 2) {
        best = i;
        bestLen = j - i;
      }
      i = j;
    } else {
      ++i;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    unsigned v = (b_[2 * i] << 8) | b_[2 * i + 1];
    bool started = false;
    for (int sh = 12; sh >= 0; sh -= 4) {
      unsigned d = (v >> sh) & 15;
      if (d || started || sh == 0) {
        out += kHex[d];
        started = true;
      }
    }
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

std::optional<IpPrefix> IpPrefix::parse(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addrText = s.substr(0, slash);
  if (addrText.find('%') != std::string_view::npos) return std::nullopt;
  auto a = IpAddr::parse(addrText);
  if (!a) return std::nullopt;
  auto len = s.substr(slash + 1);
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (a->is6() ? 128 : 32)) return std::nullopt;
  return IpPrefix{*a, bits};
}

bool IpPrefix::contains(const IpAddr& a) const {
  if (a.is6() != addr.is6()) return false;
  const auto& x = a.bytes();
  const auto& y = addr.bytes();
  int full = bits / 8, rest = bits % 8;
  for (int i = 0; i < full; ++i)
    if (x[i] != y[i]) return false;
  if (rest) {
    std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    if ((x[full] & mask) != (y[full] & mask)) return false;
  }
  return true;
}

}  // namespace tv
