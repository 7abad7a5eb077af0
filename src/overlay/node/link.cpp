#include "overlay/node/link.h"

#include <asio/ssl.hpp>

namespace tv::overlay {

namespace {

class TcpStreamImpl : public Stream {
 public:
  explicit TcpStreamImpl(TcpSocket s) : s_(std::move(s)) { ep_ = remoteText(s_); }
  void readSome(asio::mutable_buffer b, Handler h) override { s_.async_read_some(b, std::move(h)); }
  void writeAll(asio::const_buffer b, Handler h) override { asio::async_write(s_, b, std::move(h)); }
  bool gathers() const override { return true; }
  std::size_t available() const override {
    std::error_code ec;
    std::size_t n = s_.available(ec);
    return ec ? 0 : n;
  }
  void writeAllGathered(std::span<const asio::const_buffer> bufs, Handler h) override {
    asio::async_write(s_, bufs, std::move(h));
  }
  void close() override {
    std::error_code ec;
    s_.shutdown(asio::socket_base::shutdown_both, ec);
    s_.close(ec);
  }
  std::string remoteEndpoint() const override { return ep_; }

 private:
  TcpSocket s_;
  std::string ep_;
};

// asio's context frees the handle it is given, so it gets its own reference.
SSL_CTX* upRef(SSL_CTX* c) {
  SSL_CTX_up_ref(c);
  return c;
}

class TlsStreamImpl : public TlsStream {
 public:
  TlsStreamImpl(TcpSocket s, SSL_CTX* ctx) : ctx_(upRef(ctx)), s_(std::move(s), ctx_) {
    ep_ = remoteText(s_.next_layer());
  }
  void handshake(const std::string& sni, std::function<void(std::error_code)> h) override {
    if (!sni.empty()) SSL_set_tlsext_host_name(s_.native_handle(), sni.c_str());
    s_.async_handshake(asio::ssl::stream_base::client, std::move(h));
  }
  void readSome(asio::mutable_buffer b, Handler h) override { s_.async_read_some(b, std::move(h)); }
  void writeAll(asio::const_buffer b, Handler h) override { asio::async_write(s_, b, std::move(h)); }
  void close() override {
    std::error_code ec;
    s_.next_layer().shutdown(asio::socket_base::shutdown_both, ec);
    s_.next_layer().close(ec);
  }
  std::string remoteEndpoint() const override { return ep_; }

