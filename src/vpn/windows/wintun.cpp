// The Wintun adapter device.
//
// One session with two packet rings of 4 MiB each. Read takes one packet
// from the receive ring (what the system routed into the adapter) and Write
// puts one into the send ring; each copies the packet once, straight between
// the caller's buffer and the ring.
//
// Close must never end the session under a running WintunReceivePacket or
// while a received packet is being copied, nor in the middle of a send:
// - closed_ is written only with mu_ held exclusively and read with it held
//   at least shared;
// - Read joins readers_ only while it holds mu_ exclusively and has seen
//   closed_ unset, so Close (which sets closed_ under the same lock) cannot
//   miss a reader; a waiting Read is woken by stopEvent_;
// - Write holds mu_ shared from its closed_ check to its return, so Close
//   ends the session only after taking mu_ exclusively.
//
// The library is loaded once per process and never unloaded: Wintun queues a
// thread-pool work item at the end of every WintunCreateAdapter and
// WintunCloseAdapter (its sweep of orphaned adapters) without holding a
// reference to its own module, so a FreeLibrary after a close can leave that
// work item to run in unmapped code (WireGuard/wintun api/adapter.c at 0.14.1).
#include "vpn/windows/wintun.h"

#include <windows.h>
// needs windows.h first
#include <ifdef.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/once.h"
#include "base/text.h"
#include "vpn/messages.h"

namespace tv::vpn::sys {
namespace {

// Wintun's functions as its header declares them; the handles are opaque.
using AdapterHandle = void*;
using SessionHandle = void*;
using CreateAdapterFn = AdapterHandle(WINAPI*)(LPCWSTR name, LPCWSTR tunnelType, const GUID* requestedGuid);
using CloseAdapterFn = void(WINAPI*)(AdapterHandle adapter);
using StartSessionFn = SessionHandle(WINAPI*)(AdapterHandle adapter, DWORD capacity);
using EndSessionFn = void(WINAPI*)(SessionHandle session);
using GetReadWaitEventFn = HANDLE(WINAPI*)(SessionHandle session);
using ReceivePacketFn = BYTE*(WINAPI*)(SessionHandle session, DWORD* packetSize);
using ReleaseReceivePacketFn = void(WINAPI*)(SessionHandle session, const BYTE* packet);
using AllocateSendPacketFn = BYTE*(WINAPI*)(SessionHandle session, DWORD packetSize);
using SendPacketFn = void(WINAPI*)(SessionHandle session, const BYTE* packet);
using GetAdapterLuidFn = void(WINAPI*)(AdapterHandle adapter, NET_LUID* luid);

// Resolved in this order; a missing one stops the open before anything exists.
constexpr std::array<const char*, 10> kExports = {
    "WintunCreateAdapter",    "WintunCloseAdapter",  "WintunStartSession",         "WintunEndSession",
    "WintunGetReadWaitEvent", "WintunReceivePacket", "WintunReleaseReceivePacket", "WintunAllocateSendPacket",
    "WintunSendPacket",       "WintunGetAdapterLUID"};

// One fixed adapter GUID, so that Windows sees the same network every time
// (with none, Wintun picks a random one and each connection becomes a new
// network with its own firewall profile and registry settings; api/wintun.h).
// Chosen at random for this program, 2027-01-04.
constexpr GUID kAdapterGuid = {0x2b9514b3, 0xd6e5, 0x4c1e, {0xa3, 0x89, 0x2a, 0x94, 0xf8, 0x78, 0x2d, 0x72}};
constexpr const wchar_t* kAdapterName = L"Torvane";
constexpr const wchar_t* kTunnelType = L"Torvane VPN";
constexpr const char* kAdapterNameUtf8 = "Torvane";
constexpr DWORD kRingCapacity = 0x400000;
constexpr std::size_t kMaxPacket = 65535;

template <class Fn>
Fn as(FARPROC p) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
}

Error endOfStream() { return Error("EOF", kEndOfStream); }

// The functions kept after the open.
struct Functions {
  CloseAdapterFn closeAdapter;
  EndSessionFn end;
  ReceivePacketFn receive;
  ReleaseReceivePacketFn release;
  AllocateSendPacketFn allocate;
  SendPacketFn send;
};

class WintunDevice final : public Device {
 public:
  WintunDevice(Functions fn, AdapterHandle adapter, SessionHandle session, HANDLE readEvent, HANDLE stopEvent,
               std::uint64_t luid)
      : adapter_(adapter), session_(session), readEvent_(readEvent), stopEvent_(stopEvent), luid_(luid), fn_(fn) {}
  ~WintunDevice() override { (void)close(); }

  Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  Result<std::size_t> write(std::span<const std::uint8_t> packet) override;
  Status close() override;

  ErrorChannel& failures() override { return failures_; }
  std::uint32_t index() const override { return 0; }
  std::uint64_t luid() const override { return luid_; }
  std::string name() const override { return kAdapterNameUtf8; }

 private:
  Error fail(Error e) {
    failures_.offer(e);
    return e;
  }
  bool isClosed() {
    std::shared_lock lk(mu_);
    return closed_;
  }

  ErrorChannel failures_;
  AdapterHandle adapter_;
  SessionHandle session_;
  HANDLE readEvent_;  // Wintun's own; never closed here
  HANDLE stopEvent_;  // manual-reset, signalled by Close
  std::uint64_t luid_;
  Functions fn_;

