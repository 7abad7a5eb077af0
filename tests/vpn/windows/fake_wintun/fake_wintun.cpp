// The test wintun.dll: one adapter, one session, packet queues in memory,
// and the UDP bridge for end-to-end runs (see fake_wintun.h). Which
// functions are exported is decided by the .def file it is linked with.
#include "fake_wintun.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// needs windows.h first
#include <ifdef.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <iterator>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Packet = std::vector<BYTE>;
using fake_wintun::Op;

constexpr DWORD kMaxPacket = 0xFFFF;

struct Bridge {
  SOCKET sock = INVALID_SOCKET;
  WSAEVENT readable = WSA_INVALID_EVENT;
  HANDLE stop = nullptr;
  sockaddr_in target{};
  WORD port = 0;
  WORD firstSender = 0;
  std::thread thread;
};

struct Adapter {
  bool exists = false;
};

struct Session {
  bool active = false;
  DWORD capacity = 0;
  HANDLE readEvent = nullptr;
  std::deque<Packet> incoming;  // waiting for WintunReceivePacket
  std::list<Packet> held;       // received, not released
  std::list<Packet> allocated;  // allocated, not sent
  std::deque<Packet> sent;
  std::size_t sentBytes = 0;
  bool sendRingFull = false;
  bool bridged = false;
  Bridge bridge;
};

struct Failure {
  DWORD code = 0;
  DWORD times = 0;
};

struct Global {
  std::mutex mu;
  std::condition_variable cv;
  fake_wintun::State state{};
  Adapter adapter;
  Session session;
  Failure fail[fake_wintun::kOps];
  bool holdArmed[fake_wintun::kOps] = {};
  bool held[fake_wintun::kOps] = {};
  int busy = 0;  // receive or allocate calls running
  HANDLE workGo = nullptr;
  HANDLE workDone = nullptr;
};

Global g;

// Wintun's orphan sweep as far as unloading goes: code and data of this DLL
// used on a pool thread after the call that queued it has returned.
DWORD WINAPI orphanSweep(void*) {
  HANDLE go, done;
  {
    std::lock_guard lk(g.mu);
    go = g.workGo;
    done = g.workDone;
  }
  if (go) WaitForSingleObject(go, 30000);
  std::lock_guard lk(g.mu);
  ++g.state.workRun;
  if (done) ReleaseSemaphore(done, 1, nullptr);
  return 0;
}

// Called with g.mu held.
void queueSweep() {
  if (QueueUserWorkItem(orphanSweep, nullptr, WT_EXECUTEDEFAULT)) ++g.state.workQueued;
}

// Counts a call as running for the session-ending check, and stops it when
// the test armed a hold for it. Returns with the lock held.
class Busy {
 public:
  Busy(std::unique_lock<std::mutex>& lk, Op op) {
    ++g.busy;
    if (g.holdArmed[op]) {
      g.holdArmed[op] = false;
      g.held[op] = true;
      g.cv.notify_all();
      g.cv.wait(lk, [&] { return !g.held[op]; });
    }
  }
  ~Busy() { --g.busy; }
};

// Takes one armed failure of op: sets the last error and returns true.
bool failing(Op op) {
  Failure& f = g.fail[op];
  if (f.times == 0) return false;
  --f.times;
  SetLastError(f.code);
  return true;
}

bool liveSession(void* h) {
  if (h == &g.session && g.session.active) return true;
  ++g.state.badHandles;
  return false;
}

void queueIncoming(Packet p) {
  g.session.incoming.push_back(std::move(p));
  SetEvent(g.session.readEvent);
}

