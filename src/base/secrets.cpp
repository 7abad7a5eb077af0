/*
 * Each form passes the buffer's current size, not its capacity, to OPENSSL_cleanse and skips empty
 * buffers.
 */
#include "base/secrets.h"

#include <openssl/crypto.h>

namespace tv {

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

void wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

void wipe(std::span<std::uint8_t> b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

}  // namespace tv
