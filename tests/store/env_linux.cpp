#include <cstdlib>

#include "helpers.h"

namespace tv::store::testing {

void setEnv(const char* name, const std::string& value) {
  if (value.empty()) ::unsetenv(name);
  else ::setenv(name, value.c_str(), 1);
}

}  // namespace tv::store::testing
