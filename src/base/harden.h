// What every program does first, before it reads anything from outside:
// nothing named by the environment or found beside the executable is loaded
// into the process.
//
// - OpenSSL reads no configuration file (OPENSSL_CONF or its built-in folder
//   could name provider or engine modules to load): the library is marked as
//   configured with its defaults.
// - Windows: DLLs loaded by name come from System32 only, never from the
//   executable's folder, the current folder or PATH; with the delay-loaded
//   imports (src/base/CMakeLists.txt) that covers every DLL but those the
//   system keeps among its KnownDLLs.
#pragma once

#include "base/result.h"

namespace tv {

// Call first thing in main, before any other library call.
Status hardenProcess();

}  // namespace tv
