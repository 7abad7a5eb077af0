// QUIC for quic:// peers: OpenSSL's QUIC client on a connected UDP socket of
// the node's event loop, one bidirectional stream carrying the same byte
// stream as a tcp:// or tls:// link (handshake header, then frames).
//
// No ALPN and, unless asked for, no SNI is sent, as the overlay's own dialer
// does; certificates are not checked (identity comes from the link handshake
// and key pins). OpenSSL owns the QUIC state (loss recovery, flow control,
// its own PINGs against the idle timeout); the stream drives it without a
// thread of its own: it waits for the socket to become readable (or writable
// when OpenSSL has datagrams it could not send) and for OpenSSL's next
// deadline, lets OpenSSL handle what happened, then retries the read and
// write it was asked for.
#pragma once

#include <asio.hpp>

#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "base/result.h"
#include "overlay/node/link.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tv::overlay {

using UdpSocket = asio::ip::udp::socket;

// Idle timeout asked of the peer (the overlay's own QUIC links use a minute).
inline constexpr auto kQuicIdleTimeout = std::chrono::seconds(60);

class QuicStream : public Stream {
 public:
  // Runs the QUIC handshake and opens the stream. `done` is called once,
  // on the socket's executor, unless the stream is closed first.
  virtual void handshake(std::function<void(Status)> done) = 0;
};

// A QUIC client context: TLS 1.3, no ALPN, no certificate checks.
Result<std::shared_ptr<SSL_CTX>> makeQuicContext();

// A QUIC client over a UDP socket already connected to the peer. `sni`
// empty: none is sent. The stream owns the socket and closes it last.
Result<std::unique_ptr<QuicStream>> makeQuicStream(UdpSocket sock, SSL_CTX* ctx, const std::string& sni);

// What a QUIC stream's reads and writes fail with, beyond asio's own codes
// (asio::error::eof when the peer ends the stream).
enum class QuicError {
  closedByPeer = 1,  // the peer closed the connection
  idleTimeout,       // nothing heard from the peer for the idle timeout
  streamReset,       // the peer reset the stream
  failed,            // the connection failed (protocol or network error)
};
const std::error_category& quicCategory();
std::error_code make_error_code(QuicError e);

}  // namespace tv::overlay

template <>
struct std::is_error_code_enum<tv::overlay::QuicError> : std::true_type {};
