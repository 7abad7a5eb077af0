// Windows: the store lives in the user's Local AppData folder under Torvane,
// protected with DPAPI for the current user.
//
// The desktop program runs as administrator, and every unelevated program of
// the user can change that folder: it could turn the folder, or a folder
// above it, into a junction or symbolic link to a protected place, so that
// the elevated program creates or replaces files there. So no component of
// the folder's path may be a reparse point when the folder is used, and the
// files in it are opened as themselves (FILE_FLAG_OPEN_REPARSE_POINT) and
// refused when they are links.
#include <windows.h>
// after windows.h
#include <knownfolders.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "store/messages.h"
#include "store/seams.h"

namespace tv::store {
namespace {

// Reads the thread's last error code, so it has to run before any other API call that could
// replace it. The failure paths below that still have to close a handle store the result first.
Error lastError() { return Error::windows(GetLastError()); }

HANDLE toHandle(FileSystem::Handle h) { return reinterpret_cast<HANDLE>(h); }

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Refuses a path any of whose existing components (the drive's root aside)
// is a junction or a symbolic link.
Status refuseLinks(const std::wstring& path) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && !isSeparator(path[i])) continue;
    std::wstring part = path.substr(0, i);
    if (part.size() <= 3 && part.size() >= 2 && part[1] == L':') continue;  // a drive and its root
    if (part.size() <= 2 && isSeparator(part[0])) continue;                 // the start of a UNC path
    DWORD attrs = GetFileAttributesW(part.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) continue;  // not there (yet)
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return Error(kTextFolderIsLink + fromWide(part));
  }
  return {};
}

std::wstring folderOf(const std::wstring& file) {
  auto sep = file.find_last_of(L"\\/");
  return sep == std::wstring::npos ? std::wstring() : file.substr(0, sep);
}

// Opened as itself: a link is refused, not followed.
Result<HANDLE> openNoLink(const std::wstring& path, DWORD access, DWORD share, DWORD disposition) {
  if (auto st = refuseLinks(folderOf(path)); !st) return st.error();
  HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    Error e = lastError();
    CloseHandle(h);
    return e;
  }
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    return Error(kTextFolderIsLink + fromWide(path));
  }
  return h;
}

// How long a replace waits for a reader that holds the file without sharing
// its deletion (a virus scanner or an indexer opening the new file).
constexpr DWORD kReplaceRetryMs = 2000;
constexpr DWORD kReplaceStepMs = 20;

bool isTransientSharing(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED || code == ERROR_LOCK_VIOLATION;
}

