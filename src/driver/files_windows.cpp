// Windows files for the driver folder: folders that only administrators can
// change, and the library loaded through a handle that keeps it unchanged
// until it is mapped. Files are written plain (never read-only).
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <memory>

#include "driver/driver.h"
#include "driver/messages.h"

namespace tv::driver {
namespace {

Error lastError() { return Error::windows(GetLastError()); }

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// What a folder we make gets: owner Administrators, and a protected DACL
// (nothing inherited from the parent) giving SYSTEM and Administrators full
// control and Users read and execute, for the folder, its subfolders and
// files (OI, CI). SDDL: learn.microsoft.com/windows/win32/secauthz/ace-strings
// and security-descriptor-string-format ("FA" FILE_ALL_ACCESS, "FR" file read,
// "FX" file execute; "SY", "BA", "BU"; "P" protected).
constexpr const wchar_t* kPrivateFolderSddl = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)";

// TrustedInstaller, the owner of system folders:
// NT SERVICE\TrustedInstaller (learn.microsoft.com, well-known SIDs).
constexpr const wchar_t* kTrustedInstallerSid = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// Rights that let a holder change what the folder holds or who may: add or
// replace files (write data / append data are add file / add subfolder on a
// folder), delete or rename entries, change attributes (reparse data among
// them), owner or DACL.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                      FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                      GENERIC_ALL | MAXIMUM_ALLOWED;

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

bool isAdministrative(PSID sid) {
  if (!sid || !IsValidSid(sid)) return false;
  if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return true;
  PSID installer = nullptr;
  if (!ConvertStringSidToSidW(kTrustedInstallerSid, &installer)) return false;
  bool same = EqualSid(sid, installer);
  LocalFree(installer);
  return same;
}

// CREATOR OWNER and CREATOR GROUP stand for whoever creates something inside
// later, which needs write access already.
bool isCreatorPlaceholder(PSID sid) {
  return IsWellKnownSid(sid, WinCreatorOwnerSid) || IsWellKnownSid(sid, WinCreatorGroupSid);
}

Status notPrivate(const std::string& dir) { return Error(kTextNotPrivate + dir); }

}  // namespace

Status checkFolderDescriptor(const void* descriptor, const std::string& shown) {
  auto* sd = const_cast<void*>(descriptor);
  PSID owner = nullptr;
  BOOL ownerDefaulted = FALSE;
  BOOL present = FALSE;
  PACL dacl = nullptr;
  BOOL daclDefaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &owner, &ownerDefaulted)) return lastError();
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &daclDefaulted)) return lastError();
  // No DACL, or a null one, grants everybody everything.
  if (!isAdministrative(owner) || !present || !dacl) return notPrivate(shown);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) return lastError();
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return notPrivate(shown);  // object and callback ACEs: not ours
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    PSID sid = &ace->SidStart;
    if ((ace->Mask & kChangeRights) == 0 || isAdministrative(sid)) continue;
    if ((header->AceFlags & INHERIT_ONLY_ACE) && isCreatorPlaceholder(sid)) continue;
    return notPrivate(shown);
  }
  return {};
}

namespace {

// The folder's owner and DACL as the system reports them.
Status checkFolderSecurity(const std::wstring& path, const std::string& shown) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD code =
      GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, nullptr, nullptr, &sd);
  if (code != ERROR_SUCCESS) return Error::windows(code);
  std::unique_ptr<void, LocalFreer> hold(sd);
  return checkFolderDescriptor(sd, shown);
}

// One folder with the private descriptor; ERROR_ALREADY_EXISTS when there.
DWORD createPrivateFolder(const std::wstring& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateFolderSddl, SDDL_REVISION_1, &sd, nullptr))
    return GetLastError();
  std::unique_ptr<void, LocalFreer> hold(sd);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  return CreateDirectoryW(path.c_str(), &sa) ? ERROR_SUCCESS : GetLastError();
}

