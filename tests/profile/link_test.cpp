#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "profile/fixture.h"
#include "profile/invitation.h"
#include "profile/profile.h"

namespace tv::profile {
namespace {

using testing::sealRaw;
using testing::validProfile;

const char* const kBadLink = "неверная ссылка ygg://v1/";
const char* const kNoKey = "в ссылке нет ключа расшифровки";
const char* const kBadKey = "неверный ключ ссылки";
const char* const kDamaged = "повреждённый профиль";
const char* const kNotAuthentic = "проверка подлинности профиля не пройдена";
const char* const kTooLarge = "профиль слишком большой";
const char* const kContent = "неверное содержимое профиля";
const char* const kTrailing = "лишние данные профиля";

std::string openMessage(std::string_view link) {
  auto p = open(link);
  return p ? std::string() : p.error().message();
}

std::string sealed() {
  auto link = seal(validProfile());
  EXPECT_TRUE(link);
  return link ? *link : std::string();
}

TEST(Link, SealThenOpenGivesTheSameProfile) {
  auto link = seal(validProfile());
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->starts_with("ygg://v1/"));
  auto hash = link->find('#');
  ASSERT_NE(hash, std::string::npos);
  EXPECT_EQ(link->size() - hash - 1, 43u);
  EXPECT_EQ(link->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 9), hash);
  auto p = open(*link);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, validProfile());
}

TEST(Link, EverySealIsFresh) {
  std::string a = sealed(), b = sealed();
  EXPECT_NE(a, b);
  EXPECT_NE(a.substr(a.find('#')), b.substr(b.find('#')));
  EXPECT_NE(a.substr(9, 16), b.substr(9, 16));  // nonces differ
}

TEST(Link, SealRefusesInvalidAndOversizedProfiles) {
  Profile p = validProfile();
  p.port = 80;
  auto r = seal(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "неверный порт WireGuard");

  // Sixteen peers of the largest allowed size make the JSON too big.
  Profile big = validProfile();
  std::string peer = "tls://h:1?" + std::string(2048 - 10, 'a');
  big.peers.assign(16, peer);
  ASSERT_TRUE(validate(big));
  ASSERT_GT(toJson(big).size(), kMaxJsonBytes);
  auto s = seal(big);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kTooLarge);
}

TEST(Link, WhiteSpaceAndLineBreaks) {
  std::string link = sealed();
  auto hash = link.find('#');
  std::string crlfInPayload = link.substr(0, 20) + "\r\n" + link.substr(20);
  std::string lfInKey = link.substr(0, hash + 10) + "\n" + link.substr(hash + 10);
  std::string spaceInPayload = link.substr(0, 20) + " " + link.substr(20);
  std::string spaceInKey = link.substr(0, hash + 10) + " " + link.substr(hash + 10);
  EXPECT_EQ(openMessage("  \t" + link + "\r\n"), "");
  EXPECT_EQ(openMessage("\xE2\x80\x83" + link + "\xC2\xA0"), "");  // Unicode spaces
  EXPECT_EQ(openMessage(crlfInPayload), "");
  EXPECT_EQ(openMessage(lfInKey), "");
  EXPECT_EQ(openMessage(spaceInPayload), kDamaged);
  EXPECT_EQ(openMessage(spaceInKey), kBadKey);
}

