/*
 * Turns a parsed URI into the settings a connector dials with. peerConfig() checks scheme, host
 * and port, then passes the query parameters one by one to readOption(), except for sni, which is
 * settled last because it depends on the host and transport. Problems are not returned as errors:
 * the first one ends the reading and its text goes into refused, which the connector checks before
 * dialling.
 */
#include "overlay/node/peer_config.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/netaddr.h"
#include "base/text.h"

namespace tv::overlay {

// Adds up number and unit pairs: "1h30m" is 3600e9 + 1800e9 = 5.4e12 ns. A lone "0", with or
// without a sign, is the one number accepted without a unit. out is written on success only.
bool parseGoDuration(std::string_view s, std::chrono::nanoseconds& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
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
    // Digits on one side of the point are enough, so ".5s" and "1.s" pass while ".s" does not.
    if (!digits) return false;
    std::size_t u = i;
    while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') ++u;
    // The unit is everything up to the next digit or point, so "10" has an empty unit and is
    // refused.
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
    // Checked after each term, which keeps the total within what the cast to a signed 64-bit count
    // can hold.
    if (total > 9.2e18L) return false;
    s.remove_prefix(u);
  }
  out = std::chrono::nanoseconds(static_cast<std::int64_t>(neg ? -total : total));
  return true;
}

namespace {

// One "key" parameter: exactly 32 bytes as hexadecimal digits.
Result<Key> pinnedKey(std::string_view text) {
  auto raw = hexDecode(text);
  if (!raw) return Error("pinned public key is invalid: not hexadecimal");
  if (raw->size() != Key{}.size())
    return Error("pinned public key is invalid: " + std::to_string(raw->size()) + " bytes instead of 32");
  Key k{};
  std::copy(raw->begin(), raw->end(), k.begin());
  return k;
}

// Applies one parameter to c. Repeated keys add up to a list of accepted pins, while for the other
// options the last one wins. Names not known here are ignored and do not refuse the peer.
Status readOption(const std::string& name, const std::string& value, PeerConfig& c) {
  if (name == "key") {
    auto k = pinnedKey(value);
    if (!k) return k.error();
    c.pinnedKeys.push_back(*k);
  } else if (name == "password") {
    if (value.size() > 64) return Error("invalid password supplied");
    c.password = value;
  } else if (name == "priority") {
    // The length and digit checks come first so that stoul can neither throw nor overflow: "007"
    // gives 7, "256" is refused.
    if (value.empty() || value.size() > 3 ||
        !std::all_of(value.begin(), value.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) ||
        std::stoul(value) > 255)
      return Error("priority value is invalid");
    c.priority = static_cast<std::uint8_t>(std::stoul(value));
  } else if (name == "maxbackoff") {
    std::chrono::nanoseconds d;
    // d is read only once parsing has set it. Negative durations fall under the 30 s minimum too.
    if (!parseGoDuration(value, d) || d < std::chrono::seconds(30)) return Error("max backoff duration invalid");
    // Drops fractions of a second: "45.9s" becomes 45 s.
    c.maxBackoff = std::chrono::duration_cast<std::chrono::seconds>(d);
  }
  return {};
}

}  // namespace

PeerConfig peerConfig(const PeerUri& uri) {
  PeerConfig c;
  c.id = uri.id();
  c.host = uri.host;
  c.port = uri.port;
  // Returns a copy of what has been filled in so far, so a refused peer still carries its id, host
  // and port.
  auto refuse = [&c](const Error& why) {
    c.refused = why.message();
    return c;
  };
  if (uri.scheme == "tcp") c.transport = Transport::tcp;
  else if (uri.scheme == "tls") c.transport = Transport::tls;
  else if (uri.scheme == "quic") c.transport = Transport::quic;
  else return refuse(Error("link schema unknown"));
  if (uri.host.empty() || uri.hasUserinfo) return refuse(Error("invalid peer URI"));
  if (uri.port == 0) return refuse(Error("invalid peer port"));

  std::string sniOpt;
  for (const auto& [name, value] : uri.params()) {
    if (name == "sni") {
      sniOpt = value;
    } else if (auto st = readOption(name, value, c); !st) {
      return refuse(st.error());
    }
  }
  bool hostIsIp = IpAddr::parse(uri.host).has_value();
  // An IP given as sni is dropped and also blocks the fallback to the host name, so no name is
  // set. An empty sni counts as not given.
  if (!sniOpt.empty() && !IpAddr::parse(sniOpt)) c.sni = sniOpt;
  // QUIC sends a name only when given one, as the overlay's own dialer does.
  else if (sniOpt.empty() && !hostIsIp && c.transport != Transport::quic) c.sni = uri.host;
  return c;
}

}  // namespace tv::overlay
