#include <windows.h>

#include "helpers.h"

namespace tv::store::testing {

void setEnv(const char* name, const std::string& value) {
  SetEnvironmentVariableW(toWide(name).c_str(), value.empty() ? nullptr : toWide(value).c_str());
}

}  // namespace tv::store::testing
