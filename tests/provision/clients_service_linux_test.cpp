// The client against the real clients service (the Python program the
// server runs), on loopback: what one writes the other reads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "profile/invitation.h"
#include "provision/clients.h"
#include "provision/messages.h"

namespace tv::provision {
namespace {

const std::string kServerKey = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
const std::string kOwnerKey = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";

// serve_for_tests.py in a folder of its own; gone with the object.
class Service {
 public:
  Service() {
    char tmpl[] = "/tmp/torvane-clients-XXXXXX";
    folder_ = mkdtemp(tmpl);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::string script = std::string(TORVANE_SOURCE_DIR) + "/tests/provision/server/serve_for_tests.py";
      setenv("TORVANE_SERVER_SOURCES", TORVANE_SOURCE_DIR "/src/provision/server", 1);
      setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
      execl("/usr/bin/python3", "python3", script.c_str(), folder_.c_str(), kServerKey.c_str(), kOwnerKey.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    FILE* f = fdopen(out[0], "r");
    if (f && std::fscanf(f, "%hu %hu", &tunnel_, &overlay_) != 2) tunnel_ = overlay_ = 0;
    if (f) std::fclose(f);
  }
  ~Service() {
    if (input_ >= 0) close(input_);  // the end of its input stops it
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  std::uint16_t tunnel() const { return tunnel_; }
  std::uint16_t overlay() const { return overlay_; }

 private:
  std::string folder_;
  pid_t pid_ = -1;
  int input_ = -1;
  std::uint16_t tunnel_ = 0, overlay_ = 0;
};

TEST(ClientsService, InviteRedeemListRevokeRename) {
  Service s;
  ASSERT_NE(s.tunnel(), 0) << "the service did not start";
  const auto ctx = Context::background();
  ServerClients owner(tcpExchange("127.0.0.1", "127.0.0.1", s.tunnel()), kServerKey);

  auto made = owner.invite(ctx, "Маша", 7);
  ASSERT_TRUE(made) << made.error().message();
  profile::Invitation inv;
  inv.server = "200:1234::1";
  inv.port = kClientsPort;
  inv.token = made->token;
  inv.name = "Дом";
  inv.peers = {"tcp://10.202.0.1:14001"};
  auto overlay = tcpExchange("::1", "::1", s.overlay());
  auto p = redeemWith(ctx, inv, overlay);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->address, "10.89.0.2/32");
  EXPECT_EQ(p->serverPublicKey, kServerKey);
  // once only
  auto again = redeemWith(ctx, inv, overlay);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kTextInvalidToken);

  auto list = owner.list(ctx);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->clients.size(), 2u);
  EXPECT_TRUE(list->clients[0].self);
  EXPECT_TRUE(list->clients[0].owner);
  const auto& guest = list->clients[1];
  EXPECT_EQ(guest.name, "Маша");
  EXPECT_EQ(guest.address, "10.89.0.2");
  EXPECT_FALSE(guest.owner);
  auto pair = profile::keyPairFrom(*profile::keyBytes(p->privateKey));
  ASSERT_TRUE(pair);
  EXPECT_EQ(guest.publicKey, pair->publicKey);

  EXPECT_TRUE(owner.rename(ctx, guest.id.substr(0, 6), "Мария"));
  auto revoked = owner.revoke(ctx, guest.id.substr(0, 8));
  ASSERT_TRUE(revoked) << revoked.error().message();
  EXPECT_EQ(*revoked, guest.id);
  list = owner.list(ctx);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->clients.size(), 1u);

  // the owner cannot revoke itself; a request for another server is refused
  auto self = owner.revoke(ctx, list->clients[0].id);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().message(), kTextRevokeSelf);
  ServerClients elsewhere(tcpExchange("127.0.0.1", "127.0.0.1", s.tunnel()), kOwnerKey);
  auto wrong = elsewhere.list(ctx);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), kTextWrongServer);
  // management through the overlay side is refused
  ServerClients stranger(overlay, kServerKey);
  auto outside = stranger.list(ctx);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), kTextTunnelOnly);
}

}  // namespace
}  // namespace tv::provision
