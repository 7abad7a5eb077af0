// Against Debian's real sshd in a network namespace made here. The sshd runs
// in a mount namespace of its own where our copies of /etc/passwd,
// /etc/shadow and /etc/group are mounted (a test user and a known root
// password, nothing changed on the machine) and /usr/local/bin holds a
// stand-in python3 (the remote command's own `sh -c ...; exec python3 -I -c`
// path runs unchanged up to it) and a stand-in sudo (sudo is not installed
// here) that accepts one password line on -S and refuses -n. The stand-in
// python3 records its input and runs the reply scenario a test writes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>

#include <atomic>
#include <ranges>
#include <thread>

#include "base/text.h"

#include "base/context.h"
#include "overlay/node/ygg_world_linux.h"
#include "profile/profile.h"
#include "provision/messages.h"
#include "provision/protocol.h"
#include "provision/provision.h"
#include "provision/scripts.h"
#include "provision/socket.h"

namespace tv::provision {
namespace {

using namespace std::chrono_literals;
using overlay::testing::EnterNetns;
using overlay::testing::Netns;
using overlay::testing::RealNode;
using overlay::testing::TempDir;

constexpr const char* kRootPassword = "r00t-Pässword'\"";
constexpr const char* kAdminPassword = "adm1n pass";
constexpr const char* kKeyPassphrase = "k3y-phrase";
constexpr const char* kServerKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE=";

std::string capture(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::filesystem::path& p, const std::string& text, int mode = 0644) {
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), mode);
}

std::string hashPassword(const std::string& pw) {
  auto h = capture("openssl passwd -6 -stdin <<'EOF'\n" + pw + "\nEOF\n");
  while (!h.empty() && h.back() == '\n') h.pop_back();
  return h;
}