class Win32FileSystem final : public FileSystem {
 public:
  // Shares deletion too, so that a save can replace the file while it is read.
  Result<std::optional<Bytes>> readFile(const std::string& path, std::size_t limit) override {
    auto opened = openNoLink(toWide(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
    if (!opened) {
      if (opened.error().hasWindowsCode(ERROR_FILE_NOT_FOUND)) return std::optional<Bytes>();
      return std::move(opened).error();
    }
    HANDLE h = *opened;
    Bytes out;
    std::uint8_t buf[65536];
    while (out.size() < limit) {
      DWORD want = static_cast<DWORD>(std::min(sizeof buf, limit - out.size()));
      DWORD got = 0;
      if (!ReadFile(h, buf, want, &got, nullptr)) {
        Error e = lastError();
        CloseHandle(h);
        return e;
      }
      if (got == 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    SecureZeroMemory(buf, sizeof buf);
    CloseHandle(h);
    return std::optional<Bytes>(std::move(out));
  }

  Result<std::optional<Handle>> createExclusive(const std::string& path) override {
    auto created = openNoLink(toWide(path), GENERIC_WRITE, 0, CREATE_NEW);
    if (!created) {
      if (created.error().hasWindowsCode(ERROR_FILE_EXISTS) || created.error().hasWindowsCode(ERROR_ALREADY_EXISTS))
        return std::optional<Handle>();
      return std::move(created).error();
    }
    return std::optional<Handle>(reinterpret_cast<Handle>(*created));
  }

  Status write(Handle h, std::span<const std::uint8_t> data) override {
    while (!data.empty()) {
      // WriteFile takes a 32-bit length, so the data goes out in pieces of at most 1 GiB: 2.5 GiB
      // become 1, 1 and 0.5.
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
      DWORD done = 0;
      if (!WriteFile(toHandle(h), data.data(), chunk, &done, nullptr)) return lastError();
      // A write that succeeds without taking a byte would keep this loop running forever, so it
      // counts as a failure.
      if (done == 0) return Error::windows(ERROR_WRITE_FAULT);
      data = data.subspan(done);
    }
    return {};
  }

  Status flush(Handle h) override {
    if (!FlushFileBuffers(toHandle(h))) return lastError();
    return {};
  }

  Status close(Handle h) override {
    if (!CloseHandle(toHandle(h))) return lastError();
    return {};
  }

  // Replacing a file that another handle holds without sharing its deletion
  // fails with a sharing violation (or access denied); such holds are
  // brief, so the replace is tried again for a while.
  Status replace(const std::string& from, const std::string& to) override {
    std::wstring target = toWide(to);
    if (auto st = refuseLinks(folderOf(target)); !st) return st;
    DWORD waited = 0;
    for (;;) {
      if (MoveFileExW(toWide(from).c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return {};
      DWORD code = GetLastError();
      if (!isTransientSharing(code) || waited >= kReplaceRetryMs) return Error::windows(code);
      Sleep(kReplaceStepMs);
      waited += kReplaceStepMs;
    }
  }

  Status remove(const std::string& path) override {
    if (!DeleteFileW(toWide(path).c_str())) return lastError();
    return {};
  }
};

// Takes over a buffer that DPAPI allocated, which must be released with LocalFree. It is wiped
// first because after unprotect it holds the plain text.
Bytes takeBlob(DATA_BLOB& blob) {
  Bytes out(blob.pbData, blob.pbData + blob.cbData);
  SecureZeroMemory(blob.pbData, blob.cbData);
  LocalFree(blob.pbData);
  blob.pbData = nullptr;
  return out;
}

class DpapiProtector final : public Protector {
 public:
  Result<Bytes> protect(std::span<const std::uint8_t> plain) override {
    DATA_BLOB in{static_cast<DWORD>(plain.size()), const_cast<BYTE*>(plain.data())};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return lastError();
    return takeBlob(out);
  }

  Result<Bytes> unprotect(std::span<const std::uint8_t> sealed) override {
    DATA_BLOB in{static_cast<DWORD>(sealed.size()), const_cast<BYTE*>(sealed.data())};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
      return lastError().wrap(kTextCannotDecryptWindows);
    return takeBlob(out);
  }
};

// Creates path and its missing parents; an existing folder is fine.
Status makeDirs(const std::wstring& path) {
  // Each prefix that ends at a separator is created in turn, then the whole path. For C:\Users\a
  // the steps are "C:" at 2, which is skipped, "C:\Users" at 8 and the full path at 10.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && !isSeparator(path[i])) continue;
    std::wstring part = path.substr(0, i);
    if (part.size() == 2 && part[1] == L':') continue;  // a drive
    if (!CreateDirectoryW(part.c_str(), nullptr)) {
      DWORD code = GetLastError();
      // Failures on parents are passed over, since a parent may exist already or be closed to this
      // user. If one is really missing, creating the last part fails and reports it.
      if (i == path.size() && code != ERROR_ALREADY_EXISTS) return Error::windows(code);
    }
  }
  // ERROR_ALREADY_EXISTS also comes back when a plain file has this name, so the result is checked
  // to be a folder.
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return lastError();
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return Error::windows(ERROR_DIRECTORY);
  return {};
}

std::wstring envVar(const wchar_t* name) {
  // The size asked for here includes the closing null, while the second call returns the length
  // without it. For "abc" that is 4 and then 3, and the resize drops the extra character. An unset
  // variable gives an empty string.
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return v;
}

}  // namespace

std::string joinPath(const std::string& dir, std::string_view name) {
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + std::string(name);
  return dir + "\\" + std::string(name);
}

std::unique_ptr<FileSystem> systemFileSystem() { return std::make_unique<Win32FileSystem>(); }

// The folder is not used, because DPAPI manages its own keys and nothing has to be kept beside the
// data.
std::unique_ptr<Protector> systemProtector(const std::string&) { return std::make_unique<DpapiProtector>(); }

// A relative TORVANE_HOME is made absolute against the current folder: a
// library is loaded and files are named by full path only.
Result<std::string> directory() {
  std::wstring dir = envVar(L"TORVANE_HOME");
  if (!dir.empty()) {
    DWORD n = GetFullPathNameW(dir.c_str(), 0, nullptr, nullptr);
    if (n == 0) return lastError();
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(dir.c_str(), n, full.data(), nullptr);
    if (n == 0 || n >= full.size()) return lastError();
    full.resize(n);
    dir = std::move(full);
  } else {
    PWSTR base = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &base);
    if (FAILED(hr)) {
      CoTaskMemFree(base);
      return Error::windows(static_cast<std::uint32_t>(hr));
    }
    dir = std::wstring(base) + L"\\Torvane";
    CoTaskMemFree(base);
  }
  while (dir.size() > 3 && isSeparator(dir.back())) dir.pop_back();
  if (auto st = refuseLinks(dir); !st) return st.error();
  if (auto st = makeDirs(dir); !st) return st.error();
  if (auto st = refuseLinks(dir); !st) return st.error();
  return fromWide(dir);
}

Result<Lock> lockDirectory(const std::string& dir) {
  auto opened = openNoLink(toWide(joinPath(dir, kLockName)), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS);
  if (!opened) return std::move(opened).error();
  HANDLE h = *opened;
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    Error e = lastError();
    CloseHandle(h);
    return e;
  }
  return Lock(reinterpret_cast<std::uintptr_t>(h));
}

void Lock::release() {
  if (handle_ == 0) return;
  HANDLE h = toHandle(handle_);
  OVERLAPPED at{};
  // Must name the same range that lockDirectory locked. Closing alone would also drop the lock,
  // but Windows does not promise how soon.
  UnlockFileEx(h, 0, 1, 0, &at);
  CloseHandle(h);
  handle_ = 0;
}

}  // namespace tv::store