// At most limit bytes from h.
Result<Bytes> readAll(HANDLE h, std::size_t limit) {
  Bytes out;
  std::uint8_t buf[65536];
  while (out.size() < limit) {
    DWORD want = static_cast<DWORD>(std::min(sizeof buf, limit - out.size()));
    DWORD got = 0;
    if (!ReadFile(h, buf, want, &got, nullptr)) return lastError();
    if (got == 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

class Win32FileSystem final : public FileSystem {
 public:
  Status makeDirs(const std::string& utf8) override {
    std::wstring path = toWide(utf8);
    while (path.size() > 3 && isSeparator(path.back())) path.pop_back();
    for (std::size_t i = 1; i <= path.size(); ++i) {
      if (i != path.size() && !isSeparator(path[i])) continue;
      std::wstring part = path.substr(0, i);
      if (part.size() == 2 && part[1] == L':') continue;       // a drive
      if (part.size() <= 2 && isSeparator(part[0])) continue;  // the start of a UNC path
      if (GetFileAttributesW(part.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
      DWORD code = createPrivateFolder(part);
      if (code != ERROR_SUCCESS && code != ERROR_ALREADY_EXISTS && i == path.size()) return Error::windows(code);
    }
    DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return lastError();
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return Error::windows(ERROR_DIRECTORY);
    return {};
  }

  Status checkPrivate(const std::string& dir) override {
    std::wstring path = toWide(dir);
    while (path.size() > 3 && isSeparator(path.back())) path.pop_back();
    DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return lastError();
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return Error::windows(ERROR_DIRECTORY);
    // A junction or symbolic link: what it points at can change.
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return notPrivate(dir);
    return checkFolderSecurity(path, dir);
  }

  // The handle asks for read access only and shares only reading: while it
  // is open nobody can open the file for writing or deleting (renaming is
  // deleting), and a handle already open for either makes this open fail.
  // The loader's own open asks for no more than reading and executing, so
  // it succeeds beside ours. FILE_FLAG_OPEN_REPARSE_POINT opens a link
  // itself rather than what it points to, and a link is refused.
  Status loadLibrary(const std::string& utf8, std::span<const std::uint8_t> expected) override {
    std::wstring path = toWide(utf8);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError();
    std::unique_ptr<void, decltype(&CloseHandle)> hold(h, &CloseHandle);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return lastError();
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
      return Error(kTextLibraryChanged);
    auto bytes = readAll(h, expected.size() + 1);
    if (!bytes) return std::move(bytes).error();
    if (!std::equal(bytes->begin(), bytes->end(), expected.begin(), expected.end())) return Error(kTextLibraryChanged);
    HMODULE module =
        LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return lastError();
    // Never unloaded: Wintun leaves work behind that runs after its calls.
    HMODULE pinned = nullptr;
    (void)GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                             reinterpret_cast<LPCWSTR>(module), &pinned);
    return {};
  }

  Result<Bytes> readFile(const std::string& path, std::size_t limit) override {
    HANDLE h = CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError();
    auto out = readAll(h, limit);
    CloseHandle(h);
    return out;
  }

  Status writeFile(const std::string& utf8, std::span<const std::uint8_t> data) override {
    std::wstring path = toWide(utf8);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
      // A read-only file in our folder is ours to replace.
      DWORD attrs = GetFileAttributesW(path.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
          SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
        h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      } else {
        SetLastError(ERROR_ACCESS_DENIED);
      }
    }
    if (h == INVALID_HANDLE_VALUE) return lastError();
    while (!data.empty()) {
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
      DWORD done = 0;
      BOOL ok = WriteFile(h, data.data(), chunk, &done, nullptr);
      if (!ok || done == 0) {
        Error e = ok ? Error::windows(ERROR_WRITE_FAULT) : lastError();
        CloseHandle(h);
        return e;
      }
      data = data.subspan(done);
    }
    if (!CloseHandle(h)) return lastError();
    return {};
  }

  Result<std::string> executableDir() override {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return lastError();
      if (n < buf.size()) {
        buf.resize(n);
        break;
      }
      if (buf.size() >= 32768) return Error::windows(ERROR_INSUFFICIENT_BUFFER);
      buf.resize(buf.size() * 2);
    }
    auto sep = buf.find_last_of(L"\\/");
    if (sep == std::wstring::npos) return Error::windows(ERROR_BAD_PATHNAME);
    return fromWide(buf.substr(0, sep));
  }
};

}  // namespace

std::unique_ptr<FileSystem> systemFileSystem() { return std::make_unique<Win32FileSystem>(); }

Result<std::string> machineDirectory() {
  PWSTR base = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &base);
  if (FAILED(hr)) {
    CoTaskMemFree(base);
    return Error::windows(static_cast<std::uint32_t>(hr));
  }
  std::string dir = fromWide(std::wstring(base) + L"\\Torvane");
  CoTaskMemFree(base);
  return dir;
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + std::string(name);
  return dir + "\\" + std::string(name);
}

}  // namespace tv::driver
