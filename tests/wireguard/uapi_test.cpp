// The text configuration: what set accepts and refuses, and what get shows.
#include <gtest/gtest.h>

#include "pair.h"

namespace tv::wireguard::testing {
namespace {

class Uapi : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<test::ManualClock>();
    makeNode(n, net, clock);
  }
  void TearDown() override { n.dev->close(); }

  std::string peerLine() { return "public_key=" + std::string(64, '1') + "\n"; }

  MemNetwork net;
  std::shared_ptr<test::ManualClock> clock;
  Node n;
};

struct BadCase {
  const char* name;
  std::string input;  // "P:" prefix: after a public_key line
  int code;
  std::string message;
};

TEST_F(Uapi, RefusedLinesGiveTheProtocolsErrors) {
  const std::string key62(62, 'a');
  const std::vector<BadCase> cases = {
      {"odd hex", "private_key=abc", -22, "failed to set private_key: encoding/hex: odd length hex string"},
      {"short key", "private_key=" + key62, -22, "failed to set private_key: hex string does not fit the slice"},
      {"bad hex digit", "private_key=" + std::string(63, 'a') + "g", -22,
       "failed to set private_key: encoding/hex: invalid byte: U+0067"},
      {"no equals", "foobar", -71, "failed to parse line \"foobar\""},
      {"unknown device key", "foo=bar", -22, "invalid UAPI device key: foo"},
      {"peer key before a peer", "allowed_ip=10.0.0.0/8", -22, "invalid UAPI device key: allowed_ip"},
      {"replace_peers not true", "replace_peers=false", -22, "failed to set replace_peers, invalid value: false"},
      {"port out of range", "listen_port=70000", -22,
       "failed to parse listen_port: strconv.ParseUint: parsing \"70000\": value out of range"},
      {"port not a number", "listen_port=x1", -22,
       "failed to parse listen_port: strconv.ParseUint: parsing \"x1\": invalid syntax"},
      {"fwmark negative", "fwmark=-1", -22, "invalid fwmark: strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"short public key", "public_key=1234", -22,
       "failed to get peer by public key: hex string does not fit the slice"},
      {"protocol version", "P:protocol_version=2", -22, "invalid protocol version: 2"},
      {"endpoint name", "P:endpoint=localhost:51820", -22,
       "failed to set endpoint localhost:51820: unable to parse IP"},
      {"endpoint v6 without brackets", "P:endpoint=200::b:51820", -22,
       "failed to set endpoint 200::b:51820: IPv6 addresses must be surrounded by square brackets"},
      {"endpoint without port", "P:endpoint=[200::1]", -22, "failed to set endpoint [200::1]: missing port in address"},
      {"allowed ip without length", "P:allowed_ip=10.89.0.9", -22, "failed to set allowed ip"},
      {"keepalive too big", "P:persistent_keepalive_interval=65536", -22,
       "failed to set persistent keepalive interval: strconv.ParseUint: parsing \"65536\": value out of range"},
      {"short preshared key", "P:preshared_key=00", -22,
       "failed to set preshared key: hex string does not fit the slice"},
      {"remove not true", "P:remove=yes", -22, "failed to set remove, invalid value: yes"},
      {"update_only not true", "P:update_only=1", -22, "failed to set update only, invalid value: 1"},
      {"replace_allowed_ips not true", "P:replace_allowed_ips=false", -22,
       "failed to replace allowedips, invalid value: false"},
      {"device key after a peer", "P:listen_port=1", -22, "invalid UAPI peer key: listen_port"},
      {"unknown peer key", "P:nonsense=1", -22, "invalid UAPI peer key: nonsense"},
      {"overlong line", "x=" + std::string(70000, 'a'), -5, "failed to read input"},
  };
  for (const auto& c : cases) {
    std::string text = c.input.rfind("P:", 0) == 0 ? peerLine() + c.input.substr(2) : c.input;
    auto st = n.dev->ipcSet(text + "\n");
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(ipcErrorCode(st.error()), c.code) << c.name;
    std::string want = "IPC error " + std::to_string(c.code) + ": " + c.message;
    EXPECT_EQ(st.error().message().substr(0, want.size()), want) << c.name;
    auto log = n.errorLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), st.error().message()) << c.name;
  }
}

TEST_F(Uapi, KeyLikeTextIsNotRepeatedInErrors) {
  std::string key = hexEncode(n.priv);
  auto st = n.dev->ipcSet("private_key " + key + "\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().find(key), std::string::npos);
}

TEST_F(Uapi, RoundTripInTheStandardOrderAndFormats) {
  std::string psk(64, '7');
  std::string a(64, 'a'), b(64, 'b');
  auto st = n.dev->ipcSet("private_key=ff8c0000000000000000000000000000000000000000000000000000000084ff\n"
                          "listen_port=51820\nfwmark=4660\nreplace_peers=true\n"
                          "public_key=" +
                          a + "\npreshared_key=" + psk +
                          "\nendpoint=[200::1]:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
                          "allowed_ip=10.0.0.5/24\nallowed_ip=200::/7\nallowed_ip=0.0.0.0/0\nprotocol_version=1\n"
                          "public_key=" +
                          b + "\nendpoint=192.0.2.7:1\nallowed_ip=10.1.0.0/16\n");
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto text = n.dev->ipcGet();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "private_key=f88c00000000000000000000000000000000000000000000000000000000847f\n"
            "listen_port=51820\nfwmark=4660\n"
            "public_key=" +
                a + "\npreshared_key=" + psk +
                "\nprotocol_version=1\nendpoint=[200::1]:51820\n"
                "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
                "persistent_keepalive_interval=25\nallowed_ip=10.0.0.0/24\nallowed_ip=200::/7\nallowed_ip=0.0.0.0/0\n"
                "public_key=" +
                b + "\npreshared_key=" + std::string(64, '0') +
                "\nprotocol_version=1\n"
                "endpoint=192.0.2.7:1\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
                "persistent_keepalive_interval=0\nallowed_ip=10.1.0.0/16\n");
}

