// The clients service from the client's side: the request lines, the
// answers taken and refused, redeeming, and the TCP exchange against
// loopback listeners made here.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/text.h"
#include "profile/invitation.h"
#include "provision/clients.h"
#include "provision/messages.h"

namespace tv::provision {
namespace {

using namespace std::chrono_literals;

const std::string kServerKey = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
const std::string kId = "0123456789abcdef0123456789abcdef";

profile::Invitation invitation() {
  profile::Invitation inv;
  inv.server = "201:a35d:f9a9:d4d8:6c14:1911:4b87:1d7b";
  inv.port = kClientsPort;
  for (std::size_t i = 0; i < inv.token.size(); ++i) inv.token[i] = static_cast<std::uint8_t>(i + 1);
  inv.name = "Дом";
  inv.peers = {"tcp://10.202.0.1:14001"};
  return inv;
}

// An exchange that records the request and gives a fixed answer.
struct Fake {
  std::vector<std::string> requests;
  std::string answer;
  Exchange exchange() {
    return [this](const Context&, const std::string& line) -> Result<std::string> {
      requests.push_back(line);
      return answer;
    };
  }
};

std::string clientJson(const std::string& id, bool self = false) {
  return R"({"id":")" + id +
         R"(","name":"Маша","address":"10.89.0.3","public_key":"K=","fingerprint":"0011223344556677",)"
         R"("created":1700000000,"handshake":1700000100,"rx":30,"tx":40,"owner":false,"self":)" +
         (self ? "true" : "false") + "}";
}

TEST(ClientsRequests, OneCompactLineEach) {
  profile::Token token{};
  token[15] = 0xab;
  const std::pair<std::string, std::string> cases[] = {
      {clients::listRequest(kServerKey), R"({"op":"list","server":")" + kServerKey + R"(","v":1})"},
      {clients::inviteRequest(kServerKey, "Маша", 604800),
       R"({"name":"Маша","op":"invite","server":")" + kServerKey + R"(","ttl":604800,"v":1})"},
      {clients::revokeRequest(kServerKey, "abcd"),
       R"({"id":"abcd","op":"revoke","server":")" + kServerKey + R"(","v":1})"},
      {clients::renameRequest(kServerKey, "abcd", "a\"b"),
       R"({"id":"abcd","name":"a\"b","op":"rename","server":")" + kServerKey + R"(","v":1})"},
      {clients::redeemRequest(token, "P=", "S="),
       R"({"client_public_key":"P=","op":"redeem","preshared_key":"S=","token":"000000000000000000000000000000ab","v":1})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want + "\n");
}

TEST(ClientsAnswers, RefusalsHaveTheirOwnMessages) {
  const std::pair<const char*, std::string> cases[] = {
      {"invalid_token", kTextInvalidToken},
      {"rate_limited", kTextRateLimited},
      {"not_owner", kTextNotOwner},
      {"not_client", kTextNotClient},
      {"wrong_server", kTextWrongServer},
      {"busy", kTextServerBusy},
      {"self", kTextRevokeSelf},
      {"version", kTextClientsOld},
      {"internal", kTextClientsFailed},
      {"some_new_code", std::string(kTextClientsUnknown) + "some_new_code"},
      {"\x1b[2J", kTextClientsBadReply},
      {"", kTextClientsBadReply},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(clients::refusal(code).message(), want) << code;

  Fake fake;
  ServerClients service(fake.exchange(), kServerKey);
  fake.answer = R"({"v":1,"ok":false,"code":"not_owner","detail":"only an owner may do this"})"
                "\n";
  auto list = service.list(Context::background());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), kTextNotOwner);
}

