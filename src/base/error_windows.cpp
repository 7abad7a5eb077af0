#include <windows.h>

#include <cstring>
#include <string>

#include "base/error.h"
#include "base/text.h"

namespace tv {

std::string windowsErrorText(std::uint32_t code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || buf == nullptr) return "Windows error " + std::to_string(code);
  std::wstring w(buf, n);
  LocalFree(buf);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.')) w.pop_back();
  return fromWide(w);
}

std::string posixErrorText(int code) {
  char buf[256];
  if (strerror_s(buf, sizeof buf, code) != 0) return "error " + std::to_string(code);
  return buf;
}

}  // namespace tv
