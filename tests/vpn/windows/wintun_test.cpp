// The Wintun device over the test wintun.dll (fake_wintun/), loaded through
// the real loader by its full path. The DLL counts what the device did to
// it; the test holds its own reference to the same module to reach those
// counters. The device must keep the library loaded for good: the DLL's
// work items, like Wintun's, run after the call that queued them, and the
// test lets them run only after it has dropped its own reference.
#include "vpn/windows/wintun.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "fake_wintun.h"
#include "vpn/messages.h"

namespace tv::vpn::sys {
namespace {

using Bytes = std::vector<std::uint8_t>;
using fake_wintun::Op;

// The built DLL's path as Windows spells it (under Wine the build tree's
// Unix path lies on drive Z:).
std::string fullPath(const char* built) {
  std::wstring w = toWide(built);
  wchar_t out[MAX_PATH];
  DWORD n = GetFullPathNameW(w.c_str(), MAX_PATH, out, nullptr);
  return fromWide(std::wstring_view(out, n));
}

// n bytes that start like an IPv4 header and differ with the seed.
Bytes packet(std::size_t n, std::uint8_t seed) {
  Bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 7);
  if (n > 0) p[0] = 0x45;
  return p;
}

Bytes readPacket(Device& dev, std::size_t room = 65535) {
  Bytes buf(room);
  auto n = dev.read(buf);
  if (!n) {
    ADD_FAILURE() << n.error().message();
    return {};
  }
  buf.resize(*n);
  return buf;
}

// Our own reference to a test DLL and its controls.
class FakeDll {
 public:
  explicit FakeDll(const char* built) : path_(fullPath(built)), wide_(toWide(path_)) {
    h_ = LoadLibraryW(wide_.c_str());
    if (!h_) {
      ADD_FAILURE() << "cannot load " << path_ << ": " << GetLastError();
      return;
    }
    getState_ = fn<decltype(&FakeWintunGetState)>("FakeWintunGetState");
    inject_ = fn<decltype(&FakeWintunInject)>("FakeWintunInject");
    takeSent_ = fn<decltype(&FakeWintunTakeSent)>("FakeWintunTakeSent");
    failNext_ = fn<decltype(&FakeWintunFailNext)>("FakeWintunFailNext");
    fillSendRing_ = fn<decltype(&FakeWintunFillSendRing)>("FakeWintunFillSendRing");
    hold_ = fn<decltype(&FakeWintunHold)>("FakeWintunHold");
    waitHeld_ = fn<decltype(&FakeWintunWaitHeld)>("FakeWintunWaitHeld");
    release_ = fn<decltype(&FakeWintunRelease)>("FakeWintunRelease");
    bridgePort_ = fn<decltype(&FakeWintunBridgePort)>("FakeWintunBridgePort");
    fn<decltype(&FakeWintunResetCounts)>("FakeWintunResetCounts")();
    fn<decltype(&FakeWintunSetWorkEvents)>("FakeWintunSetWorkEvents")(workGo_, workDone_);
  }
  FakeDll(const FakeDll&) = delete;
  FakeDll& operator=(const FakeDll&) = delete;
  ~FakeDll() {
    if (h_) runQueuedWork();
    CloseHandle(workGo_);
    CloseHandle(workDone_);
  }

  const std::string& path() const { return path_; }

  fake_wintun::State state() const {
    fake_wintun::State s{};
    getState_(&s);
    return s;
  }
  void inject(const Bytes& p) { ASSERT_TRUE(inject_(p.data(), static_cast<DWORD>(p.size()))); }
  std::optional<Bytes> takeSent() {
    Bytes buf(65536);
    DWORD n = 0;
    if (!takeSent_(buf.data(), static_cast<DWORD>(buf.size()), &n)) return std::nullopt;
    buf.resize(n);
    return buf;
  }
  void failNext(Op op, DWORD code, DWORD times = 1) { failNext_(op, code, times); }
  void fillSendRing(bool full) { fillSendRing_(full); }
  void hold(Op op) { hold_(op); }
  bool waitHeld(Op op) { return waitHeld_(op, 30000); }
  void release(Op op) { release_(op); }
  WORD bridgePort(WORD* firstSender) { return bridgePort_(firstSender); }

