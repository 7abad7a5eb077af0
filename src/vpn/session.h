// The tunnel session as the connection run drives it: the overlay node and
// the WireGuard device over it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/packet_stream.h"
#include "base/result.h"
#include "profile/profile.h"
#include "vpn/channel.h"

namespace tv::vpn {

class Session {
 public:
  virtual ~Session() = default;
  // Starts WireGuard on the adapter (a vpn::Device). The session may close
  // the adapter itself; the adapter's Close does its work only once.
  virtual Status start(std::shared_ptr<PacketStream> adapter) = 0;
  // Returns once the first handshake is seen, or an error (also when the
  // session is closed while it waits).
  virtual Status probe(const Context& ctx) = 0;
  // The current diagnostics text (its first line begins "Ygg IP: ").
  virtual std::string diagnostics() = 0;
  // Idempotent; safe from any thread at the same time as any other call.
  virtual void close() = 0;
  // The error that ended a started tunnel by itself (its WireGuard device
  // closed without being asked to); the run ends the connection on it.
  virtual ErrorChannel& failures() = 0;
};

// Makes a session with its overlay node started, from the store's identity
// seed and the profile (whose peers are already rewritten).
using SessionFactory =
    std::function<Result<std::unique_ptr<Session>>(const std::string& seed, const profile::Profile& p)>;

}  // namespace tv::vpn
