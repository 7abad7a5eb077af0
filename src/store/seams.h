// The two platform seams of the store, so that loading and saving are one
// piece of code on every platform and tests can put failures in any step.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text.h"
#include "store/store.h"

namespace tv::store {

// Encrypts the store's plaintext so that only this user can read it back.
class Protector {
 public:
  virtual ~Protector() = default;
  virtual Result<Bytes> protect(std::span<const std::uint8_t> plain) = 0;
  // Fails with the platform's "could not decrypt" message.
  virtual Result<Bytes> unprotect(std::span<const std::uint8_t> sealed) = 0;
};

// The few file operations an atomic save needs.
class FileSystem {
 public:
  using Handle = std::uintptr_t;
  virtual ~FileSystem() = default;
  // At most limit bytes of the file; nullopt when it does not exist.
  virtual Result<std::optional<Bytes>> readFile(const std::string& path, std::size_t limit) = 0;
  // Creates a new file for writing; nullopt when the name is taken.
  virtual Result<std::optional<Handle>> createExclusive(const std::string& path) = 0;
  virtual Status write(Handle h, std::span<const std::uint8_t> data) = 0;
  virtual Status flush(Handle h) = 0;
  virtual Status close(Handle h) = 0;
  // Moves from over to, replacing it, durably.
  virtual Status replace(const std::string& from, const std::string& to) = 0;
  virtual Status remove(const std::string& path) = 0;
};

std::unique_ptr<FileSystem> systemFileSystem();
// The platform's protection for a store kept in dir.
std::unique_ptr<Protector> systemProtector(const std::string& dir);
// dir and name joined with the platform's separator.
std::string joinPath(const std::string& dir, std::string_view name);

Result<Store> loadFrom(const std::string& dir, FileSystem& fs, Protector& protector);
Status saveTo(const Store& s, const std::string& dir, FileSystem& fs, Protector& protector);
// update() for a store kept in dir, through the given seams.
Result<Store> updateIn(const std::string& dir, FileSystem& fs, Protector& protector, const Change& change);

}  // namespace tv::store
