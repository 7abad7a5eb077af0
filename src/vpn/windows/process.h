// Hidden helper programs on Windows (netsh): started without a window, their
// standard output and error collected into one buffer, bound to a context.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace tv::vpn::win {

// One argument quoted so that the C runtime's command-line parser (and
// CommandLineToArgvW) gives it back unchanged.
std::wstring quoteArgument(std::wstring_view arg);
// The program's path followed by the quoted arguments, space separated.
std::wstring commandLine(std::wstring_view program, const std::vector<std::wstring>& args);

// Runs the program (a full path; nothing is looked up) with its window
// hidden and waits for it to end. The child and everything it starts run in
// a job object: when ctx ends they are all terminated. `output` receives what
// the program wrote to its standard output and error, as written. Errors:
// the start failure (a Windows error), "exit status N", or ctx's error when
// the program was killed.
Status runHidden(const Context& ctx, const std::wstring& program, const std::vector<std::wstring>& args,
                 std::string& output);

}  // namespace tv::vpn::win
