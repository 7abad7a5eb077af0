// Keeping the keys a process holds inside it: no core file of it is written
// and (on Linux) other processes of the same user cannot read its memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "base/text.h"

namespace tv {

// Call once, early in main, before any key is read.
Status keepSecretsInProcess();

// Overwrites what held a secret (in a way the compiler keeps); the size stays.
void wipe(std::string& s);
void wipe(Bytes& b);
void wipe(std::span<std::uint8_t> b);

// An allocator that wipes every block before giving it back, for containers
// that may hold secrets and grow by copying (texts that are parsed or built
// piece by piece): no copy they leave behind keeps the secret.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(p), n * sizeof(T)));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// A fixed-size key that wipes itself when it goes, wherever it lived (a
// member, a local, a temporary). It is the plain array it wraps in every
// other way; a copy is wiped in its turn.
template <std::size_t N>
struct SecretArray : std::array<std::uint8_t, N> {
  ~SecretArray() { wipe(std::span<std::uint8_t>(this->data(), N)); }
};

}  // namespace tv
