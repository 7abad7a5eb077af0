// The Windows files of the driver folder, on the real file system (under
// Wine in CI): folders that only administrators can change, and the library
// loaded through a handle that keeps it as it was checked.
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "driver/driver.h"
#include "driver/helpers.h"
#include "driver/messages.h"

namespace tv::driver::test {
namespace {

std::wstring wide(const std::string& s) { return toWide(s); }

// What checkPrivate judges once it has read the folder's descriptor. (Wine
// keeps no descriptor for a folder: it reports the current user as owner
// whatever was asked for, so the reading itself is for real Windows.)
TEST(WindowsFiles, AFolderOthersCanChangeOrThatIsNotOwnedByAnAdministratorIsRefused) {
  struct Case {
    const char* what;
    const wchar_t* sddl;
    bool isPrivate;
  };
  const Case cases[] = {
      {"the folders we make", L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)", true},
      {"an installation under Program Files",
       L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464D:P(A;;FA;;;S-1-5-80-956008885-3418522649-"
       L"1831038044-1853292631-2271478464)(A;OICIIO;GA;;;CO)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)",
       true},
      {"a denial for users", L"O:SYD:P(A;OICI;FA;;;SY)(D;;FA;;;BU)", true},
      {"users may add files", L"O:BAD:P(A;OICI;FA;;;BA)(A;;0x2;;;BU)", false},
      {"users may delete entries", L"O:BAD:P(A;OICI;FA;;;BA)(A;;0x40;;;BU)", false},
      {"everyone may change the DACL", L"O:BAD:P(A;OICI;FA;;;BA)(A;;WD;;;WD)", false},
      {"authenticated users may modify", L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;AU)", false},
      {"a user owns it", L"O:BUD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false},
      {"users may write into files made later", L"O:BAD:P(A;OICI;FA;;;BA)(A;OICIIO;FW;;;BU)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd, nullptr))
        << GetLastError();
    auto st = checkFolderDescriptor(sd, "C:\\folder");
    LocalFree(sd);
    EXPECT_EQ(st.ok(), c.isPrivate);
    if (!st) {
      EXPECT_EQ(st.error().message(), std::string(kTextNotPrivate) + "C:\\folder");
    }
  }
}

TEST(WindowsFiles, ANullDaclGrantsEverybodyEverything) {
  SECURITY_DESCRIPTOR sd;
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&sd, admins, FALSE));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
  EXPECT_FALSE(checkFolderDescriptor(&sd, "C:\\folder"));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, FALSE, nullptr, FALSE));  // no DACL at all: the same
  EXPECT_FALSE(checkFolderDescriptor(&sd, "C:\\folder"));
}

TEST(WindowsFiles, AFileIsNoFolderToTrust) {
  TempDir tmp;
  auto fs = systemFileSystem();
  std::string file = joinPath(tmp.path(), "file");
  writeAll(file, bytesFrom("x"));
  auto st = fs->checkPrivate(file);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().hasWindowsCode(ERROR_DIRECTORY));
}

#ifdef TV_MARKER_DLL
TEST(WindowsFiles, TheLibraryIsLoadedOnlyWhenTheBytesItHoldsAreTheExpectedOnes) {
  TempDir tmp;
  auto fs = systemFileSystem();
  Bytes dll = readAll(TV_MARKER_DLL);
  ASSERT_FALSE(dll.empty());
  std::string path = joinPath(tmp.path(), "marker.dll");
  writeAll(path, dll);

  Bytes other = dll;
  other.back() ^= 1;
  auto st = fs->loadLibrary(path, other);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kTextLibraryChanged);
  EXPECT_EQ(GetModuleHandleW(wide(path).c_str()), nullptr);

  // While somebody holds the file open for writing it is not loaded at all.
  HANDLE writer = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(fs->loadLibrary(path, dll));
  CloseHandle(writer);
  EXPECT_EQ(GetModuleHandleW(wide(path).c_str()), nullptr);

  ASSERT_TRUE(fs->loadLibrary(path, dll));
  HMODULE loaded = GetModuleHandleW(wide(path).c_str());
  ASSERT_NE(loaded, nullptr);
  // Pinned: no FreeLibrary unloads it.
  FreeLibrary(loaded);
  FreeLibrary(loaded);
  EXPECT_NE(GetModuleHandleW(wide(path).c_str()), nullptr);
}
#endif

}  // namespace
}  // namespace tv::driver::test
