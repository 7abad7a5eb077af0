// The profile JSON reader: no crash on any input, and what it reads it can
// write and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "profile/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = tv::profile::readJson(text);
  if (!p) return 0;
  (void)tv::profile::validate(*p);
  auto back = tv::profile::readJson(tv::profile::toJson(*p));
  if (!back || !(*back == *p)) std::abort();
  return 0;
}
