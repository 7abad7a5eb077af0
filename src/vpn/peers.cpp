#include "vpn/peers.h"

#include <algorithm>
#include <optional>
#include <set>

namespace tv::vpn {
namespace {

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~';
    if (plain) {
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

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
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

std::string encodeQuery(std::vector<std::pair<std::string, std::string>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

IpAddr unmapped(const IpAddr& a) {
  if (!a.is6() || !a.zone().empty()) return a;
  const auto& b = a.bytes();
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return a;
  if (b[10] != 0xFF || b[11] != 0xFF) return a;
  return IpAddr::v4({b[12], b[13], b[14], b[15]});
}

bool excludedPeerAddress(const IpAddr& a) {
  return a.isUnspecified() || a.isLoopback() || a.isMulticast() || !a.zone().empty() || a.isOverlay();
}

std::string rewritePeer(const profile::Uri& uri, const IpAddr& address) {
  std::string scheme = lower(uri.scheme);
  std::string host = address.toString();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string out = scheme + "://";
  if (uri.hasUserinfo) out += uri.userinfo + "@";
  out += host + ":" + uri.port + uri.path;

  bool hasQuery = uri.hasQuery;
  std::string query = uri.query;
  if (scheme == "tls" && !IpAddr::parse(uri.host)) {
    auto pairs = parseQuery(uri.query);
    auto first = std::find_if(pairs.begin(), pairs.end(), [](const auto& kv) { return kv.first == "sni"; });
    if (first == pairs.end() || first->second.empty()) {
      std::erase_if(pairs, [](const auto& kv) { return kv.first == "sni"; });
      pairs.emplace_back("sni", uri.host);
    }
    query = encodeQuery(std::move(pairs));
    hasQuery = !query.empty();
  }
  if (hasQuery) out += "?" + query;
  if (uri.hasFragment) out += "#" + uri.fragment;
  return out;
}

Result<PreparedPeers> preparePeers(const Context& ctx, const profile::Profile& p, const ResolveHost& resolve,
                                   const LookupRoute& lookup) {
  PreparedPeers out;
  std::set<std::string> bypassed;
  for (const auto& text : p.peers) {
    auto uri = profile::parseUri(text);
    if (!uri || uri->host.empty()) continue;

    std::vector<IpAddr> addresses;
    if (auto literal = IpAddr::parse(uri->host)) {
      addresses.push_back(*literal);
    } else if (auto found = resolve(ctx, uri->host)) {
      addresses = std::move(*found);
    } else {
      continue;
    }

    for (const auto& found : addresses) {
      IpAddr a = unmapped(found);
      if (excludedPeerAddress(a)) continue;
      auto best = lookup(a);
      if (!best) continue;
      if (out.peers.size() >= profile::kMaxPeers) break;
      out.peers.push_back(rewritePeer(*uri, a));
      if (bypassed.insert(a.toString()).second) {
        Bypass b;
        b.address = a;
        b.index = best->index;
        b.luid = best->luid;
        b.nextHop = best->nextHop;
        b.hasNextHop = best->hasNextHop;
        out.bypasses.push_back(b);
      }
    }
  }
  if (out.peers.empty()) return Error(kNoPeerAddress);
  return out;
}

}  // namespace tv::vpn
