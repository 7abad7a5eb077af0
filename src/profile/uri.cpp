/*
 * Splits an absolute URI from left to right, cutting scheme, authority, path, query and fragment
 * off the front of one view. Each part is checked against its own character set before it is
 * stored, and the first failure gives up the whole result. Percent escapes are checked for form
 * but not decoded, so the parts keep their original spelling. The has flags tell an absent part
 * from an empty one.
 */
#include "profile/uri.h"

#include "base/netaddr.h"

namespace tv::profile {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Every character is allowed, and every '%' starts a two-digit escape.
template <class Pred>
bool allOf(std::string_view s, Pred allowed) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Handled before the predicate, so no character set has to list the percent sign.
    if (c == '%') {
      // Both digits must lie inside the text: "%41" passes, while "%4" at the end is refused.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!allowed(c)) return false;
  }
  return true;
}

bool isPchar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

// Splits the authority once user information is gone. An empty host passes, as does a colon with
// nothing after it, and the port is checked for digits but not for range.
bool parseHostPort(std::string_view hp, Uri& u) {
  std::string_view portPart;
  bool hasPort = false;
  if (!hp.empty() && hp[0] == '[') {
    // Colons inside the brackets belong to the address, so a port is looked for only after the
    // closing one. "[200::1]:443" gives 200::1 and 443.
    auto close = hp.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view literal = hp.substr(1, close - 1);
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      hasPort = true;
      portPart = rest.substr(1);
    }
    // A zone is written "%25" followed by the zone name (RFC 6874).
    std::string addr;
    if (auto pct = literal.find('%'); pct != std::string_view::npos) {
      std::string_view zone = literal.substr(pct);
      // The size test refuses "%25" with no zone name behind it.
      if (zone.size() <= 3 || zone.substr(0, 3) != "%25") return false;
      if (!allOf(zone.substr(3), isUnreserved)) return false;
      // The address parser gets a bare percent sign: "fe80::1%25eth0" is tested as "fe80::1%eth0",
      // while the host field keeps the escaped spelling.
      addr = std::string(literal.substr(0, pct)) + "%" + std::string(zone.substr(3));
    } else {
      addr = std::string(literal);
    }
    auto ip = IpAddr::parse(addr);
    if (!ip || !ip->is6()) return false;
    u.host = std::string(literal);
  } else {
    std::string_view host = hp;
    // Splits at the first colon. An IPv6 address without brackets therefore fails: 200::1 leaves
    // ":1" as the port, which is not all digits.
    if (auto colon = hp.find(':'); colon != std::string_view::npos) {
      host = hp.substr(0, colon);
      hasPort = true;
      portPart = hp.substr(colon + 1);
    }
    if (!allOf(host, [](char c) { return isUnreserved(c) || isSubDelim(c); })) return false;
    u.host = std::string(host);
  }
  for (char c : portPart)
    if (!isDigit(c)) return false;
  u.hasPort = hasPort;
  u.port = std::string(portPart);
  return true;
}

}  // namespace

std::optional<Uri> parseUri(std::string_view s) {
  // Done over the whole text first, so the later steps meet printable ASCII alone.
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b >= 0x7f) return std::nullopt;  // controls, space, non-ASCII
  }
  Uri u;
  std::size_t i = 0;
  if (s.empty() || !isAlpha(s[0])) return std::nullopt;
  while (i < s.size() && (isAlpha(s[i]) || isDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  u.scheme = std::string(s.substr(0, i));
  if (s.substr(i, 3) != "://") return std::nullopt;
  s.remove_prefix(i + 3);

  std::size_t end = s.find_first_of("/?#");
  std::string_view authority = s.substr(0, end);
  // Uses the size of the piece, not end, which is npos when nothing follows the authority.
  s.remove_prefix(authority.size());
  // Splits at the last "@". An earlier one lands in the user information, where it is not allowed,
  // so "a@b@host" is refused.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    if (!allOf(info, [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; })) return std::nullopt;
    u.hasUserinfo = true;
    u.userinfo = std::string(info);
    authority.remove_prefix(at + 1);
  }
  if (!parseHostPort(authority, u)) return std::nullopt;

  // What is left is empty or starts with one of the three delimiters, so a non-empty path begins
  // with a slash.
  std::size_t q = s.find_first_of("?#");
  std::string_view path = s.substr(0, q);
  if (!allOf(path, [](char c) { return isPchar(c) || c == '/'; })) return std::nullopt;
  u.path = std::string(path);
  s.remove_prefix(path.size());

  auto queryChar = [](char c) { return isPchar(c) || c == '/' || c == '?'; };
  if (!s.empty() && s[0] == '?') {
    // Only "#" ends a query, since a further "?" may be part of it. From "?a=1#top" the query is
    // "a=1", and the rest starts at "#".
    std::size_t h = s.find('#');
    std::string_view query = s.substr(1, h == std::string_view::npos ? std::string_view::npos : h - 1);
    if (!allOf(query, queryChar)) return std::nullopt;
    u.hasQuery = true;
    u.query = std::string(query);
    s.remove_prefix(1 + query.size());
  }
  if (!s.empty() && s[0] == '#') {
    std::string_view fragment = s.substr(1);
    // A second "#" is not in the set, so it is refused here.
    if (!allOf(fragment, queryChar)) return std::nullopt;
    u.hasFragment = true;
    u.fragment = std::string(fragment);
  }
  return u;
}

}  // namespace tv::profile
