#include <gtest/gtest.h>
#include <sys/stat.h>

#include "driver/driver.h"
#include "driver/helpers.h"
#include "driver/messages.h"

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

TEST(Files, PrivateMeansOwnedAndWritableByNobodyElseAndNoLink) {
  TempDir tmp;
  auto fs = systemFileSystem();
  std::string dir = tmp.sub("driver");
  ASSERT_TRUE(fs->makeDirs(dir));
  EXPECT_TRUE(fs->checkPrivate(dir));
  for (mode_t mode : {0770, 0702, 0777}) {
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    auto st = fs->checkPrivate(dir);
    ASSERT_FALSE(st) << std::oct << mode;
    EXPECT_EQ(st.error().message(), kTextNotPrivate + dir);
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  std::filesystem::create_directory_symlink(dir, tmp.sub("link"));
  EXPECT_FALSE(fs->checkPrivate(tmp.sub("link")));
}

TEST(Files, TheLibraryIsCheckedThroughItsOwnHandleAndNeverThroughALink) {
  TempDir tmp;
  auto fs = systemFileSystem();
  std::string file = tmp.sub("wintun.dll");
  writeAll(file, bytesFrom("MZ library"));
  EXPECT_TRUE(fs->loadLibrary(file, bytesFrom("MZ library")));
  for (const char* other : {"MZ librarY", "MZ library and more", "MZ lib"}) {
    auto st = fs->loadLibrary(file, bytesFrom(other));
    ASSERT_FALSE(st) << other;
    EXPECT_EQ(st.error().message(), kTextLibraryChanged);
  }
  std::filesystem::create_symlink(file, tmp.sub("link.dll"));
  EXPECT_FALSE(fs->loadLibrary(tmp.sub("link.dll"), bytesFrom("MZ library")));
}

}  // namespace
}  // namespace tv::driver::test
