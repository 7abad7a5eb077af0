// Our node with a stack on its address dials a TCP service on a real node's
// overlay address: sshd in a namespace behind yggdrasil 0.5.12 with a TUN.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "base/context.h"
#include "overlay/node_stack.h"
#include "overlay/node/ygg_world_linux.h"

namespace tv::overlay {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// A throw-away sshd listening on port 22 of every address in a namespace.
class Sshd {
 public:
  Sshd(const Netns& ns, const std::string& dir) : ns_(ns), pidFile_(dir + "/sshd.pid") {
    std::string key = dir + "/host_ed25519", cfg = dir + "/sshd_config";
    std::system(("ssh-keygen -q -t ed25519 -N '' -f " + key + " >/dev/null 2>&1").c_str());
    std::ofstream(cfg) << "Port 22\nListenAddress ::\nHostKey " << key << "\nPidFile " << pidFile_
                       << "\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n";
    std::system("mkdir -p /run/sshd");
    ok_ = ns_.run("/usr/sbin/sshd -f " + cfg + " -E " + dir + "/sshd.log") == 0;
  }
  ~Sshd() {
    std::string pid;
    if (std::ifstream(pidFile_) >> pid) ns_.run("kill " + pid);
  }
  bool ok() const { return ok_; }

 private:
  const Netns& ns_;
  std::string pidFile_;
  bool ok_ = false;
};

TEST(RealService, DialsSshOnARealNodesOverlayAddressAndReadsTheBanner) {
  if (auto why = interopSkipReason(); !why.empty()) GTEST_SKIP() << why;
  if (access("/usr/sbin/sshd", X_OK) != 0) GTEST_SKIP() << "openssh-server is not installed";
  TempDir dir;
  Netns server, client;
  linkNamespaces(server, client);
  RealNode real(server, dir.path(), RealNodeConfig{{}, {"tcp://10.77.0.1:14001"}, {}, "ygg0"});
  Sshd sshd(server, dir.path());
  ASSERT_TRUE(sshd.ok());

  std::shared_ptr<NodeStack> ours;
  {
    EnterNetns in(client);  // the node's peer socket lives in the client namespace
    auto n = NodeStack::create({}, {"tcp://10.77.0.1:14001"});
    ASSERT_TRUE(n) << n.error().message();
    ours = *n;
  }
  // The first attempt may come before the tree has formed: retry within a bound.
  auto [ctx, cancel] = withTimeout(Context::background(), 30s);
  std::unique_ptr<StreamConn> conn;
  while (!ctx.done()) {
    auto attempt = withTimeout(ctx, 5s);
    auto c = ours->dial(attempt.ctx, "tcp", "[" + real.address() + "]:22");
    attempt.cancel();
    if (c) {
      conn = std::move(*c);
      break;
    }
    ctx.waitFor(1s);
  }
  ASSERT_TRUE(conn) << "no TCP connection to sshd over the overlay; " << ours->diagnostics();
  conn->setReadDeadline(std::chrono::steady_clock::now() + 10s);
  std::string banner;
  Bytes buf(256);
  while (banner.find('\n') == std::string::npos) {
    auto n = conn->read(buf);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_GT(*n, 0u) << "connection ended before the banner";
    banner.append(buf.begin(), buf.begin() + *n);
  }
  EXPECT_EQ(banner.rfind("SSH-2.0-", 0), 0u) << banner;
  conn->close();
  ours->close();
}

}  // namespace
}  // namespace tv::overlay
