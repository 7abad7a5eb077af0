// Outgoing peer URIs: scheme://host:port?options with the options a link
// honours (key pins, password, priority, maximum reconnect backoff, SNI).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "overlay/node/identity.h"

namespace tv::overlay {

enum class Transport { tcp, tls, quic };

struct PeerUri {
  std::string text;      // as given
  std::string id;        // the URI without its query: identifies the peer
  Transport transport = Transport::tcp;
  std::string host;      // without brackets
  std::uint16_t port = 0;
  std::vector<Key> pinnedKeys;
  std::string password;
  std::uint8_t priority = 0;
  std::chrono::seconds maxBackoff{4096};
  std::string sni;       // empty: none (IP literal host or an IP given as sni)
};

// Parses a URI and its options. Messages for bad options follow the overlay's
// own wording ("pinned public key is invalid", "priority value is invalid",
// "invalid password supplied", "max backoff duration invalid").
Result<PeerUri> parsePeerUri(std::string_view text);

// Go-style duration text ("30s", "1h30m", "1.5h", "250ms") in nanoseconds.
bool parseGoDuration(std::string_view text, std::chrono::nanoseconds& out);

// Percent-decoding of a query component ('+' becomes a space).
bool queryUnescape(std::string_view in, std::string& out);

}  // namespace tv::overlay