TEST_F(Uapi, PeerEditing) {
  std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  ASSERT_TRUE(n.dev
                  ->ipcSet("public_key=" + a +
                           "\nallowed_ip=10.0.0.0/24\nallowed_ip=10.9.0.0/16\n"
                           "public_key=" +
                           b + "\nallowed_ip=10.0.0.0/24\n")
                  .ok());
  auto text = *n.dev->ipcGet();
  // The prefix moved from a to b.
  EXPECT_EQ(text.find("allowed_ip=10.0.0.0/24"), text.rfind("allowed_ip=10.0.0.0/24"));
  EXPECT_GT(text.find("allowed_ip=10.0.0.0/24"), text.find("public_key=" + b));

  ASSERT_TRUE(n.dev
                  ->ipcSet("public_key=" + a +
                           "\nallowed_ip=-10.9.0.0/16\n"
                           "public_key=" +
                           b + "\nreplace_allowed_ips=true\n")
                  .ok());
  EXPECT_EQ(n.dev->ipcGet()->find("allowed_ip="), std::string::npos);

  // update_only does not create; remove removes; our own key is ignored.
  ASSERT_TRUE(n.dev
                  ->ipcSet("public_key=" + c +
                           "\nupdate_only=true\nallowed_ip=10.3.0.0/16\n"
                           "public_key=" +
                           a +
                           "\nremove=true\nendpoint=10.0.0.1:5\n"
                           "private_key=" +
                           n.privHex() + "\npublic_key=" + n.pubHex() + "\nallowed_ip=10.4.0.0/16\n")
                  .ok() == false);  // private_key after a peer is a peer key
  ASSERT_TRUE(n.dev
                  ->ipcSet("private_key=" + n.privHex() + "\npublic_key=" + n.pubHex() +
                           "\nallowed_ip=10.4.0.0/16\n"
                           "public_key=" +
                           c + "\nupdate_only=true\nallowed_ip=10.3.0.0/16\n")
                  .ok());
  text = *n.dev->ipcGet();
  EXPECT_EQ(text.find("public_key=" + a), std::string::npos);
  EXPECT_EQ(text.find("public_key=" + c), std::string::npos);
  EXPECT_EQ(text.find("public_key=" + n.pubHex()), std::string::npos);
  EXPECT_NE(text.find("public_key=" + b), std::string::npos);
  EXPECT_EQ(text.find("allowed_ip="), std::string::npos);

  ASSERT_TRUE(n.dev->ipcSet("replace_peers=true\n").ok());
  EXPECT_EQ(n.dev->ipcGet()->find("public_key="), std::string::npos);
}

TEST_F(Uapi, SettingOurKeyDropsThePeerWithTheSameKey) {
  ASSERT_TRUE(n.dev->ipcSet("public_key=" + n.pubHex() + "\n").ok());
  EXPECT_NE(n.dev->ipcGet()->find("public_key="), std::string::npos);
  ASSERT_TRUE(n.dev->ipcSet("private_key=" + n.privHex() + "\n").ok());
  EXPECT_EQ(n.dev->ipcGet()->find("public_key="), std::string::npos);
}

TEST_F(Uapi, LinesBeforeAnErrorStayAppliedAndAnEmptyLineEnds) {
  auto st = n.dev->ipcSet("listen_port=1234\nfoo=bar\nfwmark=7\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(n.get("listen_port"), "1234");
  EXPECT_EQ(n.get("fwmark"), "");
  ASSERT_TRUE(n.dev->ipcSet("fwmark=8\n\nfoo=bar\n").ok());
  EXPECT_EQ(n.get("fwmark"), "8");
  // A zero private key clears the identity and is not shown.
  ASSERT_TRUE(n.dev->ipcSet("private_key=" + n.privHex() + "\n").ok());
  EXPECT_EQ(n.get("private_key"), n.privHex());
  ASSERT_TRUE(n.dev->ipcSet("private_key=" + std::string(64, '0') + "\n").ok());
  EXPECT_EQ(n.get("private_key"), "");
}

TEST_F(Uapi, ListenPortWhileUpRebindsAndReportsTheBoundPort) {
  ASSERT_TRUE(n.dev->up().ok());
  auto first = n.num("listen_port");
  EXPECT_NE(first, 0u);
  // A port held by someone else: -98, and the device is left without a socket.
  MemBind other(net);
  ASSERT_TRUE(other.open(41000).ok());
  auto st = n.dev->ipcSet("listen_port=41000\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ipcErrorCode(st.error()), -98);
  EXPECT_EQ(n.get("listen_port"), "");
  ASSERT_TRUE(n.dev->ipcSet("listen_port=41001\n").ok());
  EXPECT_EQ(n.get("listen_port"), "41001");
  EXPECT_EQ(n.bind->port(), 41001);
}

}  // namespace
}  // namespace tv::wireguard::testing
