// The connection without a real SSH server: what is refused before any
// network activity, dialling rules, and servers that misbehave during the
// handshake (loopback listeners made here).
#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <thread>
#include <stdexcept>

#include "base/context.h"
#include "provision/messages.h"
#include "provision/provision.h"
#include "provision/socket.h"

namespace tv::provision {
namespace {

using namespace std::chrono_literals;

Request request(std::string host = "127.0.0.1") {
  Request r;
  r.host = std::move(host);
  r.port = 22;
  r.user = "root";
  r.password = "pw";
  r.peers = {"tcp://127.0.0.1:1"};
  return r;
}

std::unique_ptr<Connection> open(Request r) {
  auto c = Connection::create(std::move(r));
  EXPECT_TRUE(c.ok()) << c.error().message();
  return std::move(c).value();
}

TEST(Install, RefusedBeforeAnyNetworkActivity) {
  struct Case {
    const char* what;
    std::string fingerprint;
    std::function<void(Request&)> change;
    const char* message;
  };
  const std::string good = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
  const std::vector<Case> cases = {
      {"MD5 form", "MD5:12:34", [](Request&) {}, kTextConfirmFingerprint},
      {"129 bytes", "SHA256:" + std::string(122, 'a'), [](Request&) {}, kTextConfirmFingerprint},
      {"empty", "", [](Request&) {}, kTextConfirmFingerprint},
      {"prefix only is short", "SHA256", [](Request&) {}, kTextConfirmFingerprint},
      {"fingerprint before credentials", "MD5:1", [](Request& r) { r.password.clear(); }, kTextConfirmFingerprint},
      {"no password and no key", good, [](Request& r) { r.password.clear(); }, kTextNeedPasswordOrKey},
      {"key that is no key", good, [](Request& r) { r.privateKey = "not a key"; }, kTextKeyUnreadable},
  };
  for (const auto& c : cases) {
    auto r = request();
    c.change(r);
    auto conn = open(r);
    bool dialled = false;
    conn->setDialer([&](const Context&) -> Result<std::unique_ptr<Stream>> {
      dialled = true;
      return Error("no network here");
    });
    std::vector<std::string> progress;
    auto p = conn->install(Context::background(), c.fingerprint, [&](const std::string& s) { progress.push_back(s); });
    ASSERT_FALSE(p.ok()) << c.what;
    EXPECT_EQ(p.error().message(), c.message) << c.what;
    EXPECT_FALSE(dialled) << c.what;
    EXPECT_TRUE(progress.empty()) << c.what;
    conn->close();
  }
}

TEST(Connection, NothingThrownInsideEscapes) {
  // A dial that throws (as a failed thread start or allocation would): both
  // operations return an error, without the thrown text.
  auto conn = open(request());
  conn->setDialer(
      [](const Context&) -> Result<std::unique_ptr<Stream>> { throw std::runtime_error("secret-looking text"); });
  auto fp = conn->fingerprint(Context::background());
  ASSERT_FALSE(fp.ok());
  EXPECT_EQ(fp.error().message(), kTextInternalFailure);
  std::vector<std::string> progress;
  auto p = conn->install(Context::background(), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU",
                         [&](const std::string& s) { progress.push_back(s); });
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), kTextInternalFailure);
  EXPECT_EQ(progress, std::vector<std::string>{kTextConnecting});
  conn->close();

  // A request whose peer is not UTF-8 (the request's JSON would throw) is
  // refused before anything connects.
  auto r = request();
  r.peers = {"tcp://\xFF:1"};
  auto refused = Connection::create(r);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), kTextBadPeer);
}

TEST(Connection, AddressAndPath) {
  struct Case {
    std::string host;
    std::string address;
    bool overlay;
  };
  for (const auto& c : std::vector<Case>{{"200:1234::1", "[200:1234::1]:22", true},
                                         {"2001:db8::1", "[2001:db8::1]:22", false},
                                         {"vps.example.org", "vps.example.org:22", false},
                                         {"192.0.2.7", "192.0.2.7:22", false}}) {
    auto conn = open(request(c.host));
    EXPECT_EQ(conn->address(), c.address);
    EXPECT_EQ(conn->viaOverlay(), c.overlay) << c.host;
    conn->close();
    conn->close();  // a second close does nothing
  }
}

TEST(Connection, WithoutCredentialsTheProbeStillRuns) {
  auto r = request();
  r.password.clear();
  auto conn = open(r);
  bool dialled = false;
  conn->setDialer([&](const Context&) -> Result<std::unique_ptr<Stream>> {
    dialled = true;
    return Error("refused here");
  });
  auto fp = conn->fingerprint(Context::background());
  ASSERT_FALSE(fp.ok());
  EXPECT_TRUE(dialled);
  EXPECT_EQ(fp.error().message(), "SSH проверка сервера: refused here");
}

TEST(Connection, OverlayDialWaitsForTheServerUntilTheContextEnds) {
  // The temporary node's only peer refuses: every attempt fails, and the
  // result is the context's end, not the last attempt's error.
  auto conn = open(request("200:1234::1"));
  auto [ctx, stop] = withTimeout(Context::background(), 2500ms);
  auto fp = conn->fingerprint(ctx);
  ASSERT_FALSE(fp.ok());
  EXPECT_TRUE(fp.error().is(kDeadlineExceeded)) << fp.error().message();

  auto [cctx, cancel] = withCancel(Context::background());
  std::thread later([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto cancelled = conn->fingerprint(cctx);
  later.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is(kCanceled)) << cancelled.error().message();
  conn->close();
}

// A loopback listener that does one thing with each connection.
class Listener {
 public:
  explicit Listener(std::function<void(asio::ip::tcp::socket&)> serve)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, serve = std::move(serve)] {
      for (;;) {
        asio::ip::tcp::socket s(io_);
        std::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stopping_) return;
        serve(s);
        held_.push_back(std::move(s));
      }
    });
  }
  ~Listener() {
    stopping_ = true;
    std::error_code ec;
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> held_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST(Connection, ServerClosingDuringTheHandshake) {
  Listener l([](asio::ip::tcp::socket& s) {
    asio::write(s, asio::buffer(std::string("SSH-2.0-Closer\r\n")));
    s.close();
  });
  auto r = request();
  r.port = l.port();
  auto conn = open(r);
  auto fp = conn->fingerprint(Context::background());
  ASSERT_FALSE(fp.ok());
  EXPECT_TRUE(fp.error().message().starts_with("SSH проверка сервера: ")) << fp.error().message();
  auto p = conn->install(Context::background(), "SHA256:x", {});
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().message().starts_with("SSH: ")) << p.error().message();
}

TEST(Connection, StalledHandshakeEndsWithTheContext) {
  // The server accepts and says nothing: the deadline, and cancellation,
  // end the handshake by closing the connection.
  Listener l([](asio::ip::tcp::socket&) {});
  auto r = request();
  r.port = l.port();
  auto conn = open(r);
  auto [ctx, stop] = withTimeout(Context::background(), 500ms);
  auto fp = conn->fingerprint(ctx);
  ASSERT_FALSE(fp.ok());
  EXPECT_TRUE(fp.error().is(kDeadlineExceeded)) << fp.error().message();

  auto [cctx, cancel] = withCancel(Context::background());
  std::thread later([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto p = conn->install(cctx, "SHA256:x", {});
  later.join();
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().is(kCanceled)) << p.error().message();
  EXPECT_TRUE(p.error().message().starts_with("SSH: ")) << p.error().message();
}

}  // namespace
}  // namespace tv::provision
