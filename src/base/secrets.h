// Keeping the keys a process holds inside it: no core file of it is written
// and (on Linux) other processes of the same user cannot read its memory.
#pragma once

#include <string>

#include "base/result.h"
#include "base/text.h"

namespace tv {

// Call once, early in main, before any key is read.
Status keepSecretsInProcess();

// Overwrites what held a secret (in a way the compiler keeps); the size stays.
void wipe(std::string& s);
void wipe(Bytes& b);

}  // namespace tv