TEST(ClientsAnswers, List) {
  Fake fake;
  ServerClients service(fake.exchange(), kServerKey);
  fake.answer = R"({"v":1,"ok":true,"future_member":[1],"clients":[)" + clientJson(kId, true) + "," +
                clientJson(std::string(32, 'f')) + R"(],"invites":[{"id":")" + std::string(32, 'e') +
                R"(","name":"","created":5,"expires":6}]})"
                "\n";
  auto list = service.list(Context::background());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->clients.size(), 2u);
  const auto& c = list->clients[0];
  EXPECT_EQ(c.id, kId);
  EXPECT_EQ(c.name, "Маша");
  EXPECT_EQ(c.address, "10.89.0.3");
  EXPECT_EQ(c.fingerprint, "0011223344556677");
  EXPECT_EQ(c.created, 1700000000);
  EXPECT_EQ(c.handshake, 1700000100);
  EXPECT_EQ(c.received, 30);
  EXPECT_EQ(c.sent, 40);
  EXPECT_FALSE(c.owner);
  EXPECT_TRUE(c.self);
  ASSERT_EQ(list->invitations.size(), 1u);
  EXPECT_EQ(list->invitations[0].expires, 6);
  EXPECT_EQ(fake.requests, std::vector<std::string>{clients::listRequest(kServerKey)});

  const std::string bad[] = {
      "",
      "not json\n",
      "[]\n",
      R"({"ok":true,"clients":[],"invites":[]})",
      R"({"v":2,"ok":true,"clients":[],"invites":[]})",
      R"({"v":1,"clients":[],"invites":[]})",
      R"({"v":1,"ok":"yes","clients":[],"invites":[]})",
      R"({"v":1,"ok":false})",
      R"({"v":1,"ok":true,"clients":{},"invites":[]})",
      R"({"v":1,"ok":true,"clients":[]})",
      R"({"v":1,"ok":true,"clients":[{"id":"x"}],"invites":[]})",
      R"({"v":1,"ok":true,"clients":[)" + clientJson("ABCD") + R"(],"invites":[]})",
      R"({"v":1,"ok":true,"clients":[)" + std::string(clientJson(kId)).replace(clientJson(kId).find("30"), 2, "-3") +
          R"(],"invites":[]})",
      R"({"v":1,"ok":true,"clients":[],"invites":[{"id":")" + kId + R"(","name":"","created":5}]})",
  };
  for (const auto& answer : bad) {
    fake.answer = answer;
    auto r = service.list(Context::background());
    ASSERT_FALSE(r) << answer;
    EXPECT_EQ(r.error().message(), kTextClientsBadReply) << answer;
  }
}

TEST(ClientsAnswers, InviteRevokeRename) {
  Fake fake;
  ServerClients service(fake.exchange(), kServerKey);
  const auto ctx = Context::background();
  // refused here, before anything is sent
  auto status = [](const auto& r) -> Status {
    if (r) return {};
    return r.error();
  };
  struct Refused {
    std::function<Status()> call;
    const char* message;
  };
  const Refused refused[] = {
      {[&] { return status(service.invite(ctx, "a", 0)); }, kTextBadDays},
      {[&] { return status(service.invite(ctx, "a", 31)); }, kTextBadDays},
      {[&] { return status(service.invite(ctx, std::string(161, 'a'), 7)); }, kTextBadClientName},
      {[&] { return status(service.invite(ctx, "a\tb", 7)); }, kTextBadClientName},
      {[&] { return status(service.invite(ctx, "\xff", 7)); }, kTextBadClientName},
      {[&] { return status(service.revoke(ctx, "abc")); }, kTextBadClientId},
      {[&] { return status(service.revoke(ctx, "ABCD")); }, kTextBadClientId},
      {[&] { return status(service.revoke(ctx, std::string(33, 'a'))); }, kTextBadClientId},
      {[&] { return service.rename(ctx, "abcd", "\n"); }, kTextBadClientName},
      {[&] { return service.rename(ctx, "xyzw", "a"); }, kTextBadClientId},
  };
  for (const auto& r : refused) {
    auto st = r.call();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), r.message);
  }
  EXPECT_TRUE(fake.requests.empty());

  fake.answer = R"({"v":1,"ok":true,"id":")" + kId + R"(","token":"000102030405060708090a0b0c0d0e0f","expires":99})";
  auto made = service.invite(ctx, std::string(160, 'n'), 30);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->id, kId);
  EXPECT_EQ(hexEncode(made->token), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(made->expires, 99);
  EXPECT_EQ(fake.requests.back(), clients::inviteRequest(kServerKey, std::string(160, 'n'), 30 * 86400));
  for (const char* token : {"00", "000102030405060708090a0b0c0d0e0f00", "zz0102030405060708090a0b0c0d0e0f"}) {
    fake.answer = R"({"v":1,"ok":true,"id":")" + kId + R"(","token":")" + token + R"(","expires":99})";
    auto r = service.invite(ctx, "", 7);
    ASSERT_FALSE(r) << token;
    EXPECT_EQ(r.error().message(), kTextClientsBadReply);
  }

  fake.answer = R"({"v":1,"ok":true,"id":")" + kId + R"(","kind":"client"})";
  auto full = service.revoke(ctx, "0123");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, kId);
  // an answer about another entry than the one asked for is not taken
  auto other = service.revoke(ctx, "4567");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), kTextClientsBadReply);

  fake.answer = R"({"v":1,"ok":true,"id":")" + kId + R"("})";
  EXPECT_TRUE(service.rename(ctx, "0123", "Пётр"));
  EXPECT_EQ(fake.requests.back(), clients::renameRequest(kServerKey, "0123", "Пётр"));
}

