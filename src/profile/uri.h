// A strict reader for the absolute URIs used as overlay peer addresses:
//   scheme "://" authority [path] ["?" query] ["#" fragment]
// following RFC 3986's character classes. Anything outside printable ASCII
// is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tv::profile {

struct Uri {
  std::string scheme;
  bool hasUserinfo = false;
  std::string userinfo;
  std::string host;  // an IPv6 literal without its brackets
  bool hasPort = false;
  std::string port;  // digits only, possibly empty
  std::string path;
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;
};

std::optional<Uri> parseUri(std::string_view text);

}  // namespace tv::profile
