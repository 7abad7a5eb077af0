// Two devices connected through an in-memory network, sharing a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "mem_net.h"
#include "wireguard/crypto.h"
#include "support/manual_clock.h"
#include "wireguard/device.h"

namespace tv::wireguard::testing {

struct Node {
  std::shared_ptr<MemTun> tun;
  std::shared_ptr<MemBind> bind;
  std::unique_ptr<Device> dev;
  crypto::Key priv{}, pub{};
  std::mutex logMu;
  std::vector<std::string> errors;
  std::vector<std::string> verbose;

  bool logged(std::string_view part) {
    std::lock_guard l(logMu);
    for (auto& v : verbose)
      if (v.find(part) != std::string::npos) return true;
    return false;
  }

  std::size_t countLogged(std::string_view part) {
    std::lock_guard l(logMu);
    std::size_t n = 0;
    for (auto& v : verbose) n += v.find(part) != std::string::npos;
    return n;
  }

  std::string privHex() const { return hexEncode(priv); }
  std::string pubHex() const { return hexEncode(pub); }

  // The value of the first `key=` line of the peer section (or device section).
  std::string get(const std::string& key) {
    auto text = dev->ipcGet();
    if (!text) return {};
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return {};
  }
  std::uint64_t num(const std::string& key) {
    auto v = get(key);
    return v.empty() ? 0 : std::stoull(v);
  }
  std::vector<std::string> errorLog() {
    std::lock_guard l(logMu);
    return errors;
  }
};

inline void makeNode(Node& n, MemNetwork& net, std::shared_ptr<Clock> clock, DeviceOptions opts = {}) {
  crypto::generatePrivateKey(n.priv);
  crypto::publicKey(n.pub, n.priv);
  n.tun = std::make_shared<MemTun>(1420, false);
  n.bind = std::make_shared<MemBind>(net);
  opts.clock = std::move(clock);
  Logger log;
  log.error = [&n](std::string_view s) {
    std::lock_guard l(n.logMu);
    n.errors.emplace_back(s);
  };
  log.verbose = [&n](std::string_view s) {
    std::lock_guard l(n.logMu);
    n.verbose.emplace_back(s);
  };
  if (std::getenv("TV_WG_TEST_VERBOSE")) {
    log.verbose = [&n](std::string_view s) {
      std::fprintf(stderr, "[%s] %.*s\n", n.pubHex().substr(0, 4).c_str(), int(s.size()), s.data());
    };
    log.error = [&n](std::string_view s) {
      std::fprintf(stderr, "[%s] ERROR %.*s\n", n.pubHex().substr(0, 4).c_str(), int(s.size()), s.data());
      std::lock_guard l(n.logMu);
      n.errors.emplace_back(s);
    };
  }
  n.dev = Device::create(n.tun, n.bind, log, opts);
}

inline const std::array<std::uint8_t, 4> kAddrA{10, 0, 0, 1};
inline const std::array<std::uint8_t, 4> kAddrB{10, 0, 0, 2};

class DevicePair : public ::testing::Test {
 protected:
  void SetUp() override { build({}, {}); }
  void TearDown() override {
    if (a.dev) a.dev->close();
    if (b.dev) b.dev->close();
  }

  void build(DeviceOptions aOpts, DeviceOptions bOpts) {
    clock = std::make_shared<test::ManualClock>();
    makeNode(a, net, clock, aOpts);
    makeNode(b, net, clock, bOpts);
  }

  // a knows b's endpoint; b learns a's from the handshake.
  void configure(const std::string& extraA = "") {
    ASSERT_TRUE(b.dev->up().ok());
    ASSERT_TRUE(
        b.dev->ipcSet("private_key=" + b.privHex() + "\npublic_key=" + a.pubHex() + "\nallowed_ip=10.0.0.1/32\n").ok());
    ASSERT_TRUE(a.dev
                    ->ipcSet("private_key=" + a.privHex() + "\npublic_key=" + b.pubHex() + "\nendpoint=127.0.0.1:" +
                             std::to_string(b.bind->port()) + "\nallowed_ip=10.0.0.2/32\n" + extraA)
                    .ok());
    ASSERT_TRUE(a.dev->up().ok());
  }

  // Sends one packet a -> b and waits for it to come out of b.
  bool deliverAtoB(std::size_t payload = 100, std::uint8_t fill = 0xab) {
    auto p = ipv4Packet(kAddrA, kAddrB, payload, fill);
    a.tun->toDevice.push(p);
    auto got = b.tun->fromDevice.popFor(std::chrono::seconds(10));
    return got && *got == p;
  }
  bool deliverBtoA(std::size_t payload = 100, std::uint8_t fill = 0xcd) {
    auto p = ipv4Packet(kAddrB, kAddrA, payload, fill);
    b.tun->toDevice.push(p);
    auto got = a.tun->fromDevice.popFor(std::chrono::seconds(10));
    return got && *got == p;
  }

  // Moves the clock and lets timers that fire run.
  void advance(Clock::Duration d) {
    clock->advance(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  MemNetwork net;
  std::shared_ptr<test::ManualClock> clock;
  Node a, b;
};

}  // namespace tv::wireguard::testing
