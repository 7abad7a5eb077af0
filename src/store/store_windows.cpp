// Windows: the store lives in the user's Local AppData folder under Torvane,
// protected with DPAPI for the current user.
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

Error lastError() { return Error::windows(GetLastError()); }

HANDLE toHandle(FileSystem::Handle h) { return reinterpret_cast<HANDLE>(h); }

class Win32FileSystem final : public FileSystem {
 public:
  Result<std::optional<Bytes>> readFile(const std::string& path, std::size_t limit) override {
    HANDLE h = CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      if (code == ERROR_FILE_NOT_FOUND) return std::optional<Bytes>();
      return Error::windows(code);
    }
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
    HANDLE h = CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return std::optional<Handle>();
      return Error::windows(code);
    }
    return std::optional<Handle>(reinterpret_cast<Handle>(h));
  }

  Status write(Handle h, std::span<const std::uint8_t> data) override {
    while (!data.empty()) {
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
      DWORD done = 0;
      if (!WriteFile(toHandle(h), data.data(), chunk, &done, nullptr)) return lastError();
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

  Status replace(const std::string& from, const std::string& to) override {
    if (!MoveFileExW(toWide(from).c_str(), toWide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return lastError();
    return {};
  }

  Status remove(const std::string& path) override {
    if (!DeleteFileW(toWide(path).c_str())) return lastError();
    return {};
  }
};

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

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Creates path and its missing parents; an existing folder is fine.
Status makeDirs(const std::wstring& path) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && !isSeparator(path[i])) continue;
    std::wstring part = path.substr(0, i);
    if (part.size() == 2 && part[1] == L':') continue;  // a drive
    if (!CreateDirectoryW(part.c_str(), nullptr)) {
      DWORD code = GetLastError();
      if (i == path.size() && code != ERROR_ALREADY_EXISTS) return Error::windows(code);
    }
  }
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return lastError();
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return Error::windows(ERROR_DIRECTORY);
  return {};
}

std::wstring envVar(const wchar_t* name) {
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

std::unique_ptr<Protector> systemProtector(const std::string&) { return std::make_unique<DpapiProtector>(); }

Result<std::string> directory() {
  std::wstring dir = envVar(L"TORVANE_HOME");
  if (dir.empty()) {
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
  if (auto st = makeDirs(dir); !st) return st.error();
  return fromWide(dir);
}

Result<Lock> lockDirectory(const std::string& dir) {
  HANDLE h = CreateFileW(toWide(joinPath(dir, kLockName)).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError();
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
  UnlockFileEx(h, 0, 1, 0, &at);
  CloseHandle(h);
  handle_ = 0;
}

}  // namespace tv::store
