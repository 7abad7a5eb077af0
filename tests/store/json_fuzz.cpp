// The store's JSON reader: no crash on any plaintext, and a store it reads
// writes and reads back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto s = tv::store::fromJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!s) {
    if (s.error().message().empty()) std::abort();
    return 0;
  }
  (void)s->validate();
  auto back = tv::store::fromJson(tv::store::toJson(*s));
  if (!back || !(*back == *s)) std::abort();
  return 0;
}
