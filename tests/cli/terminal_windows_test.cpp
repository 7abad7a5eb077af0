// Reading a line from the Windows console: what the user typed reaches the
// program as UTF-8 whatever the console's input code page, with and without
// echo.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/terminal.h"

namespace tv::cli {
namespace {

// The process's console input, made when the test runs without one (a
// process started without a console's input may still be attached to one
// it cannot read: it lets go of that first).
HANDLE consoleInput() {
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE && (FreeConsole(), AllocConsole()))
    in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
  return in;
}

// Key presses for each character, as a keyboard would give them; false when
// the console takes no written input (Wine's console without a terminal).
bool type(HANDLE in, const std::wstring& text) {
  std::vector<INPUT_RECORD> keys;
  for (wchar_t c : text) {
    INPUT_RECORD r{};
    r.EventType = KEY_EVENT;
    r.Event.KeyEvent.bKeyDown = TRUE;
    r.Event.KeyEvent.wRepeatCount = 1;
    r.Event.KeyEvent.wVirtualKeyCode = c == L'\r' ? VK_RETURN : 0;
    r.Event.KeyEvent.uChar.UnicodeChar = c;
    keys.push_back(r);
    r.Event.KeyEvent.bKeyDown = FALSE;
    keys.push_back(r);
  }
  DWORD written = 0;
  return WriteConsoleInputW(in, keys.data(), static_cast<DWORD>(keys.size()), &written) && written == keys.size();
}

TEST(WindowsTerminal, ACyrillicLineArrivesAsUtf8WithTheInputCodePageAtItsOem) {
  HANDLE in = consoleInput();
  if (in == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no console here";
  HANDLE saved = GetStdHandle(STD_INPUT_HANDLE);
  SetStdHandle(STD_INPUT_HANDLE, in);
  UINT cp = GetConsoleCP();
  SetConsoleCP(866);  // a Russian system's
  for (bool echo : {false, true}) {
    SCOPED_TRACE(echo);
    FlushConsoleInputBuffer(in);
    if (!type(in, L"пароль Ёж 1\r")) GTEST_SKIP() << "this console takes no written input";
    std::string line;
    ASSERT_TRUE(readTerminalLine(line, echo));
    EXPECT_EQ(line, "пароль Ёж 1");
  }
  SetConsoleCP(cp);
  SetStdHandle(STD_INPUT_HANDLE, saved);
  CloseHandle(in);
}

}  // namespace
}  // namespace tv::cli
