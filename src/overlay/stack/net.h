// Sockets on the overlay stack: addresses, stream and datagram connections,
// and the errors they report.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/netaddr.h"
#include "base/result.h"

namespace tv::overlay {

// A closed socket or stack fails with netClosedError(), a passed read or
// write deadline with netTimeoutError() (base/error.h).
// The peer answered a connection attempt with a reset.
inline constexpr ErrorKind kConnRefused{"connection refused"};
// The peer reset an established connection.
inline constexpr ErrorKind kConnReset{"connection reset by peer"};
// The stack gave up on a connection (retransmissions exhausted, ...).
inline constexpr ErrorKind kConnAborted{"connection aborted"};

// The clock of the sockets' read and write deadlines.
using DeadlineClock = std::chrono::steady_clock;
// No deadline.
inline constexpr DeadlineClock::time_point kNoDeadline = DeadlineClock::time_point::max();

// An IP address and a port ("[ip]:port" for IPv6, "ip:port" for IPv4).
struct UdpAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  std::string toString() const;
  friend bool operator==(const UdpAddr&, const UdpAddr&) = default;
};
using TcpAddr = UdpAddr;

// A TCP connection as a blocking byte stream. Read and Write may run on
// different threads at the same time; Close wakes both.
class StreamConn {
 public:
  virtual ~StreamConn() = default;

  // Reads at least one byte (blocking); 0 means the peer finished sending
  // (or buf was empty).
  virtual Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
  // Writes all of data (blocking while the send buffer is full).
  virtual Result<std::size_t> write(std::span<const std::uint8_t> data) = 0;
  // Closes the connection: queued data is still delivered, then FIN.
  virtual Status close() = 0;
  // Ends the sending direction only (FIN after the queued data).
  virtual Status closeWrite() = 0;

  // Deadlines apply to calls waiting now and later; kNoDeadline clears one.
  virtual void setDeadline(DeadlineClock::time_point t) = 0;
  virtual void setReadDeadline(DeadlineClock::time_point t) = 0;
  virtual void setWriteDeadline(DeadlineClock::time_point t) = 0;

  virtual TcpAddr localAddr() const = 0;
  virtual TcpAddr remoteAddr() const = 0;
};

// An unconnected UDP socket: one datagram per call.
class PacketConn {
 public:
  virtual ~PacketConn() = default;

  // Reads one datagram into buf (the excess of a longer one is lost) and
  // returns its length and its sender.
  virtual Result<std::pair<std::size_t, UdpAddr>> readFrom(std::span<std::uint8_t> buf) = 0;
  // Reads the datagrams waiting, at least one (blocking as readFrom does) and
  // at most one per buffer; each one's length and sender go to sizes and from
  // at its index. Returns how many were read. The default reads one.
  virtual Result<std::size_t> readBatch(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                        std::span<UdpAddr> from) {
    auto r = readFrom(bufs[0]);
    if (!r) return r.error();
    sizes[0] = r->first;
    from[0] = r->second;
    return std::size_t{1};
  }
  // Sends one datagram to addr.
  virtual Result<std::size_t> writeTo(std::span<const std::uint8_t> data, const UdpAddr& addr) = 0;
  // Sends each of the datagrams to addr, in order; returns how many went, or
  // the failure that stopped the batch. The default sends one a call.
  virtual Result<std::size_t> writeBatchTo(std::span<const std::span<const std::uint8_t>> datagrams,
                                           const UdpAddr& addr) {
    for (auto d : datagrams) {
      auto w = writeTo(d, addr);
      if (!w) return w.error();
    }
    return datagrams.size();
  }
  virtual Status close() = 0;

  virtual void setDeadline(DeadlineClock::time_point t) = 0;
  virtual void setReadDeadline(DeadlineClock::time_point t) = 0;
  virtual void setWriteDeadline(DeadlineClock::time_point t) = 0;

  // The bound address with the port actually in use.
  virtual UdpAddr localAddr() const = 0;
};

// "host:port" or "[host]:port" split into host and port text.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);
// A TCP port from its decimal text or a well-known service name.
Result<std::uint16_t> lookupPort(std::string_view service);

}  // namespace tv::overlay
