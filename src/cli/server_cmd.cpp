// The server's clients: `torvane server clients|invite|revoke|rename`
// through the connected tunnel of the selected profile, and `torvane import`
// of an invitation (redeemed through a temporary overlay node).
//
// An invitation printed by `invite` lets whoever holds it become a client
// once: like `export`, this command prints a secret on purpose.
#include <asio.hpp>

#include <chrono>
#include <ctime>
#include <iostream>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/secrets.h"
#include "base/text.h"
#include "cli/cli.h"
#include "cli/messages.h"
#include "cli/store_change.h"
#include "profile/invitation.h"
#include "provision/clients.h"
#include "store/store.h"

namespace tv::cli {
namespace {

using namespace std::chrono_literals;

// Redeeming: a fresh overlay node finds its way to the server within this.
constexpr auto kRedeemLimit = 120s;
// A request through the tunnel (the exchange has its own 20 s limit too).
constexpr auto kRequestLimit = 30s;

// Runs fn(ctx) with the stop signals (Ctrl+C ...) ending ctx, and ctx ending
// by itself after limit.
template <class F>
int cancellable(Context::Clock::duration limit, F fn) {
  auto [ctx, cancel] = withTimeout(Context::background(), limit);
  asio::io_context io;
  asio::signal_set stops(io);
  for (int sig : stopSignals()) stops.add(sig);
  stops.async_wait([cancel = cancel](const std::error_code& ec, int) {
    if (!ec) cancel();
  });
  auto work = asio::make_work_guard(io);
  std::thread signals([&io] { io.run(); });
  int rc = fn(ctx);
  asio::post(io, [&] { stops.cancel(); });
  work.reset();
  signals.join();
  return rc;
}

// The selected profile, whose tunnel the requests go through (without its
// keys: none of the requests needs them).
bool selectedProfile(profile::Profile& out) {
  auto s = store::load();
  if (!s) {
    fail(kTextCannotOpenProfiles + s.error().message());
    return false;
  }
  if (s->profiles.empty()) {
    fail(kTextNoProfiles);
    return false;
  }
  std::size_t i = 0;
  if (s->selected >= 0 && static_cast<std::size_t>(s->selected) < s->profiles.size())
    i = static_cast<std::size_t>(s->selected);
  for (auto& p : s->profiles) profile::wipeKeys(p);
  out = s->profiles[i];
  return true;
}

// Local time, to the minute (or the second), or "-" for none.
std::string when(std::int64_t t, bool seconds = false) {
  if (t <= 0) return kTextNever;
  auto tt = static_cast<std::time_t>(t);
  const std::tm* tm = std::localtime(&tt);
  if (!tm) return kTextNever;
  char buf[32];
  std::strftime(buf, sizeof buf, seconds ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d %H:%M", tm);
  return buf;
}

int showClients(Args args) {
  if (!args.empty()) return usage("server", "clients");
  profile::Profile p;
  if (!selectedProfile(p)) return kFailed;
  auto service = provision::ServerClients::throughTunnel(p);
  return cancellable(kRequestLimit, [&](const Context& ctx) {
    auto list = service.list(ctx);
    if (!list) return fail(list.error().message());
    for (const auto& c : list->clients) {
      std::cout << (c.self ? "* " : "  ") << c.id.substr(0, 8) << "\t" << displayText(c.name) << "\t"
                << displayText(c.address) << "\t" << displayText(c.fingerprint) << "\t" << when(c.created) << "\t"
                << when(c.handshake, true) << "\t" << c.received << "\t" << c.sent << "\t"
                << (c.owner ? kTextRoleOwner : kTextRoleClient) << "\n";
    }
    for (const auto& i : list->invitations)
      std::cout << "  " << i.id.substr(0, 8) << "\t" << displayText(i.name) << "\t" << kTextPendingInvitation
                << when(i.expires) << "\n";
    return kOk;
  });
}

bool parseDays(const std::string& text, std::int64_t& out) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoll(text);
  return true;
}

int invite(Args args) {
  std::string name;
  std::int64_t days = provision::kInvitationDays;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--name" && i + 1 < args.size()) {
      name = args[++i];
    } else if (args[i] == "--expires" && i + 1 < args.size()) {
      if (!parseDays(args[++i], days)) return usage("server", "invite");
    } else {
      return usage("server", "invite");
    }
  }
  profile::Profile p;
  if (!selectedProfile(p)) return kFailed;
  auto service = provision::ServerClients::throughTunnel(p);
  return cancellable(kRequestLimit, [&](const Context& ctx) {
    auto made = service.invite(ctx, name, days);
    if (!made) return fail(made.error().message());
    auto inv = provision::invitationFor(p, *made);
    tv::wipe(std::span<std::uint8_t>(made->token));
    auto link = profile::sealInvitation(inv);
    profile::wipe(inv);
    if (!link) return fail(link.error().message());
    std::cout << *link << "\n";
    wipe(*link);
    return kOk;
  });
}

int revoke(Args args) {
  if (args.size() != 1) return usage("server", "revoke");
  profile::Profile p;
  if (!selectedProfile(p)) return kFailed;
  auto service = provision::ServerClients::throughTunnel(p);
  return cancellable(kRequestLimit, [&](const Context& ctx) {
    auto done = service.revoke(ctx, args[0]);
    return done ? kOk : fail(done.error().message());
  });
}

int rename(Args args) {
  if (args.size() != 2) return usage("server", "rename");
  profile::Profile p;
  if (!selectedProfile(p)) return kFailed;
  auto service = provision::ServerClients::throughTunnel(p);
  return cancellable(kRequestLimit, [&](const Context& ctx) {
    auto done = service.rename(ctx, args[0], args[1]);
    return done ? kOk : fail(done.error().message());
  });
}

// import of an invitation: the store is checked first, so that a store that
// cannot be read does not cost the invitation.
int importInvitation(const std::string& link) {
  auto inv = profile::openInvitation(link);
  if (!inv) return fail(inv.error().message());
  if (auto s = store::load(); !s) return fail(kTextCannotOpenProfiles + s.error().message());
  int rc = cancellable(kRedeemLimit, [&](const Context& ctx) {
    auto p = provision::redeem(ctx, *inv, [](const std::string& text) { std::cerr << text << std::endl; });
    if (!p) {
      if (ctx.done() && ctx.err()->is(kDeadlineExceeded)) return fail(kTextRedeemTimedOut);
      return fail(p.error().message());
    }
    auto saved = changeStore([&p](store::Store& st) { return st.add(*p); });
    int result = saved ? kOk : kFailed;
    if (saved) std::cout << "* " << saved->selected << "\t" << displayText(p->name) << "\t" << p->server << "\n";
    profile::wipeKeys(*p);
    return result;
  });
  profile::wipe(*inv);
  return rc;
}

const bool registered = [] {
  registerCommand({"server", "clients", "", kHelpServerClients, showClients});
  registerCommand({"server", "invite", "[--name NAME] [--expires DAYS]", kHelpServerInvite, invite});
  registerCommand({"server", "revoke", "ID", kHelpServerRevoke, revoke});
  registerCommand({"server", "rename", "ID NAME", kHelpServerRename, rename});
  setInvitationImporter(importInvitation);
  return true;
}();

}  // namespace
}  // namespace tv::cli
