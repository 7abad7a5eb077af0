// The peer-URI reader: no crash on any input; what it reads it writes in a
// form that reads back the same, and its query parameters re-encode to a
// query that reads back to the same parameters (sorted).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/peer_uri.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)tv::readPeers(std::span<const std::string>(&text, 1));
  auto u = tv::PeerUri::parse(text);
  if (!u) return 0;
  auto back = tv::PeerUri::parse(u->toString());
  if (!back || !(*back == *u)) std::abort();
  auto params = u->params();
  auto again = tv::PeerUri::parseQuery(tv::PeerUri::encodeQuery(params));
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (again != params) std::abort();
  return 0;
}
