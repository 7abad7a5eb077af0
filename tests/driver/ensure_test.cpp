#include <gtest/gtest.h>

#include "driver/driver.h"
#include "driver/fake_http.h"
#include "driver/helpers.h"
#include "driver/messages.h"

namespace tv::driver::test {
namespace {

const std::string kOfficial = "https://www.wintun.net/builds/wintun-0.14.1.zip";

// A data folder, a program folder, and a network that counts its uses.
class EnsureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp.sub("exe"));
    fs.exeDir = tmp.sub("exe");
  }

  Result<std::string> ensure() {
    return ensureWith(
        Context::background(), dataDir, [this](const std::string& t) { progress.push_back(t); }, release.settings, fs,
        [this]() -> Result<std::unique_ptr<HttpClient>> {
          ++clientsMade;
          auto c = std::make_unique<FakeHttpClient>();
          c->answers = answers;
          return std::unique_ptr<HttpClient>(std::move(c));
        });
  }

  std::string driverFile(std::string_view name) const { return joinPath(driverDir, name); }

  void expectDriverFolderHoldsTheRelease() const {
    EXPECT_EQ(readAll(driverFile("wintun.dll")), release.library);
    EXPECT_EQ(readAll(driverFile("LICENSE.txt")), release.licence);
    EXPECT_EQ(readAll(driverFile("wintun.zip")), release.archive);
  }

  TempDir tmp;
  std::string dataDir = joinPath(tmp.sub("appdata"), "Torvane");  // parents made too
  std::string driverDir = joinPath(dataDir, "driver-0.14.1-amd64");
  Release release = makeRelease({}, kOfficial);
  WatchedFs fs;
  std::map<std::string, FakeAnswer> answers;
  std::vector<std::string> progress;
  int clientsMade = 0;
};

TEST_F(EnsureTest, TheCopyBesideTheProgramFillsAnEmptyFolderThenTheCacheServes) {
  writeAll(joinPath(*fs.exeDir, "wintun-0.14.1.zip"), release.archive);
  auto path = ensure();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, driverFile("wintun.dll"));
  expectDriverFolderHoldsTheRelease();
  EXPECT_EQ(clientsMade, 0);
  EXPECT_TRUE(progress.empty());

  // Next time the cache alone is enough, and nothing is written again.
  std::filesystem::remove(joinPath(*fs.exeDir, "wintun-0.14.1.zip"));
  fs.exeDir.reset();
  fs.writes.clear();
  path = ensure();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(clientsMade, 0);
  EXPECT_TRUE(progress.empty());
  EXPECT_TRUE(fs.writes.empty());
}

TEST_F(EnsureTest, AChangedLibraryIsRestoredAndIdenticalFilesAreLeftAlone) {
  ASSERT_TRUE(fs.makeDirs(driverDir));
  writeAll(driverFile("wintun.zip"), release.archive);
  writeAll(driverFile("LICENSE.txt"), release.licence);
  Bytes swapped = release.library;
  swapped.back() ^= 1;
  writeAll(driverFile("wintun.dll"), swapped);

  ASSERT_TRUE(ensure());
  expectDriverFolderHoldsTheRelease();
  EXPECT_EQ(fs.writes, (std::map<std::string, int>{{"wintun.dll", 1}}));

  // A longer file with the same start differs too; a missing one is written.
  Bytes longer = release.library;
  longer.push_back('!');
  writeAll(driverFile("wintun.dll"), longer);
  std::filesystem::remove(driverFile("LICENSE.txt"));
  fs.writes.clear();
  ASSERT_TRUE(ensure());
  expectDriverFolderHoldsTheRelease();
  EXPECT_EQ(fs.writes, (std::map<std::string, int>{{"LICENSE.txt", 1}, {"wintun.dll", 1}}));
  EXPECT_EQ(clientsMade, 0);
}

TEST_F(EnsureTest, ADamagedCacheIsReplacedQuietlyFromBesideTheProgram) {
  ASSERT_TRUE(fs.makeDirs(driverDir));
  Bytes damaged = release.archive;
  damaged[10] ^= 1;
  writeAll(driverFile("wintun.zip"), damaged);
  writeAll(joinPath(*fs.exeDir, "wintun-0.14.1.zip"), release.archive);

  ASSERT_TRUE(ensure());
  expectDriverFolderHoldsTheRelease();
  EXPECT_EQ(clientsMade, 0);
  EXPECT_TRUE(progress.empty());
}

TEST_F(EnsureTest, ADamagedCacheIsReplacedByADownloadWhenNothingElseServes) {
  ASSERT_TRUE(fs.makeDirs(driverDir));
  Bytes damaged = release.archive;
  damaged[10] ^= 1;
  writeAll(driverFile("wintun.zip"), damaged);
  // Beside the program lies an archive that fails the digest.
  writeAll(joinPath(*fs.exeDir, "wintun-0.14.1.zip"), damaged);
  answers[kOfficial] = {.body = release.archive};

  ASSERT_TRUE(ensure());
  expectDriverFolderHoldsTheRelease();
  EXPECT_EQ(clientsMade, 1);
  EXPECT_EQ(progress, std::vector<std::string>{"Загрузка Wintun: " + kOfficial});
}

TEST_F(EnsureTest, ADownloadFailureIsReturnedAndNothingIsWritten) {
  fs.exeDir.reset();
  answers[kOfficial] = {.status = 503};
  auto path = ensure();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "не удалось скачать Wintun: " + kOfficial + ": HTTP 503");
  EXPECT_TRUE(fs.writes.empty());
  EXPECT_FALSE(std::filesystem::exists(driverFile("wintun.dll")));
}

