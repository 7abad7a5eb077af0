// Setting up a VPN server on a remote Debian or Ubuntu machine over SSH.
//
// The caller fills a Request (from a form or the command line), opens a
// Connection, shows the server's host-key fingerprint to the user, and on
// confirmation runs install() with that fingerprint pinned. Credentials live
// only in the Request held by the Connection, for this one operation, and are
// wiped when it is destroyed.
//
// Calling order: create, fingerprint, install (at most once), close. Both
// fingerprint and install block (network, up to the context's deadline) and
// belong on a background thread; each opens its own TCP connection and SSH
// handshake. close may be called from any thread. None of them lets an
// exception out: whatever is thrown inside becomes an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "profile/profile.h"

namespace tv::overlay {
class NodeStack;
}

namespace tv::provision {

// A connected byte stream to the server's SSH port (see socket.h).
class Stream;

struct Request {
  std::string host;  // IPv4, DNS name or bare IPv6; 200::/7 goes through the overlay
  std::int64_t port = 22;
  std::string user;
  std::string password;            // may be empty
  std::string privateKey;          // PEM or OpenSSH text; may be empty
  std::string keyPassword;         // passphrase of privateKey; may be empty
  std::string sudoPassword;        // for a user other than root; may be empty
  std::string hostKey;             // carried along; nothing here reads it
  std::string name;                // profile name; empty: "Torvane · " + host
  std::vector<std::string> peers;  // overlay peer URIs (the temporary node's, and the server's)
};

// The overlay peer offered when the user names none (the form's and the
// command line's default): a public peer in Moscow from the Yggdrasil
// project's public-peers list (europe/russia.md; checked 2027-01-04).
inline constexpr std::string_view kDefaultPeer = "tcp://ygg-msk-1.averyan.ru:8363";

// How long a whole installation (probe, confirmation, install) may take in
// the programs that run one.
inline constexpr std::chrono::seconds kInstallLimit{20 * 60};

// Overwrites the request's credentials in place.
void wipeCredentials(Request& r);

// The first rule the request breaks (one Russian message), or success.
Status validate(const Request& r);

// "SHA256:" and the unpadded standard base64 of the SHA-256 of a host key in
// SSH wire encoding: 50 characters, as OpenSSH prints it.
std::string fingerprintOf(std::span<const std::uint8_t> hostKeyBlob);

// Whether a private key's text says it is encrypted (PEM "ENCRYPTED", or an
// OpenSSH key with a cipher other than "none"), so a passphrase is needed.
bool keyNeedsPassphrase(std::string_view keyText);

// Progress texts, called on the installing thread in the order they happen.
using Progress = std::function<void(const std::string&)>;

class Connection {
 public:
  // A replacement for dialling (tests): when set, dialling is this call only.
  using Dialer = std::function<Result<std::unique_ptr<Stream>>(const Context&)>;

  // Validates the request and keeps a private copy. A host in 200::/7 starts
  // a temporary overlay node with a fresh identity and the request's peers;
  // its failure is the result.
  static Result<std::unique_ptr<Connection>> create(Request r);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The server's host-key fingerprint, read without authenticating.
  Result<std::string> fingerprint(const Context& ctx);

  // Installs the server with the host key pinned to `confirmedFingerprint`
  // and returns the validated profile that connects to it. No credential is
  // offered before the server's key has been compared.
  Result<profile::Profile> install(const Context& ctx, std::string_view confirmedFingerprint, const Progress& progress);

  // Stops the temporary overlay node. Once; later calls do nothing.
  void close();

  void setDialer(Dialer d) { dialer_ = std::move(d); }
  // How long an SSH start-up (key exchange and authentication together) may
  // take; 30 s unless a test sets it.
  void setSshLimit(std::chrono::milliseconds limit) { sshLimit_ = limit; }
  // "host:port" or "[host]:port".
  std::string address() const;
  // Whether the server is reached through a temporary overlay node.
  bool viaOverlay() const { return node_ != nullptr; }

 private:
  explicit Connection(const Request& r) : r_(r) {}
  static Result<std::unique_ptr<Connection>> createFrom(const Request& r);
  Result<std::unique_ptr<Stream>> dial(const Context& ctx);
  Result<profile::Profile> installOnce(const Context& ctx, std::string_view confirmedFingerprint,
                                       const Progress& progress);

  std::mutex mu_;
  Request r_;
  std::shared_ptr<overlay::NodeStack> node_;
  bool closed_ = false;
  Dialer dialer_;
  std::chrono::milliseconds sshLimit_{30000};
};

}  // namespace tv::provision
