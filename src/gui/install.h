// Server installation as the add window sees it: the provisioning request
// from the form, a connection that shows the host key's fingerprint and then
// installs, and the service that checks requests and opens connections. The
// provisioning client sits behind this interface.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "profile/profile.h"
#include "provision/provision.h"

namespace tv::gui {

class ServerConnection {
 public:
  virtual ~ServerConnection() = default;
  // The server's host-key fingerprint, read without logging in.
  virtual Result<std::string> fingerprint(const Context& ctx) = 0;
  // Installs with the confirmed fingerprint pinned; progress gets each stage's
  // text on the calling thread.
  virtual Result<profile::Profile> install(const Context& ctx, const std::string& fingerprint,
                                           const std::function<void(const std::string&)>& progress) = 0;
  // Once-only; safe to call again.
  virtual void close() = 0;
};

class InstallService {
 public:
  virtual ~InstallService() = default;
  // The request's own rules; the message of the first that fails.
  virtual Status validate(const provision::Request& request) = 0;
  // Opens the connection (directly or through a temporary overlay node);
  // the context's end is the caller giving up. The request stays the
  // caller's to wipe.
  virtual Result<std::unique_ptr<ServerConnection>> open(const Context& ctx, const provision::Request& request) = 0;
};

// What this build installs with.
std::unique_ptr<InstallService> makeInstallService();

}  // namespace tv::gui
