#include "ygg_world_linux.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "overlay/node/identity.h"

extern char** environ;

namespace tv::overlay::testing {

namespace {

std::string capture(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::atomic<int> counter{0};

}  // namespace

std::string interopSkipReason() {
  if (geteuid() != 0) return "needs root (network namespaces)";
  if (access("/usr/sbin/yggdrasil", X_OK) != 0) return "yggdrasil is not installed";
  return {};
}

Netns::Netns() {
  name_ = "tvygg" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  std::system(("ip netns add " + name_).c_str());
  std::system(("ip -n " + name_ + " link set lo up").c_str());
}

Netns::~Netns() { std::system(("ip netns delete " + name_ + " 2>/dev/null").c_str()); }

int Netns::run(const std::string& cmd, std::string* out) const {
  int st = -1;
  std::string o = capture("ip netns exec " + name_ + " " + cmd + " 2>/dev/null", &st);
  if (out) *out = o;
  return st;
}

void linkNamespaces(const Netns& a, const Netns& b) {
  std::string va = "tva" + std::to_string(counter++), vb = "tvb" + std::to_string(counter++);
  std::system(("ip -n " + a.name() + " link add " + va + " type veth peer name " + vb + " netns " + b.name()).c_str());
  std::system(("ip -n " + a.name() + " addr add 10.77.0.1/24 dev " + va).c_str());
  std::system(("ip -n " + b.name() + " addr add 10.77.0.2/24 dev " + vb).c_str());
  std::system(("ip -n " + a.name() + " link set " + va + " up").c_str());
  std::system(("ip -n " + b.name() + " link set " + vb + " up").c_str());
}

EnterNetns::EnterNetns(const Netns& ns) {
  orig_ = open("/proc/thread-self/ns/net", O_RDONLY);
  int fd = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY);
  if (fd >= 0) {
    setns(fd, CLONE_NEWNET);
    close(fd);
  }
}

EnterNetns::~EnterNetns() {
  if (orig_ >= 0) {
    setns(orig_, CLONE_NEWNET);
    close(orig_);
  }
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/tvygg-XXXXXX";
  char* p = mkdtemp(tmpl);
  path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
}

RealNode::RealNode(const Netns& ns, std::string dir, RealNodeConfig cfg) : ns_(ns), dir_(std::move(dir)) {
  static std::atomic<int> n{0};
  std::string base = dir_ + "/node" + std::to_string(n++);
  conf_ = base + ".json";
  sock_ = base + ".sock";
  logPath_ = base + ".log";
  auto conf = nlohmann::json::parse(capture("/usr/sbin/yggdrasil -genconf -json"), nullptr, false);
  Bytes seed = cfg.seed;
  if (seed.size() != 32) {
    seed.resize(32);
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(seed.data()), 32);
  }
  auto id = Identity::fromSeed(seed);
  keyHex_ = hexEncode(id->publicKey());
  Bytes priv = seed;
  priv.insert(priv.end(), id->publicKey().begin(), id->publicKey().end());
  conf["PrivateKey"] = hexEncode(priv);
  conf["Listen"] = cfg.listen;
  listenCount_ = cfg.listen.size();
  conf["Peers"] = cfg.peers;
  conf["MulticastInterfaces"] = nlohmann::json::array();
  conf["IfName"] = cfg.tun.empty() ? "none" : cfg.tun;
  conf["AdminListen"] = "unix://" + sock_;
  conf.erase("PrivateKeyPath");
  std::ofstream(conf_) << conf.dump();
  chmod(conf_.c_str(), 0600);
  auto a = addressForKey(id->publicKey());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%x:%x:%x:%x:%x:%x:%x:%x", a[0] << 8 | a[1], a[2] << 8 | a[3], a[4] << 8 | a[5],
                a[6] << 8 | a[7], a[8] << 8 | a[9], a[10] << 8 | a[11], a[12] << 8 | a[13], a[14] << 8 | a[15]);
  address_ = buf;
  start();
}

RealNode::~RealNode() { stop(); }

void RealNode::start() {
  if (pid_ > 0) return;
  unlink(sock_.c_str());
  unlink(logPath_.c_str());
  std::vector<std::string> args = {"/usr/sbin/ip", "netns", "exec",   ns_.name(), "/usr/sbin/yggdrasil",
                                   "-useconffile", conf_,   "-logto", logPath_};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) pid_ = pid;
  // Ready once its listeners run and its admin socket answers.
  waitFor(std::chrono::seconds(10), [&] {
    std::string l = log();
    std::size_t started = 0;
    for (auto p = l.find("listener started"); p != std::string::npos; p = l.find("listener started", p + 1)) ++started;
    return started >= listenCount_ && !ctl("getSelf").is_null();
  });
}

void RealNode::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

nlohmann::json RealNode::ctl(const std::string& args) const {
  int st = -1;
  std::string out =
      capture("/usr/sbin/yggdrasilctl -endpoint unix://" + sock_ + " -json " + args + " 2>/dev/null", &st);
  if (st != 0) return nullptr;
  return nlohmann::json::parse(out, nullptr, false);
}

std::string RealNode::log() const {
  std::ifstream f(logPath_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool waitFor(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tv::overlay::testing
