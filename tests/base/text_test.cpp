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

TEST(Text, DisplayTextLeavesNothingThatDrivesATerminal) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"plain", "Профиль сохранён: 10.89.0.2", "Профиль сохранён: 10.89.0.2"},
           {"window title (OSC, BEL)", "\x1B]0;pwned\x07ok", "?]0;pwned?ok"},
           {"cursor up, erase line", "\x1B[1A\x1B[2Kfake", "?[1A?[2Kfake"},
           {"clear screen, hidden text", "\x1B[8m\x1B[2J", "?[8m?[2J"},
           {"forged line: CR, LF", "a\rb\nПрофиль сохранён:\n* 0", "a?b?Профиль сохранён:?* 0"},
           {"TAB, DEL, NUL", std::string("a\tb\x7F\0c", 6), "a?b??c"},
           {"C1: NEL, CSI",
            "a\xC2\x85"
            "b\xC2\x9B"
            "2J",
            "a?b?2J"},
           {"line and paragraph separators",
            "a\xE2\x80\xA8"
            "b\xE2\x80\xA9"
            "c",
            "a?b?c"},
           {"bidi override and isolate", "\xE2\x80\xAEtxt.exe\xE2\x81\xA6x\xE2\x81\xA9", "?txt.exe?x?"},
           {"bidi marks", "\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "???"},
           {"invalid UTF-8",
            "a\xFF\xC0\xAF"
            "b\xE2\x80",
            "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD"},
           {"kept: emoji, NBSP, zero-width joiner", "\xF0\x9F\x94\x91\xC2\xA0\xE2\x80\x8D",
            "\xF0\x9F\x94\x91\xC2\xA0\xE2\x80\x8D"},
       }) {
    auto got = displayText(c.in);
    EXPECT_EQ(got, c.out) << c.what;
    EXPECT_TRUE(validUtf8(got)) << c.what;
  }
}

TEST(Text, DisplayLinesKeepsTheLines) {
  EXPECT_EQ(displayLines("one\x1B[2J\ntwo\r\n\nthree\xC2\x85\rfour"), "one?[2J\ntwo\n\nthree??four");
  EXPECT_EQ(displayLines(""), "");
  EXPECT_EQ(displayLines("\n"), "\n");
}

TEST(Text, WideRoundTrip) {
  std::string s = "Профиль \xF0\x9F\x94\x91 ok";
  EXPECT_EQ(fromWide(toWide(s)), s);
  EXPECT_EQ(toWide("a\xFF").back(), static_cast<wchar_t>(0xFFFD));
}

}  // namespace
}  // namespace tv
