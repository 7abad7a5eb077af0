// Linux: the store lives in $XDG_DATA_HOME/torvane (~/.local/share/torvane),
// sealed with AES-256-GCM under a random key kept beside it in profiles.key
// (mode 0600). This keeps the profiles away from other local users and from
// copies of the file alone; it does not protect against anyone who can read
// this user's files (the key sits in the same folder).
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/random.h"
#include "store/messages.h"
#include "store/seams.h"

namespace tv::store {
namespace {

constexpr std::string_view kKeyFile = "profiles.key";
// Authenticated with the file's content, names its format.
constexpr std::string_view kLabel = "torvane-store/1";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

Error lastError() { return Error::posix(errno); }

Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return lastError();
  Status st;
  if (::fsync(fd) != 0) st = lastError();
  ::close(fd);
  return st;
}

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status writeAll(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// A store file opened by a descriptor: a regular file of this user's.
Status checkOurs(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return lastError();
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return Error(kTextFileNotOurs);
  return {};
}

class PosixFileSystem final : public FileSystem {
 public:
  // Like the key, the file is ours and a regular file, or it is not used: a
  // link is not followed, and a FIFO or device someone put here neither
  // blocks the open nor is read.
  Result<std::optional<Bytes>> readFile(const std::string& path, std::size_t limit) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      if (errno == ENOENT) return std::optional<Bytes>();
      if (errno == ELOOP) return Error(kTextFileNotOurs);
      return lastError();
    }
    if (auto st = checkOurs(fd); !st) {
      ::close(fd);
      return st.error();
    }
    Bytes out;
    std::uint8_t buf[65536];
    while (out.size() < limit) {
      std::size_t want = std::min(sizeof buf, limit - out.size());
      ssize_t n = ::read(fd, buf, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        Error e = lastError();
        ::close(fd);
        return e;
      }
      if (n == 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    OPENSSL_cleanse(buf, sizeof buf);
    ::close(fd);
    return std::optional<Bytes>(std::move(out));
  }

  Result<std::optional<Handle>> createExclusive(const std::string& path) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) return std::optional<Handle>();
      return lastError();
    }
    return std::optional<Handle>(static_cast<Handle>(fd));
  }

  Status write(Handle h, std::span<const std::uint8_t> data) override { return writeAll(static_cast<int>(h), data); }

  Status flush(Handle h) override {
    if (::fsync(static_cast<int>(h)) != 0) return lastError();
    return {};
  }

  Status close(Handle h) override {
    if (::close(static_cast<int>(h)) != 0) return lastError();
    return {};
  }

  Status replace(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return lastError();
    return syncDir(parentOf(to));
  }

  Status remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return lastError();
    return {};
  }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// nonce || ciphertext || tag
Result<Bytes> gcmSeal(const Bytes& key, std::span<const std::uint8_t> plain) {
  const Error failed(kTextSealFailed);
  Bytes out(kNonceBytes + plain.size() + kTagBytes);
  if (auto st = randomBytes(std::span(out).first(kNonceBytes)); !st) return st.error();
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  std::uint8_t* body = out.data() + kNonceBytes;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const std::uint8_t*>(kLabel.data()),
                        static_cast<int>(kLabel.size())) != 1 ||
      (!plain.empty() && EVP_EncryptUpdate(ctx.get(), body, &n, plain.data(), static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), body + plain.size(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, body + plain.size()) != 1)
    return failed;
  return out;
}

bool gcmOpen(const Bytes& key, std::span<const std::uint8_t> sealed, Bytes& plain) {
  if (sealed.size() < kNonceBytes + kTagBytes) return false;
  auto body = sealed.subspan(kNonceBytes, sealed.size() - kNonceBytes - kTagBytes);
  Bytes tag(sealed.end() - kTagBytes, sealed.end());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  plain.assign(body.size() + kTagBytes, 0);
  int n = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const std::uint8_t*>(kLabel.data()),
                              static_cast<int>(kLabel.size())) == 1 &&
            (body.empty() ||
             EVP_DecryptUpdate(ctx.get(), plain.data(), &n, body.data(), static_cast<int>(body.size())) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.data() + body.size(), &n) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    plain.clear();
    return false;
  }
  plain.resize(body.size());
  return true;
}

class KeyFileProtector final : public Protector {
 public:
  explicit KeyFileProtector(std::string dir) : dir_(std::move(dir)), path_(joinPath(dir_, kKeyFile)) {}

  Result<Bytes> protect(std::span<const std::uint8_t> plain) override {
    auto key = readKey();
    if (!key && key.error().posixCode() == ENOENT) key = createKey();
    if (!key) return key.error().wrap(kKeyFile);
    auto sealed = gcmSeal(*key, plain);
    OPENSSL_cleanse(key->data(), key->size());
    return sealed;
  }

