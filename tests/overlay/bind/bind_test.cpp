// The WireGuard bind over the overlay: against two real stacks joined by an
// in-memory pipe for the data path, and against a scripted socket for the
// rules about senders, closing and errors.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "overlay/bind/bind.h"
#include "support/packet_pipe.h"
#include "overlay/stack/stack.h"

namespace tv::overlay {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::array<std::uint8_t, 16> addr16(const char* text) { return IpAddr::parse(text)->bytes(); }
IpAddr ip(const char* text) { return *IpAddr::parse(text); }

// A UDP socket whose datagrams the test queues; reads block until one is
// queued or the socket is closed.
class ScriptedConn : public PacketConn {
 public:
  struct Datagram {
    Bytes data;
    UdpAddr from;
  };
  std::uint16_t port = 40001;
  int failWriteAt = -1;
  std::vector<std::pair<Bytes, UdpAddr>> sent;
  int closes = 0;

  void deliver(Bytes data, UdpAddr from) {
    std::lock_guard l(mu_);
    q_.push_back({std::move(data), std::move(from)});
    cv_.notify_all();
  }
  void failNextRead(Error e) {
    std::lock_guard l(mu_);
    readError_ = std::move(e);
    cv_.notify_all();
  }

  Result<std::pair<std::size_t, UdpAddr>> readFrom(std::span<std::uint8_t> buf) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || readError_ || !q_.empty(); });
    if (readError_) {
      auto e = *readError_;
      readError_.reset();
      return e;
    }
    if (q_.empty()) return Error("socket closed", kClosed);
    auto d = std::move(q_.front());
    q_.pop_front();
    std::copy(d.data.begin(), d.data.end(), buf.begin());
    return std::pair{d.data.size(), d.from};
  }
  Result<std::size_t> writeTo(std::span<const std::uint8_t> data, const UdpAddr& addr) override {
    std::lock_guard l(mu_);
    if (static_cast<int>(sent.size()) == failWriteAt) return Error("no buffer space");
    sent.emplace_back(Bytes(data.begin(), data.end()), addr);
    return data.size();
  }
  Status close() override {
    std::lock_guard l(mu_);
    closes++;
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  void setDeadline(DeadlineClock::time_point) override {}
  void setReadDeadline(DeadlineClock::time_point) override {}
  void setWriteDeadline(DeadlineClock::time_point) override {}
  UdpAddr localAddr() const override { return {ip("200::1"), port}; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Datagram> q_;
  std::optional<Error> readError_;
  bool closed_ = false;
};

// A bind whose opener hands out scripted sockets and remembers them.
struct ScriptedBind {
  std::vector<std::shared_ptr<ScriptedConn>> conns;
  std::vector<std::uint16_t> ports;
  std::optional<Error> openError;
  Bind bind{[this](std::uint16_t port) -> Result<std::unique_ptr<PacketConn>> {
    ports.push_back(port);
    if (openError) return *openError;
    auto c = std::make_shared<ScriptedConn>();
    conns.push_back(c);
    // The bind owns what it is given; hand it a forwarding socket.
    struct Fwd : PacketConn {
      std::shared_ptr<ScriptedConn> c;
      Result<std::pair<std::size_t, UdpAddr>> readFrom(std::span<std::uint8_t> b) override { return c->readFrom(b); }
      Result<std::size_t> writeTo(std::span<const std::uint8_t> d, const UdpAddr& a) override {
        return c->writeTo(d, a);
      }
      Status close() override { return c->close(); }
      void setDeadline(DeadlineClock::time_point) override {}
      void setReadDeadline(DeadlineClock::time_point) override {}
      void setWriteDeadline(DeadlineClock::time_point) override {}
      UdpAddr localAddr() const override { return c->localAddr(); }
    };
    auto f = std::make_unique<Fwd>();
    f->c = c;
    return std::unique_ptr<PacketConn>(std::move(f));
  }};
};

struct Received {
  Result<std::size_t> count = std::size_t{0};
  std::size_t size = 0;
  wireguard::EndpointPtr from;
  Bytes data;
};

Received receiveOne(const wireguard::ReceiveFunc& fn, wireguard::EndpointPtr initial = nullptr) {
  Received r;
  r.data.resize(2048);
  std::span<std::uint8_t> bufs[1] = {r.data};
  std::size_t sizes[1] = {99};
  wireguard::EndpointPtr eps[1] = {initial};
  r.count = fn(bufs, sizes, eps);
  r.size = sizes[0];
  r.from = eps[0];
  r.data.resize(r.size);
  return r;
}

TEST(OverlayBind, CarriesDatagramsBothWaysBetweenTwoStacks) {
  auto [ea, eb] = test::makePacketPipe();
  auto a = Stack::create(ea, addr16("200::a"));
  auto b = Stack::create(eb, addr16("201::b"));
  ASSERT_TRUE(a && b);
  Bind bind([&](std::uint16_t port) { return (*a)->listenUdp(port); });
  auto opened = bind.open(0);
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_EQ(opened->receivers.size(), 1u);
  EXPECT_NE(opened->port, 0);  // the port the stack chose

  auto peer = (*b)->listenUdp(51840);
  ASSERT_TRUE(peer);
  Bytes hello{1, 2, 3, 4, 5};
  ASSERT_TRUE((*peer)->writeTo(hello, {ip("200::a"), opened->port}));
  auto r = receiveOne(opened->receivers[0]);
  ASSERT_TRUE(r.count);
  EXPECT_EQ(*r.count, 1u);
  EXPECT_EQ(r.data, hello);
  ASSERT_TRUE(r.from);
  EXPECT_EQ(r.from->toString(), "[201::b]:51840");

  Bytes one{9, 9}, two{8, 8, 8};
  std::span<const std::uint8_t> batch[2] = {one, two};
  ASSERT_TRUE(bind.send(batch, *r.from));
  Bytes buf(100);
  for (auto* want : {&one, &two}) {
    auto got = (*peer)->readFrom(buf);
    ASSERT_TRUE(got);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + got->first), *want);
    EXPECT_EQ(got->second, (UdpAddr{ip("200::a"), opened->port}));
  }
  ASSERT_TRUE(bind.close());
  (*a)->close();
  (*b)->close();
}

