// What only the Linux store does: file modes, the folder's default place and
// the key kept beside the file.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "helpers.h"
#include "profile/fixture.h"
#include "store/seams.h"
#include "store/store.h"

namespace tv::store {
namespace {

using testing::ScratchDir;

int modeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

Store oneProfile() {
  Store s;
  s.seed = std::string(64, '1');
  EXPECT_TRUE(s.add(profile::testing::validProfile()));
  return s;
}

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v, had_ = true;
  }
  ~EnvGuard() { testing::setEnv(name_, had_ ? old_ : ""); }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(StoreLinux, FolderFromXdgOrHomeWithPrivateModes) {
  EnvGuard a("TORVANE_HOME"), b("XDG_DATA_HOME"), c("HOME");
  ScratchDir scratch;
  testing::setEnv("TORVANE_HOME", "");
  testing::setEnv("XDG_DATA_HOME", (scratch.path() / "xdg").string());
  auto dir = directory();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, (scratch.path() / "xdg" / "torvane").string());
  EXPECT_EQ(modeOf(*dir), 0700);

  testing::setEnv("XDG_DATA_HOME", "relative/ignored");
  testing::setEnv("HOME", (scratch.path() / "home").string());
  dir = directory();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, (scratch.path() / "home" / ".local" / "share" / "torvane").string());
  EXPECT_EQ(modeOf(scratch.path() / "home" / ".local"), 0700);

  ASSERT_TRUE(save(oneProfile()));
  EXPECT_EQ(modeOf(*dir + "/profiles.dat"), 0600);
  EXPECT_EQ(modeOf(*dir + "/profiles.key"), 0600);
}

// Nobody else may put a key into the store folder: a folder others can write
// to loses that right (a shared one like /tmp is refused), a key others can
// read is made private again, and a folder or key of another user is refused.
TEST(StoreLinux, FolderAndKeyOpenToOthersAreRepairedOrRefused) {
  EnvGuard guard("TORVANE_HOME");
  ScratchDir scratch;
  const auto home = scratch.path() / "store";
  const auto key = home / "profiles.key";
  std::filesystem::create_directories(home);
  testing::setEnv("TORVANE_HOME", home.string());

  ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
  auto dir = directory();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(modeOf(home), 0755);

  ASSERT_EQ(::chmod(home.c_str(), 01777), 0);
  dir = directory();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "папка профилей открыта для записи другим пользователям");
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);

  ASSERT_TRUE(save(oneProfile()));
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  ASSERT_TRUE(load());
  EXPECT_EQ(modeOf(key), 0600);

  // A link in the key's place is not followed, even to a file of ours.
  const auto kept = scratch.path() / "kept.key";
  const auto elsewhere = scratch.path() / "elsewhere.key";
  std::filesystem::copy_file(key, elsewhere);
  std::filesystem::rename(key, kept);
  std::filesystem::create_symlink(elsewhere, key);
  auto linked = load();
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message().find("ключ профилей принадлежит другому пользователю"), std::string::npos)
      << linked.error().message();
  std::filesystem::remove(key);
  std::filesystem::rename(kept, key);
  ASSERT_TRUE(load());

  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's files needs root";
  ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
  auto planted = load();
  ASSERT_FALSE(planted);
  EXPECT_NE(planted.error().message().find("ключ профилей принадлежит другому пользователю"), std::string::npos)
      << planted.error().message();
  EXPECT_FALSE(save(oneProfile()));
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  dir = directory();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "папка профилей принадлежит другому пользователю");
}

