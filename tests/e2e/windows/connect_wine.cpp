// The Windows connection for a test under Wine: the connection run on the
// Windows platform layer with the real overlay node, WireGuard device and
// adapter code (over the test wintun.dll in its bridge mode), where only the
// IP Helper and WFP calls go to the recording stand-in of the system API.
//
// usage: connect_wine.exe PROFILE.json WINTUN_DLL
//
// Prints the run's status texts as they change, and once connected the
// routes the client asked for, one line each:
//   route+ 0.0.0.0/1 adapter          (a split route on the adapter)
//   route+ 10.202.0.1/32 via 10.201.1.1   (a peer's bypass)
// A line "stop" on standard input, or its end, stops the connection. Then it
// prints what the run left in the (recorded) system: "left: nothing", or
// "left: " and what remains; and "adapter closed: N" (adapters the DLL
// removed). Exit code 0 when the run ended without error.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "base/context.h"
#include "base/random.h"
#include "base/text.h"
#include "base/thread.h"
#include "engine/session.h"
#include "profile/profile.h"
#include "vpn/run.h"
#include "vpn/windows/fake_wintun/fake_wintun.h"
#include "vpn/windows/platform.h"
#include "vpn/windows/recording_api.h"
#include "vpn/windows/wintun.h"

namespace {

using namespace tv;

// The physical interface the stand-in's best-route lookups answer with.
constexpr std::uint64_t kUplinkLuid = 0x0006000000000001ULL;
constexpr std::uint32_t kUplinkIndex = 2;
constexpr const char* kUplinkGateway = "10.201.1.1";

std::string routeLine(const MIB_IPFORWARD_ROW2& row) {
  std::string dest = vpn::test::RecordingApi::text(row.DestinationPrefix.Prefix) + "/" +
                     std::to_string(row.DestinationPrefix.PrefixLength);
  if (row.InterfaceLuid.Value == fake_wintun::kLuid) return "route+ " + dest + " adapter";
  return "route+ " + dest + " via " + vpn::test::RecordingApi::text(row.NextHop);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: connect_wine PROFILE.json WINTUN_DLL\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto profile = profile::readJson(text.str());
  if (!profile) {
    std::cerr << "profile: " << profile.error().message() << "\n";
    return 2;
  }
  std::string dll = argv[2];

  // Holding the DLL keeps its counters after the adapter code frees it.
  HMODULE held = LoadLibraryW(toWide(dll).c_str());
  auto getState = held ? reinterpret_cast<void(WINAPI*)(fake_wintun::State*)>(
                             reinterpret_cast<void*>(GetProcAddress(held, "FakeWintunGetState")))
                       : nullptr;
  if (!getState) {
    std::cerr << "cannot load the test wintun.dll\n";
    return 2;
  }

  auto api = std::make_shared<vpn::test::RecordingApi>();
  api->addBestRoute("0.0.0.0/0", kUplinkLuid, kUplinkIndex, kUplinkGateway);
  api->setInterfaceIndex(fake_wintun::kLuid, 41);

  vpn::win::WindowsOptions options;
  options.api = api;
  options.dataDirectory = []() -> Result<std::string> { return std::string("C:\\torvane-test"); };
  options.ensureDriver = [dll](const Context&, const std::string&, const vpn::Progress&) -> Result<std::string> {
    return dll;
  };
  options.openAdapter = [](const std::string& path) { return vpn::sys::openWintun(path); };
  auto platform = vpn::win::makeWindowsPlatform(std::move(options));

  std::uint8_t seed[32];
  (void)randomBytes(seed);
  std::string seedHex = hexEncode(seed);

  auto [ctx, cancel] = withCancel(Context::background());
  startDetached([cancel = cancel] {
    std::string line;
    while (std::getline(std::cin, line) && line != "stop") {
    }
    cancel();
  });

  std::mutex mu;
  std::string shown;
  bool routesShown = false;
  auto report = [&](const vpn::RunState& s) {
    std::lock_guard lk(mu);
    if (s.text != shown) {
      shown = s.text;
      std::cout << s.text << std::endl;
    }
    if (s.connected && !routesShown) {
      routesShown = true;
      for (const auto& row : api->routeRows()) std::cout << routeLine(row) << std::endl;
    }
  };
  auto result = vpn::run(ctx, seedHex, report, *profile, *platform, engine::vpnSessionFactory());
  if (!result && !ctx.done()) std::cerr << result.error().message() << "\n";

  std::string left;
  for (const auto& r : api->routes()) left += " route " + r + ";";
  if (api->filtersPresent()) left += " filters " + std::to_string(api->filtersPresent()) + ";";
  if (api->enginesOpen()) left += " engines " + std::to_string(api->enginesOpen()) + ";";
  std::cout << "left:" << (left.empty() ? " nothing" : left) << std::endl;
  fake_wintun::State st{};
  getState(&st);
  std::cout << "adapter closed: " << st.adaptersClosed << std::endl;
  return result || ctx.done() ? 0 : 1;
}
