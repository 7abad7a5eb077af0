#include "vpn/linux/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

extern char** environ;

namespace tv::vpn::sys {

std::optional<std::string> findProgram(std::string_view name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string path = std::string(dir) + "/" + std::string(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

Result<Child> Child::start(const std::string& path, const std::vector<std::string>& args) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Error::posix(errno);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return Error::posix(e);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  // Nothing else of ours reaches the child, also descriptors that some
  // library opened without close-on-exec (the overlay's sockets, say).
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return Error::posix(rc);
  }
  return Child(pid, in[1], out[0]);
}

Child::Child(Child&& o) noexcept : pid_(o.pid_), in_(o.in_), out_(o.out_), reaped_(o.reaped_), status_(o.status_) {
  o.pid_ = -1;
  o.in_ = o.out_ = -1;
  o.reaped_ = true;
}

Child::~Child() {
  closeInput();
  if (out_ >= 0) ::close(out_);
  if (pid_ > 0 && !reaped_) {
    kill();
    wait();
  }
}

Status Child::write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(in_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::posix(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> Child::readUntil(bool (*done)(std::string_view), std::chrono::milliseconds limit) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (!done(got)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error::posix(ETIMEDOUT);
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return Error::posix(errno);
    if (r <= 0) continue;
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::string Child::readAll() {
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

void Child::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Child::kill() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  while (!reaped_) {
    int st = 0;
    if (::waitpid(pid_, &st, 0) < 0) {
      if (errno == EINTR) continue;
      reaped_ = true;
      status_ = -1;
      break;
    }
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  return status_;
}

Result<std::string> runProgram(const Context& ctx, const std::string& path, const std::vector<std::string>& args) {
  auto child = Child::start(path, args);
  if (!child) return std::move(child).error();
  child->closeInput();
  // Killing happens only while the child is known unreaped; the state is
  // shared because the callback may still be running when stop() returns.
  struct Guard {
    std::mutex mu;
    bool finished = false;
    pid_t pid;
  };
  auto guard = std::make_shared<Guard>();
  guard->pid = child->pid();
  auto stop = ctx.onDone([guard] {
    std::lock_guard lk(guard->mu);
    if (!guard->finished) ::kill(guard->pid, SIGKILL);
  });
  std::string output = child->readAll();
  int status;
  {
    std::lock_guard lk(guard->mu);
    status = child->wait();
    guard->finished = true;
  }
  stop.stop();
  std::string name = path.substr(path.rfind('/') + 1);
  if (status != 0) {
    Error cause = ctx.done() ? *ctx.err() : Error(name + ": exit status " + std::to_string(status));
    return cause.wrapAs(cause.message() + " (" + output + ")");
  }
  return output;
}

}  // namespace tv::vpn::sys
