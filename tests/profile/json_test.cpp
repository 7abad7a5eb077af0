/*
 * Pins the profile's JSON form from both sides: the writer must produce one exact compact text,
 * and the reader must turn it back into an equal profile or refuse bad input with one of two fixed
 * messages. The fixture's valid profile and the text constant below describe the same record, so a
 * change to one needs the same change in the other. The tests share no mutable state and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "profile/fixture.h"
#include "profile/profile.h"

namespace tv::profile {
namespace {

using testing::validProfile;

const std::string kValidJson =
    R"({"version":1,"id":"00112233445566778899aabbccddeeff","name":"Дом","server_ygg":"200:1234::1",)"
    R"("port":51840,"address":"10.89.0.2/32","server_address":"10.89.0.1",)"
    R"("private_key":"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=",)"
    R"("server_public_key":"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=",)"
    R"("preshared_key":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=","dns":"10.89.0.1","mtu":1280,)"
    R"("peers":["tls://[2001:db8::1]:443?key=abcd","tcp://peer.example:9001"]})";

TEST(ProfileJson, CompactKeysInRecordOrder) { EXPECT_EQ(toJson(validProfile()), kValidJson); }

TEST(ProfileJson, EmptyProfileWritesEveryKey) {
  EXPECT_EQ(toJson(Profile{}),
            R"({"version":0,"id":"","name":"","server_ygg":"","port":0,"address":"","server_address":"",)"
            R"("private_key":"","server_public_key":"","preshared_key":"","dns":"","mtu":0,"peers":[]})");
}

TEST(ProfileJson, EscapesAndRoundTrips) {
  Profile p = validProfile();
  p.name = "a\"b\\c\td/</script>";
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal.
  // With mtu at the maximum, both ends of the range are covered.
  p.version = -9223372036854775807 - 1;
  p.mtu = 9223372036854775807;
  auto back = readJson(toJson(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(ProfileJson, ReadsWhatItWrites) {
  auto p = readJson(" \r\n\t" + kValidJson + "\n \t\r\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, validProfile());
}

TEST(ProfileJson, MissingKeysAndNullsStayEmpty) {
  // A null counts as a missing key for a string, a list and a number alike.
  auto p = readJson(R"({"version":1,"name":null,"peers":null,"port":null})");
  ASSERT_TRUE(p);
  Profile want;
  want.version = 1;
  EXPECT_EQ(*p, want);
  auto q = readJson("{}");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, Profile{});
}

TEST(ProfileJson, RefusesBadContentAndTrailingData) {
  const char* const kContent = "неверное содержимое профиля";
  const char* const kTrailing = "лишние данные профиля";
  struct Case {
    std::string text;
    const char* want;
  };
  // Trailing data is reported once a complete object has been read; faults before that give the
  // content message. A brace inside a string does not end the object, and a vertical tab or
  // no-break space is not JSON whitespace. An empty want means the text is accepted.
  const Case cases[] = {
      {"", kContent},
      {"   ", kContent},
      {"[]", kContent},
      {"1", kContent},
      {"\"x\"", kContent},
      {"null", kContent},
      {"{", kContent},
      {R"({"version":1)", kContent},
      {R"({"version":1,})", kContent},
      {R"({"version":1 "id":"x"})", kContent},
      {R"({"comment":"x"})", kContent},
      {R"({"Version":1})", kContent},
      {R"({"version":"1"})", kContent},
      {R"({"version":1.0})", kContent},
      {R"({"version":1e0})", kContent},
      {R"({"version":true})", kContent},
      {R"({"port":9223372036854775808})", kContent},
      {R"({"port":-9223372036854775809})", kContent},
      {R"({"port":18446744073709551616})", kContent},
      {R"({"name":1})", kContent},
      {R"({"name":["a"]})", kContent},
      {R"({"peers":"tcp://h:1"})", kContent},
      {R"({"peers":[1]})", kContent},
      {R"({"peers":{}})", kContent},
      {R"({"name":"\ud800"})", kContent},
      {"{\"name\":\"\xff\"}", kContent},
      {"{\"name\":\"a\nb\"}", kContent},
      {"\xEF\xBB\xBF{}", kContent},
      {R"({"name":"}"}x)", kTrailing},
      {"{}{}", kTrailing},
      {"{} {}", kTrailing},
      {"{}]", kTrailing},
      {"{}\v", kTrailing},
      {"{}\xC2\xA0", kTrailing},
      {"{} x", kTrailing},
      {"{}\n", ""},
      {R"({"name":"]}\"{["})", ""},
      {R"({"port":-0})", ""},
  };
  for (const auto& c : cases) {
    auto p = readJson(c.text);
    EXPECT_EQ(p ? std::string() : p.error().message(), c.want) << c.text;
  }
}

TEST(ProfileJson, DeepNestingDoesNotCrash) {
  // The brackets balance, so the text is refused because name must be a string. A reader that
  // recursed once per level could exhaust the call stack here.
  std::string deep = "{\"name\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto p = readJson(deep);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "неверное содержимое профиля");
}

}  // namespace
}  // namespace tv::profile
