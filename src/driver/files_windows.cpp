// Windows files for the driver folder. The folder lives under the user's own
// application data directory, so it inherits that directory's owner-only
// access; files are written plain (never read-only).
#include <windows.h>

#include <algorithm>

#include "driver/driver.h"

namespace tv::driver {
namespace {

Error lastError() { return Error::windows(GetLastError()); }

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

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

  Result<Bytes> readFile(const std::string& path, std::size_t limit) override {
    HANDLE h = CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError();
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

std::string joinPath(const std::string& dir, std::string_view name) {
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + std::string(name);
  return dir + "\\" + std::string(name);
}

}  // namespace tv::driver
