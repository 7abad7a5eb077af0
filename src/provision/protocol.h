// The installation protocol between client and server, without any I/O: the
// remote command line, what goes to its standard input, the reader of its
// JSON replies, and the profile built from the final answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "profile/profile.h"
#include "provision/provision.h"

namespace tv::provision {

// Standard output of the remote command is read up to this many bytes.
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

// Single quotes for the POSIX shell; a single quote inside becomes '"'"'.
std::string quote(std::string_view text);

// The command that runs the installer as root: sh -c around an inner command
// that installs python3 when missing and execs it on the installer text;
// "sudo -S -p '' " before it for a non-root user with a sudo password,
// "sudo -n " for one without.
std::string remoteCommand(std::string_view user, std::string_view sudoPassword, std::string_view installer);

// Whether the sudo password goes first on standard input.
bool sudoPasswordFirst(std::string_view user, std::string_view sudoPassword);

struct InstallRequest {
  std::string id;
  std::string clientPublicKey;
  std::string presharedKey;
  std::vector<std::string> peers;
  std::string hook;     // the hook script's text; sent in base64
  std::string clients;  // the clients service's text; sent in base64 when not empty
};

// Compact JSON, members in sorted order, no line break.
std::string requestJson(const InstallRequest& r);

// The result members of the server's final answer.
struct ServerResult {
  std::string serverYgg;
  std::int64_t port = 0;
  std::string address;
  std::string serverPublicKey;
};

// Reads the reply stream: JSON values one after another (one object per line
// from the server), with the stages reported as they arrive.
class ReplyReader {
 public:
  explicit ReplyReader(Progress progress) : progress_(std::move(progress)) {}

  // More of the stream. Fails with the server's error text or the invalid
  // reply message; after a failure the reader takes nothing more. Bytes past
  // kMaxReplyBytes are not read: full() turns true and the caller finishes.
  Status feed(std::string_view data);
  // The end of the stream: fine between two values, invalid inside one.
  Status finish();

  bool full() const { return total_ >= kMaxReplyBytes; }
  const ServerResult& result() const { return result_; }

 private:
  enum class State { between, container, string, scalar };
  Status scan(std::string_view data);
  Status complete();
  Status fail(Error e);

  Progress progress_;
  ServerResult result_;
  std::size_t total_ = 0;
  State state_ = State::between;
  std::string value_;
  std::size_t depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  bool failed_ = false;
};

// The profile made from the request, what was sent, the client's private key
// and the server's answer (not validated).
profile::Profile makeProfile(const Request& r, const InstallRequest& sent, const std::string& privateKey,
                             const ServerResult& result);

}  // namespace tv::provision
