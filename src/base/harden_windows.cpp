#include <windows.h>

#include <openssl/crypto.h>

#include "base/harden.h"

namespace tv {

Status hardenProcess() {
  // The default search for every later LoadLibrary without LOAD_LIBRARY_SEARCH
  // flags, delay-loaded imports included: System32 alone (learn.microsoft.com,
  // SetDefaultDllDirectories; LOAD_LIBRARY_SEARCH_SYSTEM32 is 0x800).
  if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) return Error::windows(GetLastError());
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) return Error("OpenSSL: initialisation failed");
  return {};
}

}  // namespace tv
