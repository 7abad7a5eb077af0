// Internal state of a stack and of its sockets.
//
// Fields marked "core" are touched only on the core thread. The others are
// shared with callers' threads under the object's mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/netaddr.h"
#include "base/once.h"
#include "base/text.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"
#include "overlay/stack/core.h"
#include "overlay/stack/net.h"
#include "overlay/stack/packet_stream.h"

namespace tv::overlay::detail {

// lwIP's error codes as our errors.
Error lwipError(err_t e);
ip_addr_t toLwip(const IpAddr& a);
IpAddr fromLwip(const ip_addr_t& a);

// A socket registered with its stack, so that closing the stack ends it.
struct SocketState {
  virtual ~SocketState() = default;
  // core: the stack is closing; drop the pcb and fail every waiter.
  virtual void abortByStack() = 0;
};

// Packet bytes on their way to the core thread: a custom pbuf header, room
// for the headers lwIP will put in front, and the bytes, in one allocation
// that lwIP frees through the header's callback once it is done with them.
// Filled on any thread; turned into a pbuf on the core thread only.
struct PacketBlock {
  void* block = nullptr;
  std::uint16_t len = 0;
  std::uint16_t headroom = 0;
};

PacketBlock newPacketBlock(std::size_t headroom, const std::uint8_t* data, std::size_t len);
void freePacketBlock(PacketBlock& p);
// core: hands the block to a pbuf (which then owns it).
pbuf* toPbuf(PacketBlock& p);

struct StackState : std::enable_shared_from_this<StackState> {
  static constexpr std::size_t kOutboundQueue = 512;
  static constexpr std::size_t kInboundQueue = 1024;
  static constexpr std::size_t kReadBuffer = 65535;

  Core& core = Core::get();
  IpAddr addr;
  std::shared_ptr<PacketStream> rw;
  CancellableContext ctx;
  Once closeOnce;

  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> sent{0};
  mutable std::mutex errorsMu;
  std::string lastError;

  // The link: outbound packets wait here for writePackets.
  std::mutex linkMu;
  std::condition_variable linkCv;
  std::deque<Bytes> outbound;
  bool linkClosed = false;

  // Inbound packets wait here for the core thread.
  std::mutex inMu;
  std::condition_variable inCv;
  std::deque<PacketBlock> inbound;
  bool inboundScheduled = false;
  bool inboundClosed = false;

  // core
  struct netif netif {};
  bool netifAdded = false;
  bool open = false;
  std::unordered_set<SocketState*> sockets;

  // UDP sockets by local port. Datagrams for them skip lwIP both ways: the
  // reader thread hands arriving ones straight to the socket, and a write
  // goes from the caller's thread straight to the packet stream. lwIP still
  // holds each socket's pcb, which keeps the port taken.
  std::mutex udpMu;
  std::unordered_map<std::uint16_t, std::weak_ptr<struct UdpState>> udpPorts;
  // reader thread, or the packet source's thread through the datagram taker:
  // true when p was a datagram for one of them (delivered or dropped for a
  // full receive buffer). A quiet delivery (the taker's) does not wake the
  // socket's reader: flushQuiet does, once for the whole run.
  bool deliverUdp(std::span<const std::uint8_t> p, bool quiet = false);
  void flushQuiet();
  // Sockets given datagrams quietly since the last flushQuiet (the taker's
  // thread only).
  std::vector<std::shared_ptr<struct UdpState>> quietWake;

  std::thread reader;
  std::thread writer;

  void readPackets();
  void writePackets();
  void rememberError(const char* op, const std::string& text);
  void close();

  // core
  void injectInbound();
  void closeCore();
};

// A TCP connection (dialled or accepted).
struct TcpState : SocketState, std::enable_shared_from_this<TcpState> {
  static constexpr std::size_t kSendBuffer = 512 * 1024;

  explicit TcpState(std::shared_ptr<StackState> s) : stack(std::move(s)) {}

  std::shared_ptr<StackState> stack;
  Core& core = Core::get();

  // core
  tcp_pcb* pcb = nullptr;
  std::shared_ptr<TcpState> self;  // keeps this alive while lwIP points at it
  bool finSent = false;

  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
  bool userClosed = false;
  bool writeShut = false;
  std::optional<Error> err;
  std::deque<Bytes> rx;
  std::size_t rxOff = 0;
  std::size_t rxBytes = 0;
  bool rxEof = false;
  std::size_t consumed = 0;  // read by the user, not yet given back to lwIP
  bool recvedScheduled = false;
  std::deque<Bytes> tx;
  std::size_t txOff = 0;
  std::size_t txBytes = 0;
  bool pumpScheduled = false;
  DeadlineClock::time_point readDeadline = kNoDeadline;
  DeadlineClock::time_point writeDeadline = kNoDeadline;
  TcpAddr local;
  TcpAddr remote;