class Sshd {
 public:
  // Listens on each address; connections to port 2222 may use only
  // keyboard-interactive (through PAM: one password question).
  Sshd(const Netns& ns, const std::string& dir, std::vector<std::string> listen, std::string tag = "sshd")
      : ns_(ns), dir_(dir), listen_(std::move(listen)), tag_(std::move(tag)) {}
  ~Sshd() { stop(); }
  void start(const std::string& hostKey) {
    auto conf = dir_ + "/" + tag_ + "_config";
    std::string listen;
    for (const auto& l : listen_) listen += "ListenAddress " + l + "\n";
    writeFile(conf, listen + "HostKey " + hostKey +
                        "\nPidFile none\nUsePAM yes\nPermitRootLogin yes\nPasswordAuthentication yes\n"
                        "KbdInteractiveAuthentication yes\nPubkeyAuthentication yes\nStrictModes no\n"
                        "AuthorizedKeysFile " +
                        dir_ +
                        "/authorized_keys\nLogLevel DEBUG1\n"
                        // libssh2 1.10 signs with RSA only as ssh-rsa (SHA-1)
                        "PubkeyAcceptedAlgorithms +ssh-rsa\n"
                        "Match LocalPort 2222\n  PasswordAuthentication no\n");
    std::string inner = "mount --bind " + dir_ + "/passwd /etc/passwd && mount --bind " + dir_ +
                        "/shadow /etc/shadow && mount --bind " + dir_ + "/group /etc/group && mount --bind " + dir_ +
                        "/bin /usr/local/bin && mkdir -p /run/sshd && exec /usr/sbin/sshd -D -e -f " + conf + " 2>>" +
                        dir_ + "/" + tag_ + ".log";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/bin/ip", "ip", "netns", "exec", ns_.name().c_str(), "unshare", "-m", "--propagation", "private",
              "sh", "-c", inner.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  void stop() {
    if (pid_ > 0) {
      // ip netns exec and unshare exec into sshd: the pid is sshd's.
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::string log() const { return readFile(dir_ + "/" + tag_ + ".log"); }

 private:
  const Netns& ns_;
  std::string dir_;
  std::vector<std::string> listen_;
  std::string tag_;
  pid_t pid_ = -1;
};

class SshdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = overlay::testing::interopSkipReason();
    if (!skip_.empty()) return;
    tmp_ = new TempDir();
    server_ = new Netns();
    client_ = new Netns();
    overlay::testing::linkNamespaces(*server_, *client_);
    const std::string d = tmp_->path();
    ::chmod(d.c_str(), 0755);
    std::filesystem::create_directories(d + "/bin");
    std::filesystem::create_directories(d + "/home");
    ::chmod((d + "/home").c_str(), 0777);
    // Users: the machine's, root with our password, admin (sudo allowed) and nosudo.
    // root gets a plain shell and home of ours: the machine's root shell
    // start-up files would put other programs on the PATH.
    std::string passwd = "root:x:0:0:root:" + d + "/home:/bin/sh\n";
    for (auto line : std::views::split(readFile("/etc/passwd"), '\n')) {
      std::string l(line.begin(), line.end());
      if (!l.empty() && !l.starts_with("root:")) passwd += l + "\n";
    }
    passwd += "tvadmin:x:61001:61001::" + d + "/home:/bin/sh\ntvnosudo:x:61002:61002::" + d + "/home:/bin/sh\n";
    writeFile(d + "/passwd", passwd);
    std::string shadow = "root:" + hashPassword(kRootPassword) + ":19000:0:99999:7:::\n";
    shadow += "tvadmin:" + hashPassword(kAdminPassword) + ":19000:0:99999:7:::\n";
    shadow += "tvnosudo:" + hashPassword(kAdminPassword) + ":19000:0:99999:7:::\n";
    for (auto line : std::views::split(readFile("/etc/shadow"), '\n')) {
      std::string l(line.begin(), line.end());
      if (!l.empty() && !l.starts_with("root:")) shadow += l + "\n";
    }
    writeFile(d + "/shadow", shadow, 0640);
    writeFile(d + "/group", readFile("/etc/group") + "tvadmin:x:61001:\ntvnosudo:x:61002:\n");
    // The stand-ins.
    writeFile(d + "/bin/python3",
              "#!/bin/sh\n[ \"$1\" = -I ] && [ \"$2\" = -c ] || exit 97\nprintf %s \"$3\" > " + d +
                  "/out/got-installer\nid -un > " + d + "/out/got-user\ncat > " + d + "/out/got-stdin\n. " + d +
                  "/scenario.sh\n",
              0755);
    writeFile(d + "/bin/sudo",
              "#!/bin/sh\n# sudo -S -p '' CMD... | sudo -n CMD...\nif [ \"$1\" = -n ]; then echo 'sudo: a password is "
              "required' >&2; exit 1; fi\n[ \"$1\" = -S ] && [ \"$2\" = -p ] && [ \"$3\" = '' ] || exit 96\nshift 3\n"
              "IFS= read -r pw\n[ \"$(id -un)\" = tvadmin ] && [ \"$pw\" = '" +
                  std::string(kAdminPassword) + "' ] || { echo 'Sorry, try again.' >&2; exit 1; }\nexec \"$@\"\n",
              0755);
    // What the stand-in python3 read, writable for every test user. The
    // stand-in sudo does not change the user.
    std::filesystem::create_directories(d + "/out");
    ::chmod((d + "/out").c_str(), 0777);
    // Keys: host keys A and B, client keys.
    for (const char* k : {"hostA", "hostB"}) std::system(("ssh-keygen -q -t ed25519 -N '' -f " + d + "/" + k).c_str());
    std::system(("ssh-keygen -q -t ed25519 -N '' -f " + d + "/id_ed25519").c_str());
    std::system(("ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f " + d + "/id_rsa").c_str());
    std::system(("ssh-keygen -q -t ed25519 -N '" + std::string(kKeyPassphrase) + "' -f " + d + "/id_enc").c_str());
    std::system(
        ("cat " + d + "/id_ed25519.pub " + d + "/id_rsa.pub " + d + "/id_enc.pub > " + d + "/authorized_keys").c_str());
    sshd_ = new Sshd(*server_, d, {"10.77.0.1:22", "10.77.0.1:2222"});
    sshd_->start(d + "/hostA");
    overlay::testing::waitFor(10s, [] { return sshd_->log().find("Server listening") != std::string::npos; });
  }
  static void TearDownTestSuite() {
    delete sshd_;
    delete client_;
    delete server_;
    delete tmp_;
    sshd_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    scenario(R"(printf '{"stage":"A"}\n{"stage":"B"}\n'
printf '{"server_ygg":"200:1234::1","port":51820,"address":"10.89.0.2/32","server_public_key":"%s"}\n' )" +
             std::string(kServerKey));
  }
  static std::string dir() { return tmp_->path(); }
  static void scenario(const std::string& sh) { writeFile(dir() + "/scenario.sh", sh + "\n"); }

