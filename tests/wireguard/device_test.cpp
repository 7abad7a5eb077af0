// Two devices in one process over the in-memory network: the handshake, the
// data path, timers driven through the manual clock, cookies, replay.
#include <algorithm>
#include <condition_variable>

#include "pair.h"
#include "wireguard/noise.h"
#include "wireguard/timers.h"

namespace tv::wireguard::testing {
namespace {

using namespace std::chrono_literals;

// Timers pushed later, pulled earlier, disarmed and dropped while their
// entry is still queued. A probe timer due at the same moment, armed after
// the one under test, fires after the service has dealt with that one.
TEST(Timers, FireAtTheirLastTimeAndNotAfterBeingDisarmed) {
  auto clock = std::make_shared<test::ManualClock>();
  TimerService svc(clock);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> fired;
  auto note = [&](std::string what) {
    return [&, what] {
      std::lock_guard lock(mu);
      fired.push_back(what);
      cv.notify_all();
    };
  };
  auto until = [&](const std::string& what) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return std::find(fired.begin(), fired.end(), what) != fired.end(); });
  };
  Timer later(svc, note("later")), earlier(svc, note("earlier")), off(svc, note("off"));
  auto dropped = std::make_unique<Timer>(svc, note("dropped"));
  later.mod(10s);
  later.mod(20s);  // pushed later: its entry stays at 10 s
  earlier.mod(30s);
  earlier.mod(5s);
  off.mod(10s);
  off.del();
  dropped->mod(10s);
  dropped->del();
  dropped.reset();  // its queued entry must go with it
  Timer probe10(svc, note("probe10")), probe20(svc, note("probe20"));
  probe10.mod(10s);

  clock->advance(10s);
  ASSERT_TRUE(until("probe10"));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(fired, (std::vector<std::string>{"earlier", "probe10"}));
  }
  EXPECT_TRUE(later.pending());
  EXPECT_FALSE(off.pending());
  probe20.mod(10s);  // behind later's entry, which moved on to 20 s
  clock->advance(10s);
  ASSERT_TRUE(until("probe20"));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(fired, (std::vector<std::string>{"earlier", "probe10", "later", "probe20"}));
  }
  // Armed again once disarmed.
  off.mod(5s);
  Timer probe25(svc, note("probe25"));
  probe25.mod(5s);
  clock->advance(5s);
  ASSERT_TRUE(until("probe25"));
  std::lock_guard lock(mu);
  EXPECT_EQ(fired.size(), 6u);
  EXPECT_EQ(fired[4], "off");
}

constexpr std::uint8_t kInit = 1, kResp = 2, kCookie = 3, kData = 4;

TEST_F(DevicePair, HandshakeAndDataBothWays) {
  configure();
  ASSERT_TRUE(deliverAtoB());
  ASSERT_TRUE(deliverBtoA());
  ASSERT_TRUE(deliverAtoB(3000 - 28));  // large packets too

  EXPECT_EQ(a.bind->countSent(kInit), 1u);
  EXPECT_EQ(b.bind->countSent(kResp), 1u);
  EXPECT_NE(a.num("last_handshake_time_sec"), 0u);
  EXPECT_NE(b.num("last_handshake_time_sec"), 0u);
  // b learnt a's endpoint from the handshake.
  EXPECT_EQ(b.get("endpoint"), "127.0.0.1:" + std::to_string(a.bind->port()));
  // Nothing is lost in memory: what one side sent, the other counted.
  EXPECT_TRUE(eventually([&] { return a.num("tx_bytes") == b.num("rx_bytes"); }));
  EXPECT_TRUE(eventually([&] { return b.num("tx_bytes") == a.num("rx_bytes"); }));
  // The key-free counters agree with the configuration text.
  auto st = a.dev->stats();
  ASSERT_TRUE(st);
  EXPECT_EQ(static_cast<std::uint64_t>(st->txBytes), a.num("tx_bytes"));
  EXPECT_EQ(static_cast<std::uint64_t>(st->rxBytes), a.num("rx_bytes"));
  EXPECT_EQ(static_cast<std::uint64_t>(st->lastHandshakeSec), a.num("last_handshake_time_sec"));
  EXPECT_TRUE(a.errorLog().empty());
  EXPECT_TRUE(b.errorLog().empty());
}

