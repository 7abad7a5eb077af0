// Peer URIs and their options, the link's liveness rule against a local
// listener that completes the handshake and then stays silent, and QUIC
// links that get no answer or find nothing listening.
#include <atomic>
#include <gtest/gtest.h>

#include <asio.hpp>

#include <mutex>
#include <thread>

#include "overlay/node/handshake.h"
#include "overlay/node/link.h"
#include "overlay/node/node.h"
#include "overlay/node/peer_config.h"

namespace tv::overlay {
namespace {

using namespace std::chrono_literals;

PeerConfig configOf(const std::string& text) {
  auto u = PeerUri::parse(text);
  EXPECT_TRUE(u) << text;
  return u ? peerConfig(*u) : PeerConfig{};
}

TEST(PeerConfig, OptionsAreRead) {
  auto u = configOf("tls://[fd00::1]:443?key=" + std::string(64, 'a') + "&key=" + std::string(64, 'b') +
                    "&password=p%20w&priority=7&maxbackoff=1m30s&sni=example.com");
  EXPECT_EQ(u.refused, "");
  EXPECT_EQ(u.transport, Transport::tls);
  EXPECT_EQ(u.host, "fd00::1");
  EXPECT_EQ(u.port, 443);
  EXPECT_EQ(u.id, "tls://[fd00::1]:443");
  ASSERT_EQ(u.pinnedKeys.size(), 2u);
  EXPECT_EQ(u.pinnedKeys[1][0], 0xbb);
  EXPECT_EQ(u.pinnedKeys[1][31], 0xbb);
  EXPECT_EQ(u.password, "p w");
  EXPECT_EQ(u.priority, 7);
  EXPECT_EQ(u.maxBackoff, std::chrono::seconds(90));
  EXPECT_EQ(u.sni, "example.com");

  auto plain = configOf("tcp://peer.example:000009");
  EXPECT_EQ(plain.refused, "");
  EXPECT_EQ(plain.port, 9);  // the same number the profile check and the rewrite see
  EXPECT_EQ(plain.id, "tcp://peer.example:9");
  EXPECT_EQ(plain.sni, "peer.example");
  EXPECT_EQ(plain.maxBackoff, std::chrono::seconds(4096));
  EXPECT_EQ(configOf("tls://10.0.0.1:1?sni=10.0.0.2").sni, "");  // an IP is never sent as SNI
}

TEST(PeerConfig, QuicSendsANameOnlyWhenGivenOne) {
  struct Case {
    const char* uri;
    const char* sni;
  } cases[] = {
      {"quic://peer.example:1", ""},
      {"quic://peer.example:1?sni=other.example", "other.example"},
      {"quic://10.0.0.1:1?sni=name.example", "name.example"},
      {"quic://peer.example:1?sni=10.0.0.2", ""},
      {"tls://peer.example:1", "peer.example"},
  };
  for (auto& c : cases) {
    auto cfg = configOf(c.uri);
    EXPECT_EQ(cfg.refused, "") << c.uri;
    EXPECT_EQ(cfg.sni, c.sni) << c.uri;
  }
  EXPECT_EQ(configOf("quic://peer.example:1").transport, Transport::quic);
}

TEST(PeerConfig, OptionsTheLinkCannotHonourRefuseThePeerWithTheirReason) {
  struct Case {
    std::string uri;
    const char* why;
  } cases[] = {
      {"tcp://h:1?key=zz", "pinned public key is invalid: not hexadecimal"},
      {"tcp://h:1?key=" + std::string(63, 'a'), "pinned public key is invalid: not hexadecimal"},
      {"tcp://h:1?key=0011aabb", "pinned public key is invalid: 4 bytes instead of 32"},
      {"tcp://h:1?key=" + std::string(66, 'a'), "pinned public key is invalid: 33 bytes instead of 32"},
      {"tcp://h:1?key=" + std::string(64, 'a') + "&key=", "pinned public key is invalid: 0 bytes instead of 32"},
      {"tcp://h:1?priority=256", "priority value is invalid"},
      {"tcp://h:1?priority=-1", "priority value is invalid"},
      {"tcp://h:1?maxbackoff=29s", "max backoff duration invalid"},
      {"tcp://h:1?maxbackoff=soon", "max backoff duration invalid"},
      {"tcp://h:1?password=" + std::string(65, 'x'), "invalid password supplied"},
      {"ws://h:1", "link schema unknown"},
      {"tcp://h:0", "invalid peer port"},
  };
  for (auto& c : cases) EXPECT_EQ(configOf(c.uri).refused, c.why) << c.uri;
  EXPECT_EQ(configOf("tcp://h:1?password=" + std::string(64, 'x')).refused, "");
}

TEST(PeerConfig, GoDurations) {
  std::chrono::nanoseconds d;
  ASSERT_TRUE(parseGoDuration("1h30m", d));
  EXPECT_EQ(d, std::chrono::minutes(90));
  ASSERT_TRUE(parseGoDuration("1.5s", d));
  EXPECT_EQ(d, std::chrono::milliseconds(1500));
  EXPECT_FALSE(parseGoDuration("30", d));
  EXPECT_FALSE(parseGoDuration("", d));
  EXPECT_FALSE(parseGoDuration("5d", d));
}

std::string firstError(Node& n) {
  for (auto& p : n.peers())
    if (!p.lastError.empty()) return p.lastError;
  return {};
}

// A UDP port that keeps what is sent to it and never answers.
class SilentUdpPeer {
 public:
  SilentUdpPeer() : s_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    t_ = std::thread([this] {
      std::array<std::uint8_t, 65536> buf;
      asio::ip::udp::endpoint from;
      std::error_code ec;
      for (;;) {
        std::size_t n = s_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec || stop_) return;
        std::lock_guard lk(mu_);
        got_.emplace_back(buf.begin(), buf.begin() + n);
      }
    });
  }
  // The reader is woken by a datagram of our own and joined before the
  // socket is closed: closing a descriptor another thread is reading races.
  ~SilentUdpPeer() {
    stop_ = true;
    std::error_code ec;
    asio::ip::udp::socket waker(io_, asio::ip::udp::v4());
    waker.send_to(asio::buffer("", 0), s_.local_endpoint(), 0, ec);
    t_.join();
    s_.close(ec);
  }
  std::uint16_t port() const { return s_.local_endpoint().port(); }
  std::vector<Bytes> datagrams() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  asio::io_context io_;
  asio::ip::udp::socket s_;
  std::atomic<bool> stop_{false};
  std::thread t_;
  std::mutex mu_;
  std::vector<Bytes> got_;
};

