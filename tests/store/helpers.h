// Test helpers for the store: a scratch folder, whole-file access, and a file
// system that fails at a chosen step.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/random.h"
#include "base/text.h"
#include "store/seams.h"

namespace tv::store::testing {

// Sets or (with an empty value) clears an environment variable.
void setEnv(const char* name, const std::string& value);

class ScratchDir {
 public:
  ScratchDir() {
    path_ = std::filesystem::temp_directory_path() / ("torvane-store-" + hexEncode(mustRandomBytes(8)));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
    return out;
  }
  bool hasTempFiles() const {
    for (const auto& n : names())
      if (n.ends_with(".tmp")) return true;
    return false;
  }

 private:
  std::filesystem::path path_;
};

inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void writeAll(const std::filesystem::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

enum class Step { none, nameTaken, create, write, partialWrite, flush, close, replace };

// Passes everything to the real file system except the chosen step, which
// fails (a partial write writes half first; a failing close still closes).
class FaultyFileSystem final : public FileSystem {
 public:
  explicit FaultyFileSystem(Step fail) : real_(systemFileSystem()), fail_(fail) {}

  int opened = 0;
  int closed = 0;
  int creates = 0;

  Result<std::optional<Bytes>> readFile(const std::string& path, std::size_t limit) override {
    return real_->readFile(path, limit);
  }
  Result<std::optional<Handle>> createExclusive(const std::string& path) override {
    ++creates;
    if (fail_ == Step::nameTaken && creates == 1) return std::optional<Handle>();
    if (fail_ == Step::create) return injected();
    auto h = real_->createExclusive(path);
    if (h && *h) ++opened;
    return h;
  }
  Status write(Handle h, std::span<const std::uint8_t> data) override {
    if (fail_ == Step::write) return injected();
    if (fail_ == Step::partialWrite) {
      (void)real_->write(h, data.first(data.size() / 2));
      return injected();
    }
    return real_->write(h, data);
  }
  Status flush(Handle h) override { return fail_ == Step::flush ? Status(injected()) : real_->flush(h); }
  Status close(Handle h) override {
    ++closed;
    auto st = real_->close(h);
    return fail_ == Step::close ? Status(injected()) : st;
  }
  Status replace(const std::string& from, const std::string& to) override {
    return fail_ == Step::replace ? Status(injected()) : real_->replace(from, to);
  }
  Status remove(const std::string& path) override { return real_->remove(path); }

  static Error injected() { return Error("injected failure"); }

 private:
  std::unique_ptr<FileSystem> real_;
  Step fail_;
};

}  // namespace tv::store::testing
