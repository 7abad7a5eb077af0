/*
 * Parses the text of a peer URI into its transport, host, port and options, or returns the first
 * error met. parsePeerUri() cuts the text from the outside in: scheme, fragment, query, then host
 * and port. The query is split into pairs before queryUnescape() decodes them, and
 * parseGoDuration() reads the maximum backoff. The server name is chosen at the end, once both the
 * host and a possible sni option are known.
 */
#include "overlay/node/peer_uri.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/netaddr.h"
#include "base/text.h"

namespace tv::overlay {

// Decodes query text, where '+' stands for a space and a literal plus has to be written "%2B". On
// failure out holds the part decoded so far, so callers must not use it then.
bool queryUnescape(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both hex digits must be present: in "%41" the last index is 2 and passes, while "%4" ends
      // too early and is refused.
      if (i + 2 >= in.size()) return false;
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      int a = hex(in[i + 1]), b = hex(in[i + 2]);
      if (a < 0 || b < 0) return false;
      // The two digits form one byte: "%2F" gives 2 * 16 + 15 = 47, a slash. The byte may be of
      // any value, zero included.
      out.push_back(char(a * 16 + b));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// Sums terms of a number and a unit, as in "1m30s": 60e9 + 30e9 = 9e10 ns. A sign may come once,
// at the front, and applies to the whole sum. When false is returned, out is left as it was.
bool parseGoDuration(std::string_view s, std::chrono::nanoseconds& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero needs no unit; other numbers without one fail at the unit check below.
  if (s == "0") {
    out = std::chrono::nanoseconds(0);
    return true;
  }
  if (s.empty()) return false;
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      v = v * 10 + (s[i] - '0');
      ++i;
      // Records that a digit was seen before or after the point, since v alone cannot tell "0s"
      // from a missing number.
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return false;
    std::size_t u = i;
    while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return false;
    total += v * mult;
    // Bounds the sum before the cast below, which would be undefined for a value outside the
    // 64-bit range.
    if (total > 9.2e18L) return false;
    s.remove_prefix(u);
  }
  out = std::chrono::nanoseconds(static_cast<std::int64_t>(neg ? -total : total));
  return true;
}

// Needs a scheme, a host and an explicit port; there is no default port. Option names not known
// here are skipped.
Result<PeerUri> parsePeerUri(std::string_view text) {
  PeerUri u;
  u.text = std::string(text);
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return Error("invalid peer URI");
  std::string scheme(text.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme == "tcp") u.transport = Transport::tcp;
  else if (scheme == "tls") u.transport = Transport::tls;
  else if (scheme == "quic") u.transport = Transport::quic;
  else return Error("link schema unknown");
  std::string_view rest = text.substr(sep + 3);
  // The fragment goes first, so a '?' inside it is not taken for the start of a query.
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  u.id = std::string(text.substr(0, sep + 3)) + std::string(rest);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) return Error("invalid peer URI");
  std::string_view portText;
  // An IPv6 literal contains colons itself, so brackets mark where it ends: "[::1]:80" gives host
  // "::1" and port text "80". Without brackets the last colon separates the port.
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Error("invalid peer URI");
    u.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (after.empty() || after[0] != ':') return Error("invalid peer port");
    portText = after.substr(1);
  } else {
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return Error("invalid peer port");
    u.host = std::string(authority.substr(0, colon));
    portText = authority.substr(colon + 1);
  }
  if (u.host.empty()) return Error("invalid peer URI");
  // At most five digits, so stoul cannot overflow; the range check after it refuses values such as
  // 99999.
  if (portText.empty() || portText.size() > 5 ||
      !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Error("invalid peer port");
  unsigned long port = std::stoul(std::string(portText));
  if (port == 0 || port > 65535) return Error("invalid peer port");
  u.port = static_cast<std::uint16_t>(port);

  bool hostIsIp = IpAddr::parse(u.host).has_value();
  std::string sniOpt;
  while (!query.empty()) {
    // Splitting happens on the raw text, so an escaped "%26" or "%3D" stays part of a name or
    // value. Empty pairs, as in "a=1&&b=2", are skipped.
    auto amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (kv.empty()) continue;
    // The first '=' separates, and later ones belong to the value. A name without '=' gets an
    // empty value, which priority and maxbackoff refuse.
    auto eq = kv.find('=');
    std::string name, value;
    if (!queryUnescape(kv.substr(0, eq), name)) return Error("invalid peer URI");
    if (eq != std::string_view::npos && !queryUnescape(kv.substr(eq + 1), value)) return Error("invalid peer URI");
    if (name == "key") {
      auto raw = hexDecode(value);
      if (!raw) return Error("pinned public key is invalid");
      Key k{};
      std::copy_n(raw->begin(), std::min<std::size_t>(raw->size(), 32), k.begin());
      u.pinnedKeys.push_back(k);
    } else if (name == "password") {
      if (value.size() > 64) return Error("invalid password supplied");
      u.password = value;
    } else if (name == "priority") {
      // Order matters: stoul runs only on one to three digits, where it cannot throw.
      if (value.empty() || value.size() > 3 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          std::stoul(value) > 255)
        return Error("priority value is invalid");
      u.priority = static_cast<std::uint8_t>(std::stoul(value));
    } else if (name == "maxbackoff") {
      std::chrono::nanoseconds d;
      // A failed parse leaves d unset, so the comparison has to come second.
      if (!parseGoDuration(value, d) || d < std::chrono::seconds(30)) return Error("max backoff duration invalid");
      u.maxBackoff = std::chrono::duration_cast<std::chrono::seconds>(d);
    } else if (name == "sni") {
      sniOpt = value;
    }
  }
  // An explicit name wins over the host. An IP as sni leaves the name empty even when the host is
  // a name, and an IP host without an sni option gives none either.
  if (!sniOpt.empty() && !IpAddr::parse(sniOpt)) u.sni = sniOpt;
  else if (sniOpt.empty() && !hostIsIp) u.sni = u.host;
  return u;
}

}  // namespace tv::overlay
