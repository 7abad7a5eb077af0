#include "vpn/peers.h"

#include <gtest/gtest.h>

#include <map>

namespace tv::vpn {
namespace {

IpAddr ip(const char* s) { return *IpAddr::parse(s); }

// A resolver and route table made of fixed answers.
struct World {
  std::map<std::string, std::vector<std::string>> names;
  std::vector<std::string> unroutable;
  std::vector<std::string> asked;

  Result<PreparedPeers> prepare(std::vector<std::string> peers) {
    profile::Profile p;
    p.peers = std::move(peers);
    return preparePeers(
        Context::background(), p,
        [this](const Context&, const std::string& host) -> Result<std::vector<IpAddr>> {
          asked.push_back(host);
          auto it = names.find(host);
          if (it == names.end()) return Error("no such host");
          std::vector<IpAddr> out;
          for (auto& s : it->second) out.push_back(ip(s.c_str()));
          return out;
        },
        [this](const IpAddr& a) -> Result<BestRoute> {
          for (auto& u : unroutable)
            if (a.toString() == u) return Error("unreachable");
          BestRoute r;
          r.index = a.is4() ? 2 : 3;
          r.nextHop = a.is4() ? ip("10.0.0.1") : ip("fe80::1");
          r.hasNextHop = true;
          return r;
        });
  }
};

std::vector<std::string> addresses(const PreparedPeers& p) {
  std::vector<std::string> out;
  for (auto& b : p.bypasses) out.push_back(b.address.toString());
  return out;
}

TEST(PreparePeers, TlsHostNameGetsSniForEachFamily) {
  World w;
  w.names["peer.example"] = {"192.0.2.10", "2001:db8::10"};
  auto r = w.prepare({"tls://peer.example:443"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->peers, (std::vector<std::string>{"tls://192.0.2.10:443?sni=peer.example",
                                                "tls://[2001:db8::10]:443?sni=peer.example"}));
  ASSERT_EQ(r->bypasses.size(), 2u);
  EXPECT_EQ(r->bypasses[0].address, ip("192.0.2.10"));
  EXPECT_EQ(r->bypasses[0].index, 2u);
  EXPECT_EQ(r->bypasses[0].nextHop, ip("10.0.0.1"));
  EXPECT_EQ(r->bypasses[1].address, ip("2001:db8::10"));
  EXPECT_EQ(r->bypasses[1].nextHop, ip("fe80::1"));
  EXPECT_FALSE(r->bypasses[0].owned);
}

struct RewriteCase {
  const char* peer;
  const char* rewritten;
  friend void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.peer; }
};

class RewriteTest : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(RewriteTest, RewritesOnlyWhatItShould) {
  World w;
  w.names["h.example"] = {"192.0.2.10"};
  auto r = w.prepare({GetParam().peer});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->peers.size(), 1u);
  EXPECT_EQ(r->peers[0], GetParam().rewritten);
}

INSTANTIATE_TEST_SUITE_P(Peers, RewriteTest,
                         ::testing::Values(
                             // A literal needs no name, so it gets no sni.
                             RewriteCase{"tls://192.0.2.10:443", "tls://192.0.2.10:443"},
                             RewriteCase{"tls://192.0.2.10:443?b=2&a=1", "tls://192.0.2.10:443?b=2&a=1"},
                             // Its own sni stays; the query is written back sorted and escaped.
                             RewriteCase{"tls://h.example:443?sni=other.example&key=x%20y",
                                         "tls://192.0.2.10:443?key=x+y&sni=other.example"},
                             RewriteCase{"tls://h.example:443?sni=&sni=second", "tls://192.0.2.10:443?sni=h.example"},
                             RewriteCase{"TLS://h.example:443", "tls://192.0.2.10:443?sni=h.example"},
                             // Other schemes keep their query as written.
                             RewriteCase{"quic://h.example:443?b=2&a=1", "quic://192.0.2.10:443?b=2&a=1"},
                             RewriteCase{"tcp://h.example:1234", "tcp://192.0.2.10:1234"},
                             RewriteCase{"tcp://h.example:1234/path#frag", "tcp://192.0.2.10:1234/path#frag"},
                             // The port is written as the number the profile check and the node read.
                             RewriteCase{"tcp://h.example:000009", "tcp://192.0.2.10:9"},
                             RewriteCase{"tls://h.example:0443?x=a b|{}",
                                         "tls://192.0.2.10:443?sni=h.example&x=a+b%7C%7B%7D"}));

TEST(PreparePeers, ExcludedAndUnroutableAddressesContributeNothing) {
  World w;
  w.names["local.example"] = {"127.0.0.1", "::1", "0.0.0.0", "224.0.0.1", "200::1", "3ff::1", "2001:db8::5"};
  w.names["mapped.example"] = {"::ffff:127.0.0.1", "::ffff:192.0.2.7"};
  w.names["down.example"] = {"192.0.2.99"};
  w.unroutable = {"192.0.2.99"};
  auto r = w.prepare({"tcp://local.example:1", "tcp://mapped.example:2", "tcp://down.example:3"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->peers, (std::vector<std::string>{"tcp://[2001:db8::5]:1", "tcp://192.0.2.7:2"}));
  EXPECT_EQ(addresses(*r), (std::vector<std::string>{"2001:db8::5", "192.0.2.7"}));
}

TEST(PreparePeers, SharedAddressGetsOneBypass) {
  World w;
  w.names["a.example"] = {"192.0.2.1"};
  w.names["b.example"] = {"192.0.2.1"};
  auto r = w.prepare({"tcp://a.example:1", "tls://b.example:2"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->peers.size(), 2u);
  EXPECT_EQ(addresses(*r), std::vector<std::string>{"192.0.2.1"});
}

TEST(PreparePeers, StopsAtSixteenPeers) {
  World w;
  for (int i = 1; i <= 20; ++i) w.names["many.example"].push_back("192.0.2." + std::to_string(i));
  w.names["late.example"] = {"198.51.100.1"};
  auto r = w.prepare({"tcp://many.example:1", "tcp://late.example:1"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->peers.size(), 16u);
  EXPECT_EQ(r->bypasses.size(), 16u);
  EXPECT_EQ(r->peers.back(), "tcp://192.0.2.16:1");
}

TEST(PreparePeers, NothingUsableIsAnError) {
  World w;
  w.names["loop.example"] = {"127.0.0.1"};
  auto r = w.prepare({"tcp://nowhere.example:1", "tcp://loop.example:1", "tcp://[::1]:2"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kNoPeerAddress);
  // Literals are never sent to the resolver.
  EXPECT_EQ(w.asked, (std::vector<std::string>{"nowhere.example", "loop.example"}));
}

}  // namespace
}  // namespace tv::vpn
