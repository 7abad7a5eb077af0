#include <windows.h>

#include <iostream>
#include <iterator>
#include <string>

#include "base/text.h"

#include "cli/terminal.h"

namespace tv::cli {

bool inputIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

// From a console the line is read as UTF-16 (ReadConsoleW), whatever the
// console's input code page (866 on a Russian system), so a Cyrillic
// password reaches the server as the user typed it. From a pipe or file the
// bytes are taken as they come (UTF-8).
bool readTerminalLine(std::string& out, bool echo) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  if (!GetConsoleMode(in, &saved)) {
    bool ok = static_cast<bool>(std::getline(std::cin, out));
    if (ok && !out.empty() && out.back() == '\r') out.pop_back();
    return ok;
  }
  bool restore = !echo && SetConsoleMode(in, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
  std::wstring line;
  bool ok = false;
  for (;;) {
    wchar_t buf[256];
    DWORD got = 0;
    if (!ReadConsoleW(in, buf, static_cast<DWORD>(std::size(buf)), &got, nullptr) || got == 0) break;
    line.append(buf, got);
    if (line.find(L'\n') != std::wstring::npos) {
      ok = true;
      break;
    }
  }
  if (restore) {
    SetConsoleMode(in, saved);
    std::cerr << "\n";
  }
  if (auto nl = line.find(L'\n'); nl != std::wstring::npos) line.resize(nl);
  if (!line.empty() && line.back() == L'\r') line.pop_back();
  ok = ok || !line.empty();
  out = fromWide(line);
  SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
  return ok;
}

}  // namespace tv::cli
