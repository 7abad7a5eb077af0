/*
 * Draws random bytes from OpenSSL: the span form does the work, the sized form allocates the
 * buffer and passes on the error, and mustRandomBytes aborts instead of returning one.
 */
#include "base/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace tv {

Status randomBytes(std::span<std::uint8_t> out) {
  // An empty request succeeds without asking OpenSSL.
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Error(std::string("random source: ") + buf);
  }
  return {};
}

Result<Bytes> randomBytes(std::size_t n) {
  Bytes b(n);
  if (auto st = randomBytes(b); !st) return st.error();
  return b;
}

Bytes mustRandomBytes(std::size_t n) {
  auto r = randomBytes(n);
  if (!r) {
    std::fprintf(stderr, "fatal: %s\n", r.error().what());
    std::abort();
  }
  return std::move(r).value();
}

}  // namespace tv
