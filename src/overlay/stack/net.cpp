#include "overlay/stack/net.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "overlay/stack/state.h"

namespace tv::overlay {

std::string UdpAddr::toString() const {
  if (ip.is6()) return "[" + ip.toString() + "]:" + std::to_string(port);
  return ip.toString() + ":" + std::to_string(port);
}

namespace {

Error addrError(std::string_view addr, const char* what) { return Error("address " + std::string(addr) + ": " + what); }

}  // namespace

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return addrError(hp, "missing port in address");
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return addrError(hp, "missing ']' in address");
    if (end + 1 == hp.size()) return addrError(hp, "missing port in address");
    if (end + 1 != colon) {
      if (hp[end + 1] == ':') return addrError(hp, "too many colons in address");
      return addrError(hp, "missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return addrError(hp, "too many colons in address");
  }
  if (hp.find('[', j) != std::string_view::npos) return addrError(hp, "unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return addrError(hp, "unexpected ']' in address");
  return std::pair{std::string(host), std::string(hp.substr(colon + 1))};
}

Result<std::uint16_t> lookupPort(std::string_view service) {
  if (service.empty()) return std::uint16_t{0};
  if (std::all_of(service.begin(), service.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint32_t v = 0;
    for (char c : service) {
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
      if (v > 65535) return Error("address " + std::string(service) + ": invalid port");
    }
    return static_cast<std::uint16_t>(v);
  }
  // The well-known TCP services a client of the overlay may name.
  static constexpr std::pair<const char*, std::uint16_t> kServices[] = {
      {"ftp", 21},    {"ssh", 22},    {"telnet", 23},  {"smtp", 25},      {"domain", 53},
      {"http", 80},   {"pop3", 110},  {"imap", 143},   {"https", 443},    {"submission", 587},
      {"imaps", 993}, {"pop3s", 995}, {"socks", 1080}, {"openvpn", 1194}, {"http-alt", 8080},
  };
  std::string lower(service);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [name, port] : kServices) {
    if (lower == name) return port;
  }
  return Error("lookup tcp/" + std::string(service) + ": unknown port");
}

namespace detail {

Error lwipError(err_t e) {
  switch (e) {
    case ERR_MEM:
      return Error("out of memory");
    case ERR_BUF:
      return Error("buffer error");
    case ERR_TIMEOUT:
      return Error("timed out");
    case ERR_RTE:
      return Error("no route to host");
    case ERR_INPROGRESS:
      return Error("operation in progress");
    case ERR_VAL:
      return Error("invalid value");
    case ERR_WOULDBLOCK:
      return Error("operation would block");
    case ERR_USE:
      return Error("address already in use");
    case ERR_ALREADY:
      return Error("connection already in progress");
    case ERR_ISCONN:
      return Error("already connected");
    case ERR_CONN:
      return Error("not connected");
    case ERR_IF:
      return Error("network interface error");
    case ERR_ABRT:
      return Error(kConnAborted.name, kConnAborted);
    case ERR_RST:
      return Error(kConnReset.name, kConnReset);
    case ERR_CLSD:
      return netClosedError();
    case ERR_ARG:
      return Error("invalid argument");
    default:
      return Error("network stack error " + std::to_string(static_cast<int>(e)));
  }
}

ip_addr_t toLwip(const IpAddr& a) {
  ip_addr_t r;
  std::memset(&r, 0, sizeof r);
  std::uint32_t words[4];
  std::memcpy(words, a.bytes().data(), 16);
  IP_ADDR6(&r, words[0], words[1], words[2], words[3]);
  return r;
}

IpAddr fromLwip(const ip_addr_t& a) {
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), ip_2_ip6(&a)->addr, 16);
  return IpAddr::v6(b);
}

}  // namespace detail
}  // namespace tv::overlay
