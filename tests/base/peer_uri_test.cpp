#include "base/peer_uri.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

TEST(PeerUri, ReadsEveryPart) {
  auto u = PeerUri::parse("TLS://[fe80::1%25eth0]:0443/p/q?key=00&sni=a%20b#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "tls");
  EXPECT_FALSE(u->hasUserinfo);
  EXPECT_EQ(u->host, "fe80::1%eth0");
  EXPECT_TRUE(u->hasPort);
  EXPECT_EQ(u->port, 443);
  EXPECT_EQ(u->path, "/p/q");
  EXPECT_TRUE(u->hasQuery);
  EXPECT_EQ(u->query, "key=00&sni=a%20b");
  EXPECT_EQ(u->params(), (QueryParams{{"key", "00"}, {"sni", "a b"}}));
  EXPECT_TRUE(u->hasFragment);
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->id(), "tls://[fe80::1%25eth0]:443/p/q");
  EXPECT_EQ(u->toString(), "tls://[fe80::1%25eth0]:443/p/q?key=00&sni=a%20b#frag");
}

TEST(PeerUri, PortIsTheValueOfItsDigits) {
  struct Case {
    const char* in;
    bool hasPort;
    std::uint16_t port;  // 0: no usable port
  } cases[] = {
      {"tcp://h:1", true, 1},
      {"tcp://h:000009", true, 9},
      {"tcp://h:0443", true, 443},
      {"tcp://h:65535", true, 65535},
      {"tcp://h:0000000000000000000065535", true, 65535},
      {"tcp://h:65536", true, 0},
      {"tcp://h:99999999999999999999999", true, 0},
      {"tcp://h:0", true, 0},
      {"tcp://h:", true, 0},
      {"tcp://h", false, 0},
      {"tcp://[2001:db8::1]:007", true, 7},
  };
  for (const auto& c : cases) {
    auto u = PeerUri::parse(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->hasPort, c.hasPort) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
  }
}

TEST(PeerUri, HostsAndQueriesItAccepts) {
  struct Case {
    const char* in;
    const char* host;
    const char* query;
  } cases[] = {
      {"tcp://hö.example:1", "hö.example", ""},
      {"tcp://пир.рф:1", "пир.рф", ""},
      {"tcp://h%41:1", "h%41", ""},
      {"tls://h:1?a b|c{d}e^`[]", "h", "a b|c{d}e^`[]"},
      {"tls://h:1?sni=пир.рф", "h", "sni=пир.рф"},
      {"tcp://10.0.0.1:1", "10.0.0.1", ""},
  };
  for (const auto& c : cases) {
    auto u = PeerUri::parse(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->query, c.query) << c.in;
  }
}

TEST(PeerUri, RefusesMalformedText) {
  for (const char* bad : {"",
                          "tcp:h:1",
                          "tcp:/h:1",
                          "://h:1",
                          "1tcp://h:1",
                          "tcp://h:abc",
                          "tcp://h:+1",
                          "tcp://h:1:2",
                          "tcp://[2001:db8::1:1",
                          "tcp://[2001:db8::1]x:1",
                          "tcp://[10.0.0.1]:1",
                          "tcp://[2001:db8::1%eth0]:1",
                          "tcp://[fe80::1%25]:1",
                          "tcp://h :1",
                          "tcp://h|x:1",
                          "tcp://h:1/a b",
                          "tcp://h:1/ö",
                          "tcp://h:1?a\tb",
                          "tcp://h:1\n",
                          "tcp://h\x7f:1",
                          "tcp://h:1?\x7f",
                          "tcp://h:1?%zz",
                          "tcp://h:1?a%2",
                          "tcp://us er@h:1",
                          "tcp://h:1#a b"}) {
    EXPECT_FALSE(PeerUri::parse(bad)) << bad;
  }
}

TEST(PeerUri, WrittenFormReadsBackTheSame) {
  struct Case {
    const char* in;
    const char* written;
  } cases[] = {
      {"TCP://Host.example:000009", "tcp://Host.example:9"},
      {"tls://[2001:DB8::1]:443?b=2&a=1", "tls://[2001:DB8::1]:443?b=2&a=1"},
      {"tls://u:p@h:1/x?q#f", "tls://u:p@h:1/x?q#f"},
      {"tcp://h:", "tcp://h:0"},
      {"quic://h", "quic://h"},
      {"tcp://h:1?", "tcp://h:1?"},
  };
  for (const auto& c : cases) {
    auto u = PeerUri::parse(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->toString(), c.written) << c.in;
    EXPECT_EQ(PeerUri::parse(u->toString()), u) << c.in;
  }
}

