#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace tv {
namespace {

TEST(Hex, RoundTripAndStrictness) {
  Bytes b{0x00, 0xab, 0xFF};
  EXPECT_EQ(hexEncode(b), "00abff");
  EXPECT_EQ(hexDecode("00ABff"), b);
  for (auto bad : {"0", "0g", "00 ", "+1"}) EXPECT_FALSE(hexDecode(bad).has_value()) << bad;
  EXPECT_EQ(hexDecode("")->size(), 0u);
}

TEST(Base64, StandardWithPaddingAndLineBreaks) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto enc = base64Encode(bytesOf(s));
    auto dec = base64Decode(enc);
    ASSERT_TRUE(dec.has_value()) << s;
    EXPECT_EQ(std::string(dec->begin(), dec->end()), s);
  }
  EXPECT_EQ(base64Encode(bytesOf("fo")), "Zm8=");
  EXPECT_EQ(base64Decode("Zm\r\n8=").value(), Bytes({'f', 'o'}));
  for (auto bad : {"Zm8", "Zm8=\x01", "Zm 8=", "Z===", "Zm-_", "=Zm8"})
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
}

TEST(Base64, UrlWithoutPadding) {
  Bytes b{0xfb, 0xff, 0xfe};
  EXPECT_EQ(base64UrlEncode(b), "-__-");
  EXPECT_EQ(base64UrlDecode("-_\n_-").value(), b);
  EXPECT_EQ(base64UrlEncode(bytesOf("fo")), "Zm8");
  for (auto bad : {"Zm8=", "Zm+8", "Z", "Zm 8"}) EXPECT_FALSE(base64UrlDecode(bad).has_value()) << bad;
}

TEST(Text, TrimSpaceHandlesUnicode) {
  EXPECT_EQ(trimSpace(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(trimSpace("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8"), "x");  // NBSP, ideographic space, LS
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace("\xD0\x96"), "\xD0\x96");  // Ж is not space
}

TEST(Text, ValidUtf8) {
  struct Case {
    std::string text;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{
           {"", true},
           {"tcp://host:1", true},
           {"Профиль \xF0\x9F\x94\x91", true},
           {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true},  // U+FFFF, U+10FFFF
           {"tcp://\xFF:1", false},
           {"\xC0\xAF", false},          // overlong '/'
           {"\xED\xA0\x80", false},      // a surrogate
           {"\xF4\x90\x80\x80", false},  // past U+10FFFF
           {"\xD0", false},              // cut short
           {"\x80", false},              // a lone continuation byte
       }) {
    EXPECT_EQ(validUtf8(c.text), c.valid) << testing::PrintToString(c.text);
  }
}

TEST(Text, WideRoundTrip) {
  std::string s = "Профиль \xF0\x9F\x94\x91 ok";
  EXPECT_EQ(fromWide(toWide(s)), s);
  EXPECT_EQ(toWide("a\xFF").back(), static_cast<wchar_t>(0xFFFD));
}

}  // namespace
}  // namespace tv