TEST(ClientsRedeem, KeysMadeHereAndTheProfileFromTheAnswer) {
  auto inv = invitation();
  std::string request;
  auto answer = [&](std::string serverYgg, std::string address) {
    return [&request, serverYgg, address](const Context&, const std::string& line) -> Result<std::string> {
      request = line;
      return R"({"v":1,"ok":true,"server_ygg":")" + serverYgg + R"(","port":51840,"address":")" + address +
             R"(","server_public_key":")" + kServerKey + "\"}\n";
    };
  };
  auto p = redeemWith(Context::background(), inv, answer("201:a35d:f9a9:d4d8:6c14:1911:4b87:1d7b", "10.89.0.3/32"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(profile::validate(*p));
  EXPECT_EQ(p->name, "Дом");
  EXPECT_EQ(p->server, inv.server);
  EXPECT_EQ(p->port, 51840);
  EXPECT_EQ(p->address, "10.89.0.3/32");
  EXPECT_EQ(p->serverAddress, "10.89.0.1");
  EXPECT_EQ(p->serverPublicKey, kServerKey);
  EXPECT_EQ(p->peers, inv.peers);
  // what was sent: the token, the public key of the profile's private key and its preshared key
  auto sent = nlohmann::json::parse(request);
  EXPECT_EQ(sent["token"], hexEncode(inv.token));
  auto pair = profile::keyPairFrom(*profile::keyBytes(p->privateKey));
  ASSERT_TRUE(pair);
  EXPECT_EQ(sent["client_public_key"], pair->publicKey);
  EXPECT_EQ(sent["preshared_key"], p->presharedKey);
  EXPECT_EQ(request.find(p->privateKey), std::string::npos);

  // a server in another form of the same address is the same server
  auto same = redeemWith(Context::background(), inv, answer("0201:a35d:f9a9:d4d8:6c14:1911:4b87:1d7b", "10.89.0.3/32"));
  EXPECT_TRUE(same) << same.error().message();
  // an answer naming another server, or a profile that would not be valid
  auto other = redeemWith(Context::background(), inv, answer("201::1", "10.89.0.3/32"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), kTextServerMismatch);
  auto bad = redeemWith(Context::background(), inv, answer(inv.server, "8.8.8.8/32"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "неверный IPv4 адрес клиента");
  // a refusal
  auto used = redeemWith(Context::background(), inv, [](const Context&, const std::string&) -> Result<std::string> {
    return std::string(R"({"v":1,"ok":false,"code":"invalid_token","detail":"x"})");
  });
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().message(), kTextInvalidToken);
  // an invalid invitation goes nowhere
  inv.peers.clear();
  bool asked = false;
  auto none = redeemWith(Context::background(), inv, [&](const Context&, const std::string&) -> Result<std::string> {
    asked = true;
    return Error("x");
  });
  ASSERT_FALSE(none);
  EXPECT_FALSE(asked);
}

TEST(ClientsRedeem, AnEmptyNameNamesTheServer) {
  auto inv = invitation();
  inv.name.clear();
  auto p = redeemWith(Context::background(), inv, [&](const Context&, const std::string&) -> Result<std::string> {
    return R"({"v":1,"ok":true,"server_ygg":")" + inv.server +
           R"(","port":51840,"address":"10.89.0.3/32","server_public_key":")" + kServerKey + "\"}\n";
  });
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->name, "Torvane · " + inv.server);
}

