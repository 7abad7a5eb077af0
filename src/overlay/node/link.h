// Peer links: the byte stream (TCP or TLS over TCP), the handshake header
// exchange, framing, and the liveness rules (a reply is due within 3 seconds
// of sending anything but a keepalive; a keepalive answers after 1 second).
#pragma once

#include <asio.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "overlay/node/handshake.h"
#include "overlay/node/peer_config.h"
#include "overlay/node/router.h"
#include "overlay/node/wire.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tv::overlay {

// A connected byte stream.
class Stream {
 public:
  using Handler = std::function<void(std::error_code, std::size_t)>;
  virtual ~Stream() = default;
  virtual void readSome(asio::mutable_buffer b, Handler h) = 0;
  virtual void writeAll(asio::const_buffer b, Handler h) = 0;
  // Streams that can write several buffers at once without joining them
  // first (plain TCP) say so and take them here; the buffers stay valid
  // until the handler runs.
  virtual bool gathers() const { return false; }
  virtual void writeAllGathered(std::span<const asio::const_buffer> bufs, Handler h) { (void)bufs, (void)h; }
  // Bytes that the next read will find at once (0 where the stream cannot
  // tell: a TLS or QUIC stream's socket holds records, not our bytes).
  virtual std::size_t available() const { return 0; }
  virtual void close() = 0;
  virtual std::string remoteEndpoint() const = 0;
};

// A connected socket's peer as "address:port" (IPv6 in brackets); empty when
// it has none.
template <class Socket>
std::string remoteText(const Socket& s) {
  std::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

using TcpSocket = asio::ip::tcp::socket;
std::unique_ptr<Stream> makeTcpStream(TcpSocket sock);
// A TLS client stream over a connected socket; handshake() must finish first.
class TlsStream;
std::unique_ptr<TlsStream> makeTlsStream(TcpSocket sock, SSL_CTX* ctx);
class TlsStream : public Stream {
 public:
  virtual void handshake(const std::string& sni, std::function<void(std::error_code)> h) = 0;
};

struct LinkStats {
  std::uint64_t bytesIn = 0, bytesOut = 0;
  std::uint64_t dropped = 0;  // traffic frames refused for a congested queue
};

// Bytes asked of the stream per read.
inline constexpr std::size_t kReadChunk = 64 * 1024;

class Link : public RouterLink, public std::enable_shared_from_this<Link> {
 public:
  struct Callbacks {
    // The frame's bytes are valid during the call only.
    std::function<void(Link&, std::span<const std::uint8_t> frame)> onFrame;
    std::function<void(Link&, const Error&)> onClosed;
    // After the frames of one read were handled (optional); `more`: the next
    // read will complete at once (the read filled the buffer and the stream
    // holds more).
    std::function<void(Link&, bool more)> onReadDone;
  };
  // Written frames' buffers go back to `pool` when there is one.
  Link(asio::io_context& io, std::shared_ptr<Stream> s, Key remote, std::uint8_t priority, std::uint64_t order,
       Callbacks cb, std::shared_ptr<FramePool> pool = nullptr);

  void start();
  void close(const Error& why);
  bool closed() const { return closed_; }

  const Key& remoteKey() const override { return remote_; }
  std::uint8_t priority() const override { return priority_; }
  std::uint64_t order() const override { return order_; }
  void sendFrame(Bytes frame, bool droppable) override;
  // Traffic is dropped while the queue holds more than kMaxQueuedBytes or
  // its oldest frame has waited longer than kMaxQueueDelay.
  bool congested() const override;

  const LinkStats& stats() const { return stats_; }
  std::string remoteEndpoint() const { return stream_->remoteEndpoint(); }
  std::chrono::steady_clock::time_point since() const { return since_; }

 private:
  void readMore();
  void writeMore();
  void onSent(MsgType t);
  void onReceived(MsgType t);

  std::shared_ptr<Stream> stream_;
  Key remote_;
  std::uint8_t priority_;
  std::uint64_t order_;
  Callbacks cb_;
  std::shared_ptr<FramePool> pool_;
  FrameReader reader_;
  std::array<std::uint8_t, kReadChunk> rbuf_{};
  struct Queued {
    Bytes frame;
    std::chrono::steady_clock::time_point since;
  };
  std::deque<Queued> queue_;
  std::size_t queuedBytes_ = 0;
  Bytes writing_;
  // For a stream that gathers: the frames of the write under way and their buffers.
  std::vector<Bytes> writingFrames_;
  std::vector<asio::const_buffer> gather_;
  bool writeBusy_ = false;
  bool closed_ = false;
  bool stalled_ = false;  // the send queue is full: closing
  asio::steady_timer readDeadline_;
  bool readDeadlineArmed_ = false;
  asio::steady_timer keepAlive_;
  bool keepAlivePending_ = false;
  LinkStats stats_;
  std::chrono::steady_clock::time_point since_;
};

inline constexpr auto kPeerTimeout = std::chrono::seconds(3);
inline constexpr auto kKeepAliveDelay = std::chrono::seconds(1);
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(6);
inline constexpr auto kConnectTimeout = std::chrono::seconds(5);
// Droppable (traffic) frames beyond this many queued bytes are discarded.
inline constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;
// And while the oldest queued frame has waited longer than this: a link
// slower than what is sent to it keeps about this much delay queued (besides
// the write under way and the socket's own buffer), not seconds of it.
inline constexpr auto kMaxQueueDelay = std::chrono::milliseconds(30);
// No frame is queued beyond this many bytes: a peer that lets that much of
// what we must send (control frames included) pile up is not reading, and
// its link is closed.
inline constexpr std::size_t kMaxQueuedBytesAll = 4 * kMaxQueuedBytes;
// Queued frames are joined into writes of up to about this many bytes (on a
// stream that gathers, of at most kWriteBatchFrames frames, written where
// they lie).
inline constexpr std::size_t kWriteBatchBytes = 256 * 1024;
inline constexpr std::size_t kWriteBatchFrames = 64;

}  // namespace tv::overlay