  static Request request(const std::string& user = "root") {
    Request r;
    r.host = "10.77.0.1";
    r.port = 22;
    r.user = user;
    r.peers = {"tcp://192.0.2.1:1"};
    r.name = "test";
    return r;
  }
  static std::string keyText(const char* name) { return readFile(dir() + "/" + name); }

  // ssh-keyscan's fingerprint of the server's key.
  static std::string keyscanFingerprint() {
    auto out = capture("ip netns exec " + client_->name() +
                       " ssh-keyscan -t ed25519 10.77.0.1 2>/dev/null | "
                       "ssh-keygen -lf - | awk '{print $2}'");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  struct Outcome {
    Result<profile::Profile> profile = Error("not run");
    std::vector<std::string> progress;
  };
  // Probe and install from the client namespace.
  static Outcome install(Request r, const Context& ctx = Context::background(), std::string fp = {}) {
    EnterNetns in(*client_);
    Outcome o;
    auto c = Connection::create(r);
    if (!c) {
      o.profile = c.error();
      return o;
    }
    if (fp.empty()) {
      auto probed = (*c)->fingerprint(Context::background());
      if (!probed) {
        o.profile = probed.error();
        return o;
      }
      fp = *probed;
    }
    o.profile = (*c)->install(ctx, fp, [&](const std::string& s) { o.progress.push_back(s); });
    (*c)->close();
    return o;
  }

  static inline std::string skip_;
  static inline TempDir* tmp_ = nullptr;
  static inline Netns* server_ = nullptr;
  static inline Netns* client_ = nullptr;
  static inline Sshd* sshd_ = nullptr;
};

TEST_F(SshdTest, ProbeNeedsNoCredentialsAndMatchesKeyscan) {
  EnterNetns in(*client_);
  auto c = Connection::create(request());
  ASSERT_TRUE(c.ok());
  auto fp = (*c)->fingerprint(Context::background());
  ASSERT_TRUE(fp.ok()) << fp.error().message();
  EXPECT_EQ(fp->size(), 50u);
  EXPECT_EQ(*fp, keyscanFingerprint());
}

TEST_F(SshdTest, EveryWayToAuthenticate) {
  struct Case {
    const char* what;
    std::string user;
    std::function<void(Request&)> creds;
    const char* error;  // nullptr: installs; otherwise a part of the message
  };
  const std::vector<Case> cases = {
      {"root password", "root", [](Request& r) { r.password = kRootPassword; }, nullptr},
      {"ed25519 key", "root", [](Request& r) { r.privateKey = keyText("id_ed25519"); }, nullptr},
      {"RSA PEM key", "root", [](Request& r) { r.privateKey = keyText("id_rsa"); }, nullptr},
      {"encrypted OpenSSH key", "root",
       [](Request& r) {
         r.privateKey = keyText("id_enc");
         r.keyPassword = kKeyPassphrase;
       },
       nullptr},
      {"key with a password as well: only the key", "root",
       [](Request& r) {
         r.privateKey = keyText("id_ed25519");
         r.password = "wrong";
       },
       nullptr},
      {"encrypted key, wrong passphrase", "root",
       [](Request& r) {
         r.privateKey = keyText("id_enc");
         r.keyPassword = "nope";
       },
       kTextKeyUnreadable},
      {"encrypted key, no passphrase", "root", [](Request& r) { r.privateKey = keyText("id_enc"); },
       kTextKeyUnreadable},
      {"wrong password", "root", [](Request& r) { r.password = "wrong"; }, "SSH: "},
      {"keyboard-interactive, one question", "root",
       [](Request& r) {
         r.port = 2222;
         r.password = kRootPassword;
       },
       nullptr},
      {"keyboard-interactive, wrong answer", "root",
       [](Request& r) {
         r.port = 2222;
         r.password = "wrong";
       },
       "SSH: "},
      {"keyboard-interactive with a key only", "root",
       [](Request& r) {
         r.port = 2222;
         r.privateKey = keyText("id_ed25519");
       },
       nullptr},
      {"sudo with its password", "tvadmin",
       [](Request& r) {
         r.password = kAdminPassword;
         r.sudoPassword = kAdminPassword;
       },
       nullptr},
      {"sudo -n refused", "tvadmin", [](Request& r) { r.password = kAdminPassword; }, kTextNotFinished},
      {"user sudo refuses", "tvnosudo",
       [](Request& r) {
         r.password = kAdminPassword;
         r.sudoPassword = kAdminPassword;
       },
       kTextNotFinished},
  };
  for (const auto& c : cases) {
    auto r = request(c.user);
    c.creds(r);
    for (const char* f : {"/out/got-stdin", "/out/got-user", "/out/got-installer"}) std::filesystem::remove(dir() + f);
    auto o = install(r);
    if (!c.error) {
      ASSERT_TRUE(o.profile.ok()) << c.what << ": " << o.profile.error().message();
      EXPECT_EQ(o.progress, (std::vector<std::string>{kTextConnecting, "A", "B"})) << c.what;
      EXPECT_EQ(o.profile->server, "200:1234::1");
      EXPECT_EQ(readFile(dir() + "/out/got-user"), c.user + "\n") << c.what;
      EXPECT_EQ(readFile(dir() + "/out/got-installer"), installerScript()) << c.what;
      // The request (after the sudo line, which sudo consumed) as the server read it.
      auto in = nlohmann::json::parse(readFile(dir() + "/out/got-stdin"), nullptr, false);
      ASSERT_TRUE(in.is_object()) << c.what << ": " << readFile(dir() + "/out/got-stdin");
      EXPECT_EQ(in["id"], o.profile->id);
      EXPECT_EQ(in["preshared_key"], o.profile->presharedKey);
      auto pub = profile::keyBytes(o.profile->privateKey);
      ASSERT_TRUE(pub.ok());
      EXPECT_EQ(in["client_public_key"], profile::keyPairFrom(*pub)->publicKey);
      EXPECT_EQ(in["peers"], nlohmann::json(r.peers));
      EXPECT_EQ(in["hook"], base64Encode(bytesOf(hookScript())));
      EXPECT_EQ(in["clients"], base64Encode(bytesOf(clientsScript())));
      EXPECT_EQ(in.size(), 6u);
    } else {
      ASSERT_FALSE(o.profile.ok()) << c.what;
      EXPECT_NE(o.profile.error().message().find(c.error), std::string::npos)
          << c.what << ": " << o.profile.error().message();
    }
  }
}

TEST_F(SshdTest, RepliesOfTheInstaller) {
  struct Case {
    const char* what;
    std::string scenario;
    const char* error;  // nullptr: installs
    std::vector<std::string> stages;
  };
  const std::string result = std::string(R"({"server_ygg":"200:1234::1","port":51820,"address":"10.89.0.2/32",)") +
                             R"("server_public_key":")" + kServerKey + "\"}";
  const std::vector<Case> cases = {
      {"stages, noise on stderr, result",
       "yes noise | head -c 3000000 >&2\nprintf '{\"stage\":\"A\"}\\n" + result + "\\n'",
       nullptr,
       {"A"}},
      {"error line after a stage",
       "printf '{\"stage\":\"A\"}\\n{\"error\":\"нет места на диске\"}\\n'; exit 1",
       "нет места на диске",
       {"A"}},
      {"non-JSON line", "echo 'Reading package lists...'; printf '" + result + "\\n'", kTextBadReply, {}},
      {"oversized line",
       "printf '{\"stage\":\"'; head -c 1100000 /dev/zero | tr '\\0' x; printf '\"}\\n'",
       kTextBadReply,
       {}},
      {"result but non-zero exit", "printf '" + result + "\\n'; exit 3", kTextNotFinished, {}},
      {"exit 0 without a result", "printf '{\"stage\":\"A\"}\\n'", "нужен IPv6 сервера Yggdrasil из 200::/7", {"A"}},
  };
  for (const auto& c : cases) {
    scenario(c.scenario);
    auto r = request();
    r.password = kRootPassword;
    auto o = install(r);
    std::vector<std::string> want{kTextConnecting};
    want.insert(want.end(), c.stages.begin(), c.stages.end());
    EXPECT_EQ(o.progress, want) << c.what;
    if (!c.error) {
      EXPECT_TRUE(o.profile.ok()) << c.what << ": " << o.profile.error().message();
    } else {
      ASSERT_FALSE(o.profile.ok()) << c.what;
      EXPECT_EQ(o.profile.error().message(), c.error) << c.what;
    }
  }
}