  Result<Bytes> unprotect(std::span<const std::uint8_t> sealed) override {
    const std::string_view prefix = kTextCannotDecrypt;
    auto key = readKey();
    if (!key) return key.error().wrap(kKeyFile).wrap(prefix);
    Bytes plain;
    bool ok = gcmOpen(*key, sealed, plain);
    OPENSSL_cleanse(key->data(), key->size());
    if (!ok) return Error(kTextWrongKey).wrap(prefix);
    return plain;
  }

 private:
  // The key file is checked and read through one descriptor, opened without
  // following a link, so what was checked is what is read. A key file that
  // someone else put here (the folder may have been open to others before)
  // is not used; one of ours that others could read is made private again.
  Result<Bytes> readKey() {
    int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ELOOP ? Error(kTextKeyNotOurs) : lastError();
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return lastError();
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return Error(kTextKeyNotOurs);
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) return lastError();
    Bytes key(kKeyBytes + 1);
    std::size_t got = 0;
    while (got < key.size()) {
      ssize_t n = ::read(fd, key.data() + got, key.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Error e = lastError();
        OPENSSL_cleanse(key.data(), key.size());
        return e;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != kKeyBytes) {
      OPENSSL_cleanse(key.data(), key.size());
      return Error(kTextBadKeySize);
    }
    key.resize(kKeyBytes);
    return key;
  }

  // A new key appears under its final name only once it is complete: it is
  // written to a temporary name and linked into place, which also keeps a
  // key that appeared meanwhile.
  Result<Bytes> createKey() {
    auto key = randomBytes(kKeyBytes);
    if (!key) return key.error();
    auto suffix = randomBytes(8);
    if (!suffix) return suffix.error();
    std::string temp = joinPath(dir_, "profiles-key-" + hexEncode(*suffix) + ".tmp");
    PosixFileSystem fs;
    auto h = fs.createExclusive(temp);
    if (!h) return h.error();
    if (!*h) return Error::posix(EEXIST);
    Status st = fs.write(**h, *key);
    if (st) st = fs.flush(**h);
    Status closed = fs.close(**h);
    if (st && !closed) st = closed;
    if (st && ::link(temp.c_str(), path_.c_str()) != 0) st = lastError();
    ::unlink(temp.c_str());
    if (!st) {
      OPENSSL_cleanse(key->data(), key->size());
      if (st.error().posixCode() == EEXIST) return readKey();
      return st.error();
    }
    (void)syncDir(dir_);
    return key;
  }

  std::string dir_;
  std::string path_;
};

// Creates path and its missing parents with mode 0700; an existing folder
// is fine.
Status makeDirs(const std::string& path) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      if (i == path.size()) return lastError();
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return lastError();
  if (!S_ISDIR(st.st_mode)) return Error::posix(ENOTDIR);
  return {};
}

// Nobody else may put files into the store folder (a key planted there would
// seal the profiles): another user's folder, or a shared one such as /tmp
// (sticky), is refused; one of ours that others could write to loses those
// write bits.
Status makePrivate(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return lastError();
  if (st.st_uid != ::geteuid()) return Error(kTextFolderNotOurs);
  if ((st.st_mode & 022) == 0) return {};
  if ((st.st_mode & S_ISVTX) != 0) return Error(kTextFolderShared);
  if (::chmod(dir.c_str(), st.st_mode & 07755) != 0) return lastError();
  return {};
}

std::string envVar(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Result<std::string> homeDir() {
  if (auto home = envVar("HOME"); !home.empty()) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) != 0 || !found || !found->pw_dir) return Error(kTextNoHome);
  return std::string(found->pw_dir);
}

}  // namespace

std::string joinPath(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::unique_ptr<FileSystem> systemFileSystem() { return std::make_unique<PosixFileSystem>(); }

std::unique_ptr<Protector> systemProtector(const std::string& dir) { return std::make_unique<KeyFileProtector>(dir); }

Result<std::string> directory() {
  std::string dir = envVar("TORVANE_HOME");
  if (dir.empty()) {
    std::string base = envVar("XDG_DATA_HOME");
    if (base.empty() || base[0] != '/') {  // relative values are to be ignored
      auto home = homeDir();
      if (!home) return home.error();
      base = joinPath(*home, ".local/share");
    }
    dir = joinPath(base, "torvane");
  }
  if (auto st = makeDirs(dir); !st) return st.error();
  if (auto st = makePrivate(dir); !st) return st.error();
  return dir;
}

Result<Lock> lockDirectory(const std::string& dir) {
  std::string path = joinPath(dir, kLockName);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return errno == ELOOP ? Error(kTextFileNotOurs) : lastError();
  // Another user's lock here (the folder may have been open to others
  // before) could be held by them for ever.
  if (auto st = checkOurs(fd); !st) {
    ::close(fd);
    return st.error();
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    Error e = lastError();
    ::close(fd);
    return e;
  }
  // The descriptor is kept one above zero so that 0 stays "no lock".
  return Lock(static_cast<std::uintptr_t>(fd) + 1);
}

void Lock::release() {
  if (handle_ == 0) return;
  ::close(static_cast<int>(handle_ - 1));  // closing drops the flock
  handle_ = 0;
}

}  // namespace tv::store
