#include "profile/profile.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/text.h"
#include "profile/fixture.h"

namespace tv::profile {
namespace {

using testing::validProfile;

std::string messageOf(const Status& st) { return st ? std::string() : st.error().message(); }

struct ValidateCase {
  const char* what;
  std::function<void(Profile&)> change;
  const char* want;  // empty: passes
};

const char* const kBadVersion = "неподдерживаемая версия профиля";
const char* const kBadName = "неверное имя профиля";
const char* const kBadId = "неверный идентификатор профиля";
const char* const kBadServer = "нужен IPv6 сервера Yggdrasil из 200::/7";
const char* const kBadPort = "неверный порт WireGuard";
const char* const kBadAddress = "неверный IPv4 адрес клиента";
const char* const kBadServerAddress = "неверный внутренний адрес сервера";
const char* const kBadDns = "неверный DNS";
const char* const kBadMtu = "неверный MTU";
const char* const kBadKey = "неверный ключ WireGuard";
const char* const kZeroKey = "нулевой ключ WireGuard";
const char* const kPeerCount = "нужно от 1 до 16 пиров Yggdrasil";
const char* const kPeerUri = "неверный URI пира";
const char* const kPeerPort = "неверный порт пира";
const char* const kZeroKeyText = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

TEST(Validate, RulesAndTheirBoundaries) {
  const std::string name160(160, 'n');
  std::string cyrillic80;
  for (int i = 0; i < 80; ++i) cyrillic80 += "ж";
  const ValidateCase cases[] = {
      {"valid", [](Profile&) {}, ""},
      {"version 2 with everything else empty",
       [](Profile& p) {
         p = Profile{};
         p.version = 2;
       },
       kBadVersion},
      {"version 0", [](Profile& p) { p.version = 0; }, kBadVersion},
      {"empty profile", [](Profile& p) { p = Profile{}; }, kBadVersion},
      {"name of 160 bytes", [&](Profile& p) { p.name = name160; }, ""},
      {"80 Cyrillic letters", [&](Profile& p) { p.name = cyrillic80; }, ""},
      {"name of 161 bytes", [&](Profile& p) { p.name = name160 + "x"; }, kBadName},
      {"81 Cyrillic letters", [&](Profile& p) { p.name = cyrillic80 + "ж"; }, kBadName},
      {"empty name", [](Profile& p) { p.name.clear(); }, ""},
      {"name with LF", [](Profile& p) { p.name = "a\nb"; }, kBadName},
      {"name with CR", [](Profile& p) { p.name = "a\rb"; }, kBadName},
      {"name with NUL", [](Profile& p) { p.name = std::string("a\0b", 3); }, kBadName},
      {"name with tab", [](Profile& p) { p.name = "a\tb"; }, ""},
      {"upper-case id", [](Profile& p) { p.id = "00112233445566778899AABBCCDDEEFF"; }, ""},
      {"id of 31 digits", [](Profile& p) { p.id.pop_back(); }, kBadId},
      {"id of 34 digits", [](Profile& p) { p.id += "00"; }, kBadId},
      {"id with non-hex", [](Profile& p) { p.id[5] = 'g'; }, kBadId},
      {"empty id", [](Profile& p) { p.id.clear(); }, kBadId},
      {"server 200::1", [](Profile& p) { p.server = "200::1"; }, ""},
      {"server 3ff::1", [](Profile& p) { p.server = "3ff::1"; }, ""},
      {"server 400::1", [](Profile& p) { p.server = "400::1"; }, kBadServer},
      {"server 1ff::1", [](Profile& p) { p.server = "1ff::1"; }, kBadServer},
      {"server IPv4", [](Profile& p) { p.server = "10.0.0.1"; }, kBadServer},
      {"server mapped IPv4", [](Profile& p) { p.server = "::ffff:10.0.0.1"; }, kBadServer},
      {"server with zone", [](Profile& p) { p.server = "200::1%1"; }, kBadServer},
      {"server in brackets", [](Profile& p) { p.server = "[200::1]"; }, kBadServer},
      {"server with space", [](Profile& p) { p.server = " 200::1"; }, kBadServer},
      {"port 1023", [](Profile& p) { p.port = 1023; }, kBadPort},
      {"port 1024", [](Profile& p) { p.port = 1024; }, ""},
      {"port 65535", [](Profile& p) { p.port = 65535; }, ""},
      {"port 65536", [](Profile& p) { p.port = 65536; }, kBadPort},
      {"port -1", [](Profile& p) { p.port = -1; }, kBadPort},
      {"address 172.16.5.5/32", [](Profile& p) { p.address = "172.16.5.5/32"; }, ""},
      {"address /24", [](Profile& p) { p.address = "10.89.0.2/24"; }, kBadAddress},
      {"address without prefix", [](Profile& p) { p.address = "10.89.0.2"; }, kBadAddress},
      {"public address", [](Profile& p) { p.address = "8.8.8.8/32"; }, kBadAddress},
      {"address with leading zero", [](Profile& p) { p.address = "010.89.0.2/32"; }, kBadAddress},
      {"address 172.32.0.1/32", [](Profile& p) { p.address = "172.32.0.1/32"; }, kBadAddress},
      {"IPv6 address", [](Profile& p) { p.address = "fd00::2/128"; }, kBadAddress},
      {"server address equals client", [](Profile& p) { p.serverAddress = "10.89.0.2"; }, kBadServerAddress},
      {"public server address", [](Profile& p) { p.serverAddress = "1.1.1.1"; }, kBadServerAddress},
      {"server address with prefix", [](Profile& p) { p.serverAddress = "10.89.0.1/32"; }, kBadServerAddress},
      {"DNS 1.1.1.1", [](Profile& p) { p.dns = "1.1.1.1"; }, ""},
      {"DNS 127.0.0.1", [](Profile& p) { p.dns = "127.0.0.1"; }, kBadDns},
      {"DNS 127.255.0.1", [](Profile& p) { p.dns = "127.255.0.1"; }, kBadDns},
      {"DNS 0.0.0.0", [](Profile& p) { p.dns = "0.0.0.0"; }, kBadDns},
      {"DNS 224.0.0.1", [](Profile& p) { p.dns = "224.0.0.1"; }, kBadDns},
      {"DNS 239.1.1.1", [](Profile& p) { p.dns = "239.1.1.1"; }, kBadDns},
      {"DNS IPv6", [](Profile& p) { p.dns = "2001:db8::53"; }, kBadDns},
      {"MTU 575", [](Profile& p) { p.mtu = 575; }, kBadMtu},
      {"MTU 576", [](Profile& p) { p.mtu = 576; }, ""},
      {"MTU 1400", [](Profile& p) { p.mtu = 1400; }, ""},
      {"MTU 1401", [](Profile& p) { p.mtu = 1401; }, kBadMtu},
      {"zero private key", [](Profile& p) { p.privateKey = kZeroKeyText; }, kZeroKey},
      {"private key without padding", [](Profile& p) { p.privateKey.pop_back(); }, kBadKey},
      {"preshared key bad, others good", [](Profile& p) { p.presharedKey = "x"; }, kBadKey},
      {"server key zero, preshared bad",
       [](Profile& p) {
         p.serverPublicKey = kZeroKeyText;
         p.presharedKey = "x";
       },
       kZeroKey},
      {"no peers", [](Profile& p) { p.peers.clear(); }, kPeerCount},
      {"bad peer", [](Profile& p) { p.peers[1] = "udp://h:1"; }, kPeerUri},
      // The first failing rule wins.
      {"bad name and bad port",
       [](Profile& p) {
         p.name = "\n";
         p.port = 1;
       },
       kBadName},
      {"bad MTU and bad peers",
       [](Profile& p) {
         p.mtu = 1;
         p.peers.clear();
       },
       kBadMtu},
  };
  for (const auto& c : cases) {
    Profile p = validProfile();
    c.change(p);
    EXPECT_EQ(messageOf(validate(p)), c.want) << c.what;
  }
}

TEST(Validate, DoesNotChangeTheProfile) {
  Profile p = validProfile();
  p.server = "0200:1234:0::1";  // accepted in a long form; kept as written
  ASSERT_TRUE(validate(p));
  EXPECT_EQ(p.server, "0200:1234:0::1");
}

// The peer rules themselves are readPeers' (tests/base/peer_uri_test.cpp);
// here: the profile applies them, and a link carrying any peer they accept
// can be sealed and imported.
TEST(ValidatePeers, AppliesTheOnePeerReader) {
  struct Case {
    std::vector<std::string> peers;
    const char* want;
  };
  const Case cases[] = {
      {{}, kPeerCount},
      {{"tcp://host"}, kPeerPort},
      {{"udp://host:1"}, kPeerUri},
      {{"tcp://host:000009"}, ""},
      {{"tcp://hö.example:1"}, ""},
      {{"tls://h.example:443?key=00&x=a b|{}"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf(validatePeers(c.peers)), c.want) << (c.peers.empty() ? "(none)" : c.peers[0]);
    if (*c.want) continue;
    Profile p = validProfile();
    p.peers = c.peers;
    auto link = seal(p);
    ASSERT_TRUE(link) << c.peers[0];
    auto back = open(*link);
    ASSERT_TRUE(back) << c.peers[0];
    EXPECT_EQ(back->peers, c.peers);
  }
}

TEST(KeyBytes, DecodesAndRefuses) {
  struct Case {
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=", ""},
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQV\r\nFhcYGRobHB0eHyA=", ""},  // CR LF skipped
      {kZeroKeyText, kZeroKey},
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA", kBadKey},   // no padding
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw==", kBadKey},  // 31 bytes
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAh", kBadKey},  // 33 bytes
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHy-=", kBadKey},  // url alphabet
      {" AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=", kBadKey},
      {"", kBadKey},
  };
  for (const auto& c : cases) {
    auto k = keyBytes(c.text);
    EXPECT_EQ(k ? std::string() : k.error().message(), c.want) << c.text;
  }
  auto k = keyBytes("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=");
  ASSERT_TRUE(k);
  EXPECT_EQ((*k)[0], 1);
  EXPECT_EQ((*k)[31], 32);
}

TEST(Keys, X25519PublicKeyMatchesRfc7748) {
  auto priv = keyBytes("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=");
  ASSERT_TRUE(priv);
  auto pair = keyPairFrom(*priv);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->privateKey, "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=");
  EXPECT_EQ(pair->publicKey, "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
}

TEST(Keys, NewKeyIsAFreshUsablePair) {
  auto a = newKey();
  auto b = newKey();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(a->privateKey, b->privateKey);
  auto priv = keyBytes(a->privateKey);
  ASSERT_TRUE(priv);
  EXPECT_TRUE(keyBytes(a->publicKey));
  // The public key is derived from the private bytes exactly as stored.
  EXPECT_EQ(keyPairFrom(*priv)->publicKey, a->publicKey);
}

TEST(Keys, RandomKeyAndNewIdForms) {
  auto psk = randomKey();
  EXPECT_EQ(psk.size(), 44u);
  EXPECT_TRUE(keyBytes(psk));
  EXPECT_NE(psk, randomKey());
  auto id = newId();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, newId());
  Profile p = validProfile();
  p.id = id;
  EXPECT_TRUE(validate(p));
}

TEST(Endpoint, BracketsIPv6Only) {
  Profile p = validProfile();
  p.server = "200::1";
  p.port = 51840;
  EXPECT_EQ(endpoint(p), "[200::1]:51840");
  p.server = "10.0.0.1";
  EXPECT_EQ(endpoint(p), "10.0.0.1:51840");
}

TEST(Uapi, ExactText) {
  Profile p = validProfile();
  p.server = "200::1";
  auto text = uapi(p);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "private_key=77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a\n"
                   "replace_peers=true\n"
                   "public_key=8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a\n"
                   "preshared_key=0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20\n"
                   "endpoint=[200::1]:51840\n"
                   "allowed_ip=0.0.0.0/0\n"
                   "persistent_keepalive_interval=25\n");
}

TEST(Uapi, RefusesInvalidProfile) {
  Profile p = validProfile();
  p.mtu = 9000;
  auto text = uapi(p);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), kBadMtu);
}

}  // namespace
}  // namespace tv::profile