std::string waitForError(Node& n, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (auto e = firstError(n); !e.empty()) return e;
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

TEST(Link, QuicHandshakeThatGetsNoAnswerIsResentThenGivenUp) {
  SilentUdpPeer peer;
  auto n = makeNode(Bytes(32, 3), {"quic://127.0.0.1:" + std::to_string(peer.port())});
  ASSERT_TRUE(n);
  EXPECT_EQ(waitForError(**n, 15s), "QUIC handshake timeout");
  EXPECT_FALSE((*n)->peers()[0].up);
  (*n)->close();
  // QUIC v1 Initial datagrams (long header, version 1), each padded to the
  // 1200 bytes a client's Initial must fill. The first flight is two of them
  // (the hybrid key share makes the ClientHello that long); more means the
  // loss timer was driven and the flight sent again.
  auto got = peer.datagrams();
  EXPECT_GE(got.size(), 3u);
  for (const auto& d : got) {
    ASSERT_GE(d.size(), 1200u);
    EXPECT_EQ(d[0] & 0xf0, 0xc0) << "long header, Initial";
    EXPECT_EQ(Bytes(d.begin() + 1, d.begin() + 5), (Bytes{0, 0, 0, 1}));
  }
}

TEST(Link, QuicToAPortWithNothingBehindItFailsWithTheSystemsReason) {
  std::uint16_t port;
  {
    asio::io_context io;
    asio::ip::udp::socket s(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = s.local_endpoint().port();
  }
  auto n = makeNode(Bytes(32, 3), {"quic://127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(n);
  std::string e = waitForError(**n, 15s);
  EXPECT_EQ(e.rfind("QUIC handshake: ", 0), 0u) << e;
  EXPECT_NE(e, "QUIC handshake timeout");
}

// A listener that answers the handshake and then never sends a frame.
class SilentPeer {
 public:
  SilentPeer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    t_ = std::thread([this] {
      std::error_code ec;
      asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      accepted_ = true;
      auto id = *Identity::fromSeed(Bytes(32, 9));
      asio::write(s, asio::buffer(encodeMeta(id, 0, "")), ec);
      std::array<char, 4096> buf;
      while (!ec) s.read_some(asio::buffer(buf), ec);  // until our side closes
      closed_ = true;
    });
  }
  ~SilentPeer() {
    std::error_code ec;
    acceptor_.close(ec);
    t_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  bool accepted() const { return accepted_; }
  bool closed() const { return closed_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread t_;
  std::atomic<bool> accepted_{false};
  std::atomic<bool> closed_{false};
};

// A stream that takes every write and never finishes one, and never
// delivers a byte: a peer that stopped reading.
class StuckStream final : public Stream {
 public:
  void readSome(asio::mutable_buffer, Handler) override {}
  void writeAll(asio::const_buffer, Handler) override {}
  void close() override {}
  std::string remoteEndpoint() const override { return "stuck"; }
};

TEST(Link, APeerThatNeverReadsCannotGrowTheSendQueueWithoutBound) {
  asio::io_context io;
  std::string why;
  auto link = std::make_shared<Link>(io, std::make_shared<StuckStream>(), Key{}, 0, 1,
                                     Link::Callbacks{{}, [&](Link&, const Error& e) { why = e.message(); }});
  link->start();
  Bytes control = makeFrame(MsgType::sigReq, Bytes(60000, 7));
  for (std::size_t sent = 0; sent < 2 * kMaxQueuedBytesAll; sent += control.size()) link->sendFrame(control, false);
  EXPECT_FALSE(link->closed());  // closed from the loop, never inside a send
  io.poll();
  EXPECT_TRUE(link->closed());
  EXPECT_EQ(why, "peer is not reading: send queue full");
}

// A stream that keeps each write's bytes and completes a write only when
// asked: a link whose socket is slower than what is sent to it. Closing it
// ends the write it holds, as closing a socket does.
class HeldStream final : public Stream {
 public:
  void readSome(asio::mutable_buffer, Handler) override {}
  void writeAll(asio::const_buffer b, Handler h) override {
    auto* p = static_cast<const std::uint8_t*>(b.data());
    writes.emplace_back(p, p + b.size());
    pending = std::move(h);
  }
  void close() override {
    if (auto h = std::move(pending)) {
      pending = nullptr;
      h(asio::error::operation_aborted, 0);
    }
  }
  std::string remoteEndpoint() const override { return "held"; }
  void finishWrite() {
    auto h = std::move(pending);
    pending = nullptr;
    h({}, writes.back().size());
  }
  std::vector<Bytes> writes;
  Handler pending;
};

TEST(Link, TrafficThatWouldWaitTooLongIsDroppedAndControlStillGoes) {
  asio::io_context io;
  auto stream = std::make_shared<HeldStream>();
  auto link = std::make_shared<Link>(io, stream, Key{}, 0, 1, Link::Callbacks{{}, {}});
  link->start();
  Bytes first = makeFrame(MsgType::traffic, Bytes(1400, 1));
  Bytes queued = makeFrame(MsgType::traffic, Bytes(1400, 2));
  Bytes late = makeFrame(MsgType::traffic, Bytes(1400, 3));
  Bytes control = makeFrame(MsgType::sigReq, Bytes(100, 4));
  link->sendFrame(first, true);  // written at once; the write stays open
  link->sendFrame(queued, true);
  EXPECT_FALSE(link->congested());  // far below the byte limit, and fresh
  std::this_thread::sleep_for(kMaxQueueDelay + 20ms);
  EXPECT_TRUE(link->congested());
  link->sendFrame(late, true);
  link->sendFrame(control, false);
  ASSERT_EQ(stream->writes.size(), 1u);
  EXPECT_EQ(stream->writes[0], first);
  stream->finishWrite();
  // The next write holds what waited, without the dropped frame.
  ASSERT_EQ(stream->writes.size(), 2u);
  Bytes expected = queued;
  expected.insert(expected.end(), control.begin(), control.end());
  EXPECT_EQ(stream->writes[1], expected);
  EXPECT_FALSE(link->congested());
  EXPECT_FALSE(link->closed());
  link->close(Error("done"));  // the held write holds the link
}

TEST(Link, APeerThatStaysSilentAfterOurFramesIsDropped) {
  SilentPeer peer;
  auto n = makeNode(Bytes(32, 4), {"tcp://127.0.0.1:" + std::to_string(peer.port())});
  ASSERT_TRUE(n);
  bool dropped = false;
  for (int i = 0; i < 100 && !dropped; ++i) {
    std::this_thread::sleep_for(100ms);
    dropped = peer.closed() && firstError(**n) == "i/o timeout";
  }
  EXPECT_TRUE(dropped) << firstError(**n);
}

TEST(Link, APinTheLinkCannotUseKeepsOnlyItsOwnPeerFromBeingDialled) {
  SilentPeer good;
  // Nothing listens on port 9: had it been dialled, its error would be a
  // connection error.
  auto n = makeNode(Bytes(32, 5), {"tcp://127.0.0.1:9?key=0011aabb", "tcp://127.0.0.1:" + std::to_string(good.port())});
  ASSERT_TRUE(n);
  for (int i = 0; i < 50 && !good.accepted(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(good.accepted());
  auto peers = (*n)->peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].uri, "tcp://127.0.0.1:9");
  EXPECT_FALSE(peers[0].up);
  EXPECT_EQ(peers[0].lastError, "pinned public key is invalid: 4 bytes instead of 32");
}

}  // namespace
}  // namespace tv::overlay
