// The counters read from a device's configuration text.
#include <limits>

#include "engine/session.h"

namespace tv::engine {

namespace {

// A signed decimal number: an optional sign and at least one digit. Values
// beyond the 64-bit range give the nearest limit; anything else gives 0.
std::int64_t parseValue(std::string_view v) {
  bool negative = false;
  std::size_t i = 0;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    i = 1;
  }
  if (i == v.size()) return 0;
  for (std::size_t j = i; j < v.size(); ++j)
    if (v[j] < '0' || v[j] > '9') return 0;
  // Accumulate as a magnitude; the negative limit is one larger than the positive.
  const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                       : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  std::uint64_t m = 0;
  for (; i < v.size(); ++i) {
    unsigned d = v[i] - '0';
    if (m > (limit - d) / 10) {
      m = limit;
      break;
    }
    m = m * 10 + d;
  }
  if (negative) return m == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(m);
  return static_cast<std::int64_t>(m);
}

}  // namespace

wireguard::Device::Stats statsFromConfig(std::string_view text) {
  wireguard::Device::Stats out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    if (key == "last_handshake_time_sec") out.lastHandshakeSec = parseValue(value);
    else if (key == "tx_bytes") out.txBytes = parseValue(value);
    else if (key == "rx_bytes") out.rxBytes = parseValue(value);
  }
  return out;
}

}  // namespace tv::engine