TEST_F(EnsureTest, FileSystemErrorsAreReturnedUnchanged) {
  writeAll(joinPath(*fs.exeDir, "wintun-0.14.1.zip"), release.archive);
  {
    fs.failMakeDirs = Error::windows(5, "access denied");
    auto path = ensure();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), "access denied");
    EXPECT_EQ(path.error().windowsCode(), 5u);
    fs.failMakeDirs.reset();
  }
  for (const char* name : {"wintun.dll", "LICENSE.txt", "wintun.zip"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(driverDir);
    fs.failWrite.clear();
    fs.failWrite.emplace(name, Error::windows(112, "disk full"));
    auto path = ensure();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), "disk full");
    EXPECT_EQ(path.error().windowsCode(), 112u);
  }
  // A data folder that is a file: the system's own error.
  fs.failWrite.clear();
  writeAll(tmp.sub("plainfile"), bytesFrom("x"));
  dataDir = tmp.sub("plainfile");
  auto path = ensure();
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().windowsCode() || path.error().posixCode()) << path.error().message();
}

// --- where the library is loaded from ---

TEST_F(EnsureTest, TheLibraryIsLoadedFromTheDriverFolderAfterItsCheck) {
  writeAll(joinPath(*fs.exeDir, "wintun-0.14.1.zip"), release.archive);
  auto path = ensure();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(fs.loaded, std::vector<std::string>{driverFile("wintun.dll")});
}

TEST_F(EnsureTest, AnInstalledLibraryIsUsedOnlyFromAPrivateProgramFolderAndOnlyWhenItIsTheVerifiedOne) {
  struct Case {
    const char* what;
    bool matches;    // the installed wintun.dll equals the archive's
    bool isPrivate;  // nobody else may change the program's folder
    bool installedUsed;
  };
  for (const Case& c : {Case{"installed and private", true, true, true}, Case{"another library", false, true, false},
                        Case{"a folder others can write to", true, false, false}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(tmp.sub("appdata"));
    fs.loaded.clear();
    fs.writes.clear();
    writeAll(joinPath(*fs.exeDir, "wintun-0.14.1.zip"), release.archive);
    Bytes installed = release.library;
    if (!c.matches) installed.back() ^= 1;
    writeAll(joinPath(*fs.exeDir, "wintun.dll"), installed);
    fs.openFolders.clear();
    if (!c.isPrivate) fs.openFolders.insert(*fs.exeDir);
    auto path = ensure();
    ASSERT_TRUE(path) << path.error().message();
    if (c.installedUsed) {
      EXPECT_EQ(*path, joinPath(*fs.exeDir, "wintun.dll"));
      EXPECT_TRUE(fs.writes.empty());
      EXPECT_FALSE(std::filesystem::exists(driverDir));
    } else {
      EXPECT_EQ(*path, driverFile("wintun.dll"));
      expectDriverFolderHoldsTheRelease();
    }
    EXPECT_EQ(fs.loaded, std::vector<std::string>{*path});
  }
}

TEST_F(EnsureTest, AnInstalledLibraryWithoutAnArchiveBesideItCachesTheDownloadedOne) {
  writeAll(joinPath(*fs.exeDir, "wintun.dll"), release.library);
  answers[kOfficial] = {.body = release.archive};
  auto path = ensure();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, joinPath(*fs.exeDir, "wintun.dll"));
  EXPECT_EQ(fs.writes, (std::map<std::string, int>{{"wintun.zip", 1}}));
  EXPECT_EQ(readAll(driverFile("wintun.zip")), release.archive);
  EXPECT_EQ(clientsMade, 1);

  // The next connection finds the cache and asks no network.
  path = ensure();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, joinPath(*fs.exeDir, "wintun.dll"));
  EXPECT_EQ(clientsMade, 1);
}

TEST_F(EnsureTest, ALibraryChangedBetweenItsWriteAndItsLoadIsRefused) {
  writeAll(joinPath(*fs.exeDir, "wintun-0.14.1.zip"), release.archive);
  fs.beforeLoad = [&](const std::string& path) {
    Bytes other = release.library;
    other[0] ^= 1;
    writeAll(path, other);
  };
  auto path = ensure();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), kTextLibraryChanged);
  EXPECT_TRUE(fs.loaded.empty());
}

TEST_F(EnsureTest, AFolderOthersCanChangeIsRefusedBeforeAnythingIsWrittenIntoIt) {
  writeAll(joinPath(*fs.exeDir, "wintun-0.14.1.zip"), release.archive);
  for (const std::string* folder : {&dataDir, &driverDir}) {
    SCOPED_TRACE(*folder);
    std::filesystem::remove_all(tmp.sub("appdata"));
    std::filesystem::create_directories(*folder);
    fs.openFolders = {*folder};
    fs.writes.clear();
    auto path = ensure();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), kTextNotPrivate + *folder);
    EXPECT_TRUE(fs.writes.empty());
    EXPECT_TRUE(fs.loaded.empty());
  }
}

TEST_F(EnsureTest, TheRealFileSystemKnowsTheProgramsFolder) {
  auto fs = systemFileSystem();
  auto dir = fs->executableDir();
  ASSERT_TRUE(dir) << dir.error().message();
  bool holdsThisTest = false;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(*dir))) {
    if (e.path().filename().string().starts_with("test_driver_")) holdsThisTest = true;
  }
  EXPECT_TRUE(holdsThisTest) << *dir;
}

}  // namespace
}  // namespace tv::driver::test