  // core
  void attach(tcp_pcb* p);
  std::shared_ptr<TcpState> detach();
  err_t pump();
  void applyRecved();
  err_t closePcb();
  void abortPcb();
  void fail(Error e);
  void abortByStack() override;
  void startClose();

  static err_t onConnected(void* arg, tcp_pcb* p, err_t e);
  static err_t onRecv(void* arg, tcp_pcb* p, pbuf* data, err_t e);
  static err_t onSent(void* arg, tcp_pcb* p, u16_t len);
  static err_t onPoll(void* arg, tcp_pcb* p);
  static void onErr(void* arg, err_t e);

  // callers' threads
  void schedulePumpLocked();
  void scheduleRecvedLocked();
};

struct ListenerState : SocketState, std::enable_shared_from_this<ListenerState> {
  static constexpr std::size_t kBacklog = 64;

  explicit ListenerState(std::shared_ptr<StackState> s) : stack(std::move(s)) {}

  std::shared_ptr<StackState> stack;
  Core& core = Core::get();

  // core
  tcp_pcb* pcb = nullptr;
  std::shared_ptr<ListenerState> self;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<TcpState>> ready;
  bool closed = false;
  std::optional<Error> err;
  TcpAddr local;

  void closePcb();
  void abortByStack() override;
  static err_t onAccept(void* arg, tcp_pcb* p, err_t e);
};

struct UdpState : SocketState, std::enable_shared_from_this<UdpState> {
  static constexpr std::size_t kReceiveBuffer = 4 * 1024 * 1024;

  explicit UdpState(std::shared_ptr<StackState> s) : stack(std::move(s)) {}

  std::shared_ptr<StackState> stack;
  Core& core = Core::get();

  // core
  udp_pcb* pcb = nullptr;
  std::shared_ptr<UdpState> self;

  std::mutex mu;
  std::condition_variable cv;
  struct Datagram {
    Bytes data;
    UdpAddr from;
  };
  std::deque<Datagram> rx;
  std::size_t rxBytes = 0;
  // Buffers of datagrams already read, filled again by the next ones.
  std::vector<Bytes> spare;
  static constexpr std::size_t kSpareBuffers = 128;
  static constexpr std::size_t kSpareCapacity = 4096;
  // The packet buffers a batch of writes is built in, kept for the next
  // batch: a writer takes them (another writer meanwhile builds in new ones)
  // and puts them back. Kept in the socket rather than per thread: in the
  // Windows build (MinGW-w64, winpthreads) the exit of a thread whose
  // thread-local objects have destructors freed a bad pointer.
  std::vector<Bytes> sendBuffers;
  bool closed = false;
  std::optional<Error> err;
  DeadlineClock::time_point readDeadline = kNoDeadline;
  DeadlineClock::time_point writeDeadline = kNoDeadline;
  UdpAddr local;

  void closePcb();
  void abortByStack() override;
  // Any thread: queues a datagram for the reader (dropped when the receive
  // buffer is full, as a kernel socket would).
  void deliver(Datagram d);
  // The same for a copy of `data`, made in a spare buffer. False when the
  // receive buffer had no room.
  bool deliverCopy(std::span<const std::uint8_t> data, const UdpAddr& from);
  // The datagram taker's thread only: a copy of `data` waits beside the
  // queue, without a lock, until flushStaged puts the run's datagrams on it
  // under one lock and wakes the reader once.
  void stage(std::span<const std::uint8_t> data, const UdpAddr& from);
  void flushStaged();
  std::vector<Datagram> staged;
  std::vector<Bytes> stagedSpare;
  static void onRecv(void* arg, udp_pcb* p, pbuf* data, const ip_addr_t* addr, u16_t port);
};

Result<std::shared_ptr<TcpState>> dialTcp(const std::shared_ptr<StackState>& stack, const Context& ctx,
                                          const IpAddr& ip, std::uint16_t port);
Result<std::shared_ptr<ListenerState>> listenTcp(const std::shared_ptr<StackState>& stack, std::uint16_t port);
Result<std::shared_ptr<UdpState>> listenUdp(const std::shared_ptr<StackState>& stack, std::uint16_t port);
std::unique_ptr<StreamConn> makeStreamConn(std::shared_ptr<TcpState> s);
std::unique_ptr<PacketConn> makePacketConn(std::shared_ptr<UdpState> s);

// Sets one of a socket's deadlines and wakes the calls waiting under it.
template <class State>
void setStateDeadline(State& s, DeadlineClock::time_point State::*which, DeadlineClock::time_point t) {
  {
    std::lock_guard lock(s.mu);
    s.*which = t;
  }
  s.cv.notify_all();
}

}  // namespace tv::overlay::detail