  // Until a Read has met an empty ring `count` times in all, so that it
  // waits on the events (or is about to).
  void awaitEmptyReceives(DWORD count) const {
    while (state().emptyReceives < count) Sleep(1);
  }

  bool loaded() const { return GetModuleHandleW(wide_.c_str()) != nullptr; }

  // Lets go of our reference, then lets the work items the DLL queued run
  // and waits for each to finish. Had the device freed its reference too,
  // the library would be gone by then and the first of them would fault.
  // True when the library is still loaded afterwards.
  bool survivesItsWorkWithoutUs() {
    if (!loaded()) return false;
    FreeLibrary(h_);
    runQueuedWork();
    return loaded();
  }

 private:
  template <class F>
  F fn(const char* name) {
    FARPROC p = GetProcAddress(h_, name);
    if (!p) ADD_FAILURE() << "no export " << name;
    return reinterpret_cast<F>(reinterpret_cast<void*>(p));
  }

  void runQueuedWork() {
    LONG queued = state().workQueued;
    h_ = nullptr;
    SetEvent(workGo_);
    for (LONG i = 0; i < queued; ++i) {
      // A bound against hanging, not a measurement.
      if (WaitForSingleObject(workDone_, 30000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "a work item of the DLL did not finish";
        return;
      }
    }
  }

  std::string path_;
  std::wstring wide_;
  HMODULE h_ = nullptr;
  HANDLE workGo_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE workDone_ = CreateSemaphoreW(nullptr, 0, 1 << 20, nullptr);
  decltype(&FakeWintunGetState) getState_ = nullptr;
  decltype(&FakeWintunInject) inject_ = nullptr;
  decltype(&FakeWintunTakeSent) takeSent_ = nullptr;
  decltype(&FakeWintunFailNext) failNext_ = nullptr;
  decltype(&FakeWintunFillSendRing) fillSendRing_ = nullptr;
  decltype(&FakeWintunHold) hold_ = nullptr;
  decltype(&FakeWintunWaitHeld) waitHeld_ = nullptr;
  decltype(&FakeWintunRelease) release_ = nullptr;
  decltype(&FakeWintunBridgePort) bridgePort_ = nullptr;
};

class WintunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = openWintun(dll.path());
    ASSERT_TRUE(d.ok()) << d.error().message();
    dev = *d;
  }

  // Closes the device and checks that the adapter and the session went
  // exactly once, in order, with nothing in flight, and that the library
  // stays for the work Wintun leaves behind.
  void closeAndCheck() {
    ASSERT_TRUE(dev->close().ok());
    ASSERT_TRUE(dll.loaded());
    auto s = dll.state();
    EXPECT_EQ(s.sessionsEnded, 1u);
    EXPECT_EQ(s.adaptersClosed, 1u);
    EXPECT_FALSE(s.endedWhileBusy);
    EXPECT_FALSE(s.closedOutOfOrder);
    EXPECT_EQ(s.badHandles, 0u);
    dev.reset();
    EXPECT_TRUE(dll.survivesItsWorkWithoutUs());
  }

  FakeDll dll{TV_FAKE_WINTUN};
  std::shared_ptr<Device> dev;
};

