// Any text handed to open must give a profile or a message, never a crash;
// a profile that opens seals and opens again to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "profile/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = tv::profile::open(text);
  if (!p) {
    if (p.error().message().empty()) std::abort();
    return 0;
  }
  auto link = tv::profile::seal(*p);
  if (!link) std::abort();
  auto again = tv::profile::open(*link);
  if (!again || !(*again == *p)) std::abort();
  return 0;
}
