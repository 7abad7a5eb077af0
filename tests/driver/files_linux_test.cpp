/*
 * Runs the system file system against a real temporary folder and checks that a created folder has
 * mode 0700, that a written file has 0600 even when it replaces a read-only one, and that a read
 * stops at its limit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "driver/driver.h"
#include "driver/helpers.h"

namespace tv::driver::test {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Files, TheFolderIsPrivateAndFilesAreOwnerReadWrite) {
  TempDir tmp;
  auto fs = systemFileSystem();
  std::string dir = tmp.sub("a/b/driver");
  ASSERT_TRUE(fs->makeDirs(dir));
  EXPECT_EQ(modeOf(dir), 0700u);
  ASSERT_TRUE(fs->makeDirs(dir)) << "an existing folder is fine";

  // A file that was read-only is written over and is 0600 afterwards.
  std::string file = joinPath(dir, "wintun.dll");
  // Longer than the text that replaces it, so a write without truncation would leave a tail and
  // fail the comparison.
  writeAll(file, bytesFrom("old content, longer"));
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  ASSERT_TRUE(fs->writeFile(file, bytesFrom("new")));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(readAll(file), bytesFrom("new"));
  auto part = fs->readFile(file, 2);
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, bytesFrom("ne"));
}

}  // namespace
}  // namespace tv::driver::test
