// The byte streams SSH runs on, and the few socket calls that differ between
// Linux and Windows (socket_linux.cpp, socket_windows.cpp).
//
// libssh2 always runs on a real socket descriptor of the system: it waits on
// that descriptor itself (select/poll) whenever a read or write would block,
// both in its blocking calls and in our non-blocking channel loop. Its
// send/recv callbacks would replace only the reads and writes, not that wait,
// so a connection of the overlay stack (which has no descriptor) is joined to
// a local socket pair instead: two threads copy between the overlay
// connection and one end, and libssh2 gets the other end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace tv::overlay {
class StreamConn;
}

namespace tv::provision {

// A socket descriptor (int on Linux, SOCKET on Windows).
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// Once per process before any other call here (Winsock on Windows).
Status initSockets();
// A TCP connection through the system's resolver, bounded by ctx only: each
// address the name has, in the resolver's order, until one answers.
Result<SocketHandle> connectTcp(const Context& ctx, const std::string& host, std::uint16_t port);

// One address of a resolved host, in the system's own socket address form.
struct SocketAddress {
  std::array<std::uint8_t, 128> bytes{};
  int len = 0;
};
// The system resolver's addresses for a TCP connection to host:port.
Result<std::vector<SocketAddress>> resolveTcp(const std::string& host, std::uint16_t port);
// One connection attempt, watched until it completes or ctx ends.
Result<SocketHandle> connectAddress(const Context& ctx, const SocketAddress& addr);
// Two connected stream sockets of this machine.
Result<std::pair<SocketHandle, SocketHandle>> socketPair();
// Ends both directions: blocked and later calls on the socket return at once.
void shutdownSocket(SocketHandle s);
void closeSocket(SocketHandle s);
// Blocking; 0 from recvSome is the end of the stream.
Result<std::size_t> sendSome(SocketHandle s, std::span<const std::uint8_t> data);
Result<std::size_t> recvSome(SocketHandle s, std::span<std::uint8_t> buf);
// Waits until the socket can be read (or written, when asked), it failed, or
// timeoutMs passed.
void waitSocket(SocketHandle s, bool read, bool write, int timeoutMs);

// A connection to the server's SSH port.
class Stream {
 public:
  virtual ~Stream() = default;
  // The descriptor libssh2 runs on.
  virtual SocketHandle socket() const = 0;
  // Ends the connection at once, from any thread: what waits on it returns
  // and later calls fail. Repeatable.
  virtual void abort() = 0;
};

// A stream on a connected socket (which it then owns).
std::unique_ptr<Stream> makeSocketStream(SocketHandle s);
// A stream on a connection of the overlay stack, through a socket pair.
Result<std::unique_ptr<Stream>> makeBridgedStream(std::unique_ptr<overlay::StreamConn> conn);

}  // namespace tv::provision
