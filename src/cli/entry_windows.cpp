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

}  // namespace tv::cli

// Arguments arrive as UTF-16 and are handed on as UTF-8; the console is told
// to show UTF-8 so Russian messages read correctly.
int wmain(int argc, wchar_t** argv) {
  if (auto st = tv::hardenProcess(); !st) {
    std::cerr << st.error().message() << "\n";
    return 1;
  }
  SetConsoleOutputCP(CP_UTF8);
  (void)tv::keepSecretsInProcess();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(tv::fromWide(argv[i]));
  return tv::cli::run(args);
}
