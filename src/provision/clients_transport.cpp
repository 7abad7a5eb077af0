// The clients service's two ways in: TCP through the connected tunnel (the
// system's network, from the profile's own tunnel address) and TCP through a
// temporary overlay node (for redeeming an invitation).
#include <asio.hpp>

#include <chrono>
#include <memory>

#include "base/secrets.h"
#include "overlay/node_stack.h"
#include "provision/clients.h"
#include "provision/messages.h"

namespace tv::provision {
namespace {

using namespace std::chrono_literals;

// One request through the tunnel: connecting and the answer together.
constexpr auto kTunnelLimit = 20s;
// Through the overlay: each dial attempt, the pause after a failed one, and
// the answer once connected.
constexpr auto kOverlayAttempt = 5s;
constexpr auto kOverlayPause = 1s;
constexpr auto kOverlayAnswerLimit = 30s;

Context::Clock::time_point limitOf(const Context& ctx, Context::Clock::duration d) {
  auto limit = Context::Clock::now() + d;
  if (auto dl = ctx.deadline(); dl && *dl < limit) limit = *dl;
  return limit;
}

// The answer line once it is whole: up to its line feed, at most the
// largest answer. Empty while more is needed; the error when it cannot be.
Result<bool> answerComplete(const std::string& data, bool ended) {
  auto newline = data.find('\n');
  if (newline != std::string::npos)
    return newline + 1 <= kMaxClientsReplyBytes ? Result<bool>(true) : Error(kTextClientsBadReply);
  if (data.size() >= kMaxClientsReplyBytes || ended) return Error(kTextClientsBadReply);
  return false;
}

Result<std::string> tunnelExchange(const Context& ctx, const std::string& from, const std::string& to,
                                   std::uint16_t port, const std::string& request) {
  if (ctx.done()) return *ctx.err();
  std::error_code ec;
  auto local = asio::ip::make_address(from, ec);
  if (ec) return Error(kTextNoTunnel);
  auto remote = asio::ip::make_address(to, ec);
  if (ec) return Error(kTextNoTunnel);
  auto io = std::make_shared<asio::io_context>();
  auto sock = std::make_shared<asio::ip::tcp::socket>(*io);
  // Bound to the tunnel address: without the tunnel up there is no such
  // address here, and the request never leaves by another way.
  if (sock->open(remote.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec); ec) return Error(kTextNoTunnel);
  if (sock->bind({local, 0}, ec); ec) return Error(kTextNoTunnel);

  enum class Stage { connecting, asking, done };
  Stage stage = Stage::connecting;
  std::error_code failure;
  std::string answer;
  asio::steady_timer timer(*io);
  timer.expires_at(limitOf(ctx, kTunnelLimit));
  timer.async_wait([&](const std::error_code& e) {
    if (e) return;
    std::error_code ignored;
    sock->close(ignored);
  });
  auto stopped = ctx.onDone([io, sock] {
    asio::post(*io, [sock] {
      std::error_code ignored;
      sock->close(ignored);
    });
  });
  std::function<void()> readMore;
  auto finish = [&](const std::error_code& e) {
    failure = e;
    timer.cancel();
  };
  readMore = [&] {
    auto chunk = std::make_shared<std::array<char, 16384>>();
    sock->async_read_some(asio::buffer(*chunk), [&, chunk](const std::error_code& e, std::size_t n) {
      answer.append(chunk->data(), n);
      bool ended = e == asio::error::eof;
      auto whole = answerComplete(answer, ended);
      if (!whole || *whole) {
        stage = Stage::done;
        return finish(whole ? std::error_code() : asio::error::invalid_argument);
      }
      if (e) return finish(e);
      readMore();
    });
  };
  sock->async_connect({remote, port}, [&](const std::error_code& e) {
    if (e) return finish(e);
    stage = Stage::asking;
    asio::async_write(*sock, asio::buffer(request), [&](const std::error_code& we, std::size_t) {
      if (we) return finish(we);
      readMore();
    });
  });
  io->run();
  stopped.stop();
  std::error_code ignored;
  sock->close(ignored);

  if (ctx.done()) return *ctx.err();
  if (stage == Stage::done && !failure) {
    answer.resize(answer.find('\n') + 1);
    return answer;
  }
  if (stage == Stage::done) return Error(kTextClientsBadReply);
  if (stage == Stage::connecting) {
    if (failure == asio::error::connection_refused) return Error(kTextClientsNotRunning);
    return Error(kTextNoTunnel);
  }
  return Error(kTextClientsNoAnswer);
}

Result<std::string> overlayExchange(const Context& ctx, overlay::NodeStack& node, const std::string& address,
                                    const std::string& request, const Progress& progress) {
  // A fresh node needs a while to join the overlay and find a path to the
  // server: try until the caller gives up.
  std::shared_ptr<overlay::StreamConn> conn;
  for (;;) {
    auto [attempt, stop] = withTimeout(ctx, kOverlayAttempt);
    auto c = node.dial(attempt, "tcp", address);
    stop();
    if (c) {
      conn = std::move(c).value();
      break;
    }
    if (ctx.waitFor(kOverlayPause)) return *ctx.err();
  }
  if (progress) progress(kTextRedeeming);
  auto stopped = ctx.onDone([conn] { (void)conn->close(); });
  conn->setDeadline(limitOf(ctx, kOverlayAnswerLimit));
  std::string answer;
  Status result;
  if (auto w = conn->write(bytesOf(request)); !w) {
    result = Error(kTextClientsNoAnswer);
  } else {
    std::uint8_t buf[16384];
    for (;;) {
      auto n = conn->read(buf);
      if (!n) {
        result = Error(kTextClientsNoAnswer);
        break;
      }
      answer.append(reinterpret_cast<const char*>(buf), *n);
      auto whole = answerComplete(answer, *n == 0);
      if (!whole) {
        result = whole.error();
        break;
      }
      if (*whole) break;
    }
  }
  stopped.stop();
  (void)conn->close();
  if (ctx.done()) return *ctx.err();
  if (!result) return result.error();
  answer.resize(answer.find('\n') + 1);
  return answer;
}

}  // namespace

Exchange tcpExchange(std::string from, std::string to, std::uint16_t port) {
  return [from = std::move(from), to = std::move(to), port](const Context& ctx, const std::string& line) {
    return tunnelExchange(ctx, from, to, port, line);
  };
}

ServerClients ServerClients::throughTunnel(const profile::Profile& p) {
  return ServerClients(tcpExchange(p.address.substr(0, p.address.find('/')), p.serverAddress, kClientsPort),
                       p.serverPublicKey);
}

Result<profile::Profile> redeem(const Context& ctx, const profile::Invitation& inv, const Progress& progress) {
  if (auto st = profile::validate(inv); !st) return st.error();
  if (progress) progress(kTextReachingServer);
  auto node = overlay::NodeStack::create({}, inv.peers);
  if (!node) return node.error();
  struct Closer {
    overlay::NodeStack& n;
    ~Closer() { n.close(); }
  } closer{**node};
  std::string address = "[" + inv.server + "]:" + std::to_string(inv.port);
  return redeemWith(ctx, inv, [&](const Context& c, const std::string& line) {
    return overlayExchange(c, **node, address, line, progress);
  });
}

}  // namespace tv::provision