void bridgeLoop(Bridge* b) {
  std::vector<char> buf(kMaxPacket);  // more than a UDP datagram can carry
  for (;;) {
    HANDLE events[2] = {b->stop, b->readable};
    if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
    WSANETWORKEVENTS ne;
    WSAEnumNetworkEvents(b->sock, b->readable, &ne);  // re-arms the event
    for (;;) {
      sockaddr_in from{};
      int fromLen = sizeof from;
      int n =
          recvfrom(b->sock, buf.data(), static_cast<int>(buf.size()), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n == SOCKET_ERROR) {
        // WSAECONNRESET: an earlier datagram of ours found no listener.
        if (WSAGetLastError() == WSAECONNRESET) continue;
        break;  // WSAEWOULDBLOCK: drained
      }
      if (n == 0) continue;
      std::lock_guard lk(g.mu);
      if (!g.session.active) return;
      if (b->firstSender == 0) b->firstSender = ntohs(from.sin_port);
      queueIncoming(Packet(buf.begin(), buf.begin() + n));
    }
  }
}

// "127.0.0.1:PORT" into an address.
bool parseAddress(const char* text, sockaddr_in& out) {
  std::string s(text);
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  out = {};
  out.sin_family = AF_INET;
  if (inet_pton(AF_INET, s.substr(0, colon).c_str(), &out.sin_addr) != 1) return false;
  unsigned long port = std::strtoul(s.c_str() + colon + 1, nullptr, 10);
  if (port == 0 || port > 65535) return false;
  out.sin_port = htons(static_cast<u_short>(port));
  return true;
}

void closeBridge(Bridge& b) {
  if (b.sock != INVALID_SOCKET) closesocket(b.sock);
  if (b.readable != WSA_INVALID_EVENT) WSACloseEvent(b.readable);
  if (b.stop) CloseHandle(b.stop);
  b = Bridge{};
  WSACleanup();
}

// Returns 0 or the error that fails the session.
DWORD openBridge(const char* target, Bridge& b) {
  if (!parseAddress(target, b.target)) return ERROR_INVALID_PARAMETER;
  WSADATA wsa;
  if (int e = WSAStartup(MAKEWORD(2, 2), &wsa)) return static_cast<DWORD>(e);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char listen[16];
  DWORD n = GetEnvironmentVariableA("TORVANE_TEST_WINTUN_LISTEN", listen, sizeof listen);
  if (n > 0 && n < sizeof listen) local.sin_port = htons(static_cast<u_short>(std::strtoul(listen, nullptr, 10)));
  b.sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  int localLen = sizeof local;
  if (b.sock == INVALID_SOCKET || bind(b.sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(b.sock, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
    DWORD e = static_cast<DWORD>(WSAGetLastError());
    closeBridge(b);
    return e;
  }
  b.port = ntohs(local.sin_port);
  b.readable = WSACreateEvent();
  b.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (b.readable == WSA_INVALID_EVENT || !b.stop || WSAEventSelect(b.sock, b.readable, FD_READ) != 0) {
    DWORD e = static_cast<DWORD>(WSAGetLastError());
    closeBridge(b);
    return e ? e : ERROR_OUTOFMEMORY;
  }
  return 0;
}

}  // namespace

extern "C" {

void* WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR tunnelType, const GUID* requestedGuid) {
  std::lock_guard lk(g.mu);
  queueSweep();
  if (failing(fake_wintun::kCreate)) return nullptr;
  if (!name || !tunnelType) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (g.adapter.exists) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return nullptr;
  }
  wcsncpy(g.state.adapterName, name, std::size(g.state.adapterName) - 1);
  wcsncpy(g.state.tunnelType, tunnelType, std::size(g.state.tunnelType) - 1);
  g.state.guidRequested = requestedGuid != nullptr;
  g.state.guid = requestedGuid ? *requestedGuid : GUID{};
  g.adapter.exists = true;
  ++g.state.adaptersCreated;
  return &g.adapter;
}

void WINAPI WintunCloseAdapter(void* adapter) {
  std::lock_guard lk(g.mu);
  queueSweep();
  if (adapter != &g.adapter || !g.adapter.exists) {
    ++g.state.badHandles;
    return;
  }
  if (g.session.active) g.state.closedOutOfOrder = TRUE;
  g.adapter.exists = false;
  ++g.state.adaptersClosed;
}

