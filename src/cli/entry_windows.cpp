#include <windows.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "base/harden.h"
#include "base/secrets.h"
#include "base/text.h"
#include "cli/cli.h"

namespace tv::cli {

// Ctrl+C, Ctrl+Break and termination requests.
std::vector<int> stopSignals() { return {SIGINT, SIGTERM, SIGBREAK}; }
std::vector<int> diagnosticsSignals() { return {}; }

// Without elevation the adapter's routes and addresses are refused with
// ERROR_ACCESS_DENIED (CreateIpForwardEntry2 documentation), after the
// driver download and the overlay start.
bool mayConfigureNetwork() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION e{};
  DWORD size = 0;
  BOOL ok = GetTokenInformation(token, TokenElevation, &e, sizeof e, &size);
  CloseHandle(token);
  return ok && e.TokenIsElevated;
}

}  // namespace tv::cli

// Arguments arrive as UTF-16 and are handed on as UTF-8; the console is told
// to show UTF-8 so Russian messages read correctly, and is given its own
// code page back at the end (it is the user's console, not ours).
int wmain(int argc, wchar_t** argv) {
  if (auto st = tv::hardenProcess(); !st) {
    std::cerr << st.error().message() << "\n";
    return 1;
  }
  UINT codePage = GetConsoleOutputCP();
  SetConsoleOutputCP(CP_UTF8);
  (void)tv::keepSecretsInProcess();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(tv::fromWide(argv[i]));
  int code = tv::cli::run(args);
  if (codePage) SetConsoleOutputCP(codePage);
  return code;
}
