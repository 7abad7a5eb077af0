// Shared by the driver tests: ZIP archives made in memory with minizip's
// writer, a temporary folder, and a file system that counts writes, can fail
// on demand and puts "the program's folder" wherever a test wants it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "driver/driver.h"

namespace tv::driver::test {

struct ZipEntry {
  std::string name;
  Bytes data;
  bool stored = false;    // no compression, so the data lies in the archive as is
  std::size_t zeros = 0;  // instead of data: this many zero bytes
};

Bytes makeZip(const std::vector<ZipEntry>& entries);
std::string sha256Hex(std::span<const std::uint8_t> data);
Bytes bytesFrom(std::string_view s);

// An archive laid out like the real release: the amd64 library and the
// licence among other files.
struct Release {
  Bytes library = bytesFrom("MZ amd64 wintun.dll");
  Bytes licence = bytesFrom("Prebuilt Binaries License");
  Bytes archive;
  Settings settings;  // expects this archive's digest
};
Release makeRelease(std::string mirrorUrl = {}, std::string officialUrl = {});

class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string path() const { return path_.string(); }
  std::string sub(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The real files, watched.
class WatchedFs final : public FileSystem {
 public:
  WatchedFs() : real_(systemFileSystem()) {}

  Status makeDirs(const std::string& path) override;
  Status checkPrivate(const std::string& dir) override;
  Status loadLibrary(const std::string& path, std::span<const std::uint8_t> expected) override;
  Result<Bytes> readFile(const std::string& path, std::size_t limit) override;
  Status writeFile(const std::string& path, std::span<const std::uint8_t> data) override;
  Result<std::string> executableDir() override;

  // Writes per file name (the last path element).
  std::map<std::string, int> writes;
  std::optional<std::string> exeDir;  // unset: no program folder can be found
  std::optional<Error> failMakeDirs;
  std::map<std::string, Error> failWrite;  // by file name
  // Folders checkPrivate calls open to others; every other one is private.
  // (The real checks are the files tests'.)
  std::set<std::string> openFolders;
  // Paths loadLibrary accepted, in order (it checks the bytes and loads
  // nothing).
  std::vector<std::string> loaded;
  // Called in loadLibrary before the real one checks the file: a stand-in
  // for whoever might change it after it was written.
  std::function<void(const std::string& path)> beforeLoad;

 private:
  std::unique_ptr<FileSystem> real_;
};

std::string fileName(const std::string& path);
Bytes readAll(const std::string& path);
void writeAll(const std::string& path, std::span<const std::uint8_t> data);

}  // namespace tv::driver::test
