#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "cli/terminal.h"

namespace tv::cli {

bool inputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

bool readTerminalLine(std::string& out, bool echo) {
  termios saved{};
  bool restore = false;
  if (!echo && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    restore = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  bool ok = static_cast<bool>(std::getline(std::cin, out));
  if (restore) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (ok && !out.empty() && out.back() == '\r') out.pop_back();
  return ok;
}

}  // namespace tv::cli
