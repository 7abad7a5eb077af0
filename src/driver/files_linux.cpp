// Linux files for the driver folder (there is no driver to load on Linux; this
// serves the portable code and its tests).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "driver/driver.h"

namespace tv::driver {
namespace {

Error lastError() { return Error::posix(errno); }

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
    Bytes out;
    std::uint8_t buf[65536];
    while (out.size() < limit) {
      ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Error e = lastError();
        ::close(fd);
        return e;
      }
      if (n == 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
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
