// Linux files for the driver folder (there is no driver to load on Linux; this
// serves the portable code and its tests).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "driver/driver.h"
#include "driver/messages.h"

namespace tv::driver {
namespace {

Error lastError() { return Error::posix(errno); }

// At most limit bytes from fd.
Result<Bytes> readAll(int fd, std::size_t limit) {
  Bytes out;
  std::uint8_t buf[65536];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

class PosixFileSystem final : public FileSystem {
 public:
  Status makeDirs(const std::string& path) override {
    for (std::size_t i = 1; i <= path.size(); ++i) {
      if (i != path.size() && path[i] != '/') continue;
      std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST && i == path.size()) return lastError();
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return lastError();
    if (!S_ISDIR(st.st_mode)) return Error::posix(ENOTDIR);
    return {};
  }

  Result<Bytes> readFile(const std::string& path, std::size_t limit) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return lastError();
    auto out = readAll(fd, limit);
    ::close(fd);
    return out;
  }

  // There are no administrators here: this user or root, and nobody else
  // may write.
  Status checkPrivate(const std::string& dir) override {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return lastError();
    bool ours = st.st_uid == ::geteuid() || st.st_uid == 0;
    if (!S_ISDIR(st.st_mode) || !ours || (st.st_mode & 022) != 0) return Error(kTextNotPrivate + dir);
    return {};
  }

  // Nothing is loaded on Linux; the bytes are checked the same way.
  Status loadLibrary(const std::string& path, std::span<const std::uint8_t> expected) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return lastError();
    auto bytes = readAll(fd, expected.size() + 1);
    ::close(fd);
    if (!bytes) return std::move(bytes).error();
    if (!std::equal(bytes->begin(), bytes->end(), expected.begin(), expected.end())) return Error(kTextLibraryChanged);
    return {};
  }

  Status writeFile(const std::string& path, std::span<const std::uint8_t> data) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EACCES) {
      // A read-only file of ours is ours to replace.
      if (::chmod(path.c_str(), 0600) == 0) {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      } else {
        errno = EACCES;
      }
    }
    if (fd < 0) return lastError();
    auto fail = [&] {
      Error e = lastError();
      ::close(fd);
      return e;
    };
    if (::fchmod(fd, 0600) != 0) return fail();
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail();
      data = data.subspan(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return lastError();
    return {};
  }

  Result<std::string> executableDir() override {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return lastError();
    std::string path(buf, static_cast<std::size_t>(n));
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return Error::posix(ENOENT);
    return path.substr(0, slash == 0 ? 1 : slash);
  }
};

}  // namespace

std::unique_ptr<FileSystem> systemFileSystem() { return std::make_unique<PosixFileSystem>(); }

std::string joinPath(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace tv::driver
