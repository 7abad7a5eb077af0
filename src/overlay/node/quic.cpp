#include "overlay/node/quic.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/quic.h>
#include <openssl/ssl.h>

#include <chrono>

namespace tv::overlay {

namespace {

class QuicCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "quic"; }
  std::string message(int c) const override {
    switch (static_cast<QuicError>(c)) {
      case QuicError::closedByPeer:
        return "QUIC connection closed by the peer";
      case QuicError::idleTimeout:
        return "QUIC idle timeout";
      case QuicError::streamReset:
        return "QUIC stream reset by the peer";
      case QuicError::failed:
        return "QUIC connection failed";
    }
    return "QUIC error";
  }
};

// OpenSSL's queued errors as one line, and the queue emptied: a system
// error's own text when there is one (it says the most), else OpenSSL's
// reasons.
std::string takeSslErrors() {
  std::string out, system;
  while (unsigned long e = ERR_get_error()) {
    if (ERR_GET_LIB(e) == ERR_LIB_SYS) {
      if (system.empty()) system = std::system_category().message(ERR_GET_REASON(e));
      continue;
    }
    const char* r = ERR_reason_error_string(e);
    std::string text = r ? r : "error " + std::to_string(ERR_GET_REASON(e));
    if (out.find(text) != std::string::npos) continue;
    if (!out.empty()) out += ": ";
    out += text;
  }
  return system.empty() ? out : system;
}

struct CloseInfo {
  bool known = false;
  bool local = false;
  bool idle = false;
  std::uint64_t code = 0;
  std::string reason;
};

CloseInfo closeInfo(SSL* conn) {
  CloseInfo c;
  SSL_CONN_CLOSE_INFO info{};
  if (!conn || SSL_get_conn_close_info(conn, &info, sizeof info) != 1) return c;
  c.known = true;
  c.local = (info.flags & SSL_CONN_CLOSE_FLAG_LOCAL) != 0;
  c.idle = c.local && info.error_code == OSSL_QUIC_LOCAL_ERR_IDLE_TIMEOUT;
  c.code = info.error_code;
  if (info.reason && info.reason_len) c.reason.assign(info.reason, info.reason_len);
  return c;
}

// A connection that ended, in words: who closed it and why.
std::string describeClose(const CloseInfo& c) {
  if (!c.known) return {};
  if (c.idle) return "idle timeout";
  if (c.local) return c.reason.empty() ? "closed" : c.reason;
  std::string out = "closed by the peer";
  if (c.code != 0 || !c.reason.empty()) {
    out += " (";
    if (c.code != 0) out += "error " + std::to_string(c.code);
    if (c.code != 0 && !c.reason.empty()) out += ": ";
    out += c.reason;
    out += ")";
  }
  return out;
}

class QuicStreamImpl final : public QuicStream {
 public:
  QuicStreamImpl(UdpSocket sock, SSL* conn) : core_(std::make_shared<Core>(std::move(sock), conn)) {}
  ~QuicStreamImpl() override { core_->close(); }

  void handshake(std::function<void(Status)> done) override {
    core_->onHandshake = std::move(done);
    core_->pump();
  }

  void readSome(asio::mutable_buffer b, Handler h) override {
    auto& c = *core_;
    if (c.closed || c.onRead || !c.stream) {
      c.post(std::move(h), c.closed ? asio::error::operation_aborted : asio::error::in_progress, 0);
      return;
    }
    if (b.size() == 0) return c.post(std::move(h), {}, 0);
    c.readBuf = b;
    c.onRead = std::move(h);
    c.pump();
  }

  void writeAll(asio::const_buffer b, Handler h) override {
    auto& c = *core_;
    if (c.closed || c.onWrite || !c.stream) {
      c.post(std::move(h), c.closed ? asio::error::operation_aborted : asio::error::in_progress, 0);
      return;
    }
    c.writeBuf = b;
    c.written = 0;
    c.onWrite = std::move(h);
    c.pump();
  }

  void close() override { core_->close(); }
  std::string remoteEndpoint() const override { return core_->endpoint; }

 private:
  // Everything the handlers in flight touch: they hold it, so it outlives
  // the stream object until they have run.
  struct Core : std::enable_shared_from_this<Core> {
    Core(UdpSocket s, SSL* c) : sock(std::move(s)), timer(sock.get_executor()), conn(c), endpoint(remoteText(sock)) {}
    ~Core() { close(); }

