// The userspace IP stack on the overlay node's address.
//
// A Stack puts one overlay address on lwIP and moves whole packets between
// lwIP and a packet stream (the node's IPv6 packet interface) on two threads
// of its own. On top of it the client dials TCP connections and opens UDP
// sockets; no operating-system socket, interface or route is involved.
// Several stacks may live in one process; each has its own address and sees
// only its own traffic.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "overlay/stack/net.h"
#include "overlay/stack/packet_stream.h"

namespace tv::overlay {

namespace detail {
struct StackState;
struct ListenerState;
}  // namespace detail

// Accepts TCP connections on one port of a stack.
class TcpListener {
 public:
  explicit TcpListener(std::shared_ptr<detail::ListenerState> s) : s_(std::move(s)) {}
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The next connection; ctx bounds the wait.
  Result<std::unique_ptr<StreamConn>> accept(const Context& ctx);
  Status close();
  TcpAddr addr() const;

 private:
  std::shared_ptr<detail::ListenerState> s_;
};

class Stack {
 public:
  // Puts address (the node's IPv6 address, as /128) on a new interface fed by
  // rw, and starts the copy loops. The stack owns rw: closing the stack
  // closes it, and so does a failure here.
  static Result<std::unique_ptr<Stack>> create(std::shared_ptr<PacketStream> rw,
                                               const std::array<std::uint8_t, 16>& address);

  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  ~Stack();

  // A TCP connection to "[ip]:port" (or "ip:port"); the network argument is
  // not used. Only numeric addresses: a host name is refused without any
  // lookup. ctx bounds the connection attempt.
  Result<std::unique_ptr<StreamConn>> dial(const Context& ctx, std::string_view network, std::string_view address);
  // A UDP socket on this stack's address; port 0 picks a free port.
  Result<std::unique_ptr<PacketConn>> listenUdp(std::uint16_t port);
  // A TCP listener on this stack's address; port 0 picks a free port.
  Result<std::unique_ptr<TcpListener>> listenTcp(std::uint16_t port);

  // The fast way in for datagrams: a function that places a packet from the
  // network straight on the receive queue of a bound UDP socket, on the
  // caller's thread (true), or leaves it (false: not an IPv6 datagram for one
  // of our sockets; it must come in through the packet stream). The packet
  // stream's source hands packets to it before queueing them for our reader
  // (the node's taker); it does nothing once the stack is gone.
  std::function<bool(std::span<const std::uint8_t>)> datagramTaker() const;
  // What the taker's thread calls after a run of packets: the readers of the
  // sockets it gave datagrams to are woken (once each, not per datagram).
  std::function<void()> datagramFlush() const;

  // "packets in=N out=M; error=TEXT": packets read from and written to the
  // packet stream, and the last copy error (empty while none).
  std::string diagnostics() const;

  // Stops the copy loops, closes the packet stream and ends every socket of
  // the stack. Once only; later calls return at once.
  void close();

  const IpAddr& address() const;

 private:
  explicit Stack(std::shared_ptr<detail::StackState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::StackState> s_;
};

}  // namespace tv::overlay
