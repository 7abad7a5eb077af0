#include <openssl/crypto.h>

#include "base/harden.h"

namespace tv {

Status hardenProcess() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) return Error("OpenSSL: initialisation failed");
  return {};
}

}  // namespace tv
