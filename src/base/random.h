// The cryptographic random source.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "base/text.h"

namespace tv {

// Fills out with random bytes from the operating system's CSPRNG (via OpenSSL).
Status randomBytes(std::span<std::uint8_t> out);
Result<Bytes> randomBytes(std::size_t n);
// For callers that cannot go on without randomness: a failure ends the process.
Bytes mustRandomBytes(std::size_t n);

}  // namespace tv
