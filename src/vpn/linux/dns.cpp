#include "vpn/linux/dns.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <thread>

#include "vpn/linux/process.h"
#include "vpn/messages.h"

namespace tv::vpn::sys {
namespace {

std::optional<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Rewrites the file's content in place: the resolver file may be a bind
// mount (as in a network namespace), which a rename would not replace.
Status writeInPlace(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error::posix(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error::posix(e);
    }
    done += static_cast<std::size_t>(n);
  }
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return Error::posix(e);
  return {};
}

Status writeDurably(const std::string& path, const std::string& text) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string dir = path.substr(0, slash);
    for (std::size_t i = 1; i <= dir.size(); ++i)
      if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0700);
  }
  std::string tmp = path + ".tmp";
  if (auto st = writeInPlace(tmp, text); !st) return st;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::posix(e);
  }
  return {};
}

bool ours(const std::optional<std::string>& text) { return text && text->rfind(kResolvMarker, 0) == 0; }

}  // namespace

void recoverResolvConf(const std::string& path, const std::string& backup) {
  auto saved = readFile(backup);
  if (!saved) return;
  if (ours(readFile(path))) (void)writeInPlace(path, *saved);
  ::unlink(backup.c_str());
}

Result<std::function<void()>> useResolvConf(const std::string& path, const std::string& backup,
                                            const std::string& dns) {
  recoverResolvConf(path, backup);
  auto original = readFile(path);
  if (!original) return Error::posix(errno).wrap(kTextDnsSetup);
  if (auto st = writeDurably(backup, *original); !st) return st.error().wrap(kTextDnsSetup);
  std::string mine = std::string(kResolvMarker) + "\nnameserver " + dns + "\n";
  if (auto st = writeInPlace(path, mine); !st) {
    ::unlink(backup.c_str());
    return st.error().wrap(kTextDnsSetup);
  }
  return std::function<void()>([path, backup, mine, original = *original] {
    // Somebody else's newer settings win over the saved ones.
    if (readFile(path) == mine) (void)writeInPlace(path, original);
    ::unlink(backup.c_str());
  });
}

bool resolvedAvailable() {
  struct stat st {};
  return findProgram("resolvectl") && ::stat("/run/systemd/resolve/io.systemd.Resolve", &st) == 0;
}

Result<std::function<void()>> useResolved(const Context& ctx, const std::string& ifname, const std::string& dns) {
  auto tool = findProgram("resolvectl");
  if (!tool) return Error::posix(ENOENT, kTextNoResolvectl).wrap(kTextDnsSetup);
  if (auto r = runProgram(ctx, *tool, {"dns", ifname, dns}); !r) return r.error().wrap(kTextDnsSetup);
  if (auto r = runProgram(ctx, *tool, {"domain", ifname, "~."}); !r) return r.error().wrap(kTextDnsSetup);
  // Older versions lack the verb; routing by the "~." domain is enough there.
  (void)runProgram(ctx, *tool, {"default-route", ifname, "yes"});
  return std::function<void()>([path = *tool, ifname] {
    (void)runProgram(Context::background(), path, {"revert", ifname});
  });
}

void flushResolved() {
  if (auto tool = findProgram("resolvectl")) (void)runProgram(Context::background(), *tool, {"flush-caches"});
}

Result<std::function<void()>> blockOutsideDns(const std::string& table, const std::string& ifname,
                                              std::function<void(const Error&)> lost) {
  auto nft = findProgram("nft");
  if (!nft) return Error::posix(ENOENT, kTextNoNft).wrap("nftables DNS");
  auto started = Child::start(*nft, {"-i"});
  if (!started) return started.error().wrap("nftables DNS");
  auto child = std::make_shared<Child>(std::move(*started));
  const std::string t = "inet " + table;
  std::string script = "add table " + t +
                       " { flags owner; }\n"
                       "add chain " +
                       t +
                       " output { type filter hook output priority -10; policy accept; }\n"
                       "add rule " +
                       t + " output oifname != \"lo\" oifname != \"" + ifname +
                       "\" meta l4proto { tcp, udp } th dport 53 drop\n"
                       "list table " +
                       t + "\n";
  auto fail = [&](const Error& e) -> Error {
    child->kill();
    child->wait();
    return e.wrap("nftables DNS");
  };
  if (auto st = child->write(script); !st) return fail(st.error());
  // The listing of the table ends with a closing brace on a line of its own;
  // any refused command prints an error first.
  auto out = child->readUntil(
      [](std::string_view s) {
        return s.find("\n}\n") != std::string_view::npos || s.find("Error:") != std::string_view::npos;
      },
      std::chrono::seconds(10));
  if (!out) return fail(out.error());
  if (auto at = out->find("Error:"); at != std::string::npos) {
    auto eol = out->find('\n', at);
    return fail(Error(out->substr(at, eol == std::string::npos ? std::string::npos : eol - at)));
  }
  if (out->find("\n}\n") == std::string::npos) return fail(Error("nft ended early"));
  // The watcher waits for the child's output to end, which happens only when
  // nft exits, or for the undo to begin.
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) return fail(Error::posix(errno));
  auto watcher = std::make_shared<std::thread>([child, stopRead = stop[0], lost = std::move(lost)] {
    pollfd fds[2] = {{stopRead, POLLIN, 0}, {child->output(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents) return;
      if (fds[1].revents) {
        char buf[512];
        ssize_t n = ::read(child->output(), buf, sizeof buf);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        if (lost) lost(Error(kTextDnsGuardLost));
        return;
      }
    }
  });
  return std::function<void()>([child, watcher, stopRead = stop[0], stopWrite = stop[1]] {
    (void)!::write(stopWrite, "x", 1);
    watcher->join();
    ::close(stopRead);
    ::close(stopWrite);
    child->closeInput();  // nft ends at the end of its input; the table goes with it
    auto rest = child->readUntil([](std::string_view) { return false; }, std::chrono::seconds(5));
    (void)rest;
    child->kill();
    child->wait();
  });
}

}  // namespace tv::vpn::sys
