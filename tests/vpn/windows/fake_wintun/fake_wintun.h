// A wintun.dll of our own, built only for the tests and never installed.
//
// It exports the ten Wintun functions the adapter device uses, with Wintun's
// documented signatures and error conventions (0 and GetLastError on failure;
// ERROR_NO_MORE_ITEMS from WintunReceivePacket when nothing waits;
// ERROR_BUFFER_OVERFLOW from WintunAllocateSendPacket when the send ring is
// full), over one in-memory adapter with one session. "Receive" is the
// system's side: packets routed into the adapter, which the client reads.
// "Send" is the client writing packets out to the system.
//
// Like Wintun, WintunCreateAdapter (success or failure) and
// WintunCloseAdapter each queue a thread-pool work item that runs code of
// this DLL later without holding a reference to it: a process that unloads
// the library after a close faults when that item runs.
//
// Beside them it exports the FakeWintun* controls declared below, which a
// test resolves with GetProcAddress from the same loaded module (load the
// DLL by the same full path and it is the same module as the device's).
//
// Bridge mode (for end-to-end runs): when the environment variable
// TORVANE_TEST_WINTUN_BRIDGE=127.0.0.1:PORT is set at WintunStartSession,
// the session is joined to that UDP address on the loopback:
// - every packet the client sends (WintunSendPacket) leaves as one UDP
//   datagram to 127.0.0.1:PORT, and is not kept for FakeWintunTakeSent;
// - every datagram that arrives at the bridge's own socket is queued as one
//   received packet and sets the read-wait event;
// - the bridge's socket is bound to 127.0.0.1, to the port in
//   TORVANE_TEST_WINTUN_LISTEN when that is set, otherwise to an ephemeral
//   port (FakeWintunBridgePort tells which). It is also the socket the
//   datagrams are sent from. Datagrams from any sender are taken; the first
//   sender's port is remembered and reported by FakeWintunBridgePort;
// - datagram format: the datagram's payload is exactly one raw IP packet
//   (IPv4 or IPv6, starting with the IP header), nothing before or after
//   it; empty datagrams are dropped;
// - the bridge's receiving thread stops, and its socket closes, at
//   WintunEndSession.
// A bridge that cannot be set up fails WintunStartSession with the socket
// error (or ERROR_INVALID_PARAMETER for an address it cannot read).
#pragma once

#include <windows.h>

namespace fake_wintun {

// The calls a test can make fail or hold.
enum Op : DWORD { kCreate = 0, kStart = 1, kReceive = 2, kAllocate = 3, kOps = 4 };

// The NET_LUID WintunGetAdapterLUID reports.
inline constexpr ULONG64 kLuid = 0x0035000000004201ULL;

struct State {
  DWORD adaptersCreated;
  DWORD adaptersClosed;
  DWORD sessionsStarted;
  DWORD sessionsEnded;
  // What the last WintunCreateAdapter and WintunStartSession were given.
  WCHAR adapterName[64];
  WCHAR tunnelType[64];
  BOOL guidRequested;
  GUID guid;  // the requested one (zero when none was)
  DWORD ringCapacity;
  // WintunReceivePacket calls answered with ERROR_NO_MORE_ITEMS: a reader
  // that has seen one is about to wait on the events (or waits already).
  DWORD emptyReceives;
  // Received packets not given back with WintunReleaseReceivePacket.
  DWORD packetsHeld;
  // Calls with a handle or packet that is not a live one of this DLL, and a
  // read-wait event that someone else closed before WintunEndSession.
  DWORD badHandles;
  // The session ended while a receive or allocate ran, a received packet
  // was still held or an allocated one not yet sent.
  BOOL endedWhileBusy;
  // The adapter was closed while its session still ran.
  BOOL closedOutOfOrder;
  // Work items queued by WintunCreateAdapter and WintunCloseAdapter, and
  // those that have run to their end.
  LONG workQueued;
  LONG workRun;
};

}  // namespace fake_wintun

extern "C" {
void WINAPI FakeWintunGetState(fake_wintun::State* out);
// Queues a packet on the receive side and sets the read-wait event. FALSE
// without a session.
BOOL WINAPI FakeWintunInject(const BYTE* packet, DWORD size);
// Takes the oldest packet the client sent. FALSE when none waits (or
// capacity is too small; *size then tells the size).
BOOL WINAPI FakeWintunTakeSent(BYTE* buf, DWORD capacity, DWORD* size);
// The next `times` calls of op fail with code.
void WINAPI FakeWintunFailNext(DWORD op, DWORD code, DWORD times);
// While full, WintunAllocateSendPacket fails with ERROR_BUFFER_OVERFLOW.
void WINAPI FakeWintunFillSendRing(BOOL full);
// The next call of op (kReceive or kAllocate) stops inside the DLL until
// FakeWintunRelease(op); FakeWintunWaitHeld waits until a call stopped there
// (FALSE when none did within timeoutMs).
void WINAPI FakeWintunHold(DWORD op);
BOOL WINAPI FakeWintunWaitHeld(DWORD op, DWORD timeoutMs);
void WINAPI FakeWintunRelease(DWORD op);
// From now on each queued work item first waits until `go` (an event of the
// caller's) is set, then runs and releases the semaphore `done` once.
// Without these the work items run at once.
void WINAPI FakeWintunSetWorkEvents(HANDLE go, HANDLE done);
// Sets the counters of the state back to zero (the library stays loaded
// between tests: nothing unloads it).
void WINAPI FakeWintunResetCounts();
// The bridge socket's local port (0 without a bridge) and the port of the
// first sender it heard from (0 before the first datagram).
WORD WINAPI FakeWintunBridgePort(WORD* firstSenderPort);
}
