// Keeping the keys a process holds inside it: no core file of it is written
// and (on Linux) other processes of the same user cannot read its memory.
#pragma once

#include "base/result.h"

namespace tv {

// Call once, early in main, before any key is read.
Status keepSecretsInProcess();

}  // namespace tv