// The device's key may change while handshake messages arrive: their mac1 is
// checked under the key of the moment (the receive thread reads what the
// configuring thread writes; ThreadSanitizer shows it if unguarded), and once
// the changes stop the pair shakes hands under the final key.
TEST_F(DevicePair, KeyChangesWhileHandshakesArrive) {
  ASSERT_TRUE(b.dev->up().ok());
  crypto::Key other{};
  crypto::generatePrivateKey(other);
  const std::string keys[2] = {"private_key=" + hexEncode(other) + "\n", "private_key=" + b.privHex() + "\n"};
  std::atomic<bool> done{false};
  std::atomic<int> injected{0};
  std::thread sender([&] {
    Bytes forged(kInitiationSize, 0x5a);
    forged[0] = kMessageInitiation;
    forged[1] = forged[2] = forged[3] = 0;
    for (int i = 0; i < 20000 && !done; ++i) {
      b.bind->inject(forged, a.bind->port());
      ++injected;
      if (i % 16 == 0) std::this_thread::yield();
    }
  });
  // The changes begin once the flood has (a thread can be slow to start).
  ASSERT_TRUE(eventually([&] { return injected > 16; }));
  for (int i = 0; i < 200; ++i) {
    if (!b.dev->ipcSet(keys[i % 2]).ok()) {
      ADD_FAILURE() << "key change " << i << " refused";
      break;
    }
  }
  done = true;
  sender.join();
  // The forged messages are checked on B's handshake thread, after the
  // sender is done with some of them. Once B has worked through them all, the
  // second during which a flood makes it demand cookies is let pass on its
  // clock, so that A's first initiation is answered.
  const char* const kBadMac = "Received packet with invalid mac1";
  EXPECT_TRUE(eventually([&] { return b.logged(kBadMac); }));
  for (std::size_t seen = 0, now = b.countLogged(kBadMac); seen != now; now = b.countLogged(kBadMac)) {
    seen = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  advance(std::chrono::seconds(2));
  configure();
  EXPECT_TRUE(deliverAtoB());
}

TEST_F(DevicePair, PaddingAndKeepaliveSizes) {
  configure();
  // 47 bytes of IP packet travel as 48 bytes of ciphertext: an 80-byte datagram.
  ASSERT_TRUE(deliverAtoB(47 - 28));
  EXPECT_EQ(a.bind->countSent(kData, 80), 1u);
  // The queued packet itself confirmed the new session: no keepalive needed.
  EXPECT_EQ(a.bind->countSent(kData, 32), 0u);
}

TEST_F(DevicePair, RekeyAfterTimeKeepsTrafficFlowing) {
  configure();
  ASSERT_TRUE(deliverAtoB());
  auto first = a.num("last_handshake_time_sec");
  advance(121s);
  // The first packet after REKEY_AFTER_TIME goes out on the old session and
  // starts a new handshake.
  ASSERT_TRUE(deliverAtoB());
  ASSERT_TRUE(eventually([&] { return a.bind->countSent(kInit) == 2; }));
  ASSERT_TRUE(eventually([&] { return a.num("last_handshake_time_sec") >= first + 121; }));
  ASSERT_TRUE(deliverAtoB());
  ASSERT_TRUE(deliverBtoA());
}

TEST_F(DevicePair, InitiatorRekeysInTheLastMinuteOnReceive) {
  configure();
  ASSERT_TRUE(deliverAtoB());
  advance(11s);
  advance(150s);  // 161 s: data from b is just data
  ASSERT_TRUE(deliverBtoA());
  EXPECT_EQ(a.bind->countSent(kInit), 1u);
  advance(11s);  // 172 s: past REJECT_AFTER_TIME - KEEPALIVE_TIMEOUT - REKEY_TIMEOUT
  ASSERT_TRUE(deliverBtoA());
  EXPECT_TRUE(eventually([&] { return a.bind->countSent(kInit) == 2; }));
  ASSERT_TRUE(deliverBtoA());
}

TEST_F(DevicePair, ResponderStartsHandshakeWhenSessionExpired) {
  configure();
  ASSERT_TRUE(deliverAtoB());
  ASSERT_TRUE(deliverBtoA());
  EXPECT_EQ(b.bind->countSent(kInit), 0u);
  advance(11s);  // a's passive keepalive goes out while the session is fresh
  advance(170s);
  ASSERT_TRUE(deliverBtoA());
  EXPECT_EQ(b.bind->countSent(kInit), 1u);
}

TEST_F(DevicePair, RetransmitsTwentyTimesThenGivesUp) {
  configure();
  b.bind->dropIncoming = true;
  a.tun->toDevice.push(ipv4Packet(kAddrA, kAddrB, 10));
  ASSERT_TRUE(eventually([&] { return a.bind->countSent(kInit) == 1; }));
  for (std::size_t n = 2; n <= 20; ++n) {
    advance(5400ms);
    ASSERT_TRUE(eventually([&] { return a.bind->countSent(kInit) == n; })) << n;
  }
  advance(5400ms);
  advance(30s);
  EXPECT_EQ(a.bind->countSent(kInit), 20u);
  // The staged packet was dropped on giving up: a later handshake delivers nothing old.
  b.bind->dropIncoming = false;
  ASSERT_TRUE(deliverAtoB(20, 0x11));
  EXPECT_FALSE(b.tun->fromDevice.popFor(100ms).has_value());
}

TEST_F(DevicePair, KeysAreWipedAfterThreeRejectTimes) {
  configure();
  ASSERT_TRUE(deliverAtoB());
  advance(11s);  // passive keepalives settle while the session is fresh
  advance(527s);
  EXPECT_FALSE(a.logged("Removing all keys"));
  EXPECT_FALSE(b.logged("Removing all keys"));
  advance(3s);
  EXPECT_TRUE(eventually([&] { return a.logged("Removing all keys") && b.logged("Removing all keys"); }));
  // The handshake time is history, not key material: it stays.
  EXPECT_NE(a.num("last_handshake_time_sec"), 0u);
  ASSERT_TRUE(deliverAtoB());
  EXPECT_EQ(a.bind->countSent(kInit), 2u);
}

TEST_F(DevicePair, PassiveKeepaliveAfterReceivingData) {
  configure();
  ASSERT_TRUE(deliverAtoB());
  auto before = b.bind->countSent(kData, 32);
  advance(10100ms);
  EXPECT_TRUE(eventually([&] { return b.bind->countSent(kData, 32) == before + 1; }));
}

TEST_F(DevicePair, PersistentKeepaliveStartsHandshakeAndRepeats) {
  configure("persistent_keepalive_interval=25\n");
  // No data at all: turning the keepalive on starts the handshake.
  ASSERT_TRUE(eventually([&] { return a.num("last_handshake_time_sec") != 0; }));
  ASSERT_TRUE(eventually([&] { return b.num("last_handshake_time_sec") != 0; }));
  auto before = a.bind->countSent(kData, 32);
  advance(25100ms);
  EXPECT_TRUE(eventually([&] { return a.bind->countSent(kData, 32) == before + 1; }));
  EXPECT_EQ(a.get("persistent_keepalive_interval"), "25");
}

TEST_F(DevicePair, NewHandshakeWhenPeerStopsAnswering) {
  configure();
  ASSERT_TRUE(deliverAtoB());
  b.bind->dropOutgoing = true;
  a.tun->toDevice.push(ipv4Packet(kAddrA, kAddrB, 10));
  ASSERT_TRUE(b.tun->fromDevice.popFor(10s).has_value());
  advance(15400ms);
  EXPECT_TRUE(eventually([&] { return a.bind->countSent(kInit) == 2; }));
}

TEST_F(DevicePair, DuplicateTransportMessageIsRejected) {
  configure();
  ASSERT_TRUE(deliverAtoB(200));
  Bytes copy;
  for (auto& d : a.bind->sentCopy())
    if (d[0] == kData && d.size() > 32) copy = d;
  ASSERT_FALSE(copy.empty());
  ASSERT_TRUE(eventually([&] { return a.num("tx_bytes") == b.num("rx_bytes"); }));
  auto rx = b.num("rx_bytes");
  b.bind->inject(copy, a.bind->port());
  // A tampered copy is refused as well.
  copy[40] ^= 1;
  b.bind->inject(copy, a.bind->port());
  // A fresh packet behind them shows they were processed.
  ASSERT_TRUE(deliverAtoB(10, 0x22));
  EXPECT_EQ(b.num("rx_bytes"), rx + 80);
  EXPECT_FALSE(b.tun->fromDevice.popFor(50ms).has_value());
}

TEST_F(DevicePair, EndpointFollowsTheSender) {
  configure();
  ASSERT_TRUE(deliverAtoB());
  auto oldPort = a.bind->port();
  ASSERT_TRUE(a.dev->ipcSet("listen_port=" + std::to_string(oldPort + 100) + "\n").ok());
  EXPECT_EQ(a.num("listen_port"), oldPort + 100u);
  ASSERT_TRUE(deliverAtoB());
  EXPECT_EQ(b.get("endpoint"), "127.0.0.1:" + std::to_string(oldPort + 100));
  ASSERT_TRUE(deliverBtoA());
}

TEST_F(DevicePair, PacketFromForeignSourceIsDropped) {
  configure();
  ASSERT_TRUE(deliverAtoB());
  auto rx = a.num("rx_bytes");
  // b routes it to a (destination 10.0.0.1), but a only accepts 10.0.0.2 from b.
  b.tun->toDevice.push(ipv4Packet({10, 0, 0, 9}, kAddrA, 100));
  ASSERT_TRUE(eventually([&] { return a.num("rx_bytes") > rx; }));
  EXPECT_FALSE(a.tun->fromDevice.popFor(50ms).has_value());
  ASSERT_TRUE(deliverBtoA());
}

TEST_F(DevicePair, AllowedIpsPickThePeerByLongestPrefix) {
  // A third device c gets 10.0.0.0/24 from a; b keeps 10.0.0.2/32.
  Node c;
  makeNode(c, net, clock);
  configure();
  ASSERT_TRUE(c.dev->up().ok());
  ASSERT_TRUE(
      c.dev->ipcSet("private_key=" + c.privHex() + "\npublic_key=" + a.pubHex() + "\nallowed_ip=10.0.0.1/32\n").ok());
  ASSERT_TRUE(a.dev
                  ->ipcSet("public_key=" + c.pubHex() + "\nendpoint=127.0.0.1:" + std::to_string(c.bind->port()) +
                           "\nallowed_ip=10.0.0.0/24\n")
                  .ok());
  ASSERT_TRUE(deliverAtoB());
  auto p = ipv4Packet(kAddrA, {10, 0, 0, 7}, 50);
  a.tun->toDevice.push(p);
  auto got = c.tun->fromDevice.popFor(10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, p);
  EXPECT_FALSE(b.tun->fromDevice.popFor(50ms).has_value());
  c.dev->close();
}

class CookiePair : public DevicePair {
 protected:
  void SetUp() override {
    DeviceOptions loaded;
    loaded.underLoadThreshold = 0;  // b is always under load
    build({}, loaded);
  }
};

TEST_F(CookiePair, UnderLoadTheHandshakeNeedsACookie) {
  configure();
  a.tun->toDevice.push(ipv4Packet(kAddrA, kAddrB, 10));
  ASSERT_TRUE(eventually([&] { return b.bind->countSent(kCookie) == 1; }));
  EXPECT_EQ(b.bind->countSent(kResp), 0u);
  ASSERT_TRUE(eventually([&] { return a.logged("Received cookie response"); }));
  // The retransmission carries mac2 from the cookie and is answered.
  advance(5400ms);
  ASSERT_TRUE(eventually([&] { return b.bind->countSent(kResp) == 1; }));
  auto sent = a.bind->sentCopy();
  std::vector<Bytes> inits;
  for (auto& d : sent)
    if (d[0] == kInit) inits.push_back(d);
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_TRUE(std::all_of(inits[0].begin() + 132, inits[0].end(), [](auto x) { return x == 0; }));
  EXPECT_FALSE(std::all_of(inits[1].begin() + 132, inits[1].end(), [](auto x) { return x == 0; }));
  auto got = b.tun->fromDevice.popFor(10s);
  EXPECT_TRUE(got.has_value());
  // The refused initiation counts only on the sending side; cookie replies in neither.
  EXPECT_TRUE(eventually([&] { return a.num("tx_bytes") == b.num("rx_bytes") + 148; }));
  EXPECT_TRUE(eventually([&] { return b.num("tx_bytes") == a.num("rx_bytes"); }));
}

TEST_F(DevicePair, BadMac1IsIgnored) {
  configure();
  a.bind->dropOutgoing = true;
  a.tun->toDevice.push(ipv4Packet(kAddrA, kAddrB, 10));
  ASSERT_TRUE(eventually([&] { return a.bind->countSent(kInit) == 1; }));
  auto init = a.bind->sentCopy().front();
  init[120] ^= 0xff;
  b.bind->inject(init, a.bind->port());
  init[120] ^= 0xff;
  init[10] ^= 0xff;  // a changed ephemeral breaks mac1 as well
  b.bind->inject(init, a.bind->port());
  init[10] ^= 0xff;
  b.bind->inject(init, a.bind->port());  // the genuine one is answered
  EXPECT_TRUE(eventually([&] { return b.bind->countSent(kResp) == 1; }));
  // Replaying the same initiation is not answered again.
  b.bind->inject(init, a.bind->port());
  advance(1s);
  b.bind->inject(init, a.bind->port());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(b.bind->countSent(kResp), 1u);
}

// ---- lifecycle ----

TEST_F(DevicePair, UpOpensTheBindOnARandomPortAndCloseReleasesEverything) {
  ASSERT_TRUE(a.dev->up().ok());
  EXPECT_NE(a.num("listen_port"), 0u);
  ASSERT_TRUE(a.dev->up().ok());  // already up: nothing reopened
  a.dev->close();
  a.dev->close();
  EXPECT_TRUE(a.dev->closed());
  EXPECT_EQ(a.tun->closes.load(), 1);
  EXPECT_FALSE(a.bind->port() == 0);
  // The closed transport ended the receive loop without an error line.
  EXPECT_TRUE(a.errorLog().empty());
  // After close the device stays down.
  EXPECT_TRUE(a.dev->up().ok());
  EXPECT_TRUE(a.dev->ipcGet().ok());
}

TEST_F(DevicePair, UpEventFromThePacketDeviceBringsItUp) {
  auto tun = std::make_shared<MemTun>(1420, true);
  auto bind = std::make_shared<MemBind>(net);
  auto dev = Device::create(tun, bind, {}, {clock});
  EXPECT_TRUE(eventually([&] { return bind->port() != 0; }));
  dev->close();
}

TEST_F(DevicePair, UpEventDuringCloseLeavesItClosed) {
  // The event waits for the closing device and must not open the bind again:
  // its receive threads would outlive the device.
  auto tun = std::make_shared<MemTun>(1420, false);
  tun->upWhileClosing = true;
  auto bind = std::make_shared<MemBind>(net);
  auto dev = Device::create(tun, bind, {}, {clock});
  ASSERT_TRUE(dev->up().ok());
  dev->close();
  EXPECT_FALSE(bind->isOpen());
  EXPECT_TRUE(dev->closed());
}

TEST_F(DevicePair, ReadErrorClosesTheDevice) {
  configure();
  a.tun->toDevice.push({});  // an empty item makes the read fail
  a.dev->wait();
  EXPECT_TRUE(a.dev->closed());
  auto log = a.errorLog();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.front().find("Failed to read packet from TUN device"), std::string::npos);
}

