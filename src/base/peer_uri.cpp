#include "base/peer_uri.h"

#include <algorithm>

#include "base/netaddr.h"
#include "base/text.h"

namespace tv {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }
bool isHigh(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}
bool isPchar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }
bool isRegName(char c) { return isUnreserved(c) || isSubDelim(c) || isHigh(c); }
bool isUserinfo(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }
bool isPathChar(char c) { return isPchar(c) || c == '/'; }
bool isFragmentChar(char c) { return isPchar(c) || c == '/' || c == '?'; }
bool isQueryChar(char c) { return !isControl(c) && c != '#'; }

// Every character is allowed, and every '%' starts a two-digit escape.
template <class Pred>
bool allOf(std::string_view s, Pred allowed) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || hexDigitValue(s[i + 1]) < 0 || hexDigitValue(s[i + 2]) < 0) return false;
      i += 2;
      continue;
    }
    if (!allowed(s[i])) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Digits only; their value, or 0 when it is above 65535.
bool readPort(std::string_view digits, std::uint16_t& port) {
  unsigned long v = 0;
  for (char c : digits) {
    if (!isDigit(c)) return false;
    if (v <= 65535) v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  port = v > 65535 ? 0 : static_cast<std::uint16_t>(v);
  return true;
}

bool readHostPort(std::string_view hp, PeerUri& u) {
  std::string_view portText;
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view literal = hp.substr(1, close - 1);
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      u.hasPort = true;
      portText = rest.substr(1);
    }
    // A zone is written "%25" followed by the zone name (RFC 6874).
    std::string addr(literal);
    if (auto pct = literal.find('%'); pct != std::string_view::npos) {
      std::string_view zone = literal.substr(pct);
      if (zone.size() <= 3 || zone.substr(0, 3) != "%25") return false;
      if (!allOf(zone.substr(3), isUnreserved)) return false;
      addr = std::string(literal.substr(0, pct)) + "%" + std::string(zone.substr(3));
    }
    auto ip = IpAddr::parse(addr);
    if (!ip || !ip->is6()) return false;
    u.host = std::move(addr);
  } else {
    std::string_view host = hp;
    if (auto colon = hp.find(':'); colon != std::string_view::npos) {
      host = hp.substr(0, colon);
      u.hasPort = true;
      portText = hp.substr(colon + 1);
    }
    if (!allOf(host, isRegName)) return false;
    u.host = std::string(host);
  }
  return readPort(portText, u.port);
}

std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isUnreserved(static_cast<char>(c))) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::optional<PeerUri> PeerUri::parse(std::string_view s) {
  if (std::any_of(s.begin(), s.end(), isControl)) return std::nullopt;
  PeerUri u;
  if (s.empty() || !isAlpha(s[0])) return std::nullopt;
  std::size_t i = 0;
  while (i < s.size() && (isAlpha(s[i]) || isDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  u.scheme = lower(s.substr(0, i));
  if (s.substr(i, 3) != "://") return std::nullopt;
  s.remove_prefix(i + 3);

  std::string_view authority = s.substr(0, s.find_first_of("/?#"));
  s.remove_prefix(authority.size());
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    if (!allOf(info, isUserinfo)) return std::nullopt;
    u.hasUserinfo = true;
    u.userinfo = std::string(info);
    authority.remove_prefix(at + 1);
  }
  if (!readHostPort(authority, u)) return std::nullopt;

  std::string_view path = s.substr(0, s.find_first_of("?#"));
  if (!allOf(path, isPathChar)) return std::nullopt;
  u.path = std::string(path);
  s.remove_prefix(path.size());

  if (!s.empty() && s[0] == '?') {
    std::string_view query = s.substr(1, s.find('#') - 1);
    if (!allOf(query, isQueryChar)) return std::nullopt;
    u.hasQuery = true;
    u.query = std::string(query);
    s.remove_prefix(1 + query.size());
  }
  if (!s.empty() && s[0] == '#') {
    std::string_view fragment = s.substr(1);
    if (!allOf(fragment, isFragmentChar)) return std::nullopt;
    u.hasFragment = true;
    u.fragment = std::string(fragment);
  }
  return u;
}

std::string PeerUri::id() const {
  std::string out = scheme + "://";
  if (hasUserinfo) out += userinfo + "@";
  if (host.find(':') != std::string::npos) {
    std::string literal = host;
    if (auto pct = literal.find('%'); pct != std::string::npos) literal.insert(pct + 1, "25");
    out += "[" + literal + "]";
  } else {
    out += host;
  }
  if (hasPort) out += ":" + std::to_string(port);
  return out + path;
}

std::string PeerUri::toString() const {
  std::string out = id();
  if (hasQuery) out += "?" + query;
  if (hasFragment) out += "#" + fragment;
  return out;
}

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

QueryParams PeerUri::parseQuery(std::string_view query) {
  QueryParams out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    std::string_view k = piece, v;
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      k = piece.substr(0, eq);
      v = piece.substr(eq + 1);
    }
    auto key = queryUnescape(k);
    auto value = queryUnescape(v);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string PeerUri::encodeQuery(QueryParams params) {
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

Result<std::vector<PeerUri>> readPeers(std::span<const std::string> peers) {
  if (peers.empty() || peers.size() > kMaxPeers) return Error("нужно от 1 до 16 пиров Yggdrasil");
  std::vector<PeerUri> out;
  out.reserve(peers.size());
  for (const auto& entry : peers) {
    const Error badUri("неверный URI пира");
    if (entry.size() > kMaxPeerBytes) return badUri;
    auto u = PeerUri::parse(entry);
    if (!u) return badUri;
    if (u->host.empty() || u->hasUserinfo || !u->fragment.empty()) return badUri;
    if (u->scheme != "tcp" && u->scheme != "tls" && u->scheme != "quic") return badUri;
    if (u->port == 0) return Error("неверный порт пира");
    out.push_back(std::move(*u));
  }
  return out;
}

}  // namespace tv
