#include <gtest/gtest.h>

#include <string>

#include "base/netaddr.h"
#include "base/text.h"
#include "profile/invitation.h"
#include "profile/sealing.h"

namespace tv::profile {
namespace {

Invitation validInvitation() {
  Invitation inv;
  inv.server = "201:a35d:f9a9:d4d8:6c14:1911:4b87:1d7b";
  inv.port = 51841;
  for (std::size_t i = 0; i < inv.token.size(); ++i) inv.token[i] = static_cast<std::uint8_t>(0xa0 + i);
  inv.name = "Torvane · 203.0.113.7";
  inv.peers = {"tcp://ygg-msk-1.averyan.ru:8363"};
  return inv;
}

std::string openMessage(std::string_view link) {
  auto inv = openInvitation(link);
  return inv ? std::string() : inv.error().message();
}

// The payload as the format describes it, field by field.
Bytes payload(std::uint8_t format, const std::string& address, std::uint16_t port, const Token& token,
              const std::string& name, const std::vector<std::string>& peers) {
  Bytes out{format};
  auto ip = IpAddr::parse(address);
  out.insert(out.end(), ip->bytes().begin(), ip->bytes().end());
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port));
  out.insert(out.end(), token.begin(), token.end());
  out.push_back(static_cast<std::uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(static_cast<std::uint8_t>(peers.size()));
  for (const auto& p : peers) {
    out.push_back(static_cast<std::uint8_t>(p.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

Bytes goodPayload() {
  auto inv = validInvitation();
  return payload(1, inv.server, 51841, inv.token, inv.name, inv.peers);
}

std::string sealedRaw(const Bytes& plain, std::string_view label = kInvitationLabel,
                      std::string_view prefix = kInvitationPrefix) {
  return *sealing::seal(prefix, plain, label);
}

TEST(Invitation, SealThenOpenGivesTheSameInvitation) {
  auto inv = validInvitation();
  auto link = sealInvitation(inv);
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_TRUE(link->starts_with("ygg://i1/"));
  EXPECT_EQ(link->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_#", 9),
            std::string::npos);
  // small enough for a QR code of version 10 at level M (213 bytes)
  EXPECT_LE(link->size(), 213u) << *link;
  auto back = openInvitation("  " + *link + "\r\n");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, inv);
  EXPECT_EQ(linkKind(*link), LinkKind::invitation);

  // every seal has a key and nonce of its own
  auto again = sealInvitation(inv);
  EXPECT_NE(*again, *link);
  EXPECT_NE(again->substr(again->find('#')), link->substr(link->find('#')));

  // the largest: 16 peers of 2048 bytes and a name of 160
  Invitation big = inv;
  big.name = std::string(160, 'n');
  big.peers.assign(16, "tls://h:1?" + std::string(2048 - 10, 'a'));
  auto bigLink = sealInvitation(big);
  ASSERT_TRUE(bigLink) << bigLink.error().message();
  EXPECT_LE(bigLink->size(), kMaxLinkBytes);
  auto bigBack = openInvitation(*bigLink);
  ASSERT_TRUE(bigBack) << bigBack.error().message();
  EXPECT_EQ(*bigBack, big);
}

TEST(Invitation, ValidationRules) {
  struct Case {
    const char* what;
    void (*change)(Invitation&);
    const char* want;
  };
  const Case cases[] = {
      {"valid", [](Invitation&) {}, ""},
      {"server not in the overlay", [](Invitation& i) { i.server = "2001:db8::1"; },
       "нужен IPv6 сервера Yggdrasil из 200::/7"},
      {"server IPv4", [](Invitation& i) { i.server = "10.0.0.1"; }, "нужен IPv6 сервера Yggdrasil из 200::/7"},
      {"server with a zone", [](Invitation& i) { i.server = "200::1%eth0"; },
       "нужен IPv6 сервера Yggdrasil из 200::/7"},
      {"port 0", [](Invitation& i) { i.port = 0; }, "неверный порт приглашения"},
      {"port 65536", [](Invitation& i) { i.port = 65536; }, "неверный порт приглашения"},
      {"zero token", [](Invitation& i) { i.token = {}; }, "неверный код приглашения"},
      {"name of 161 bytes", [](Invitation& i) { i.name = std::string(161, 'n'); }, "неверное имя профиля"},
      {"name with LF", [](Invitation& i) { i.name = "a\nb"; }, "неверное имя профиля"},
      {"empty name", [](Invitation& i) { i.name.clear(); }, ""},
      {"no peers", [](Invitation& i) { i.peers.clear(); }, "нужно от 1 до 16 пиров Yggdrasil"},
      {"udp peer", [](Invitation& i) { i.peers = {"udp://h:1"}; }, "неверный URI пира"},
  };
  for (const auto& c : cases) {
    auto inv = validInvitation();
    c.change(inv);
    auto st = validate(inv);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want) << c.what;
    auto link = sealInvitation(inv);
    EXPECT_EQ(link ? std::string() : link.error().message(), c.want) << c.what;
  }
}

TEST(Invitation, LinkKinds) {
  struct Case {
    std::string text;
    LinkKind kind;
  };
  const Case cases[] = {
      {"ygg://v1/abc#def", LinkKind::profile},
      {"\t ygg://v1/abc#def\r\n", LinkKind::profile},
      {"ygg://i1/abc#def", LinkKind::invitation},
      {"ygg://v2/abc#def", LinkKind::unknown},
      {"ygg://i2/", LinkKind::unknown},
      {"ygg://x/", LinkKind::unknown},
      {"ygg://abcdefghijklmnop/x", LinkKind::unknown},   // 16 characters
      {"ygg://abcdefghijklmnopq/x", LinkKind::invalid},  // 17
      {"ygg://V1/abc#def", LinkKind::invalid},
      {"YGG://v1/abc#def", LinkKind::invalid},
      {"ygg://1a/", LinkKind::invalid},
      {"ygg://v-1/", LinkKind::invalid},
      {"ygg:///abc", LinkKind::invalid},
      {"ygg://v1", LinkKind::invalid},
      {"ygg:/v1/abc", LinkKind::invalid},
      {"https://example.invalid/", LinkKind::invalid},
      {"", LinkKind::invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(linkKind(c.text), c.kind) << c.text;
}

TEST(Invitation, EachKindOpensOnlyAsItself) {
  auto invitation = *sealInvitation(validInvitation());
  ASSERT_EQ(openMessage(invitation), "");
  // as a profile: told what it is
  auto asProfile = open(invitation);
  ASSERT_FALSE(asProfile);
  EXPECT_EQ(asProfile.error().message(), kTextLinkIsInvitation);
  // a newer kind: told to update, by both
  std::string newer = "ygg://v7/" + invitation.substr(9);
  EXPECT_EQ(open(newer).error().message(), kTextUnknownLinkKind);
  EXPECT_EQ(openMessage(newer), "неверная ссылка-приглашение");
  // the payload under the other kind's prefix does not authenticate: the labels differ
  EXPECT_EQ(open("ygg://v1/" + invitation.substr(9)).error().message(), "проверка подлинности профиля не пройдена");
  EXPECT_EQ(openMessage(sealedRaw(goodPayload(), kLinkLabel)), "проверка подлинности приглашения не пройдена");
}

TEST(Invitation, OpenRefusals) {
  std::string link = *sealInvitation(validInvitation());
  auto hash = link.find('#');
  std::string body = link.substr(9, hash - 9), key = link.substr(hash + 1);
  auto good = goodPayload();
  auto inv = validInvitation();
  auto withByte = [&](std::size_t at, std::uint8_t b) {
    Bytes p = good;
    p[at] = b;
    return p;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes cut = good;
  cut.pop_back();
  struct Case {
    const char* what;
    std::string link;
    const char* want;
  };
  const Case cases[] = {
      {"valid", link, ""},
      {"share link prefix", "ygg://v1/" + body + "#" + key, "неверная ссылка-приглашение"},
      {"upper-case prefix", "YGG://I1/" + body + "#" + key, "неверная ссылка-приглашение"},
      {"65537 bytes", "ygg://i1/" + body + std::string(kMaxLinkBytes + 1 - link.size(), '\n') + "#" + key,
       "неверная ссылка-приглашение"},
      {"no '#'", "ygg://i1/" + body + key, "в ссылке нет ключа расшифровки"},
      {"two '#'", link + "#", "в ссылке нет ключа расшифровки"},
      {"key of 42 characters", link.substr(0, link.size() - 1), "неверный ключ ссылки"},
      {"27-byte payload", "ygg://i1/" + base64UrlEncode(Bytes(27, 1)) + "#" + key, "повреждённое приглашение"},
      {"changed byte", "ygg://i1/" + std::string(1, body[0] == 'A' ? 'B' : 'A') + body.substr(1) + "#" + key,
       "проверка подлинности приглашения не пройдена"},
      {"empty payload", sealedRaw({}), "неверное содержимое приглашения"},
      {"format 2", sealedRaw(withByte(0, 2)), "неверное содержимое приглашения"},
      {"a byte more", sealedRaw(trailing), "неверное содержимое приглашения"},
      {"a byte less", sealedRaw(cut), "неверное содержимое приглашения"},
      {"no peers", sealedRaw(payload(1, inv.server, 51841, inv.token, inv.name, {})),
       "неверное содержимое приглашения"},
      {"17 peers",
       sealedRaw(payload(1, inv.server, 51841, inv.token, inv.name, std::vector<std::string>(17, "tcp://h:1"))),
       "неверное содержимое приглашения"},
      {"empty peer", sealedRaw(payload(1, inv.server, 51841, inv.token, inv.name, {""})),
       "неверное содержимое приглашения"},
      {"name of 161 bytes", sealedRaw(payload(1, inv.server, 51841, inv.token, std::string(161, 'x'), inv.peers)),
       "неверное содержимое приглашения"},
      // well formed, but not a valid invitation
      {"address outside the overlay", sealedRaw(payload(1, "2001:db8::1", 51841, inv.token, inv.name, inv.peers)),
       "нужен IPv6 сервера Yggdrasil из 200::/7"},
      {"port 0", sealedRaw(payload(1, inv.server, 0, inv.token, inv.name, inv.peers)), "неверный порт приглашения"},
      {"zero token", sealedRaw(payload(1, inv.server, 51841, Token{}, inv.name, inv.peers)),
       "неверный код приглашения"},
      {"name with LF", sealedRaw(payload(1, inv.server, 51841, inv.token, "a\nb", inv.peers)), "неверное имя профиля"},
      {"udp peer", sealedRaw(payload(1, inv.server, 51841, inv.token, inv.name, {"udp://h:1"})), "неверный URI пира"},
  };
  for (const auto& c : cases) EXPECT_EQ(openMessage(c.link), c.want) << c.what;
}

}  // namespace
}  // namespace tv::profile
