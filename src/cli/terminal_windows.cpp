#include <windows.h>

#include <iostream>

#include "cli/terminal.h"

namespace tv::cli {

bool inputIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool readTerminalLine(std::string& out, bool echo) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  bool restore = false;
  if (!echo && GetConsoleMode(in, &saved))
    restore = SetConsoleMode(in, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
  bool ok = static_cast<bool>(std::getline(std::cin, out));
  if (restore) {
    SetConsoleMode(in, saved);
    std::cerr << "\n";
  }
  if (ok && !out.empty() && out.back() == '\r') out.pop_back();
  return ok;
}

}  // namespace tv::cli
