#include <clocale>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "base/harden.h"
#include "base/secrets.h"
#include "cli/cli.h"

namespace tv::cli {

// SIGPIPE: `torvane connect | head -n1` once head has gone; SIGHUP: the
// terminal closed.
std::vector<int> stopSignals() { return {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}; }
std::vector<int> diagnosticsSignals() { return {SIGUSR1}; }
// The system's own errors say what is missing (root or CAP_NET_ADMIN).
bool mayConfigureNetwork() { return true; }

}  // namespace tv::cli

int main(int argc, char** argv) {
  if (auto st = tv::hardenProcess(); !st) {
    std::cerr << st.error().message() << "\n";
    return 1;
  }
  std::setlocale(LC_ALL, "C.UTF-8");
  if (auto st = tv::keepSecretsInProcess(); !st) {
    std::cerr << st.error().message() << "\n";
    return 1;
  }
  return tv::cli::run(std::vector<std::string>(argv + 1, argv + argc));
}
