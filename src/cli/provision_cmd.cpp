// torvane install: sets up a VPN server over SSH and saves its profile.
//
// Passwords are asked on the terminal without echo, or taken from the
// environment for scripts; they live in memory for this one run and are
// wiped after it. Nothing here prints a credential or the remote command.
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/secrets.h"
#include "base/text.h"
#include "cli/cli.h"
#include "cli/messages.h"
#include "cli/store_change.h"
#include "cli/terminal.h"
#include "provision/provision.h"
#include "store/store.h"

namespace tv::cli {
namespace {

constexpr const char* kEnvSshPassword = "TORVANE_SSH_PASSWORD";
constexpr const char* kEnvKeyPassphrase = "TORVANE_SSH_KEY_PASSPHRASE";
constexpr const char* kEnvSudoPassword = "TORVANE_SUDO_PASSWORD";
// Shortens the whole operation's limit (seconds; tests).
constexpr const char* kEnvInstallTimeout = "TORVANE_INSTALL_TIMEOUT";

// The limit of the whole operation: the program's, or a shorter one from the
// environment.
Context::Clock::duration installLimit() {
  Context::Clock::duration limit = provision::kInstallLimit;
  if (const char* v = std::getenv(kEnvInstallTimeout)) {
    std::string_view text(v);
    if (!text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string_view::npos) {
      auto seconds = std::chrono::seconds(std::stoll(std::string(text)));
      if (seconds > std::chrono::seconds(0) && seconds < limit) limit = seconds;
    }
  }
  return limit;
}

// A failure of a step under ctx: the limit's end has a message of its own.
int failStep(const Context& ctx, const Error& e) {
  if (ctx.done() && ctx.err()->is(kDeadlineExceeded)) return fail(kTextInstallTimedOut);
  return fail(e.message());
}

// A secret from the environment when set there (even empty), else asked on
// the terminal; without a terminal it stays empty.
void secret(const char* env, const std::string& prompt, std::string& out) {
  if (const char* v = std::getenv(env)) {
    out = v;
    return;
  }
  if (!inputIsTerminal()) return;
  std::cerr << prompt << std::flush;
  if (!readTerminalLine(out, false)) out.clear();
}

bool parsePort(const std::string& text, std::int64_t& out) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoll(text);
  return true;
}

struct Options {
  provision::Request request;
  std::string keyFile;
  std::optional<std::string> expectedFingerprint;
};

bool parse(Args args, Options& o) {
  auto& r = o.request;
  r.port = 22;
  r.user = "root";
  bool haveHost = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--port") {
      if (!value(v) || !parsePort(v, r.port)) return false;
    } else if (a == "--user") {
      if (!value(r.user)) return false;
    } else if (a == "--key") {
      if (!value(o.keyFile)) return false;
    } else if (a == "--peer") {
      if (!value(v)) return false;
      r.peers.push_back(v);
    } else if (a == "--name") {
      if (!value(r.name)) return false;
    } else if (a == "--yes-fingerprint") {
      if (!value(v)) return false;
      o.expectedFingerprint = v;
    } else if (!a.starts_with("--") && !haveHost) {
      r.host = a;
      haveHost = true;
    } else {
      return false;
    }
  }
  if (r.peers.empty()) r.peers.emplace_back(provision::kDefaultPeer);
  return haveHost;
}

// Asks yes or no on the terminal; Ctrl+C (ctx) ends the wait.
bool confirm(const Context& ctx) {
  std::cerr << kTextTrustQuestion << std::flush;
  auto answer = awaitDetached<std::string>(ctx, []() -> Result<std::string> {
    std::string line;
    if (!readTerminalLine(line, true)) return Error("");
    return line;
  });
  if (!answer) return false;
  auto& a = *answer;
  return a == "да" || a == "д" || a == "Да" || a == "yes" || a == "y" || a == "Y";
}

int save(const profile::Profile& p) {
  auto s = changeStore([&p](store::Store& st) { return st.add(p); });
  if (!s) return kFailed;
  std::cout << kTextInstalled << "\n* " << s->selected << "\t" << displayText(p.name) << "\t" << p.server << "\n";
  return kOk;
}

int installServer(const Context& ctx, Options& o) {
  auto& r = o.request;
  if (auto st = provision::validate(r); !st) return fail(st.error().message());
  if (!o.keyFile.empty()) {
    if (!readInput(o.keyFile, r.privateKey)) return kFailed;
    if (provision::keyNeedsPassphrase(r.privateKey)) secret(kEnvKeyPassphrase, kTextAskKeyPassphrase, r.keyPassword);
  } else {
    secret(kEnvSshPassword, std::string(kTextAskSshPassword) + r.user + "@" + r.host + ": ", r.password);
  }
  if (r.user != "root") secret(kEnvSudoPassword, kTextAskSudoPassword, r.sudoPassword);

  auto conn = provision::Connection::create(r);
  provision::wipeCredentials(r);
  if (!conn) return fail(conn.error().message());
  struct Closer {
    provision::Connection& c;
    ~Closer() { c.close(); }
  } closer{**conn};

  std::cout << kTextProbing << std::endl;
  auto fp = (*conn)->fingerprint(ctx);
  if (!fp) return failStep(ctx, fp.error());
  std::cout << kTextFingerprint << *fp << std::endl;
  if (o.expectedFingerprint) {
    if (*o.expectedFingerprint != *fp) return fail(kTextFingerprintMismatch);
  } else if (!inputIsTerminal()) {
    return fail(kTextNeedConfirmation);
  } else if (!confirm(ctx)) {
    return ctx.done() ? failStep(ctx, *ctx.err()) : fail(kTextDeclined);
  }

  // The stages are the server's texts.
  auto p = (*conn)->install(ctx, *fp, [](const std::string& text) { std::cout << displayText(text) << std::endl; });
  if (!p) return failStep(ctx, p.error());
  int rc = save(*p);
  wipe(p->privateKey);
  wipe(p->presharedKey);
  return rc;
}

int install(Args args) {
  Options o;
  if (!parse(args, o)) return usage("", "install");

  // Ctrl+C and the other stop signals end the operation where it is (the
  // connection is closed at once); the program then exits with the error.
  // So does the limit of the whole operation, as in the desktop program.
  auto [ctx, cancel] = withTimeout(Context::background(), installLimit());
  asio::io_context io;
  asio::signal_set stops(io);
  for (int sig : stopSignals()) stops.add(sig);
  stops.async_wait([cancel = cancel](const std::error_code& ec, int) {
    if (!ec) cancel();
  });
  auto work = asio::make_work_guard(io);
  std::thread signals([&io] { io.run(); });

  int rc = installServer(ctx, o);
  provision::wipeCredentials(o.request);

  asio::post(io, [&] { stops.cancel(); });
  work.reset();
  signals.join();
  return rc;
}

const bool registered = [] {
  registerCommand({"", "install",
                   "HOST [--port N] [--user NAME] [--key FILE] [--peer URI]... [--name TEXT] "
                   "[--yes-fingerprint SHA256:…]",
                   kHelpInstall, install});
  return true;
}();

}  // namespace
}  // namespace tv::cli