void* WINAPI WintunStartSession(void* adapter, DWORD capacity) {
  std::lock_guard lk(g.mu);
  if (failing(fake_wintun::kStart)) return nullptr;
  if (adapter != &g.adapter || !g.adapter.exists) {
    ++g.state.badHandles;
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  g.state.ringCapacity = capacity;
  // Wintun's rule: a power of two from 128 KiB to 64 MiB.
  if (capacity < 0x20000 || capacity > 0x4000000 || (capacity & (capacity - 1)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (g.session.active) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return nullptr;
  }
  Bridge bridge;
  char target[64];
  DWORD n = GetEnvironmentVariableA("TORVANE_TEST_WINTUN_BRIDGE", target, sizeof target);
  bool bridged = n > 0 && n < sizeof target;
  if (bridged) {
    if (DWORD e = openBridge(target, bridge)) {
      SetLastError(e);
      return nullptr;
    }
  }
  g.session = Session{};
  g.session.active = true;
  g.session.capacity = capacity;
  g.session.readEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  g.session.bridged = bridged;
  g.session.bridge = std::move(bridge);
  if (bridged) g.session.bridge.thread = std::thread(bridgeLoop, &g.session.bridge);
  ++g.state.sessionsStarted;
  return &g.session;
}

void WINAPI WintunEndSession(void* session) {
  std::unique_lock lk(g.mu);
  if (!liveSession(session)) return;
  if (g.busy > 0 || !g.session.held.empty() || !g.session.allocated.empty()) g.state.endedWhileBusy = TRUE;
  g.session.active = false;
  ++g.state.sessionsEnded;
  if (g.session.bridged) {
    Bridge& b = g.session.bridge;
    SetEvent(b.stop);
    lk.unlock();
    b.thread.join();
    lk.lock();
    closeBridge(b);
    g.session.bridged = false;
  }
  if (!CloseHandle(g.session.readEvent)) ++g.state.badHandles;
  g.session.readEvent = nullptr;
  g.session.incoming.clear();
  g.session.held.clear();
  g.session.allocated.clear();
}

HANDLE WINAPI WintunGetReadWaitEvent(void* session) {
  std::lock_guard lk(g.mu);
  if (!liveSession(session)) return nullptr;
  return g.session.readEvent;
}

BYTE* WINAPI WintunReceivePacket(void* session, DWORD* packetSize) {
  std::unique_lock lk(g.mu);
  Busy busy(lk, fake_wintun::kReceive);
  if (failing(fake_wintun::kReceive)) return nullptr;
  if (!liveSession(session)) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (g.session.incoming.empty()) {
    ++g.state.emptyReceives;
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  g.session.held.push_back(std::move(g.session.incoming.front()));
  g.session.incoming.pop_front();
  *packetSize = static_cast<DWORD>(g.session.held.back().size());
  return g.session.held.back().data();
}

void WINAPI WintunReleaseReceivePacket(void* session, const BYTE* packet) {
  std::lock_guard lk(g.mu);
  if (!liveSession(session)) return;
  for (auto it = g.session.held.begin(); it != g.session.held.end(); ++it) {
    if (it->data() == packet) {
      g.session.held.erase(it);
      return;
    }
  }
  ++g.state.badHandles;
}

BYTE* WINAPI WintunAllocateSendPacket(void* session, DWORD packetSize) {
  std::unique_lock lk(g.mu);
  Busy busy(lk, fake_wintun::kAllocate);
  if (failing(fake_wintun::kAllocate)) return nullptr;
  if (!liveSession(session)) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (packetSize == 0 || packetSize > kMaxPacket) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (g.session.sendRingFull || g.session.sentBytes + packetSize > g.session.capacity) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  g.session.allocated.emplace_back(packetSize);
  return g.session.allocated.back().data();
}

void WINAPI WintunSendPacket(void* session, const BYTE* packet) {
  std::lock_guard lk(g.mu);
  if (!liveSession(session)) return;
  for (auto it = g.session.allocated.begin(); it != g.session.allocated.end(); ++it) {
    if (it->data() != packet) continue;
    if (g.session.bridged) {
      const Bridge& b = g.session.bridge;
      sendto(b.sock, reinterpret_cast<const char*>(it->data()), static_cast<int>(it->size()), 0,
             reinterpret_cast<const sockaddr*>(&b.target), sizeof b.target);
    } else {
      g.session.sentBytes += it->size();
      g.session.sent.push_back(std::move(*it));
    }
    g.session.allocated.erase(it);
    return;
  }
  ++g.state.badHandles;
}

void WINAPI WintunGetAdapterLUID(void* adapter, NET_LUID* luid) {
  std::lock_guard lk(g.mu);
  if (adapter != &g.adapter || !g.adapter.exists) {
    ++g.state.badHandles;
    return;
  }
  luid->Value = fake_wintun::kLuid;
}

// Test controls.

void WINAPI FakeWintunGetState(fake_wintun::State* out) {
  std::lock_guard lk(g.mu);
  *out = g.state;
  out->packetsHeld = static_cast<DWORD>(g.session.held.size());
}

BOOL WINAPI FakeWintunInject(const BYTE* packet, DWORD size) {
  std::lock_guard lk(g.mu);
  if (!g.session.active) return FALSE;
  queueIncoming(Packet(packet, packet + size));
  return TRUE;
}

BOOL WINAPI FakeWintunTakeSent(BYTE* buf, DWORD capacity, DWORD* size) {
  std::lock_guard lk(g.mu);
  if (g.session.sent.empty()) return FALSE;
  Packet& p = g.session.sent.front();
  *size = static_cast<DWORD>(p.size());
  if (p.size() > capacity) return FALSE;
  std::memcpy(buf, p.data(), p.size());
  g.session.sentBytes -= p.size();
  g.session.sent.pop_front();
  return TRUE;
}

void WINAPI FakeWintunFailNext(DWORD op, DWORD code, DWORD times) {
  std::lock_guard lk(g.mu);
  if (op < fake_wintun::kOps) g.fail[op] = {code, times};
}

void WINAPI FakeWintunFillSendRing(BOOL full) {
  std::lock_guard lk(g.mu);
  g.session.sendRingFull = full != FALSE;
}

void WINAPI FakeWintunHold(DWORD op) {
  std::lock_guard lk(g.mu);
  if (op < fake_wintun::kOps) g.holdArmed[op] = true;
}

BOOL WINAPI FakeWintunWaitHeld(DWORD op, DWORD timeoutMs) {
  if (op >= fake_wintun::kOps) return FALSE;
  std::unique_lock lk(g.mu);
  return g.cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return g.held[op]; });
}

void WINAPI FakeWintunRelease(DWORD op) {
  {
    std::lock_guard lk(g.mu);
    if (op < fake_wintun::kOps) g.held[op] = false;
  }
  g.cv.notify_all();
}

void WINAPI FakeWintunSetWorkEvents(HANDLE go, HANDLE done) {
  std::lock_guard lk(g.mu);
  g.workGo = go;
  g.workDone = done;
}

void WINAPI FakeWintunResetCounts() {
  std::lock_guard lk(g.mu);
  fake_wintun::State fresh{};
  std::memcpy(fresh.adapterName, g.state.adapterName, sizeof fresh.adapterName);
  std::memcpy(fresh.tunnelType, g.state.tunnelType, sizeof fresh.tunnelType);
  fresh.guidRequested = g.state.guidRequested;
  fresh.guid = g.state.guid;
  fresh.ringCapacity = g.state.ringCapacity;
  g.state = fresh;
}

WORD WINAPI FakeWintunBridgePort(WORD* firstSenderPort) {
  std::lock_guard lk(g.mu);
  if (firstSenderPort) *firstSenderPort = g.session.bridge.firstSender;
  return g.session.bridge.port;
}

}  // extern "C"
