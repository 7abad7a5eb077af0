// QR codes of share links: the version a link of each length needs at error
// correction M (byte mode, as measured with qrencode), the limit of version
// 40, and the module size at each DPI.
#include <gtest/gtest.h>

#include <string>

#include "gui/qr.h"
#include "profile/fixture.h"
#include "profile/profile.h"

namespace tv::gui::qr {
namespace {

// A link-like text of n characters (the alphabet of a sealed link).
std::string textOf(std::size_t n) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string s = "ygg://v1/";
  while (s.size() < n) s += kAlphabet[s.size() % 64];
  s.resize(n);
  return s;
}

TEST(Qr, VersionForEachLinkLengthAtM) {
  struct Case {
    std::size_t chars;
    int version;
  } cases[] = {
      {491, 17}, {696, 21}, {1024, 26}, {1424, 31}, {2091, 38}, {2331, 40},  // the most version 40 holds at M
  };
  for (const auto& c : cases) {
    auto s = encode(textOf(c.chars));
    ASSERT_TRUE(s) << c.chars << ": " << s.error().message();
    EXPECT_EQ(s->version, c.version) << c.chars << " characters";
    EXPECT_EQ(s->size, 17 + 4 * c.version);
    EXPECT_EQ(s->dark.size(), static_cast<std::size_t>(s->size * s->size));
  }
}

TEST(Qr, TooLongForVersion40SaysSo) {
  for (std::size_t n : {2332u, 2757u, 65536u}) {
    auto s = encode(textOf(n));
    ASSERT_FALSE(s) << n;
    EXPECT_TRUE(s.error().is(kDataTooLong)) << n;
    EXPECT_EQ(s.error().message(), "Ссылка слишком длинная для QR-кода: передайте её текстом.");
  }
}

// The three finder patterns sit in the corners, each a dark 7 × 7 ring with
// a dark 3 × 3 core: light and dark swapped, or the matrix shifted, fails.
TEST(Qr, FinderPatternsInThreeCorners) {
  auto link = profile::seal(profile::testing::validProfile());
  ASSERT_TRUE(link);
  auto s = encode(*link);
  ASSERT_TRUE(s);
  auto finder = [&](int ox, int oy) {
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 7; ++x) {
        bool ring = x == 0 || y == 0 || x == 6 || y == 6;
        bool core = x >= 2 && x <= 4 && y >= 2 && y <= 4;
        if (s->at(ox + x, oy + y) != (ring || core)) return false;
      }
    return true;
  };
  int far = s->size - 7;
  EXPECT_TRUE(finder(0, 0));
  EXPECT_TRUE(finder(far, 0));
  EXPECT_TRUE(finder(0, far));
  EXPECT_FALSE(finder(far, far)) << "the fourth corner has no finder";
}

TEST(Qr, ModulePixelsScaleAndShrinkToFit) {
  struct Case {
    int size;
    double scale;
    int room;
    int want;
  } cases[] = {
      {101, 1.0, 1000, 4},                                            // version 21 at 96 DPI: 4 px
      {101, 1.5, 1000, 6},                                            // at 144 DPI
      {101, 1.25, 1000, 5}, {101, 2.0, 1000, 8}, {177, 1.0, 740, 4},  // version 40 just fits: (177 + 8) × 4
      {177, 1.0, 739, 3},                                             // one pixel less: smaller modules
      {177, 1.5, 600, 3},   {177, 1.0, 100, 2},                       // never below 2 px, even when it cannot fit
      {21, 0.5, 1000, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(modulePixels(c.size, c.scale, c.room), c.want) << c.size << " at " << c.scale << " in " << c.room;
}

}  // namespace
}  // namespace tv::gui::qr
