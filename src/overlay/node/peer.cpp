#include "overlay/node/peer.h"

#include <algorithm>

#include "overlay/node/quic.h"

namespace tv::overlay {

namespace {
// The resolved addresses a peer can be dialled at, in their order.
template <class Results>
std::vector<typename Results::endpoint_type> dialable(const Results& res) {
  std::vector<typename Results::endpoint_type> out;
  for (const auto& e : res) {
    auto a = e.endpoint().address();
    // A name that resolves to nothing but such addresses gives an empty list, which the callers
    // turn into a failed attempt with its usual backoff.
    if (!a.is_unspecified() && !a.is_multicast()) out.push_back(e.endpoint());
  }
  return out;
}
}  // namespace

PeerConnector::PeerConnector(asio::io_context& io, PeerConfig config, Identity id, std::shared_ptr<SSL_CTX> tls,
                             OnReady onReady)
    : io_(io),
      config_(std::move(config)),
      id_(std::move(id)),
      tls_(std::move(tls)),
      onReady_(std::move(onReady)),
      resolver_(io),
      udpResolver_(io),
      timer_(io) {}

void PeerConnector::start() {
  if (!config_.refused.empty()) {
    lastError_ = config_.refused;
    return;
  }
  attempt();
}

// Final for this object: nothing here clears stopped_, so a later attempt() returns at once.
// Cancelled operations still run their handlers, and the flag and the new gen_ make those return
// instead of scheduling a redial.
void PeerConnector::stop() {
  stopped_ = true;
  ++gen_;
  resolver_.cancel();
  udpResolver_.cancel();
  timer_.cancel();
  if (socket_) {
    std::error_code ec;
    socket_->close(ec);
  }
  if (pending_) pending_->close();
  pending_.reset();
}

// Ends the current attempt as a whole, not just one address. Raising gen_ before closing the
// streams turns the aborted reads, writes and connects into stale callbacks, so one attempt cannot
// schedule two redials.
void PeerConnector::fail(const Error& e) {
  if (stopped_) return;
  ++gen_;
  lastError_ = e.message();
  if (pending_) pending_->close();
  pending_.reset();
  if (socket_) {
    std::error_code ec;
    socket_->close(ec);
  }
  retryLater();
}

void PeerConnector::retryLater() {
  // Raised before use, so the waits run 2 s, 4 s, 8 s and so on; with a maxBackoff of 4096 s the
  // twelfth failure in a row reaches the limit. Stopping at 32 keeps the 64-bit shift in range
  // however long a peer stays away.
  if (backoff_ < 32) ++backoff_;
  auto wait = std::chrono::seconds(std::uint64_t{1} << backoff_);
  if (wait > config_.maxBackoff) wait = config_.maxBackoff;
  timer_.expires_after(wait);
  auto self = shared_from_this();
  // Taken after the caller has raised gen_, so this wait belongs to the new generation and
  // survives the staleness check.
  auto g = gen_;
  timer_.async_wait([self, g](std::error_code ec) {
    if (ec || self->stopped_ || g != self->gen_) return;
    self->attempt();
  });
}

// The link handshake (and for TLS the TLS handshake before it) must be done
// within kHandshakeTimeout of now.
void PeerConnector::armHandshakeDeadline() {
  auto self = shared_from_this();
  auto g = gen_;
  timer_.expires_after(kHandshakeTimeout);
  timer_.async_wait([self, g](std::error_code ec) {
    if (ec || self->stopped_ || g != self->gen_) return;
    self->fail(Error("handshake timeout"));
  });
}

// A link that was up starts again from a backoff_ of zero, set when its handshake succeeded, so
// the first redial comes after 2 s unless maxBackoff is shorter.
void PeerConnector::linkClosed(const Error& why) {
  connected_ = false;
  if (stopped_) return;
  lastError_ = why.message();
  ++gen_;
  retryLater();
}

void PeerConnector::attempt() {
  if (stopped_) return;
  ++gen_;
  if (config_.transport == Transport::quic) return attemptQuic();
  auto self = shared_from_this();
  auto g = gen_;
  resolver_.async_resolve(config_.host, std::to_string(config_.port),
                          [self, g](std::error_code ec, asio::ip::tcp::resolver::results_type res) {
                            if (self->stopped_ || g != self->gen_) return;
                            if (ec) return self->fail(Error(ec.message()));
                            self->endpoints_ = dialable(res);
                            if (self->endpoints_.empty()) return self->fail(Error("peer has no suitable addresses"));
                            self->connectNext(0);
                          });
}

void PeerConnector::connectNext(std::size_t i) {
  if (i >= endpoints_.size())
    return fail(Error(attemptError_.message().empty() ? "connect failed" : attemptError_.message()));
  socket_ = std::make_unique<asio::ip::tcp::socket>(io_);
  auto self = shared_from_this();
  auto g = gen_;
  timer_.expires_after(kConnectTimeout);
  timer_.async_wait([self, g](std::error_code ec) {
    if (ec || self->stopped_ || g != self->gen_) return;
    std::error_code ig;
    if (self->socket_) self->socket_->close(ig);
  });
  socket_->async_connect(endpoints_[i], [self, g, i](std::error_code ec) {
    if (self->stopped_ || g != self->gen_) return;
    self->timer_.cancel();
    if (ec) {
      self->attemptError_ = Error(ec == asio::error::operation_aborted ? "connect timeout" : ec.message());
      return self->connectNext(i + 1);
    }
    std::error_code ig;
    self->socket_->set_option(asio::ip::tcp::no_delay(true), ig);
    auto sock = std::move(*self->socket_);
    self->socket_.reset();
    if (self->config_.transport == Transport::tls) {
      std::shared_ptr<TlsStream> tls = makeTlsStream(std::move(sock), self->tls_.get());
      self->pending_ = tls;
      self->armHandshakeDeadline();
      tls->handshake(self->config_.sni, [self, g, tls](std::error_code ec) {
        if (self->stopped_ || g != self->gen_) return;
        if (ec) return self->fail(Error("TLS: " + ec.message()));
        self->handshake(tls);
      });
    } else {
      self->pending_ = makeTcpStream(std::move(sock));
      self->armHandshakeDeadline();
      self->handshake(self->pending_);
    }
  });
}

// QUIC: the addresses in order, each with a fresh connected UDP socket; the
// QUIC handshake has the time a TCP connect has, then the link handshake its
// own, as for TLS.
void PeerConnector::attemptQuic() {
  // The client context is made on first use and kept for later attempts. If making it fails, the
  // attempt fails with backoff and the next one tries again.
  if (!quic_) {
    auto ctx = makeQuicContext();
    if (!ctx) return fail(ctx.error());
    quic_ = *ctx;
  }
  auto self = shared_from_this();
  auto g = gen_;
  udpResolver_.async_resolve(config_.host, std::to_string(config_.port),
                             [self, g](std::error_code ec, asio::ip::udp::resolver::results_type res) {
                               if (self->stopped_ || g != self->gen_) return;
                               if (ec) return self->fail(Error(ec.message()));
                               self->udpEndpoints_ = dialable(res);
                               if (self->udpEndpoints_.empty())
                                 return self->fail(Error("peer has no suitable addresses"));
                               self->attemptError_ = Error("");
                               self->quicNext(0);
                             });
}

// Closes the stream of the previous address, then tries address i. Socket and stream setup errors
// move on directly; a handshake error or timeout does so from its handler.
void PeerConnector::quicNext(std::size_t i) {
  if (pending_) pending_->close();
  pending_.reset();
  if (i >= udpEndpoints_.size())
    return fail(Error(attemptError_.message().empty() ? "connect failed" : attemptError_.message()));
  asio::ip::udp::socket sock(io_);
  std::error_code ec;
  sock.open(udpEndpoints_[i].protocol(), ec);
  // Connecting a UDP socket sends nothing; it fixes the remote address. An error here is a local
  // one, such as having no route, and says nothing about whether the peer answers.
  if (!ec) sock.connect(udpEndpoints_[i], ec);
  if (ec) {
    attemptError_ = Error(ec.message());
    return quicNext(i + 1);
  }
  auto made = makeQuicStream(std::move(sock), quic_.get(), config_.sni);
  if (!made) {
    attemptError_ = made.error();
    return quicNext(i + 1);
  }
  std::shared_ptr<QuicStream> q = std::move(*made);
  pending_ = q;
  auto self = shared_from_this();
  auto g = gen_;
  timer_.expires_after(kConnectTimeout);
  timer_.async_wait([self, g, q, i](std::error_code ec) {
    // gen_ alone is not enough here, because it does not change between addresses of one attempt.
    // Comparing pending_ with q stops a late timer or handshake result for address 0 from ending
    // the try of address 1.
    if (ec || self->stopped_ || g != self->gen_ || self->pending_ != q) return;
    self->attemptError_ = Error("QUIC handshake timeout");
    self->quicNext(i + 1);
  });
  q->handshake([self, g, q, i](Status st) {
    if (self->stopped_ || g != self->gen_ || self->pending_ != q) return;
    self->timer_.cancel();
    if (!st) {
      self->attemptError_ = st.error();
      return self->quicNext(i + 1);
    }
    self->armHandshakeDeadline();
    self->handshake(q);
  });
}

namespace {
// Shared by the handlers of one handshake, because asio buffers do not own their memory: it has to
// outlive the pending write and reads.
struct MetaBuffers {
  Bytes ours;
  std::array<std::uint8_t, kMetaPrefixSize> prefix{};
  Bytes rest;
};
}  // namespace

// Sends our header while reading the peer's in two steps: a prefix of fixed size, which tells how
// many bytes remain, then those bytes. The deadline must already be armed by the caller, as no
// timer is started here.
void PeerConnector::handshake(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  auto g = gen_;
  auto buf = std::make_shared<MetaBuffers>();
  buf->ours = encodeMeta(id_, config_.priority, config_.password);
  // Both sides write at once; neither waits for the other's header.
  s->writeAll(asio::buffer(buf->ours), [self, g, buf](std::error_code ec, std::size_t) {
    if (self->stopped_ || g != self->gen_) return;
    if (ec) self->fail(Error(ec.message()));
  });
  auto readFull = std::make_shared<std::function<void(asio::mutable_buffer, std::size_t, std::function<void()>)>>();
  // The function refers to itself weakly, since a strong reference would be a cycle that is never
  // freed. Each pending read holds a strong one, which keeps it alive until the buffer is full.
  std::weak_ptr<std::function<void(asio::mutable_buffer, std::size_t, std::function<void()>)>> weak = readFull;
  *readFull = [s, self, g, weak](asio::mutable_buffer b, std::size_t got, std::function<void()> done) {
    // readSome may deliver fewer bytes than asked for: a 10-byte buffer filled by reads of 4 and 6
    // takes got from 0 to 4 to 10. A buffer of size zero is done without a read.
    if (got == b.size()) return done();
    auto rf = weak.lock();
    s->readSome(asio::buffer(static_cast<std::uint8_t*>(b.data()) + got, b.size() - got),
                [self, g, readFull = rf, b, got, done](std::error_code ec, std::size_t n) {
                  if (self->stopped_ || g != self->gen_) return;
                  if (ec) return self->fail(Error(ec == asio::error::eof ? "EOF" : ec.message()));
                  (*readFull)(b, got + n, done);
                });
  };
  (*readFull)(asio::buffer(buf->prefix), 0, [self, s, buf, readFull]() {
    auto len = metaRemaining(buf->prefix);
    if (!len) return self->fail(len.error());
    buf->rest.resize(*len);
    (*readFull)(asio::buffer(buf->rest), 0, [self, s, buf]() {
      auto meta = decodeMeta(buf->rest, self->config_.password);
      if (!meta) return self->fail(meta.error());
      // Our own key in the answer means the address leads back to this node.
      if (meta->key == self->id_.publicKey()) return self->fail(Error("cannot connect to self"));
      // An empty pin list accepts whatever key the peer presents; otherwise one match is enough.
      if (!self->config_.pinnedKeys.empty() &&
          std::find(self->config_.pinnedKeys.begin(), self->config_.pinnedKeys.end(), meta->key) ==
              self->config_.pinnedKeys.end())
        return self->fail(Error("node public key that does not match pinned keys"));
      self->timer_.cancel();
      // Retires the handlers of this handshake, so a late deadline or write error cannot fail a
      // stream that now belongs to the node. Dropping pending_ likewise keeps a later stop() from
      // closing it here.
      ++self->gen_;
      self->pending_.reset();
      self->backoff_ = 0;
      self->connected_ = true;
      self->lastError_.clear();
      // The higher number of the two sides counts: 3 here and 7 from the peer gives 7.
      std::uint8_t prio = std::max(self->config_.priority, meta->priority);
      self->onReady_(*self, s, *meta, prio);
    });
  });
}

}  // namespace tv::overlay