TEST_F(WintunTest, OpensTheAdapterAndMovesWholePacketsBothWays) {
  auto s = dll.state();
  EXPECT_EQ(std::wstring(s.adapterName), L"Torvane");
  EXPECT_EQ(std::wstring(s.tunnelType), L"Torvane VPN");
  // The same GUID on every connection, so Windows keeps one network.
  ASSERT_TRUE(s.guidRequested);
  EXPECT_EQ(s.guid, (GUID{0x2b9514b3, 0xd6e5, 0x4c1e, {0xa3, 0x89, 0x2a, 0x94, 0xf8, 0x78, 0x2d, 0x72}}));
  EXPECT_EQ(s.ringCapacity, 0x400000u);
  EXPECT_EQ(s.adaptersCreated, 1u);
  EXPECT_EQ(s.sessionsStarted, 1u);
  EXPECT_EQ(dev->luid(), fake_wintun::kLuid);
  EXPECT_EQ(dev->name(), "Torvane");

  for (std::size_t n : {1, 1280, 65535}) {
    Bytes p = packet(n, static_cast<std::uint8_t>(n));
    auto w = dev->write(p);
    ASSERT_TRUE(w.ok()) << w.error().message();
    EXPECT_EQ(*w, n);
    EXPECT_EQ(dll.takeSent(), p);
  }

  // A packet that waits already, then one that comes while Read waits.
  Bytes first = packet(84, 3), second = packet(1500, 9);
  dll.inject(first);
  EXPECT_EQ(readPacket(*dev), first);
  DWORD empties = dll.state().emptyReceives;
  Bytes got;
  std::thread reader([&] { got = readPacket(*dev); });
  dll.awaitEmptyReceives(empties + 1);
  dll.inject(second);
  reader.join();
  EXPECT_EQ(got, second);

  EXPECT_EQ(dll.state().packetsHeld, 0u);
  EXPECT_FALSE(dev->failures().ready());
  closeAndCheck();
}

TEST_F(WintunTest, CloseEndsAWaitingReadAndEveryLaterCall) {
  std::optional<Result<std::size_t>> r;
  std::thread reader([&] {
    Bytes buf(2000);
    r.emplace(dev->read(buf));
  });
  dll.awaitEmptyReceives(1);
  ASSERT_TRUE(dev->close().ok());
  reader.join();
  ASSERT_FALSE(r->ok());
  EXPECT_TRUE(r->error().is(kEndOfStream));

  Bytes buf(2000);
  auto again = dev->read(buf);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(kEndOfStream));
  auto w = dev->write(packet(60, 1));
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().is(kClosed));
  EXPECT_EQ(w.error().message(), "io: read/write on closed pipe");
  EXPECT_FALSE(dev->failures().ready());
  closeAndCheck();
}

TEST_F(WintunTest, CloseCalledTwiceAndConcurrentlyRunsOnce) {
  std::thread a([&] { EXPECT_TRUE(dev->close().ok()); });
  std::thread b([&] { EXPECT_TRUE(dev->close().ok()); });
  a.join();
  b.join();
  closeAndCheck();  // a third close, then the destructor's
}

// Close must not end the session under a Read or Write that is inside
// Wintun: the DLL holds the call there until released.
class WintunCloseTest : public WintunTest, public ::testing::WithParamInterface<Op> {};

TEST_P(WintunCloseTest, WaitsForACallInsideWintun) {
  Op op = GetParam();
  Bytes p = packet(100, 5);
  if (op == fake_wintun::kReceive) dll.inject(p);
  dll.hold(op);
  std::optional<Result<std::size_t>> r;
  Bytes buf(2000);
  std::thread call([&] { r.emplace(op == fake_wintun::kReceive ? dev->read(buf) : dev->write(p)); });
  ASSERT_TRUE(dll.waitHeld(op));
  std::thread closer([&] { EXPECT_TRUE(dev->close().ok()); });
  // Not a measurement: a Close that does not wait gets time to end the
  // session under the held call, which the DLL would record.
  Sleep(100);
  dll.release(op);
  call.join();
  closer.join();

  ASSERT_TRUE(r->ok()) << r->error().message();
  EXPECT_EQ(**r, p.size());
  if (op == fake_wintun::kReceive) {
    EXPECT_TRUE(std::equal(p.begin(), p.end(), buf.begin()));
  } else {
    EXPECT_EQ(dll.takeSent(), p);
  }
  EXPECT_EQ(dll.state().packetsHeld, 0u);
  closeAndCheck();
}

INSTANTIATE_TEST_SUITE_P(Calls, WintunCloseTest, ::testing::Values(fake_wintun::kReceive, fake_wintun::kAllocate),
                         [](const auto& info) { return info.param == fake_wintun::kReceive ? "Read" : "Write"; });