TEST(OverlayBind, SecondOpenFailsAndKeepsTheFirstSocket) {
  ScriptedBind s;
  auto first = s.bind.open(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->port, 40001);
  auto second = s.bind.open(0);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(wireguard::kBindAlreadyOpen));
  EXPECT_EQ(second.error().message(), "bind is already open");
  EXPECT_EQ(s.conns.size(), 1u);
  EXPECT_EQ(s.conns[0]->closes, 0);
  s.conns[0]->deliver({7}, {ip("203::1"), 1});
  EXPECT_EQ(receiveOne(first->receivers[0]).size, 1u);
}

TEST(OverlayBind, OpenerErrorIsReturnedAndTheBindStaysClosed) {
  ScriptedBind s;
  s.openError = Error("CreateEndpoint: port in use");
  auto r = s.bind.open(51820);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "CreateEndpoint: port in use");
  EXPECT_EQ(s.ports, std::vector<std::uint16_t>{51820});
  Bytes d{1};
  std::span<const std::uint8_t> batch[1] = {d};
  EXPECT_TRUE(s.bind.send(batch, wireguard::StdEndpoint(ip("200::2"), 1)).error().is(kClosed));
  s.openError.reset();
  EXPECT_TRUE(s.bind.open(0));  // nothing was left open
}

TEST(OverlayBind, CloseEndsTheReceiverQuietlyAndReopenGivesANewSocket) {
  ScriptedBind s;
  auto first = s.bind.open(0);
  ASSERT_TRUE(first);
  Received blocked;
  std::thread t([&] { blocked = receiveOne(first->receivers[0]); });
  ASSERT_TRUE(s.bind.close());
  t.join();
  ASSERT_FALSE(blocked.count);
  EXPECT_TRUE(blocked.count.error().is(kClosed));
  EXPECT_EQ(s.conns[0]->closes, 1);
  EXPECT_TRUE(s.bind.close());  // twice is fine
  EXPECT_EQ(s.conns[0]->closes, 1);

  auto second = s.bind.open(0);
  ASSERT_TRUE(second);
  ASSERT_EQ(s.conns.size(), 2u);
  // The old receiver keeps reporting a closed transport, also when its own
  // socket fails with some other error.
  s.conns[0]->failNextRead(Error("stack reset"));
  auto old = receiveOne(first->receivers[0]);
  ASSERT_FALSE(old.count);
  EXPECT_EQ(old.count.error().message(), "use of closed network connection");
  EXPECT_TRUE(old.count.error().is(kClosed));
  // The current socket's read errors pass through unchanged.
  s.conns[1]->failNextRead(Error("stack reset"));
  auto cur = receiveOne(second->receivers[0]);
  ASSERT_FALSE(cur.count);
  EXPECT_EQ(cur.count.error().message(), "stack reset");
}

struct SenderCase {
  const char* name;
  const char* from;
  bool kept;
};
void PrintTo(const SenderCase& c, std::ostream* os) { *os << c.from; }

class OverlayBindSenders : public ::testing::TestWithParam<SenderCase> {};