TEST(Link, ChecksRunInOrder) {
  std::string link = sealed();
  auto hash = link.find('#');
  std::string payload = link.substr(9, hash - 9);
  std::string key = link.substr(hash + 1);
  std::string upper = "YGG://V1/" + link.substr(9);
  // Oversized after trimming: payload padded with CR that decoding would skip.
  std::string oversized = link.substr(0, 20) + std::string(kMaxLinkBytes + 1 - link.size(), '\r') + link.substr(20);
  ASSERT_EQ(oversized.size(), kMaxLinkBytes + 1);
  std::string atLimit = oversized.substr(0, 20) + oversized.substr(21);
  struct Case {
    const char* what;
    std::string link;
    const char* want;
  };
  const Case cases[] = {
      {"empty", "", kBadLink},
      {"upper-case prefix", upper, kBadLink},
      {"other scheme", "https://example.invalid/" + link.substr(9), kBadLink},
      // a kind of link this program does not know: a newer program's
      {"newer kind", "ygg://v2/" + link.substr(9), kTextUnknownLinkKind},
      {"an invitation", "ygg://i1/" + link.substr(9), kTextLinkIsInvitation},
      {"65537 bytes", oversized, kBadLink},
      {"65536 bytes", atLimit, ""},
      {"no '#'", "ygg://v1/" + payload + key, kNoKey},
      {"two '#'", link + "#", kNoKey},
      {"two '#' with a bad key", "ygg://v1/" + payload + "#x#y", kNoKey},
      {"key of 42 characters", "ygg://v1/" + payload + "#" + key.substr(0, 42), kBadKey},
      {"key of 44 characters", link + "A", kBadKey},
      {"key with padding", link + "=", kBadKey},
      {"empty key", "ygg://v1/" + payload + "#", kBadKey},
      {"bad key before bad payload", "ygg://v1/!!!#" + key.substr(1), kBadKey},
      {"payload with '='", "ygg://v1/" + payload + "=#" + key, kDamaged},
      {"empty payload", "ygg://v1/#" + key, kDamaged},
      {"27-byte payload", "ygg://v1/" + base64UrlEncode(Bytes(27, 1)) + "#" + key, kDamaged},
      {"28 bytes that do not authenticate", "ygg://v1/" + base64UrlEncode(Bytes(28, 1)) + "#" + key, kNotAuthentic},
  };
  for (const auto& c : cases) EXPECT_EQ(openMessage(c.link), c.want) << c.what;
}

TEST(Link, AnyChangedByteOrForeignKeyFailsAuthentication) {
  std::string link = sealed();
  auto hash = link.find('#');
  auto bytes = *base64UrlDecode(link.substr(9, hash - 9));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto changed = bytes;
    changed[i] ^= 0x01;
    std::string altered = "ygg://v1/" + base64UrlEncode(changed) + link.substr(hash);
    ASSERT_EQ(openMessage(altered), kNotAuthentic) << "byte " << i;
  }
  std::string other = sealed();
  EXPECT_EQ(openMessage(link.substr(0, hash) + other.substr(other.find('#'))), kNotAuthentic);
  // Another associated-data label does not open either.
  EXPECT_EQ(openMessage(sealRaw(toJson(validProfile()), Bytes(32, 7), "torvane-profile/2")), kNotAuthentic);
}

TEST(Link, ContentChecksAfterDecryption) {
  std::string json = toJson(validProfile());
  std::string withComment = json.substr(0, json.size() - 1) + R"(,"comment":"hi"})";
  std::string missingVersion = json;
  missingVersion.erase(1, std::string(R"("version":1,)").size());
  struct Case {
    const char* what;
    std::string plain;
    const char* want;
  };
  const Case cases[] = {
      {"sealed by the fixture", json, ""},
      {"empty plaintext", "", kContent},
      {"extra key", withComment, kContent},
      {"array", "[" + json + "]", kContent},
      {"second object", json + json, kTrailing},
      {"second object after space", json + "\n" + json, kTrailing},
      {"followed by a line break", json + "\n", ""},
      {"missing version", missingVersion, "неподдерживаемая версия профиля"},
      {"valid JSON, invalid profile", R"({"version":1,"id":"00"})", "неверный идентификатор профиля"},
      {"plaintext of 32769 bytes", json + std::string(kMaxJsonBytes + 1 - json.size(), ' '), kTooLarge},
      {"plaintext of 32768 bytes", json + std::string(kMaxJsonBytes - json.size(), ' '), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(openMessage(sealRaw(c.plain)), c.want) << c.what;
}

}  // namespace
}  // namespace tv::profile