TEST_F(WintunTest, WriteTakesOneTo65535Bytes) {
  struct Case {
    std::size_t size;
    bool accepted;
  };
  for (Case c : {Case{0, false}, Case{1, true}, Case{65535, true}, Case{65536, false}}) {
    SCOPED_TRACE(c.size);
    Bytes p = packet(c.size, 2);
    auto w = dev->write(p);
    if (c.accepted) {
      ASSERT_TRUE(w.ok()) << w.error().message();
      EXPECT_EQ(*w, c.size);
      EXPECT_EQ(dll.takeSent(), p);
    } else {
      ASSERT_FALSE(w.ok());
      EXPECT_EQ(w.error().message(), kTextBadPacketSize);
      EXPECT_EQ(dll.takeSent(), std::nullopt);
    }
  }
  EXPECT_FALSE(dev->failures().ready());
  closeAndCheck();
}

TEST_F(WintunTest, ShortBufferLosesOnlyThatPacket) {
  Bytes big = packet(100, 1), next = packet(40, 2);
  dll.inject(big);
  dll.inject(next);
  Bytes buf(99);
  auto r = dev->read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kShortBuffer));
  EXPECT_EQ(r.error().message(), "short buffer");
  EXPECT_EQ(dll.state().packetsHeld, 0u);
  EXPECT_EQ(readPacket(*dev, 99), next);
  EXPECT_FALSE(dev->failures().ready());
  closeAndCheck();
}

TEST_F(WintunTest, FullSendRingDropsThePacketAsIfSent) {
  dll.fillSendRing(true);
  auto w = dev->write(packet(60, 1));
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_EQ(*w, 60u);
  EXPECT_EQ(dll.takeSent(), std::nullopt);
  EXPECT_FALSE(dev->failures().ready());

  dll.fillSendRing(false);
  Bytes p = packet(61, 2);
  ASSERT_TRUE(dev->write(p).ok());
  EXPECT_EQ(dll.takeSent(), p);
  closeAndCheck();
}

TEST_F(WintunTest, AdapterFailuresAreReturnedAndTheFirstWaitsOnTheChannel) {
  dll.failNext(fake_wintun::kReceive, ERROR_HANDLE_EOF);
  dll.failNext(fake_wintun::kAllocate, ERROR_GEN_FAILURE);
  Bytes buf(2000);
  auto r = dev->read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Wintun read: " + windowsErrorText(ERROR_HANDLE_EOF));
  EXPECT_TRUE(r.error().hasWindowsCode(ERROR_HANDLE_EOF));
  auto w = dev->write(packet(60, 1));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "Wintun write: " + windowsErrorText(ERROR_GEN_FAILURE));
  EXPECT_TRUE(w.error().hasWindowsCode(ERROR_GEN_FAILURE));

  auto first = dev->failures().take();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->message(), r.error().message());
  EXPECT_TRUE(first->hasWindowsCode(ERROR_HANDLE_EOF));
  EXPECT_FALSE(dev->failures().ready());

  // The failures did not close the device.
  Bytes p = packet(70, 3);
  ASSERT_TRUE(dev->write(p).ok());
  EXPECT_EQ(dll.takeSent(), p);
  dll.inject(p);
  EXPECT_EQ(readPacket(*dev), p);
  closeAndCheck();
}