    UdpSocket sock;
    asio::steady_timer timer;
    SSL* conn;
    SSL* stream = nullptr;
    std::string endpoint;
    bool closed = false;
    bool started = false;  // the handshake was begun: close tells the peer
    bool waitingRead = false, waitingWrite = false;
    bool timerArmed = false;
    std::chrono::steady_clock::time_point timerAt;
    std::uint64_t timerGen = 0;

    std::function<void(Status)> onHandshake;
    asio::mutable_buffer readBuf;
    Handler onRead;
    asio::const_buffer writeBuf;
    std::size_t written = 0;
    Handler onWrite;

    void post(Handler h, std::error_code ec, std::size_t n) {
      asio::post(sock.get_executor(), [h = std::move(h), ec, n] { h(ec, n); });
    }

    // Tries what was asked for, then waits for whatever OpenSSL needs next.
    void pump() {
      if (closed) return;
      if (onHandshake) stepHandshake();
      if (stream && onRead) stepRead();
      if (stream && onWrite) stepWrite();
      if (!closed) arm();
    }

    void stepHandshake() {
      started = true;
      ERR_clear_error();
      int r = SSL_connect(conn);
      if (r == 1) {
        stream = SSL_new_stream(conn, SSL_STREAM_FLAG_NO_BLOCK);
        if (!stream) return finishHandshake(Error("QUIC: cannot open a stream: " + failureText()));
        SSL_set_mode(stream, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        return finishHandshake({});
      }
      int e = SSL_get_error(conn, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
      finishHandshake(Error("QUIC handshake: " + failureText()));
    }

    void finishHandshake(Status st) {
      auto h = std::move(onHandshake);
      onHandshake = nullptr;
      asio::post(sock.get_executor(), [h = std::move(h), st = std::move(st)] { h(st); });
    }

    void stepRead() {
      ERR_clear_error();
      std::size_t n = 0;
      if (SSL_read_ex(stream, readBuf.data(), readBuf.size(), &n) == 1) return finishRead({}, n);
      int e = SSL_get_error(stream, 0);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
      if (e == SSL_ERROR_ZERO_RETURN) return finishRead(asio::error::eof, 0);
      finishRead(streamError(SSL_get_stream_read_state(stream)), 0);
    }

    void finishRead(std::error_code ec, std::size_t n) {
      auto h = std::move(onRead);
      onRead = nullptr;
      post(std::move(h), ec, n);
    }

    void stepWrite() {
      auto* p = static_cast<const unsigned char*>(writeBuf.data());
      while (written < writeBuf.size()) {
        ERR_clear_error();
        std::size_t n = 0;
        if (SSL_write_ex(stream, p + written, writeBuf.size() - written, &n) == 1) {
          written += n;
          continue;
        }
        int e = SSL_get_error(stream, 0);
        // Flow control or a full send buffer: retried once OpenSSL has heard
        // from the peer.
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
        return finishWrite(streamError(SSL_get_stream_write_state(stream)));
      }
      finishWrite({});
    }

    void finishWrite(std::error_code ec) {
      auto h = std::move(onWrite);
      onWrite = nullptr;
      post(std::move(h), ec, written);
    }

    std::error_code streamError(int state) {
      ERR_clear_error();
      if (state == SSL_STREAM_STATE_RESET_REMOTE) return QuicError::streamReset;
      if (state == SSL_STREAM_STATE_FINISHED) return asio::error::eof;
      auto c = closeInfo(conn);
      if (c.idle) return QuicError::idleTimeout;
      if (c.known && !c.local) return QuicError::closedByPeer;
      return QuicError::failed;
    }

    // Why the connection cannot go on: how it ended and OpenSSL's reasons.
    std::string failureText() {
      std::string errors = takeSslErrors();
      std::string closed = describeClose(closeInfo(conn));
      if (closed.empty()) return errors.empty() ? "failed" : errors;
      if (errors.empty() || closed.find(errors) != std::string::npos) return closed;
      return closed + ": " + errors;
    }

    void arm() {
      auto self = shared_from_this();
      if (!waitingRead && SSL_net_read_desired(conn)) {
        waitingRead = true;
        sock.async_wait(asio::socket_base::wait_read, [self](std::error_code ec) {
          self->waitingRead = false;
          if (!ec) self->events();
        });
      }
      if (!waitingWrite && SSL_net_write_desired(conn)) {
        waitingWrite = true;
        sock.async_wait(asio::socket_base::wait_write, [self](std::error_code ec) {
          self->waitingWrite = false;
          if (!ec) self->events();
        });
      }
      timeval tv{};
      int infinite = 1;
      if (SSL_get_event_timeout(conn, &tv, &infinite) != 1 || infinite) return;
      auto at =
          std::chrono::steady_clock::now() + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
      // A later deadline than the one armed only costs an early wake-up.
      if (timerArmed && at >= timerAt) return;
      timerArmed = true;
      timerAt = at;
      auto gen = ++timerGen;
      timer.expires_at(at);
      timer.async_wait([self, gen](std::error_code ec) {
        if (ec || gen != self->timerGen) return;
        self->timerArmed = false;
        self->events();
      });
    }

    void events() {
      if (closed) return;
      ERR_clear_error();
      SSL_handle_events(conn);
      pump();
    }

    void close() {
      if (closed) return;
      closed = true;
      onHandshake = nullptr;
      if (onRead) finishRead(asio::error::operation_aborted, 0);
      if (onWrite) finishWrite(asio::error::operation_aborted);
      if (conn) {
        if (started) {
          // One CONNECTION_CLOSE, sent at once; what is still unsent is dropped.
          SSL_SHUTDOWN_EX_ARGS args{};
          (void)SSL_shutdown_ex(
              conn, SSL_SHUTDOWN_FLAG_RAPID | SSL_SHUTDOWN_FLAG_NO_STREAM_FLUSH | SSL_SHUTDOWN_FLAG_NO_BLOCK, &args,
              sizeof args);
        }
        if (stream) SSL_free(stream);
        SSL_free(conn);  // frees the datagram BIO, which leaves the socket open
        stream = nullptr;
        conn = nullptr;
        ERR_clear_error();
      }
      timer.cancel();
      std::error_code ec;
      sock.close(ec);
    }
  };

  std::shared_ptr<Core> core_;
};

}  // namespace

const std::error_category& quicCategory() {
  static const QuicCategory c;
  return c;
}

std::error_code make_error_code(QuicError e) { return {static_cast<int>(e), quicCategory()}; }

Result<std::shared_ptr<SSL_CTX>> makeQuicContext() {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(OSSL_QUIC_client_method());
  if (!ctx) return Error("QUIC context: " + takeSslErrors());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
}

Result<std::unique_ptr<QuicStream>> makeQuicStream(UdpSocket sock, SSL_CTX* ctx, const std::string& sni) {
  ERR_clear_error();
  std::error_code ec;
  // OpenSSL reads and writes the socket itself and must never block in it.
  sock.non_blocking(true, ec);
  if (ec) return Error("QUIC socket: " + ec.message());
  SSL* conn = SSL_new(ctx);
  if (!conn) return Error("QUIC connection: " + takeSslErrors());
  // The socket stays asio's: the BIO never closes it.
  BIO* bio = BIO_new_dgram(static_cast<int>(sock.native_handle()), BIO_NOCLOSE);
  if (!bio) {
    SSL_free(conn);
    return Error("QUIC socket: " + takeSslErrors());
  }
  SSL_set_bio(conn, bio, bio);
  auto impl = std::make_unique<QuicStreamImpl>(std::move(sock), conn);
  bool ok = SSL_set_blocking_mode(conn, 0) == 1 &&
            SSL_set_default_stream_mode(conn, SSL_DEFAULT_STREAM_MODE_NONE) == 1 &&
            SSL_set_incoming_stream_policy(conn, SSL_INCOMING_STREAM_POLICY_REJECT, 0) == 1 &&
            SSL_set_feature_request_uint(conn, SSL_VALUE_QUIC_IDLE_TIMEOUT,
                                         std::chrono::milliseconds(kQuicIdleTimeout).count()) == 1;
  if (ok && !sni.empty()) ok = SSL_set_tlsext_host_name(conn, sni.c_str()) == 1;
  if (!ok) return Error("QUIC connection: " + takeSslErrors());
  return impl;
}

}  // namespace tv::overlay