TEST(PeerUri, QueryParamsDropUndecodablePiecesAndEncodeSortsStably) {
  auto q = PeerUri::parseQuery("b=1&a=%zz&c&;x=1&a=2&b=0&k=a+b");
  EXPECT_EQ(q, (QueryParams{{"b", "1"}, {"c", ""}, {"a", "2"}, {"b", "0"}, {"k", "a b"}}));
  EXPECT_EQ(PeerUri::encodeQuery(q), "a=2&b=1&b=0&c=&k=a+b");
  EXPECT_EQ(PeerUri::encodeQuery({{"k y", "v/&=ö"}}), "k+y=v%2F%26%3D%C3%B6");
  EXPECT_EQ(queryUnescape("%41%2b+"), "A+ ");
  EXPECT_FALSE(queryUnescape("%4"));
}

std::string messageOf(const Result<std::vector<PeerUri>>& r) { return r ? std::string() : r.error().message(); }

TEST(ReadPeers, Rules) {
  const char* const count = "нужно от 1 до 16 пиров Yggdrasil";
  const char* const badUri = "неверный URI пира";
  const char* const badPort = "неверный порт пира";
  const std::string longQuery = "tls://h:1?" + std::string(2048 - 10, 'a');
  struct Case {
    std::vector<std::string> peers;
    const char* want;  // empty: accepted
  };
  const Case cases[] = {
      {{}, count},
      {std::vector<std::string>(16, "tcp://h:1"), ""},
      {std::vector<std::string>(17, "tcp://h:1"), count},
      {{"tcp://host"}, badPort},
      {{"tcp://host:"}, badPort},
      {{"tls://host:0"}, badPort},
      {{"tls://host:000"}, badPort},
      {{"tls://host:65536"}, badPort},
      {{"tls://host:99999999999999999999999"}, badPort},
      {{"tcp://[2001:db8::1]"}, badPort},
      {{"tls://host:65535"}, ""},
      {{"tls://host:0443"}, ""},
      {{"tcp://host:000009"}, ""},
      {{"udp://host:1"}, badUri},
      {{"udp://host"}, badUri},
      {{"tls://user@host:1"}, badUri},
      {{"tls://@host:1"}, badUri},
      {{"tls://host:1#x"}, badUri},
      {{"tls://host:1#"}, ""},
      {{longQuery}, ""},
      {{longQuery + "a"}, badUri},
      {{"TLS://host:443"}, ""},
      {{"Quic://10.0.0.1:1"}, ""},
      {{"tls://[2001:db8::1]:443?key=0011aabb&sni=example.net"}, ""},
      {{"tcp://[fe80::1%25eth0]:9001"}, ""},
      {{"tcp://h:1/some/path"}, ""},
      {{"tcp://hö:1"}, ""},
      {{"tls://h:1?a b&c=|{}"}, ""},
      {{"tcp://h:1/a b"}, badUri},
      {{"tcp://h:1?a\tb"}, badUri},
      {{"tcp://h:1?%zz"}, badUri},
      {{"tcp://:1"}, badUri},
      {{"tcp://[]:1"}, badUri},
      {{""}, badUri},
      // The first failing entry decides.
      {{"tcp://a:1", "tcp://b", "udp://c:1"}, badPort},
      {{"tcp://a:1", "udp://c:1", "tcp://b"}, badUri},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf(readPeers(c.peers)), c.want) << (c.peers.empty() ? "(none)" : c.peers[0]);
  }
}

TEST(ReadPeers, HandsBackTheParsedListInOrder) {
  const std::vector<std::string> peers = {"TCP://a.example:000009", "tls://[200::1]:443?key=00"};
  auto r = readPeers(peers);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].toString(), "tcp://a.example:9");
  EXPECT_EQ((*r)[1], *PeerUri::parse(peers[1]));
}

}  // namespace
}  // namespace tv
