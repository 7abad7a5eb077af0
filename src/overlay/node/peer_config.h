// What a link makes of an outgoing peer URI: the transport, where to dial,
// and the options it honours (key pins, password, priority, maximum
// reconnect backoff, SNI).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/peer_uri.h"
#include "overlay/node/identity.h"

namespace tv::overlay {

enum class Transport { tcp, tls, quic };

struct PeerConfig {
  std::string id;  // the URI without its query: names the peer
  Transport transport = Transport::tcp;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::vector<Key> pinnedKeys;
  std::string password;
  std::uint8_t priority = 0;
  std::chrono::seconds maxBackoff{4096};
  // empty: none (an IP literal host or an IP given as sni; for quic, only
  // an sni option names one)
  std::string sni;
  // Not empty when the URI asks for something the link cannot honour: why.
  // Such a peer is never dialled; the node's other peers are not affected.
  std::string refused;
};

// Reads the options of a URI. Refusals follow the overlay's own wording
// ("link schema unknown", "invalid peer port", "pinned public key is
// invalid: ...", "priority value is invalid", "invalid password supplied",
// "max backoff duration invalid"); a pin must be exactly 32 bytes in hex.
PeerConfig peerConfig(const PeerUri& uri);

// Go-style duration text ("30s", "1h30m", "1.5h", "250ms") in nanoseconds.
bool parseGoDuration(std::string_view text, std::chrono::nanoseconds& out);

}  // namespace tv::overlay