TEST_P(OverlayBindSenders, OnlyOverlaySendersAreDelivered) {
  const auto& c = GetParam();
  ScriptedBind s;
  auto opened = s.bind.open(0);
  ASSERT_TRUE(opened);
  s.conns[0]->deliver({1, 2, 3}, {ip(c.from), 51840});
  auto marker = std::make_shared<const wireguard::StdEndpoint>(ip("200::99"), 9);
  auto r = receiveOne(opened->receivers[0], marker);
  ASSERT_TRUE(r.count);
  EXPECT_EQ(*r.count, 1u);
  if (c.kept) {
    EXPECT_EQ(r.size, 3u);
    EXPECT_EQ(r.from->ip(), ip(c.from));
  } else {
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(r.from, marker);  // left untouched
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverlayBindSenders,
    ::testing::Values(SenderCase{"overlay200", "200:1:2::3", true}, SenderCase{"overlay201", "201:ffff::1", true},
                      SenderCase{"subnet300", "300::1", true}, SenderCase{"above", "400::1", false},
                      SenderCase{"ipv4", "192.0.2.7", false}, SenderCase{"mappedIpv4", "::ffff:192.0.2.7", false},
                      SenderCase{"ula", "fd00::1", false}, SenderCase{"below", "1ff:ffff::1", false}),
    [](const auto& i) { return std::string(i.param.name); });

struct EndpointCase {
  const char* text;
  bool ok;
};
void PrintTo(const EndpointCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class OverlayBindEndpoints : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(OverlayBindEndpoints, OnlyOverlayAddressesWithAPort) {
  ScriptedBind s;
  auto r = s.bind.parseEndpoint(GetParam().text);
  if (GetParam().ok) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->toString(), GetParam().text);
    EXPECT_NE(dynamic_cast<const wireguard::StdEndpoint*>(r->get()), nullptr);
  } else {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kBadEndpoint)) << r.error().message();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverlayBindEndpoints,
    ::testing::Values(EndpointCase{"[200:1234::1]:51840", true}, EndpointCase{"[201::1]:1", true},
                      EndpointCase{"[300:1::2]:51840", true}, EndpointCase{"[400::1]:51840", false},
                      EndpointCase{"[200:1234::1]:0", false}, EndpointCase{"[fe80::1%eth0]:51840", false},
                      EndpointCase{"[200::1%eth0]:51840", false}, EndpointCase{"[2001:db8::1]:51840", false},
                      EndpointCase{"192.0.2.1:51840", false}, EndpointCase{"[::ffff:192.0.2.1]:51840", false},
                      EndpointCase{"200::1:51840", false}, EndpointCase{"[200::1]:65536", false},
                      EndpointCase{"[200::1]", false}, EndpointCase{"peer.example:51840", false},
                      EndpointCase{"", false}));

class OtherEndpoint : public wireguard::Endpoint {
 public:
  std::string toString() const override { return "[200::1]:1"; }
  std::vector<std::uint8_t> toBytes() const override { return {}; }
  IpAddr ip() const override { return *IpAddr::parse("200::1"); }
  bool equals(const Endpoint&) const override { return false; }
};

TEST(OverlayBind, SendRules) {
  ScriptedBind s;
  Bytes a{1}, b{2}, c{3};
  std::span<const std::uint8_t> batch[3] = {a, b, c};
  wireguard::StdEndpoint to(ip("200::2"), 51840);
  ASSERT_TRUE(s.bind.open(0));
  EXPECT_TRUE(s.bind.send({}, to));  // empty batch
  EXPECT_TRUE(s.conns[0]->sent.empty());

  auto wrong = s.bind.send(batch, OtherEndpoint{});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "endpoint type does not correspond with bind type");
  EXPECT_TRUE(wrong.error().is(wireguard::kWrongEndpointType));

  s.conns[0]->failWriteAt = 1;
  auto partial = s.bind.send(batch, to);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message(), "no buffer space");
  ASSERT_EQ(s.conns[0]->sent.size(), 1u);  // the third was not tried
  EXPECT_EQ(s.conns[0]->sent[0].first, a);
  EXPECT_EQ(s.conns[0]->sent[0].second, (UdpAddr{ip("200::2"), 51840}));

  ASSERT_TRUE(s.bind.close());
  auto closed = s.bind.send(batch, to);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "use of closed network connection");
}

// Senders change between datagrams: each one gets its own sender's endpoint,
// whatever came before it.
TEST(OverlayBind, EachDatagramGetsItsOwnSender) {
  ScriptedBind s;
  auto opened = s.bind.open(0);
  ASSERT_TRUE(opened);
  const std::pair<const char*, std::uint16_t> senders[] = {
      {"200::a", 51840}, {"200::a", 51840},          {"fd00::1", 51840}, {"200::b", 51840},
      {"200::b", 9},     {"::ffff:10.0.0.1", 51840}, {"200::a", 51840}};
  for (auto [from, port] : senders) s.conns[0]->deliver({1}, {ip(from), port});
  auto marker = std::make_shared<const wireguard::StdEndpoint>(ip("200::99"), 9);
  for (auto [from, port] : senders) {
    SCOPED_TRACE(std::string(from) + " " + std::to_string(port));
    auto r = receiveOne(opened->receivers[0], marker);
    ASSERT_TRUE(r.count);
    if (!ip(from).isOverlay()) {
      EXPECT_EQ(r.size, 0u);
      EXPECT_EQ(r.from, marker);
      continue;
    }
    EXPECT_EQ(r.size, 1u);
    EXPECT_EQ(r.from->toString(), (UdpAddr{ip(from), port}.toString()));
  }
}

TEST(OverlayBind, BatchAndAnyMark) {
  ScriptedBind s;
  EXPECT_EQ(s.bind.batchSize(), Bind::kBatch);
  EXPECT_TRUE(s.bind.setMark(0));
  EXPECT_TRUE(s.bind.setMark(0xFFFFFFFF));
  EXPECT_TRUE(s.conns.empty());
  EXPECT_TRUE(s.bind.close());  // never opened
}

}  // namespace
}  // namespace tv::overlay
