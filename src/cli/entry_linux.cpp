#include <clocale>
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  return tv::cli::run(std::vector<std::string>(argv + 1, argv + argc));
}
