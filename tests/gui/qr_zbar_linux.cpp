// The symbol of a real share link, drawn as the export window draws it (whole
// pixels per module, light quiet zone, dark modules), read back by zbarimg.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "gui/qr.h"
#include "profile/fixture.h"
#include "profile/profile.h"

namespace tv::gui::qr {
namespace {

TEST(Qr, ZbarReadsTheLinkBack) {
  if (access("/usr/bin/zbarimg", X_OK) != 0) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
  auto link = profile::seal(profile::testing::validProfile());
  ASSERT_TRUE(link);
  auto s = encode(*link);
  ASSERT_TRUE(s);
  for (int m : {kMinModule, kModule}) {
    const int side = (s->size + 2 * kQuietZone) * m;
    std::string path = ::testing::TempDir() + "qr-" + std::to_string(m) + ".pgm";
    {
      std::ofstream f(path, std::ios::binary);
      f << "P5\n" << side << " " << side << "\n255\n";
      for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
          int mx = x / m - kQuietZone, my = y / m - kQuietZone;
          bool dark = mx >= 0 && my >= 0 && mx < s->size && my < s->size && s->at(mx, my);
          f.put(static_cast<char>(dark ? 0 : 255));
        }
    }
    std::string cmd = "/usr/bin/zbarimg --raw -q -Sbinary '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int rc = pclose(p);
    std::remove(path.c_str());
    EXPECT_EQ(rc, 0) << m << " px per module";
    if (!out.empty() && out.back() == '\n') out.pop_back();
    EXPECT_EQ(out, *link) << m << " px per module";
  }
}

}  // namespace
}  // namespace tv::gui::qr
