// Overlay peer URIs, read and written in one place for every layer (the
// profile's peer rules, the overlay node, the peer rewrite of a connection):
//
//   scheme "://" [userinfo "@"] host [":" port] [path] ["?" query] ["#" fragment]
//
// The character classes are RFC 3986's, with two allowances: a host name may
// carry UTF-8 (bytes above 0x7f), and the query is examined only for control
// characters and for '%' escapes (so a space, '|' or '{}' may stand there).
// Control characters (below 0x20, and 0x7f) are refused everywhere; a space
// or a byte above 0x7f anywhere else than allowed above is refused too.
//
// A port is the decimal value of its digits, leading zeros included: "0443"
// is 443 and is written back as "443".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tv {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct PeerUri {
  std::string scheme;  // lower case
  bool hasUserinfo = false;
  std::string userinfo;
  std::string host;        // an IPv6 literal without brackets, its zone as "%name"
  bool hasPort = false;    // a ':' follows the host, digits or not
  std::uint16_t port = 0;  // 0 when there are no digits or they are 0 or above 65535
  std::string path;
  bool hasQuery = false;
  std::string query;  // as written
  bool hasFragment = false;
  std::string fragment;

  // The URI's syntax only; what a peer list accepts is readPeers' business.
  static std::optional<PeerUri> parse(std::string_view text);

  // The URI in its one written form: the scheme in lower case, an IPv6 host
  // in brackets (its zone escaped as "%25"), the port without leading zeros.
  std::string toString() const;
  // The same without query and fragment: names the peer in diagnostics (the
  // query may hold a password).
  std::string id() const;
  // The query's parameters in order (see parseQuery).
  QueryParams params() const { return parseQuery(query); }

  // Form-query helpers: parseQuery keeps the pairs that decode, in order, and
  // leaves out pieces holding ';'; encodeQuery sorts by name (stably) and
  // escapes names and values (a space becomes '+').
  static QueryParams parseQuery(std::string_view query);
  static std::string encodeQuery(QueryParams params);

  friend bool operator==(const PeerUri&, const PeerUri&) = default;
};

// Percent-decoding of a query component, '+' becoming a space; nullopt for a
// '%' without two hexadecimal digits.
std::optional<std::string> queryUnescape(std::string_view text);

// What a profile's peer list may hold.
inline constexpr std::size_t kMaxPeers = 16;
inline constexpr std::size_t kMaxPeerBytes = 2048;

// Reads a peer list as profiles and the overlay node accept it: 1 to 16
// URIs of scheme tcp, tls or quic (any case), each at most 2048 bytes, with a
// host, no user information, an empty fragment and a port 1-65535. Path and
// query are not examined. The first failing entry decides:
//   "нужно от 1 до 16 пиров Yggdrasil" - too few or too many entries
//   "неверный URI пира"                - syntax, scheme, host, user information, fragment, length
//   "неверный порт пира"               - no port, or one outside 1-65535
Result<std::vector<PeerUri>> readPeers(std::span<const std::string> peers);

}  // namespace tv
