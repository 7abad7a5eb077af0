// Reading from the user's terminal (terminal_linux.cpp, terminal_windows.cpp).
#pragma once

#include <string>

namespace tv::cli {

// Whether standard input is a terminal the user types into.
bool inputIsTerminal();
// One line from standard input without its line end. With echoSecret false
// the typed characters are not shown (the terminal's echo is restored after).
bool readTerminalLine(std::string& out, bool echo);

}  // namespace tv::cli