  std::shared_mutex mu_;  // guards closed_; Write holds it shared throughout
  bool closed_ = false;
  std::mutex readersMu_;
  std::condition_variable readersCv_;
  int readers_ = 0;  // Read calls in progress
  Once once_;
};

Result<std::size_t> WintunDevice::read(std::span<std::uint8_t> buf) {
  {
    std::unique_lock lk(mu_);
    if (closed_) return endOfStream();
    std::lock_guard rl(readersMu_);
    ++readers_;
  }
  struct Leave {
    WintunDevice* d;
    ~Leave() {
      {
        std::lock_guard rl(d->readersMu_);
        --d->readers_;
      }
      d->readersCv_.notify_all();
    }
  } leave{this};

  BYTE* packet;
  DWORD size = 0;
  for (;;) {
    if (isClosed()) return endOfStream();
    packet = fn_.receive(session_, &size);
    if (packet) break;
    DWORD e = GetLastError();
    if (e != ERROR_NO_MORE_ITEMS) return fail(Error::windows(e).wrap("Wintun read"));
    const HANDLE events[2] = {stopEvent_, readEvent_};
    DWORD w = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (w == WAIT_FAILED) return Error::windows(GetLastError());
    if (w == WAIT_OBJECT_0) return endOfStream();
  }
  if (size > buf.size()) {
    fn_.release(session_, packet);
    return Error("short buffer", kShortBuffer);
  }
  std::memcpy(buf.data(), packet, size);
  fn_.release(session_, packet);
  return std::size_t{size};
}

Result<std::size_t> WintunDevice::write(std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet.size() > kMaxPacket) return Error(kTextBadPacketSize);
  std::shared_lock lk(mu_);
  if (closed_) return closedPipeError();
  BYTE* slot = fn_.allocate(session_, static_cast<DWORD>(packet.size()));
  if (slot) {
    std::memcpy(slot, packet.data(), packet.size());
    fn_.send(session_, slot);
    return packet.size();
  }
  DWORD e = GetLastError();
  // A full ring drops the packet, as a congested link would.
  if (e == ERROR_BUFFER_OVERFLOW) return packet.size();
  return fail(Error::windows(e).wrap("Wintun write"));
}

Status WintunDevice::close() {
  once_.call([this] {
    {
      std::unique_lock lk(mu_);
      closed_ = true;
    }
    SetEvent(stopEvent_);
    {
      std::unique_lock rl(readersMu_);
      readersCv_.wait(rl, [&] { return readers_ == 0; });
    }
    std::unique_lock lk(mu_);  // waits for writers still inside
    fn_.end(session_);
    fn_.closeAdapter(adapter_);  // removes the adapter from the system
    CloseHandle(stopEvent_);
  });
  return {};
}

// The library at path, loaded on first use and pinned for the life of the
// process (GET_MODULE_HANDLE_EX_FLAG_PIN: no FreeLibrary anywhere unloads
// it). A second call with the same path gets the same module.
Result<HMODULE> loadOnce(const std::wstring& path) {
  static std::mutex mu;
  static std::map<std::wstring, HMODULE> loaded;
  std::lock_guard lk(mu);
  if (auto it = loaded.find(path); it != loaded.end()) return it->second;
  HMODULE dll = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!dll) return Error::windows(GetLastError());
  HMODULE pinned = nullptr;
  (void)GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(dll), &pinned);
  loaded.emplace(path, dll);
  return dll;
}

}  // namespace

Result<std::shared_ptr<Device>> openWintun(const std::string& dllPath) {
  auto loaded = loadOnce(toWide(dllPath));
  if (!loaded) return std::move(loaded).error();
  HMODULE dll = *loaded;

  std::array<FARPROC, kExports.size()> procs{};
  for (std::size_t i = 0; i < kExports.size(); ++i) {
    procs[i] = GetProcAddress(dll, kExports[i]);
    if (!procs[i]) {
      return Error::windows(GetLastError());
    }
  }
  auto createAdapter = as<CreateAdapterFn>(procs[0]);
  auto startSession = as<StartSessionFn>(procs[2]);
  auto getReadWaitEvent = as<GetReadWaitEventFn>(procs[4]);
  auto getLuid = as<GetAdapterLuidFn>(procs[9]);
  Functions fn{
      .closeAdapter = as<CloseAdapterFn>(procs[1]),
      .end = as<EndSessionFn>(procs[3]),
      .receive = as<ReceivePacketFn>(procs[5]),
      .release = as<ReleaseReceivePacketFn>(procs[6]),
      .allocate = as<AllocateSendPacketFn>(procs[7]),
      .send = as<SendPacketFn>(procs[8]),
  };

  AdapterHandle adapter = createAdapter(kAdapterName, kTunnelType, &kAdapterGuid);
  if (!adapter) return Error::windows(GetLastError()).wrap(kTextCreatingWintun);
  SessionHandle session = startSession(adapter, kRingCapacity);
  if (!session) {
    DWORD e = GetLastError();
    fn.closeAdapter(adapter);
    return Error::windows(e).wrap(kTextStartingWintun);
  }
  HANDLE readEvent = getReadWaitEvent(session);
  HANDLE stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stopEvent) {
    DWORD e = GetLastError();
    fn.end(session);
    fn.closeAdapter(adapter);
    return Error::windows(e);
  }
  NET_LUID luid{};
  getLuid(adapter, &luid);
  return std::shared_ptr<Device>(
      std::make_shared<WintunDevice>(fn, adapter, session, readEvent, stopEvent, luid.Value));
}

}  // namespace tv::vpn::sys
