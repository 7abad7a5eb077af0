#include <cstring>
#include <string>

#include "base/error.h"

namespace tv {

std::string windowsErrorText(std::uint32_t code) { return "Windows error " + std::to_string(code); }

std::string posixErrorText(int code) {
  char buf[256];
  // GNU strerror_r: the result may point at buf or at a static string.
  return strerror_r(code, buf, sizeof buf);
}

}  // namespace tv