TEST_F(SshdTest, ChangedHostKeyRefusedBeforeAuthentication) {
  auto r = request();
  r.password = kRootPassword;
  std::string probed;
  {
    EnterNetns in(*client_);
    auto c = Connection::create(r);
    ASSERT_TRUE(c.ok());
    auto fp = (*c)->fingerprint(Context::background());
    ASSERT_TRUE(fp.ok()) << fp.error().message();
    probed = *fp;
  }
  sshd_->stop();
  auto before = sshd_->log().size();
  sshd_->start(dir() + "/hostB");
  overlay::testing::waitFor(10s, [&] { return sshd_->log().find("Server listening", before) != std::string::npos; });
  auto o = install(r, Context::background(), probed);
  auto log = sshd_->log().substr(before);
  sshd_->stop();
  auto restarted = sshd_->log().size();
  sshd_->start(dir() + "/hostA");
  // the next test may connect at once
  overlay::testing::waitFor(10s, [&] { return sshd_->log().find("Server listening", restarted) != std::string::npos; });
  ASSERT_FALSE(o.profile.ok());
  EXPECT_EQ(o.profile.error().message(), std::string("SSH: ") + kTextHostKeyChanged);
  EXPECT_NE(log.find("Connection from"), std::string::npos) << log;
  EXPECT_EQ(log.find("userauth-request"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
}

// Passes an SSH connection through until key exchange and the request for
// the authentication service are done, then drops everything the client
// sends: the server never hears of the authentication, and the client waits
// for its answer. The server's packets are in the clear up to its NEWKEYS;
// the first thing it sends after that answers the client's service request
// (libssh2 1.10 asks for no extension info, so nothing comes unasked).
class StallAfterKeyExchange {
 public:
  // Connects to the server from the calling thread (its namespace) and
  // returns the client's end.
  Result<std::unique_ptr<Stream>> dial(const Context& ctx, const std::string& host, std::uint16_t port) {
    auto server = connectTcp(ctx, host, port);
    if (!server) return server.error();
    auto pair = socketPair();
    if (!pair) return pair.error();
    server_ = *server;
    ours_ = pair->first;
    threads_.emplace_back([this] { fromClient(); });
    threads_.emplace_back([this] { fromServer(); });
    return makeSocketStream(pair->second);
  }
  ~StallAfterKeyExchange() {
    for (auto s : {server_, ours_})
      if (s != kNoSocket) shutdownSocket(s);
    for (auto& t : threads_) t.join();
    for (auto s : {server_, ours_})
      if (s != kNoSocket) closeSocket(s);
  }
  bool stalled() const { return stalled_; }

 private:
  static bool sendAll(SocketHandle s, std::string_view data) {
    while (!data.empty()) {
      auto n = sendSome(s, bytesOf(data));
      if (!n || *n == 0) return false;
      data.remove_prefix(*n);
    }
    return true;
  }
  void fromClient() {
    std::uint8_t buf[16384];
    for (;;) {
      auto n = recvSome(ours_, buf);
      if (!n || *n == 0) break;
      if (!stalled_ && !sendAll(server_, std::string_view(reinterpret_cast<const char*>(buf), *n))) break;
    }
    shutdownSocket(server_);
  }
  // The identification line, then binary packets (length, padding length,
  // message type ...) until NEWKEYS (21).
  void fromServer() {
    std::string pending;
    bool identified = false, keysChanged = false;
    std::uint8_t buf[16384];
    for (;;) {
      auto n = recvSome(server_, buf);
      if (!n || *n == 0) break;
      std::string_view got(reinterpret_cast<const char*>(buf), *n);
      if (keysChanged) {
        stalled_ = true;
      } else {
        pending.append(got);
        std::size_t parsed = 0;
        while (!keysChanged) {
          std::string_view rest = std::string_view(pending).substr(parsed);
          std::size_t size = 0;
          if (!identified) {
            auto lf = rest.find('\n');
            if (lf == std::string::npos) break;
            size = lf + 1;
            identified = true;
          } else {
            if (rest.size() < 6) break;
            auto* p = reinterpret_cast<const std::uint8_t*>(rest.data());
            size = 4 + ((std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3]);
            if (rest.size() < size) break;
            keysChanged = p[5] == 21;
          }
          parsed += size;
        }
        if (keysChanged && parsed < pending.size()) stalled_ = true;
        pending.erase(0, parsed);
      }
      if (!sendAll(ours_, got)) break;
    }
    shutdownSocket(ours_);
  }

  SocketHandle server_ = kNoSocket, ours_ = kNoSocket;
  std::atomic<bool> stalled_{false};
  std::vector<std::thread> threads_;
};

TEST_F(SshdTest, AuthenticationStalledAfterKeyExchangeEndsWithTheLimit) {
  // Without a deadline of the caller's: the SSH start-up's own limit (made
  // short here) ends the wait for an authentication answer.
  auto r = request();
  r.password = kRootPassword;
  EnterNetns in(*client_);
  auto c = Connection::create(r);
  ASSERT_TRUE(c.ok());
  auto fp = (*c)->fingerprint(Context::background());
  ASSERT_TRUE(fp.ok()) << fp.error().message();
  StallAfterKeyExchange proxy;
  (*c)->setDialer([&](const Context& ctx) { return proxy.dial(ctx, "10.77.0.1", 22); });
  (*c)->setSshLimit(1500ms);
  auto before = sshd_->log().size();
  std::vector<std::string> progress;
  auto p = (*c)->install(Context::background(), *fp, [&](const std::string& s) { progress.push_back(s); });
  (*c)->close();
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(proxy.stalled());
  EXPECT_TRUE(p.error().is(kTimeout)) << p.error().message();
  EXPECT_EQ(p.error().message(), "SSH: authentication timed out");
  EXPECT_EQ(progress, std::vector<std::string>{kTextConnecting});
  EXPECT_EQ(sshd_->log().find("Accepted", before), std::string::npos);
}

TEST_F(SshdTest, UnreachableHostEndsWithTheDeadline) {
  auto r = request();
  r.host = "10.77.0.99";  // on the link, nobody answers
  r.password = "x";
  EnterNetns in(*client_);
  auto c = Connection::create(r);
  ASSERT_TRUE(c.ok());
  auto [ctx, stop] = withTimeout(Context::background(), 1500ms);
  auto fp = (*c)->fingerprint(ctx);
  ASSERT_FALSE(fp.ok());
  EXPECT_TRUE(fp.error().is(kDeadlineExceeded)) << fp.error().message();
}

TEST_F(SshdTest, CancelledWhileTheInstallerRuns) {
  scenario("printf '{\"stage\":\"A\"}\\n'; sleep 30");
  auto r = request();
  r.password = kRootPassword;
  auto [ctx, cancel] = withCancel(Context::background());
  Outcome o;
  std::thread t([&, ctx = ctx] { o = install(r, ctx); });
  overlay::testing::waitFor(20s, [&] { return readFile(dir() + "/out/got-stdin").size() > 0; });
  std::this_thread::sleep_for(200ms);
  cancel();
  t.join();
  ASSERT_FALSE(o.profile.ok());
  EXPECT_TRUE(o.profile.error().is(kCanceled)) << o.profile.error().message();
}

TEST_F(SshdTest, ThroughATemporaryOverlayNode) {
  // The server's real yggdrasil node with a TUN; sshd on its overlay address.
  // The client reaches it only through the request's peer.
  std::filesystem::create_directories(dir() + "/ygg");
  RealNode node(*server_, dir() + "/ygg", {{}, {"tcp://10.77.0.1:14011"}, {}, "tvygg0"});
  node.start();
  ASSERT_TRUE(overlay::testing::waitFor(20s, [&] {
    std::string out;
    server_->run("ip -6 addr show dev tvygg0", &out);
    return out.find(node.address()) != std::string::npos;
  }));
  Sshd overSshd(*server_, dir(), {"[" + node.address() + "]:22"}, "sshd-overlay");
  overSshd.start(dir() + "/hostA");
  ASSERT_TRUE(overlay::testing::waitFor(10s, [&] {
    return overSshd.log().find("Server listening") != std::string::npos;
  })) << overSshd.log();

  auto r = request();
  r.host = node.address();
  r.peers = {"tcp://10.77.0.1:14011"};
  r.password = kRootPassword;
  EnterNetns in(*client_);
  auto c = Connection::create(r);
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE((*c)->viaOverlay());
  auto [ctx, stop] = withTimeout(Context::background(), 120s);
  auto fp = (*c)->fingerprint(ctx);
  ASSERT_TRUE(fp.ok()) << fp.error().message();
  auto want = capture("ssh-keygen -lf " + dir() + "/hostA.pub | awk '{print $2}'");
  EXPECT_EQ(*fp + "\n", want);
  std::vector<std::string> progress;
  auto p = (*c)->install(ctx, *fp, [&](const std::string& s) { progress.push_back(s); });
  (*c)->close();
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(progress, (std::vector<std::string>{kTextConnecting, "A", "B"}));
  EXPECT_EQ(p->peers, r.peers);
  EXPECT_NE(overSshd.log().find("Accepted password for root"), std::string::npos);
}

#ifdef TORVANE_BIN
// The program itself, failing and succeeding: no password, passphrase or
// key text appears in anything it prints.
TEST_F(SshdTest, CommandLineShowsNoSecret) {
  const std::string home = dir() + "/store";
  std::filesystem::create_directories(home);
  ::chmod(home.c_str(), 0700);
  auto fp = keyscanFingerprint();
  struct Run {
    std::string env, args;
    int status;
  };
  const std::vector<Run> runs = {
      {"TORVANE_SSH_PASSWORD=" + quote(kRootPassword), "", 0},
      {"TORVANE_SSH_PASSWORD=" + quote(std::string("wrong-") + kAdminPassword), "", 1},
      {"TORVANE_SSH_KEY_PASSPHRASE=" + quote(kKeyPassphrase), "--key " + dir() + "/id_enc", 0},
      {"TORVANE_SSH_KEY_PASSPHRASE=" + quote(std::string("bad") + kKeyPassphrase), "--key " + dir() + "/id_enc", 1},
      {"TORVANE_SSH_PASSWORD=" + quote(kAdminPassword) + " TORVANE_SUDO_PASSWORD=" + quote(kAdminPassword),
       "--user tvadmin", 0},
      {"TORVANE_SSH_PASSWORD=" + quote(kAdminPassword) +
           " TORVANE_SUDO_PASSWORD=" + quote(std::string("x") + kAdminPassword),
       "--user tvadmin", 1},
  };
  auto key = keyText("id_enc");
  auto keyLine = key.substr(key.find('\n') + 1, 40);
  for (const auto& run : runs) {
    int status = -1;
    std::string out = capture("ip netns exec " + client_->name() + " env TORVANE_HOME=" + home + " " + run.env +
                                  " " TORVANE_BIN " install 10.77.0.1 --peer tcp://192.0.2.1:1 --yes-fingerprint " +
                                  fp + " " + run.args + " </dev/null 2>&1",
                              &status);
    EXPECT_EQ(status, run.status) << run.args << "\n" << out;
    for (std::string secret : {std::string(kRootPassword), std::string(kAdminPassword), std::string(kKeyPassphrase),
                               keyLine, std::string("r00t-P")}) {
      EXPECT_EQ(out.find(secret), std::string::npos) << run.args << "\n" << out;
    }
    if (run.status == 0) {
      EXPECT_NE(out.find("Профиль сохранён"), std::string::npos) << out;
    }
  }
  // A wrong --yes-fingerprint stops before any credential is offered.
  auto before = sshd_->log().size();
  int status = -1;
  auto out = capture("ip netns exec " + client_->name() + " env TORVANE_HOME=" + home +
                         " TORVANE_SSH_PASSWORD=x " TORVANE_BIN
                         " install 10.77.0.1 --yes-fingerprint SHA256:AAAA </dev/null 2>&1",
                     &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_EQ(sshd_->log().find("userauth-request", before), std::string::npos);
}

// What a hostile server's texts do on the terminal: nothing. Its stages and
// its error carry escape sequences (window title, cursor moves, clearing),
// CR and LF that forge lines, a C1 CSI and a bidi override; what the program
// prints has none of them.
TEST_F(SshdTest, CommandLineShowsTheServersTextsInert) {
  const std::string home = dir() + "/store-texts";
  std::filesystem::create_directories(home);
  ::chmod(home.c_str(), 0700);
  scenario(R"(cat <<'JSON'
{"stage":"\u001b]0;owned\u0007\u001b[1A\u001b[2KA\r\nПрофиль сохранён:\n* 0\tfake"}
{"stage":"B\u009b2J\u202eC"}
{"error":"\u001b[8mE\u001b[2J\u2028F"}
JSON
exit 1)");
  int status = -1;
  std::string out = capture("ip netns exec " + client_->name() + " env TORVANE_HOME=" + home +
                                " TORVANE_SSH_PASSWORD=" + quote(kRootPassword) +
                                " " TORVANE_BIN " install 10.77.0.1 --peer tcp://192.0.2.1:1 --yes-fingerprint " +
                                keyscanFingerprint() + " </dev/null 2>&1",
                            &status);
  EXPECT_EQ(status, 1) << out;
  for (std::string bad : {std::string("\x1B"), std::string("\x07"), std::string("\r"), std::string("\xC2\x9B"),
                          std::string("\xE2\x80\xAE"), std::string("\xE2\x80\xA8"), std::string("\t")})
    EXPECT_EQ(out.find(bad), std::string::npos) << testing::PrintToString(bad) << " in\n" << out;
  EXPECT_NE(out.find("\n?]0;owned??[1A?[2KA??Профиль сохранён:?* 0?fake\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nB?2J?C\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n?[8mE?[2J?F\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\nПрофиль сохранён"), std::string::npos) << out;
}

// The whole operation has a limit, as in the desktop program (made short
// here): a server that never answers ends it with a message and exit 1.
TEST_F(SshdTest, CommandLineInstallEndsAtItsLimit) {
  const std::string home = dir() + "/store-limit";
  std::filesystem::create_directories(home);
  ::chmod(home.c_str(), 0700);
  scenario("printf '{\"stage\":\"A\"}\\n'; sleep 60");
  int status = -1;
  std::string out = capture("ip netns exec " + client_->name() + " env TORVANE_HOME=" + home +
                                " TORVANE_SSH_PASSWORD=" + quote(kRootPassword) +
                                " TORVANE_INSTALL_TIMEOUT=3 " TORVANE_BIN
                                " install 10.77.0.1 --peer tcp://192.0.2.1:1 --yes-fingerprint " +
                                keyscanFingerprint() + " </dev/null 2>&1",
                            &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("\nA\n"), std::string::npos) << out;
  EXPECT_NE(out.find("установка остановлена: не завершилась за отведённое время"), std::string::npos) << out;
}
#endif

}  // namespace
}  // namespace tv::provision