TEST_F(DevicePair, ReadErrorAtOnceStillJoinsEveryThread) {
  // The read fails while the device is still being made: the closer it starts
  // must join every thread all the same (one left running ends the process).
  for (int round = 0; round < 20; round++) {
    auto tun = std::make_shared<MemTun>(1420, false);
    tun->toDevice.push({});
    auto bind = std::make_shared<MemBind>(net);
    auto dev = Device::create(tun, bind, {}, {clock});
    dev->wait();
    EXPECT_TRUE(dev->closed());
  }
}

TEST_F(DevicePair, PacketDeviceClosedUnderItEndsItWithoutAnErrorLine) {
  // As in a teardown that closes the adapter before the tunnel.
  configure();
  a.tun->toDevice.close();
  a.dev->wait();
  EXPECT_TRUE(a.dev->closed());
  EXPECT_TRUE(a.errorLog().empty());
}

TEST_F(DevicePair, PacketTooLongForTheReadBufferIsDroppedNotFatal) {
  configure();
  a.tun->toDevice.push(Bytes{0});
  ASSERT_TRUE(deliverAtoB());
  EXPECT_FALSE(a.dev->closed());
}

TEST_F(DevicePair, EmptyAndShortDatagramsAreIgnored) {
  configure();
  b.bind->inject({}, 1);
  b.bind->inject(Bytes(31, 4), 1);
  b.bind->inject(Bytes(148, 9), 1);
  ASSERT_TRUE(deliverAtoB());
  EXPECT_TRUE(b.errorLog().empty());
}

TEST_F(DevicePair, DownStopsPeersAndUpRestartsThem) {
  configure();
  ASSERT_TRUE(deliverAtoB());
  ASSERT_TRUE(a.dev->down().ok());
  ASSERT_TRUE(a.dev->up().ok());
  advance(6s);  // the handshake rate limit of b
  // Sessions were wiped on down: a new handshake is needed.
  ASSERT_TRUE(deliverAtoB());
  EXPECT_EQ(a.bind->countSent(kInit), 2u);
}

}  // namespace
}  // namespace tv::wireguard::testing
