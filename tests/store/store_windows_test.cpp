// The Windows store folder on the real file system (under Wine in CI): its
// path, saves while the file is held open by a reader, and links where the
// folder or a file of it should be.
#include <windows.h>
// after windows.h
#include <winioctl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>
#include <thread>

#include "helpers.h"
#include "store/messages.h"
#include "store/store.h"

namespace tv::store {
namespace {

using testing::ScratchDir;
using testing::setEnv;

struct HomeGuard {
  ~HomeGuard() { setEnv("TORVANE_HOME", ""); }
};

TEST(WindowsStore, ARelativeHomeBecomesAbsolute) {
  HomeGuard guard;
  ScratchDir dir;
  wchar_t saved[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, saved);
  ASSERT_TRUE(SetCurrentDirectoryW(toWide(dir.str()).c_str()));
  struct Case {
    const char* home;
    std::string want;  // below the scratch folder
  };
  for (const Case& c : {Case{"profiles", "\\profiles"}, Case{".\\a\\..\\b", "\\b"}, Case{"c\\", "\\c"}}) {
    SCOPED_TRACE(c.home);
    setEnv("TORVANE_HOME", c.home);
    auto d = directory();
    ASSERT_TRUE(d) << d.error().message();
    std::wstring full(MAX_PATH, L'\0');
    full.resize(GetFullPathNameW(toWide(dir.str()).c_str(), MAX_PATH, full.data(), nullptr));
    EXPECT_EQ(*d, fromWide(full) + c.want);
    EXPECT_TRUE(std::filesystem::is_directory(*d));
  }
  SetCurrentDirectoryW(saved);
}

class WindowsSave : public ::testing::Test {
 protected:
  void SetUp() override {
    setEnv("TORVANE_HOME", dir.str());
    first.seed = std::string(64, 'a');
    second.seed = std::string(64, 'b');
    ASSERT_TRUE(save(first));
  }
  void TearDown() override { setEnv("TORVANE_HOME", ""); }

  HANDLE openData(DWORD share) {
    return CreateFileW(dir.file(std::string(kFileName)).wstring().c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }

  ScratchDir dir;
  Store first, second;
};

TEST_F(WindowsSave, WaitsForAReaderThatSharesNoDeletionToLetGo) {
  // A scanner's way of reading: the replace fails while it holds the file,
  // and the save tries again until it has let go.
  HANDLE scanner = openData(FILE_SHARE_READ);
  ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
  std::atomic<bool> done = false;
  Status result;
  std::thread saver([&] {
    result = save(second);
    done = true;
  });
  // The temporary file is written before the replace is first tried; the
  // scanner lets go once it is there.
  while (!done && !dir.hasTempFiles()) Sleep(1);
  CloseHandle(scanner);
  saver.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(dir.hasTempFiles());
  auto loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->seed, second.seed);
}

// A directory junction from `link` to `target`, or false where the file
// system cannot make one (Wine 8 cannot: the test is for real Windows).
bool makeJunction(const std::wstring& link, const std::wstring& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::wstring substitute = L"\\??\\" + target;
  // REPARSE_DATA_BUFFER for IO_REPARSE_TAG_MOUNT_POINT: tag, data length,
  // reserved, then substitute and print names (offsets and lengths in bytes),
  // the names themselves with their terminators.
  std::vector<BYTE> buf(8 + 8 + (substitute.size() + 1 + target.size() + 1) * sizeof(wchar_t));
  auto put16 = [&](std::size_t at, std::size_t v) {
    buf[at] = static_cast<BYTE>(v);
    buf[at + 1] = static_cast<BYTE>(v >> 8);
  };
  DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buf.data(), &tag, 4);
  put16(4, buf.size() - 8);
  put16(8, 0);
  put16(10, substitute.size() * sizeof(wchar_t));
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));
  put16(14, target.size() * sizeof(wchar_t));
  std::memcpy(buf.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buf.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), target.c_str(),
              (target.size() + 1) * sizeof(wchar_t));
  DWORD got = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0, &got,
                            nullptr);
  CloseHandle(h);
  return ok && (GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST(WindowsStore, AFolderThatIsAJunctionIsRefusedAndNothingIsWrittenThroughIt) {
  HomeGuard guard;
  ScratchDir dir;
  std::filesystem::create_directories(dir.file("protected"));
  std::wstring link = dir.file("home").wstring();
  std::wstring full(MAX_PATH, L'\0');
  full.resize(GetFullPathNameW(dir.file("protected").wstring().c_str(), MAX_PATH, full.data(), nullptr));
  if (!makeJunction(link, full)) GTEST_SKIP() << "no junctions on this file system";
  for (const std::string& home : {fromWide(link), fromWide(link) + "\\below"}) {
    SCOPED_TRACE(home);
    setEnv("TORVANE_HOME", home);
    Store s;
    s.seed = std::string(64, 'c');
    auto st = save(s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), kTextFolderIsLink + fromWide(link));
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("protected")));
  }
}

}  // namespace
}  // namespace tv::store
