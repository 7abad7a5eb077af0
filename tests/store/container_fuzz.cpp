// The store file as it is read from disk: the sealed container (nonce,
// ciphertext, tag) opened with the real protector under a fixed key, then the
// JSON inside. A file the fuzzer writes itself, or a good seal that was cut,
// lengthened or changed, must be refused with a message; a good seal loads
// exactly what its JSON says, and saves and loads back unchanged.
//
// Input: [mode][rest…]. mode % 3: 0 the file is rest; 1 the file is rest
// sealed under the key; 2 rest[3…] sealed, then changed by rest[0] (cut to,
// grown by, or one bit flipped at rest[1] | rest[2] << 8).
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "store/seams.h"

using namespace tv;
using namespace tv::store;

namespace {

// The file the store reads, and whatever a save writes, in memory.
class MemoryFileSystem final : public FileSystem {
 public:
  std::map<std::string, Bytes> files;

  Result<std::optional<Bytes>> readFile(const std::string& path, std::size_t limit) override {
    auto it = files.find(path);
    if (it == files.end()) return std::optional<Bytes>();
    Bytes b = it->second;
    if (b.size() > limit) b.resize(limit);
    return std::optional<Bytes>(std::move(b));
  }
  Result<std::optional<Handle>> createExclusive(const std::string& path) override {
    if (files.count(path)) return std::optional<Handle>();
    names_.push_back(path);
    files[path];
    return std::optional<Handle>(names_.size());
  }
  Status write(Handle h, std::span<const std::uint8_t> data) override {
    auto& f = files[names_.at(h - 1)];
    f.insert(f.end(), data.begin(), data.end());
    return {};
  }
  Status flush(Handle) override { return {}; }
  Status close(Handle) override { return {}; }
  Status replace(const std::string& from, const std::string& to) override {
    files[to] = std::move(files.at(from));
    files.erase(from);
    return {};
  }
  Status remove(const std::string& path) override {
    files.erase(path);
    return {};
  }

 private:
  std::vector<std::string> names_;
};

// A private folder holding a fixed key, as the real store keeps it.
struct KeyFolder {
  std::string dir;
  std::unique_ptr<Protector> protector;
  KeyFolder() {
    char tmpl[] = "/tmp/torvane-store-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    std::string key(32, '\0');
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = char(0xa0 + i);
    std::string keyPath = joinPath(dir, "profiles.key");
    std::ofstream(keyPath, std::ios::binary) << key;
    ::chmod(keyPath.c_str(), 0600);
    protector = systemProtector(dir);
  }
  ~KeyFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Result<Store> loadFile(KeyFolder& k, Bytes file) {
  MemoryFileSystem fs;
  fs.files[joinPath(k.dir, kFileName)] = std::move(file);
  return loadFrom(k.dir, fs, *k.protector);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static KeyFolder k;
  if (size < 1) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      // Nobody without the key makes a file that opens.
      auto s = loadFile(k, Bytes(rest.begin(), rest.end()));
      if (s || s.error().message().empty()) std::abort();
      break;
    }
    case 1: {
      auto sealed = k.protector->protect(rest);
      if (!sealed) std::abort();
      auto s = loadFile(k, std::move(*sealed));
      auto expected = fromJson(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
      bool valid = expected && expected->validate();
      if (bool(s) != valid) std::abort();
      if (!s) {
        if (s.error().message().empty()) std::abort();
        break;
      }
      if (!(*s == *expected)) std::abort();
      MemoryFileSystem fs;
      if (!saveTo(*s, k.dir, fs, *k.protector)) std::abort();
      if (fs.files.size() != 1) std::abort();
      auto back = loadFrom(k.dir, fs, *k.protector);
      if (!back || !(*back == *s)) std::abort();
      break;
    }
    case 2: {
      if (rest.size() < 3) return 0;
      auto sealed = k.protector->protect(rest.subspan(3));
      if (!sealed) std::abort();
      Bytes file = std::move(*sealed);
      std::size_t at = std::size_t(rest[1] | rest[2] << 8);
      switch (rest[0] % 3) {
        case 0:
          file.resize(at % file.size());
          break;
        case 1:
          file.resize(file.size() + 1 + at % 64, rest[0]);
          break;
        case 2:
          file[at / 8 % file.size()] ^= std::uint8_t(1u << (at % 8));
          break;
      }
      auto s = loadFile(k, std::move(file));
      if (s || s.error().message().empty()) std::abort();
      break;
    }
  }
  return 0;
}