// The profiles file and the lock are the user's own regular files or they
// are not used, at once: in a folder that was open to others before (made
// 0777 here; it is repaired to 0755), another user's lock would keep every
// change waiting for ever, a FIFO would hang every open, a link would make the
// program read (as root: any) file.
TEST(StoreLinux, FilesOfOthersOrOfAnotherKindAreRefusedAtOnce) {
  EnvGuard guard("TORVANE_HOME");
  ScratchDir scratch;
  const auto home = scratch.path() / "store";
  const auto data = home / "profiles.dat";
  const auto lockFile = home / "profiles.lock";
  std::filesystem::create_directories(home);
  ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
  testing::setEnv("TORVANE_HOME", home.string());
  ASSERT_TRUE(save(oneProfile()));
  EXPECT_EQ(modeOf(home), 0755);
  const auto saved = scratch.path() / "saved.dat";
  std::filesystem::copy_file(data, saved);
  const std::string notOurs = "файл профилей принадлежит другому пользователю";

  struct Case {
    const char* what;
    bool root;  // planting another user's file needs root
    std::function<void()> plant;
    bool lockFails;  // else load() fails
  };
  const std::vector<Case> cases = {
      {"a FIFO as the profiles file", false, [&] { ASSERT_EQ(::mkfifo(data.c_str(), 0600), 0); }, false},
      {"a link as the profiles file", false, [&] { std::filesystem::create_symlink(saved, data); }, false},
      {"a FIFO as the lock", false, [&] { ASSERT_EQ(::mkfifo(lockFile.c_str(), 0600), 0); }, true},
      {"a link as the lock", false, [&] { std::filesystem::create_symlink(saved, lockFile); }, true},
      {"another user's profiles file", true,
       [&] {
         std::filesystem::copy_file(saved, data);
         ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
       },
       false},
      {"another user's lock", true,
       [&] {
         std::ofstream(lockFile).close();
         ASSERT_EQ(::chown(lockFile.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    if (c.root && ::geteuid() != 0) continue;
    std::filesystem::remove(c.lockFails ? lockFile : data);
    c.plant();
    if (c.lockFails) {
      auto held = lock();
      ASSERT_FALSE(held) << c.what;
      EXPECT_EQ(held.error().message(), notOurs) << c.what;
      std::filesystem::remove(lockFile);
    } else {
      auto loaded = load();
      ASSERT_FALSE(loaded) << c.what;
      EXPECT_EQ(loaded.error().message(), notOurs) << c.what;
      std::filesystem::remove(data);
      std::filesystem::copy_file(saved, data);
      ASSERT_EQ(::chmod(data.c_str(), 0600), 0);
    }
  }
  // What is left works as before.
  ASSERT_TRUE(lock());
  ASSERT_TRUE(load());
}

TEST(StoreLinux, KeyIsMadeOnFirstSaveAndKept) {
  ScratchDir dir;
  auto fs = systemFileSystem();
  auto protector = systemProtector(dir.str());
  ASSERT_TRUE(loadFrom(dir.str(), *fs, *protector));
  EXPECT_FALSE(std::filesystem::exists(dir.file("profiles.key")));
  ASSERT_TRUE(saveTo(oneProfile(), dir.str(), *fs, *protector));
  std::string key = testing::readAll(dir.file("profiles.key"));
  EXPECT_EQ(key.size(), 32u);
  ASSERT_TRUE(saveTo(oneProfile(), dir.str(), *fs, *protector));
  EXPECT_EQ(testing::readAll(dir.file("profiles.key")), key);
  EXPECT_EQ(dir.names().size(), 2u);
}

TEST(StoreLinux, FileUnderAnotherKeyOrWithoutKeyDoesNotOpen) {
  ScratchDir mine, theirs;
  auto fs = systemFileSystem();
  auto myProtector = systemProtector(mine.str());
  auto theirProtector = systemProtector(theirs.str());
  ASSERT_TRUE(saveTo(oneProfile(), mine.str(), *fs, *myProtector));
  ASSERT_TRUE(saveTo(oneProfile(), theirs.str(), *fs, *theirProtector));
  // Their file copied over mine.
  const std::string foreign = testing::readAll(theirs.file("profiles.dat"));
  testing::writeAll(mine.file("profiles.dat"), foreign);
  auto s = loadFrom(mine.str(), *fs, *myProtector);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "не удалось расшифровать профили: данные повреждены или зашифрованы другим ключом");
  EXPECT_EQ(testing::readAll(mine.file("profiles.dat")), foreign);

  std::filesystem::remove(theirs.file("profiles.key"));
  s = loadFrom(theirs.str(), *fs, *theirProtector);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("не удалось расшифровать профили: profiles.key: "))
      << s.error().message();
  EXPECT_EQ(s.error().posixCode(), ENOENT);

  testing::writeAll(theirs.file("profiles.key"), "short");
  s = loadFrom(theirs.str(), *fs, *theirProtector);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "не удалось расшифровать профили: profiles.key: неверный размер ключа");
  // A damaged key also stops saving rather than replacing it.
  EXPECT_FALSE(saveTo(oneProfile(), theirs.str(), *fs, *theirProtector));
  EXPECT_EQ(testing::readAll(theirs.file("profiles.key")), "short");
}

}  // namespace
}  // namespace tv::store
