// The connection from the command line: `torvane connect [INDEX]` runs one
// connection with a saved profile until a stop signal (Ctrl+C, SIGTERM, the
// terminal closing, the reader of its output gone).
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/secrets.h"
#include "base/text.h"
#include "base/thread.h"
#include "cli/cli.h"
#include "cli/messages.h"
#include "engine/session.h"
#include "store/store.h"
#include "vpn/run.h"
#include "vpn/system.h"

namespace tv::cli {
namespace {

// Failures may carry a peer's own words (a link's close reason), and the
// diagnostics' lines after them.
int failWithLines(const std::string& message) {
  std::cerr << displayLines(message) << "\n";
  return kFailed;
}

// TORVANE_PROBE_TIMEOUT: whole seconds the first handshake may take, for
// tests that want a silent server to fail fast. Unset or invalid: the
// session's own bound.
engine::Options sessionOptions() {
  engine::Options o;
  if (const char* v = std::getenv("TORVANE_PROBE_TIMEOUT")) {
    std::string text(v);
    std::size_t seconds = 0;
    if (parseIndex(text, seconds) && seconds > 0) o.probeLimit = std::chrono::seconds(seconds);
  }
  return o;
}

// What the connection last reported, for the diagnostics asked for by a
// signal or a line on standard input.
class Screen {
 public:
  void report(const vpn::RunState& s) {
    std::lock_guard lk(mu_);
    last_ = s;
    // Each text once when it changes: the connected phase repeats its text
    // every two seconds with fresh diagnostics.
    if (s.text != shown_) {
      shown_ = s.text;
      std::cout << displayText(s.text) << std::endl;
    }
  }

  void printDiagnostics() {
    std::lock_guard lk(mu_);
    if (last_.diagnostics.empty())
      std::cout << (last_.text.empty() ? kTextNoData : displayText(last_.text)) << std::endl;
    else std::cout << displayLines(last_.diagnostics) << std::endl;
  }

 private:
  std::mutex mu_;
  vpn::RunState last_;
  std::string shown_;
};

int connect(Args args) {
  if (args.size() > 1) return usage("", "connect");
  if (!mayConfigureNetwork()) return failWithLines(kTextNeedAdmin);
  auto loaded = store::load();
  if (!loaded) return failWithLines(kTextCannotOpenProfiles + loaded.error().message());
  store::Store& s = *loaded;
  std::size_t index = store::selectedIndex(s);
  if (args.size() == 1 && !parseIndex(args[0], index)) return usage("", "connect");
  if (index >= s.profiles.size()) {
    if (s.profiles.empty()) return failWithLines(kTextNoProfiles);
    return failWithLines(kTextNoProfileNumber + std::to_string(index));
  }

  auto cancellable = withCancel(Context::background());
  const Context& ctx = cancellable.ctx;
  Canceller& cancel = cancellable.cancel;
  std::atomic<bool> stopRequested{false};
  auto screen = std::make_shared<Screen>();

  // Signals are taken on a thread of their own: the stop signals end the
  // connection (the run then tears everything down before returning), the
  // diagnostics signals print the diagnostics.
  asio::io_context io;
  asio::signal_set stops(io);
  for (int sig : stopSignals()) stops.add(sig);
  std::function<void(const std::error_code&, int)> onStop = [&](const std::error_code& ec, int) {
    if (ec) return;
    stopRequested = true;
    cancel();
    stops.async_wait(onStop);  // a second Ctrl+C waits for the same teardown
  };
  stops.async_wait(onStop);
  asio::signal_set asks(io);
  for (int sig : diagnosticsSignals()) asks.add(sig);
  std::function<void(const std::error_code&, int)> onAsk = [&](const std::error_code& ec, int) {
    if (ec) return;
    screen->printDiagnostics();
    asks.async_wait(onAsk);
  };
  asks.async_wait(onAsk);
  auto work = asio::make_work_guard(io);
  std::thread signals([&io] { io.run(); });

  // Enter on the terminal asks for the diagnostics too. The reader may stay
  // blocked in its read when the connection ends; it is left to the exit.
  auto alive = std::make_shared<std::atomic<bool>>(true);
  startDetached([alive, screen] {
    std::string line;
    while (*alive && std::getline(std::cin, line))
      if (*alive) screen->printDiagnostics();
  });

  // Only the chosen profile goes on; the keys of every other are wiped now.
  profile::Profile chosen = std::move(s.profiles[index]);
  for (auto& p : s.profiles) profile::wipeKeys(p);
  auto platform = vpn::systemPlatform();
  auto result = vpn::run(
      ctx, s.seed, [screen](const vpn::RunState& st) { screen->report(st); }, std::move(chosen), *platform,
      engine::vpnSessionFactory(sessionOptions()));
  wipe(s.seed);
  *alive = false;

  // The signal sets belong to the signal thread: cancelled there, after
  // which its io_context runs out of work and the thread ends.
  asio::post(io, [&] {
    stops.cancel();
    asks.cancel();
  });
  work.reset();
  signals.join();

  // A run ended by the user is a stop, whatever the phase it was in.
  if (stopRequested || result) return kOk;
  return failWithLines(result.error().message());
}

const bool registered = [] {
  registerCommand({"", "connect", "[INDEX]", kHelpConnect, connect});
  return true;
}();

}  // namespace
}  // namespace tv::cli
