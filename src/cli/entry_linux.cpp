#include <clocale>
#include <iostream>
#include <string>
#include <vector>

#include "base/secrets.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  if (auto st = tv::keepSecretsInProcess(); !st) {
    std::cerr << st.error().message() << "\n";
    return 1;
  }
  return tv::cli::run(std::vector<std::string>(argv + 1, argv + argc));
}