TEST(WintunOpenTest, MissingLibraryOrExportIsTheLoaderError) {
  {
    FakeDll dll(TV_FAKE_WINTUN_NO_LUID);
    auto d = openWintun(dll.path());
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(d.error().hasWindowsCode(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(d.error().message(), windowsErrorText(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(dll.state().adaptersCreated, 0u);
    EXPECT_TRUE(dll.survivesItsWorkWithoutUs());
  }
  std::string dir = fullPath(TV_FAKE_WINTUN);
  dir.resize(dir.rfind('\\'));
  auto d = openWintun(dir + "\\absent\\wintun.dll");
  ASSERT_FALSE(d.ok());
  auto code = d.error().windowsCode();
  ASSERT_TRUE(code.has_value());
  EXPECT_TRUE(*code == ERROR_MOD_NOT_FOUND || *code == ERROR_PATH_NOT_FOUND) << *code;
  EXPECT_EQ(d.error().message(), windowsErrorText(*code));
}

TEST(WintunOpenTest, FailedAdapterOrSessionLeavesNothingBehind) {
  struct Case {
    Op op;
    DWORD code;
    const char* prefix;
    DWORD adaptersCreated;
  };
  const Case cases[] = {
      {fake_wintun::kCreate, ERROR_ACCESS_DENIED, "создание адаптера Wintun: ", 0},
      {fake_wintun::kStart, ERROR_NOT_ENOUGH_MEMORY, "запуск Wintun: ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    FakeDll dll(TV_FAKE_WINTUN);  // the same module each time, its counters set back
    dll.failNext(c.op, c.code);
    auto d = openWintun(dll.path());
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), c.prefix + windowsErrorText(c.code));
    EXPECT_TRUE(d.error().hasWindowsCode(c.code));
    auto s = dll.state();
    EXPECT_EQ(s.adaptersCreated, c.adaptersCreated);
    EXPECT_EQ(s.adaptersClosed, c.adaptersCreated);
    EXPECT_EQ(s.sessionsStarted, 0u);
    EXPECT_EQ(s.badHandles, 0u);
    EXPECT_EQ(s.workQueued, static_cast<LONG>(1 + c.adaptersCreated));  // a failed create queues one too
    EXPECT_TRUE(dll.survivesItsWorkWithoutUs());
  }
}

// The bridge the end-to-end runs use: the DLL's session joined to a UDP
// socket of ours on the loopback.
class UdpSocket {
 public:
  UdpSocket() {
    WSADATA wsa;
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    s_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a = loopback(0);
    EXPECT_EQ(bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int len = sizeof a;
    getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    DWORD timeoutMs = 30000;  // a safety net against hanging, not a measurement
    setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
  }
  ~UdpSocket() {
    closesocket(s_);
    WSACleanup();
  }

  static sockaddr_in loopback(WORD port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

  WORD port() const { return port_; }
  void sendTo(WORD port, const Bytes& p) {
    sockaddr_in to = loopback(port);
    EXPECT_EQ(sendto(s_, reinterpret_cast<const char*>(p.data()), static_cast<int>(p.size()), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<int>(p.size()));
  }
  Bytes receive(WORD* fromPort) {
    Bytes buf(65536);
    sockaddr_in from{};
    int len = sizeof from;
    int n = recvfrom(s_, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
                     reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      ADD_FAILURE() << "recvfrom: " << WSAGetLastError();
      return {};
    }
    *fromPort = ntohs(from.sin_port);
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
  WORD port_ = 0;
};

TEST(WintunBridgeTest, PacketsCrossAsOneDatagramEach) {
  UdpSocket peer;
  WORD listen;
  {
    UdpSocket spare;  // a free port for the bridge to bind
    listen = spare.port();
  }
  std::string target = "127.0.0.1:" + std::to_string(peer.port());
  std::string listenText = std::to_string(listen);
  SetEnvironmentVariableA("TORVANE_TEST_WINTUN_BRIDGE", target.c_str());
  SetEnvironmentVariableA("TORVANE_TEST_WINTUN_LISTEN", listenText.c_str());
  FakeDll dll(TV_FAKE_WINTUN);
  auto d = openWintun(dll.path());
  SetEnvironmentVariableA("TORVANE_TEST_WINTUN_BRIDGE", nullptr);
  SetEnvironmentVariableA("TORVANE_TEST_WINTUN_LISTEN", nullptr);
  ASSERT_TRUE(d.ok()) << d.error().message();
  auto dev = *d;
  WORD firstSender = 0;
  ASSERT_EQ(dll.bridgePort(&firstSender), listen);

  Bytes in = packet(1280, 4);
  peer.sendTo(listen, in);
  EXPECT_EQ(readPacket(*dev), in);
  dll.bridgePort(&firstSender);
  EXPECT_EQ(firstSender, peer.port());

  Bytes out = packet(576, 6);
  ASSERT_TRUE(dev->write(out).ok());
  WORD from = 0;
  EXPECT_EQ(peer.receive(&from), out);
  EXPECT_EQ(from, listen);
  EXPECT_EQ(dll.takeSent(), std::nullopt);

  ASSERT_TRUE(dev->close().ok());
  EXPECT_EQ(dll.state().sessionsEnded, 1u);
  dev.reset();
  EXPECT_TRUE(dll.survivesItsWorkWithoutUs());
}

}  // namespace
}  // namespace tv::vpn::sys