 private:
  asio::ssl::context ctx_;
  asio::ssl::stream<TcpSocket> s_;
  std::string ep_;
};

}  // namespace

std::unique_ptr<Stream> makeTcpStream(TcpSocket sock) { return std::make_unique<TcpStreamImpl>(std::move(sock)); }

std::unique_ptr<TlsStream> makeTlsStream(TcpSocket sock, SSL_CTX* ctx) {
  return std::make_unique<TlsStreamImpl>(std::move(sock), ctx);
}

Link::Link(asio::io_context& io, std::shared_ptr<Stream> s, Key remote, std::uint8_t priority, std::uint64_t order,
           Callbacks cb, std::shared_ptr<FramePool> pool)
    : stream_(std::move(s)),
      remote_(remote),
      priority_(priority),
      order_(order),
      cb_(std::move(cb)),
      pool_(std::move(pool)),
      readDeadline_(io),
      keepAlive_(io),
      since_(std::chrono::steady_clock::now()) {}

void Link::start() { readMore(); }

void Link::readMore() {
  if (closed_) return;
  auto self = shared_from_this();
  stream_->readSome(asio::buffer(rbuf_), [self](std::error_code ec, std::size_t n) {
    if (self->closed_) return;
    if (ec) {
      self->close(Error(ec == asio::error::eof ? "EOF" : ec.message()));
      return;
    }
    self->stats_.bytesIn += n;
    // Whole frames are read where they lie; the reader keeps a copy only of
    // a frame cut by the end of this read.
    self->reader_.feedView(std::span<const std::uint8_t>(self->rbuf_.data(), n));
    while (auto f = self->reader_.nextView()) {
      self->onReceived(static_cast<MsgType>((*f)[0]));
      self->cb_.onFrame(*self, *f);
      if (self->closed_) return;
    }
    switch (self->reader_.error()) {
      case FrameReader::Error::empty:
        self->close(Error("empty message"));
        return;
      case FrameReader::Error::oversized:
        self->close(Error("oversized message"));
        return;
      case FrameReader::Error::none:
        break;
    }
    if (self->cb_.onReadDone) {
      self->cb_.onReadDone(*self, n == self->rbuf_.size() && self->stream_->available() > 0);
      if (self->closed_) return;
    }
    self->readMore();
  });
}

bool Link::congested() const {
  if (queuedBytes_ > kMaxQueuedBytes) return true;
  return !queue_.empty() && std::chrono::steady_clock::now() - queue_.front().since > kMaxQueueDelay;
}

void Link::sendFrame(Bytes frame, bool droppable) {
  if (closed_ || frame.size() < 2) return;
  if (droppable && congested()) {
    ++stats_.dropped;
    return;
  }
  // The type follows the length varint.
  std::uint64_t n;
  std::size_t hl = readUvarint(frame, n);
  if (hl == 0 || hl >= frame.size() || n > kMaxFrameSize) return;
  if (queuedBytes_ + frame.size() > kMaxQueuedBytesAll) {
    // Closed from the loop, not here: the sender may be walking the links.
    if (!stalled_) {
      stalled_ = true;
      asio::post(keepAlive_.get_executor(),
                 [self = shared_from_this()] { self->close(Error("peer is not reading: send queue full")); });
    }
    return;
  }
  onSent(static_cast<MsgType>(frame[hl]));
  queuedBytes_ += frame.size();
  queue_.push_back({std::move(frame), std::chrono::steady_clock::now()});
  writeMore();
}

void Link::writeMore() {
  if (writeBusy_ || closed_ || queue_.empty()) return;
  if (stream_->gathers()) {
    // The frames go out where they lie, one system call for the batch.
    writingFrames_.clear();
    gather_.clear();
    std::size_t bytes = 0;
    while (!queue_.empty() && bytes < kWriteBatchBytes && writingFrames_.size() < kWriteBatchFrames) {
      bytes += queue_.front().frame.size();
      queuedBytes_ -= queue_.front().frame.size();
      writingFrames_.push_back(std::move(queue_.front().frame));
      queue_.pop_front();
    }
    for (const auto& f : writingFrames_) gather_.emplace_back(f.data(), f.size());
    writeBusy_ = true;
    auto self = shared_from_this();
    stream_->writeAllGathered(gather_, [self](std::error_code ec, std::size_t n) {
      self->writeBusy_ = false;
      if (self->pool_)
        for (auto& f : self->writingFrames_) self->pool_->give(std::move(f));
      self->writingFrames_.clear();
      if (self->closed_) return;
      if (ec) {
        self->close(Error(ec.message()));
        return;
      }
      self->stats_.bytesOut += n;
      self->writeMore();
    });
    return;
  }
  writing_.clear();
  while (!queue_.empty() && writing_.size() < kWriteBatchBytes) {
    auto& f = queue_.front().frame;
    writing_.insert(writing_.end(), f.begin(), f.end());
    queuedBytes_ -= f.size();
    if (pool_) pool_->give(std::move(f));
    queue_.pop_front();
  }
  writeBusy_ = true;
  auto self = shared_from_this();
  stream_->writeAll(asio::buffer(writing_), [self](std::error_code ec, std::size_t n) {
    self->writeBusy_ = false;
    if (self->closed_) return;
    if (ec) {
      self->close(Error(ec.message()));
      return;
    }
    self->stats_.bytesOut += n;
    self->writeMore();
  });
}

void Link::onSent(MsgType t) {
  if (keepAlivePending_) {
    keepAlivePending_ = false;
    keepAlive_.cancel();
  }
  if (t == MsgType::dummy || t == MsgType::keepalive) return;
  if (readDeadlineArmed_) return;
  readDeadlineArmed_ = true;
  readDeadline_.expires_after(kPeerTimeout);
  auto self = shared_from_this();
  readDeadline_.async_wait([self](std::error_code ec) {
    if (ec || self->closed_ || !self->readDeadlineArmed_) return;
    self->close(Error("i/o timeout"));
  });
}

void Link::onReceived(MsgType t) {
  if (readDeadlineArmed_) {
    readDeadlineArmed_ = false;
    readDeadline_.cancel();
  }
  if (t == MsgType::dummy || t == MsgType::keepalive) return;
  if (keepAlivePending_) return;
  keepAlivePending_ = true;
  keepAlive_.expires_after(kKeepAliveDelay);
  auto self = shared_from_this();
  keepAlive_.async_wait([self](std::error_code ec) {
    if (ec || self->closed_ || !self->keepAlivePending_) return;
    self->keepAlivePending_ = false;
    self->sendFrame(Bytes{0x01, 0x01}, false);
  });
}

void Link::close(const Error& why) {
  if (closed_) return;
  closed_ = true;
  readDeadline_.cancel();
  keepAlive_.cancel();
  stream_->close();
  queue_.clear();
  auto self = shared_from_this();
  if (cb_.onClosed) cb_.onClosed(*this, why);
}

}  // namespace tv::overlay