TEST(ClientsInvitation, ForTheProfilesServer) {
  profile::Profile p;
  p.server = "200:1234::1";
  p.name = "Дача";
  p.peers = {"tls://[2001:db8::1]:443", "tcp://h:1"};
  NewInvitation made;
  made.token[0] = 7;
  auto inv = invitationFor(p, made);
  EXPECT_EQ(inv.server, p.server);
  EXPECT_EQ(inv.port, kClientsPort);
  EXPECT_EQ(inv.token, made.token);
  EXPECT_EQ(inv.name, "Дача");
  EXPECT_EQ(inv.peers, p.peers);
}

// A loopback listener that answers each connection with `reply(request)`.
class Listener {
 public:
  explicit Listener(std::function<std::string(const std::string&)> reply)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), reply_(std::move(reply)) {
    thread_ = std::thread([this] { serve(); });
  }
  // A blocked accept is woken by one more connection, which it then drops.
  ~Listener() {
    stop_ = true;
    asio::io_context io;
    asio::ip::tcp::socket wake(io);
    std::error_code ec;
    wake.connect({asio::ip::make_address("127.0.0.1"), port()}, ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string peerAddress() const {
    std::lock_guard lk(mu_);
    return peer_;
  }

 private:
  void serve() {
    while (!stop_) {
      std::error_code ec;
      asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      {
        std::lock_guard lk(mu_);
        peer_ = s.remote_endpoint(ec).address().to_string();
      }
      std::string request;
      asio::read_until(s, asio::dynamic_buffer(request), '\n', ec);
      auto answer = reply_(request);
      asio::write(s, asio::buffer(answer), ec);
      s.shutdown(asio::socket_base::shutdown_send, ec);
      std::array<char, 1024> drain;
      while (!ec) s.read_some(asio::buffer(drain), ec);
    }
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::function<std::string(const std::string&)> reply_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::string peer_;
};

TEST(ClientsTcp, OneLineEachWay) {
  Listener l([](const std::string& request) { return "echo " + request + "more after the line\n"; });
  auto ex = tcpExchange("127.0.0.1", "127.0.0.1", l.port());
  auto answer = ex(Context::background(), "hello\n");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "echo hello\n");
  EXPECT_EQ(l.peerAddress(), "127.0.0.1");
}

TEST(ClientsTcp, Failures) {
  // nothing listening
  std::uint16_t closed = 0;
  {
    Listener l([](const std::string&) { return std::string(); });
    closed = l.port();
  }
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> reply;
    const char* message;
  };
  const Case cases[] = {
      {"no line feed before the end", [](const std::string&) { return std::string("{\"v\":1"); }, kTextClientsBadReply},
      {"an answer past 256 KiB", [](const std::string&) { return std::string(kMaxClientsReplyBytes + 10, 'x'); },
       kTextClientsBadReply},
      {"the largest answer", [](const std::string&) { return std::string(kMaxClientsReplyBytes - 1, 'x') + "\n"; },
       nullptr},
  };
  for (const auto& c : cases) {
    Listener l(c.reply);
    auto answer = tcpExchange("127.0.0.1", "127.0.0.1", l.port())(Context::background(), "q\n");
    if (c.message) {
      ASSERT_FALSE(answer) << c.what;
      EXPECT_EQ(answer.error().message(), c.message) << c.what;
    } else {
      ASSERT_TRUE(answer) << c.what << ": " << answer.error().message();
      EXPECT_EQ(answer->size(), kMaxClientsReplyBytes);
    }
  }
  auto refused = tcpExchange("127.0.0.1", "127.0.0.1", closed)(Context::background(), "q\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kTextClientsNotRunning);
  // an address this machine does not have: nothing is sent
  auto away = tcpExchange("192.0.2.77", "127.0.0.1", closed)(Context::background(), "q\n");
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().message(), kTextNoTunnel);
}

TEST(ClientsTcp, TheContextEndsAWaitForTheAnswer) {
  // The listener has the request and holds its answer back until the
  // exchange has ended.
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, released = false;
  Listener l([&](const std::string&) {
    std::unique_lock lk(mu);
    asked = true;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
    return std::string("late\n");
  });
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([&, cancel = cancel] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return asked; });
    cancel();
  });
  auto answer = tcpExchange("127.0.0.1", "127.0.0.1", l.port())(ctx, "q\n");
  canceller.join();
  {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is(kCanceled)) << answer.error().message();
}

}  // namespace
}  // namespace tv::provision
