#include "driver/helpers.h"

#include "driver/messages.h"

#include <minizip/zip.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <stdexcept>

namespace tv::driver::test {
namespace {

// A growing, seekable buffer for minizip's writer.
struct Sink {
  Bytes data;
  ZPOS64_T pos = 0;
};

voidpf ZCALLBACK sinkOpen(voidpf opaque, const void*, int) { return opaque; }
uLong ZCALLBACK sinkRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<Sink*>(stream);
  uLong n = static_cast<uLong>(std::min<ZPOS64_T>(size, s->data.size() - std::min<ZPOS64_T>(s->pos, s->data.size())));
  std::copy_n(s->data.data() + s->pos, n, static_cast<std::uint8_t*>(buf));
  s->pos += n;
  return n;
}
uLong ZCALLBACK sinkWrite(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* s = static_cast<Sink*>(stream);
  if (s->data.size() < s->pos + size) s->data.resize(s->pos + size);
  std::copy_n(static_cast<const std::uint8_t*>(buf), size, s->data.data() + s->pos);
  s->pos += size;
  return size;
}
ZPOS64_T ZCALLBACK sinkTell(voidpf, voidpf stream) { return static_cast<Sink*>(stream)->pos; }
long ZCALLBACK sinkSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<Sink*>(stream);
  ZPOS64_T base = origin == ZLIB_FILEFUNC_SEEK_SET ? 0 : origin == ZLIB_FILEFUNC_SEEK_CUR ? s->pos : s->data.size();
  s->pos = base + offset;
  return 0;
}
int ZCALLBACK sinkClose(voidpf, voidpf) { return 0; }
int ZCALLBACK sinkError(voidpf, voidpf) { return 0; }

}  // namespace

Bytes makeZip(const std::vector<ZipEntry>& entries) {
  Sink sink;
  zlib_filefunc64_def io{sinkOpen, sinkRead, sinkWrite, sinkTell, sinkSeek, sinkClose, sinkError, &sink};
  zipFile zf = zipOpen2_64("test.zip", APPEND_STATUS_CREATE, nullptr, &io);
  if (!zf) throw std::runtime_error("zipOpen2_64 failed");
  for (const auto& e : entries) {
    zip_fileinfo info{};
    int rc = zipOpenNewFileInZip64(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                   e.stored ? 0 : Z_DEFLATED, e.stored ? 0 : Z_BEST_SPEED, 0);
    if (rc == ZIP_OK && !e.data.empty())
      rc = zipWriteInFileInZip(zf, e.data.data(), static_cast<unsigned>(e.data.size()));
    static const Bytes kZeros(1 << 20, 0);
    for (std::size_t left = e.zeros; rc == ZIP_OK && left > 0;) {
      auto n = std::min(left, kZeros.size());
      rc = zipWriteInFileInZip(zf, kZeros.data(), static_cast<unsigned>(n));
      left -= n;
    }
    if (rc == ZIP_OK) rc = zipCloseFileInZip(zf);
    if (rc != ZIP_OK) throw std::runtime_error("zip writer failed: " + std::to_string(rc));
  }
  if (zipClose(zf, nullptr) != ZIP_OK) throw std::runtime_error("zipClose failed");
  return sink.data;
}

std::string sha256Hex(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &n, EVP_sha256(), nullptr);
  return hexEncode(std::span(md.data(), n));
}

Bytes bytesFrom(std::string_view s) { return Bytes(s.begin(), s.end()); }

Release makeRelease(std::string mirrorUrl, std::string officialUrl) {
  Release r;
  r.archive = makeZip({
      {"wintun/", {}},
      {"wintun/README.md", bytesFrom("readme")},
      {"wintun/bin/arm64/wintun.dll", bytesFrom("MZ arm64")},
      {"wintun/bin/amd64/wintun.dll", r.library},
      {"wintun/bin/x86/wintun.dll", bytesFrom("MZ x86")},
      {"wintun/include/wintun.h", bytesFrom("#pragma once")},
      {"wintun/LICENSE.txt", r.licence},
  });
  r.settings = Settings{sha256Hex(r.archive), std::move(mirrorUrl), std::move(officialUrl)};
  return r;
}

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  auto base = std::filesystem::temp_directory_path();
  for (int i = 0;; ++i) {
    path_ = base /
            ("tv-driver-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007) +
             "-" + std::to_string(counter++));
    if (std::filesystem::create_directory(path_)) break;
    if (i > 100) throw std::runtime_error("no temporary folder");
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string fileName(const std::string& path) {
  auto sep = path.find_last_of("/\\");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

Status WatchedFs::makeDirs(const std::string& path) {
  if (failMakeDirs) return *failMakeDirs;
  return real_->makeDirs(path);
}

Status WatchedFs::checkPrivate(const std::string& dir) {
  if (openFolders.count(dir)) return Error(kTextNotPrivate + dir);
  return {};
}

// The bytes are checked as the real one does; nothing is loaded (the
// archives here hold no real library).
Status WatchedFs::loadLibrary(const std::string& path, std::span<const std::uint8_t> expected) {
  if (beforeLoad) beforeLoad(path);
  auto bytes = real_->readFile(path, expected.size() + 1);
  if (!bytes) return std::move(bytes).error();
  if (!std::equal(bytes->begin(), bytes->end(), expected.begin(), expected.end())) return Error(kTextLibraryChanged);
  loaded.push_back(path);
  return {};
}

Result<Bytes> WatchedFs::readFile(const std::string& path, std::size_t limit) { return real_->readFile(path, limit); }

Status WatchedFs::writeFile(const std::string& path, std::span<const std::uint8_t> data) {
  auto name = fileName(path);
  if (auto it = failWrite.find(name); it != failWrite.end()) return it->second;
  ++writes[name];
  return real_->writeFile(path, data);
}

Result<std::string> WatchedFs::executableDir() {
  if (!exeDir) return Error("no program folder");
  return *exeDir;
}

Bytes readAll(const std::string& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string& path, std::span<const std::uint8_t> data) {
  std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

}  // namespace tv::driver::test
