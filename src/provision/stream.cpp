#include <atomic>
#include <optional>
#include <thread>

#include "overlay/stack/net.h"
#include "provision/socket.h"

namespace tv::provision {
namespace {

class SocketStream final : public Stream {
 public:
  explicit SocketStream(SocketHandle s) : s_(s) {}
  ~SocketStream() override { closeSocket(s_); }
  SocketHandle socket() const override { return s_; }
  void abort() override { shutdownSocket(s_); }

 private:
  SocketHandle s_;
};

// Copies between an overlay connection and our end of a socket pair; libssh2
// has the other end. Either side ending ends the other.
class BridgedStream final : public Stream {
 public:
  BridgedStream(std::unique_ptr<overlay::StreamConn> conn, SocketHandle ours, SocketHandle theirs)
      : conn_(std::move(conn)), ours_(ours), theirs_(theirs) {
    up_ = std::thread([this] { toServer(); });
    down_ = std::thread([this] { fromServer(); });
  }
  ~BridgedStream() override {
    abort();
    up_.join();
    down_.join();
    closeSocket(ours_);
    closeSocket(theirs_);
  }
  SocketHandle socket() const override { return theirs_; }
  void abort() override {
    if (aborted_.exchange(true)) return;
    (void)conn_->close();
    shutdownSocket(ours_);
    shutdownSocket(theirs_);
  }

 private:
  void toServer() {
    std::uint8_t buf[16384];
    for (;;) {
      auto n = recvSome(ours_, buf);
      if (!n || *n == 0) break;
      auto w = conn_->write(std::span<const std::uint8_t>(buf, *n));
      if (!w) break;
    }
    abort();
  }
  void fromServer() {
    std::uint8_t buf[16384];
    for (;;) {
      auto n = conn_->read(buf);
      if (!n || *n == 0) break;
      std::span<const std::uint8_t> rest(buf, *n);
      while (!rest.empty()) {
        auto w = sendSome(ours_, rest);
        if (!w || *w == 0) {
          abort();
          return;
        }
        rest = rest.subspan(*w);
      }
    }
    abort();
  }

  std::unique_ptr<overlay::StreamConn> conn_;
  SocketHandle ours_, theirs_;
  std::atomic<bool> aborted_{false};
  std::thread up_, down_;
};

}  // namespace

Result<SocketHandle> connectTcp(const Context& ctx, const std::string& host, std::uint16_t port) {
  // The lookup runs detached so that the context's end is not held up by a
  // resolver that does not answer.
  auto resolved = awaitDetached<std::vector<SocketAddress>>(ctx, [host, port] { return resolveTcp(host, port); });
  if (!resolved) return resolved.error();
  std::optional<Error> last;
  for (const auto& addr : *resolved) {
    auto s = connectAddress(ctx, addr);
    if (s) return s;
    if (ctx.done()) return *ctx.err();
    last = s.error();
  }
  if (!last) return Error("lookup " + host + ": no address");
  return last->wrap("dial tcp");
}

std::unique_ptr<Stream> makeSocketStream(SocketHandle s) { return std::make_unique<SocketStream>(s); }

Result<std::unique_ptr<Stream>> makeBridgedStream(std::unique_ptr<overlay::StreamConn> conn) {
  auto pair = socketPair();
  if (!pair) {
    (void)conn->close();
    return pair.error();
  }
  return std::unique_ptr<Stream>(std::make_unique<BridgedStream>(std::move(conn), pair->first, pair->second));
}

}  // namespace tv::provision
