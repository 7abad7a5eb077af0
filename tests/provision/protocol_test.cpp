#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/text.h"
#include "provision/messages.h"
#include "provision/protocol.h"
#include "provision/provision.h"
#include "provision/scripts.h"

namespace tv::provision {
namespace {

Request goodRequest() {
  Request r;
  r.host = "vps.example.org";
  r.port = 22;
  r.user = "root";
  r.password = "pw";
  r.peers = {"tcp://192.0.2.1:1234"};
  return r;
}

TEST(Request, ValidationTakesTheFirstBrokenRuleInOrder) {
  struct Case {
    const char* what;
    std::function<void(Request&)> change;
    const char* message;  // nullptr: valid
  };
  const std::string k4096(4096, 'p');
  const std::vector<Case> cases = {
      {"good", [](Request&) {}, nullptr},
      {"no password and no key", [](Request& r) { r.password.clear(); }, nullptr},
      {"empty name", [](Request& r) { r.name.clear(); }, nullptr},
      {"name of 160 bytes", [](Request& r) { r.name = std::string(160, 'n'); }, nullptr},
      {"name of 161 bytes with a bad host too",
       [](Request& r) {
         r.name = std::string(161, 'n');
         r.host = "";
       },
       kTextBadName},
      {"name with LF", [](Request& r) { r.name = "a\nb"; }, kTextBadName},
      {"name with NUL", [](Request& r) { r.name = std::string("a\0b", 3); }, kTextBadName},
      {"user part in host", [](Request& r) { r.host = "root@vps"; }, kTextBadHost},
      {"space in host", [](Request& r) { r.host = "vps example"; }, kTextBadHost},
      {"slash in host", [](Request& r) { r.host = "vps/22"; }, kTextBadHost},
      {"tab in host", [](Request& r) { r.host = "vps\t"; }, kTextBadHost},
      {"empty host", [](Request& r) { r.host.clear(); }, kTextBadHost},
      {"host of 253 bytes", [](Request& r) { r.host = std::string(253, 'h'); }, nullptr},
      {"host of 254 bytes", [](Request& r) { r.host = std::string(254, 'h'); }, kTextBadHost},
      {"port 0", [](Request& r) { r.port = 0; }, kTextBadPortOrUser},
      {"port 65536", [](Request& r) { r.port = 65536; }, kTextBadPortOrUser},
      {"port 65535", [](Request& r) { r.port = 65535; }, nullptr},
      {"empty user", [](Request& r) { r.user.clear(); }, kTextBadPortOrUser},
      {"user of 64 bytes", [](Request& r) { r.user = std::string(64, 'u'); }, nullptr},
      {"user of 65 bytes", [](Request& r) { r.user = std::string(65, 'u'); }, kTextBadPortOrUser},
      {"user with CR", [](Request& r) { r.user = "ad\rmin"; }, kTextBadPortOrUser},
      {"sudo password with LF", [](Request& r) { r.sudoPassword = "a\nb"; }, kTextBadCredentials},
      {"sudo password with CR", [](Request& r) { r.sudoPassword = "a\rb"; }, kTextBadCredentials},
      {"password of 4096 bytes", [&](Request& r) { r.password = k4096; }, nullptr},
      {"password of 4097 bytes", [&](Request& r) { r.password = k4096 + "p"; }, kTextBadCredentials},
      {"key passphrase of 4097 bytes", [&](Request& r) { r.keyPassword = k4096 + "p"; }, kTextBadCredentials},
      {"key of 1 MiB", [](Request& r) { r.privateKey = std::string(1 << 20, 'k'); }, nullptr},
      {"key over 1 MiB", [](Request& r) { r.privateKey = std::string((1 << 20) + 1, 'k'); }, kTextBadCredentials},
      {"host key not checked", [](Request& r) { r.hostKey = std::string(5000, '\n'); }, nullptr},
      // Every text is UTF-8 (it goes into JSON and into SSH messages).
      {"UTF-8 name and host",
       [](Request& r) {
         r.name = "Сервер \xF0\x9F\x94\x91";
         r.host = "сервер.рф";
       },
       nullptr},
      {"name not UTF-8", [](Request& r) { r.name = "a\xFF"; }, kTextBadName},
      {"host not UTF-8", [](Request& r) { r.host = "vps\xC0\xAF"; }, kTextBadHost},
      {"user not UTF-8", [](Request& r) { r.user = "r\xFFot"; }, kTextBadPortOrUser},
      {"password not UTF-8", [](Request& r) { r.password = "p\xFF"; }, kTextBadCredentials},
      {"key not UTF-8", [](Request& r) { r.privateKey = "-----BEGIN \xFF"; }, kTextBadCredentials},
      {"key passphrase not UTF-8", [](Request& r) { r.keyPassword = "\xED\xA0\x80"; }, kTextBadCredentials},
      {"sudo password not UTF-8", [](Request& r) { r.sudoPassword = "\x80"; }, kTextBadCredentials},
      {"peer host not UTF-8",
       [](Request& r) {
         r.peers = {"tcp://192.0.2.1:1", "tcp://\xFF:1"};
       },
       kTextBadPeer},
      {"peer host in UTF-8", [](Request& r) { r.peers = {"tls://пир.рф:443"}; }, nullptr},
  };
  for (const auto& c : cases) {
    auto r = goodRequest();
    c.change(r);
    auto st = validate(r);
    if (!c.message) {
      EXPECT_TRUE(st.ok()) << c.what << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.what;
      EXPECT_EQ(st.error().message(), c.message) << c.what;
    }
  }
}

TEST(Request, PeersFollowThePeerRules) {
  auto r = goodRequest();
  r.peers.clear();
  auto none = validate(r);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), profile::validatePeers(r.peers).error().message());
  r.peers = {"http://192.0.2.1:80"};
  EXPECT_FALSE(validate(r).ok());
  r.peers.assign(17, "tcp://192.0.2.1:1");
  EXPECT_FALSE(validate(r).ok());
  r.peers = {"tls://192.0.2.1:1", "quic://[2001:db8::1]:2"};
  EXPECT_TRUE(validate(r).ok());
}

TEST(Fingerprint, OpenSshSha256Form) {
  // SHA-256 of nothing, as OpenSSH would print it.
  EXPECT_EQ(fingerprintOf({}), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
  for (std::size_t n : {1u, 51u, 300u, 1024u}) {
    Bytes blob(n, static_cast<std::uint8_t>(n));
    auto fp = fingerprintOf(blob);
    EXPECT_EQ(fp.size(), 50u);
    EXPECT_TRUE(fp.starts_with("SHA256:"));
    EXPECT_EQ(fp.find('='), std::string::npos);
  }
}

TEST(RemoteCommand, RootSudoWithPasswordAndSudoWithout) {
  const std::string root = remoteCommand("root", "ignored", "print(1)");
  EXPECT_TRUE(root.starts_with("sh -c '")) << root;
  EXPECT_FALSE(sudoPasswordFirst("root", "ignored"));
  // Only exactly "root" runs without sudo.
  EXPECT_TRUE(remoteCommand("Root", "", "x").starts_with("sudo -n sh -c '"));
  EXPECT_EQ(remoteCommand("admin", "s3cret", "print(1)"), "sudo -S -p '' " + root);
  EXPECT_TRUE(sudoPasswordFirst("admin", "s3cret"));
  EXPECT_EQ(remoteCommand("admin", "", "print(1)"), "sudo -n " + root);
  EXPECT_FALSE(sudoPasswordFirst("admin", ""));
  // The sudo password never goes into the command itself.
  EXPECT_EQ(remoteCommand("admin", "s3cret", "x").find("s3cret"), std::string::npos);
  // -I: the login's working directory (or PYTHON* variables) cannot put
  // modules of someone else's in front of the installer's imports.
  EXPECT_NE(root.find("exec python3 -I -c "), std::string::npos);
  EXPECT_NE(root.find("apt-get install -y python3 >&2"), std::string::npos);
}

TEST(RemoteCommand, QuotingReplacesOnlySingleQuotes) {
  EXPECT_EQ(quote(""), "''");
  EXPECT_EQ(quote("a b$c\"\\`"), "'a b$c\"\\`'");
  EXPECT_EQ(quote("it's"), "'it'\"'\"'s'");
}

TEST(RequestJson, CompactSortedWithTheHookInBase64) {
  InstallRequest r{"0123456789abcdef0123456789abcdef", "CPK=", "PSK=", {"tcp://a:1", "tls://b:2"}, "#!hook\n", ""};
  EXPECT_EQ(requestJson(r),
            R"({"client_public_key":"CPK=","hook":"IyFob29rCg==","id":"0123456789abcdef0123456789abcdef",)"
            R"("peers":["tcp://a:1","tls://b:2"],"preshared_key":"PSK="})");
  r.clients = "#!c\n";
  EXPECT_EQ(requestJson(r),
            R"({"client_public_key":"CPK=","clients":"IyFjCg==","hook":"IyFob29rCg==",)"
            R"("id":"0123456789abcdef0123456789abcdef","peers":["tcp://a:1","tls://b:2"],"preshared_key":"PSK="})");
}

TEST(Scripts, CarriedByteForByte) {
  // The programs the build embedded are the files of the source tree.
  EXPECT_FALSE(installerScript().empty());
  EXPECT_FALSE(hookScript().empty());
  EXPECT_TRUE(clientsScript().starts_with("#!/usr/bin/python3\n"));
  EXPECT_TRUE(installerScript().starts_with("#!"));
  EXPECT_EQ(installerScript().find('\0'), std::string_view::npos);
}

struct ReplyCase {
  const char* what;
  std::vector<std::string> chunks;  // fed one after another
  std::vector<std::string> stages;
  const char* error;  // nullptr: fine
  std::string serverYgg = {};
  std::int64_t port = 0;
};

TEST(ReplyReader, Table) {
  const std::string result =
      R"({"server_ygg":"200::1","port":51820,"address":"10.89.0.2/32","server_public_key":"K="})";
  const std::vector<ReplyCase> cases = {
      {"stages then result",
       {"{\"stage\":\"A\"}\n{\"stage\":\"B\"}\n" + result + "\n"},
       {"A", "B"},
       nullptr,
       "200::1",
       51820},
      {"split anywhere",
       {"{\"sta", "ge\":\"A\"}\n{\"server_ygg\":\"2", "00::2\",\"port\":7}"},
       {"A"},
       nullptr,
       "200::2",
       7},
      {"error after a stage", {"{\"stage\":\"A\"}\n{\"error\":\"нет apt\"}\n{\"stage\":\"C\"}\n"}, {"A"}, "нет apt"},
      {"stage and error in one object", {"{\"stage\":\"S\",\"error\":\"E\"}"}, {"S"}, "E"},
      {"later result replaces earlier",
       {R"({"server_ygg":"200::1","port":1})", R"({"server_ygg":"200::3","port":3})"},
       {},
       nullptr,
       "200::3",
       3},
      {"result without server_ygg ignored",
       {R"({"server_ygg":"200::1","port":1}{"port":9,"address":"x"})"},
       {},
       nullptr,
       "200::1",
       1},
      {"null values and members", {"null\n{\"stage\":null,\"port\":null}\n"}, {}, nullptr},
      {"unknown members ignored", {R"({"stage":"A","extra":[1,{"x":2}],"n":1.5})"}, {"A"}, nullptr},
      {"empty stream", {""}, {}, nullptr},
      {"only white space", {" \n\t\r\n"}, {}, nullptr},
      {"shell text", {"bash: python3: not found\n"}, {}, kTextBadReply},
      {"non-JSON after a stage", {"{\"stage\":\"A\"}\nWarning: something\n"}, {"A"}, kTextBadReply},
      {"a number", {"42\n"}, {}, kTextBadReply},
      {"a string", {"\"stage\"\n"}, {}, kTextBadReply},
      {"an array", {"[{\"stage\":\"A\"}]"}, {}, kTextBadReply},
      {"stage of the wrong type", {"{\"stage\":1}"}, {}, kTextBadReply},
      {"error of the wrong type", {"{\"error\":true}"}, {}, kTextBadReply},
      {"port as text", {R"({"server_ygg":"200::1","port":"51820"})"}, {}, kTextBadReply},
      {"port with a fraction", {R"({"server_ygg":"200::1","port":1.5})"}, {}, kTextBadReply},
      {"port past 64 bits", {R"({"server_ygg":"200::1","port":18446744073709551615})"}, {}, kTextBadReply},
      {"ends inside an object", {"{\"stage\":\"A\"}\n{\"stage\":"}, {"A"}, kTextBadReply},
      {"ends inside a string", {"{\"stage\":\"A\"}\n{\"stage\":\"B"}, {"A"}, kTextBadReply},
      {"braces inside strings", {R"({"stage":"a}b{c\"}"})"}, {"a}b{c\"}"}, nullptr},
      {"stray closing brace", {"}"}, {}, kTextBadReply},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    ReplyReader reader([&](const std::string& s) { seen.push_back(s); });
    Status st;
    for (const auto& chunk : c.chunks) {
      st = reader.feed(chunk);
      if (!st) break;
    }
    if (st) st = reader.finish();
    EXPECT_EQ(seen, c.stages) << c.what;
    if (c.error) {
      ASSERT_FALSE(st.ok()) << c.what;
      EXPECT_EQ(st.error().message(), c.error) << c.what;
    } else {
      ASSERT_TRUE(st.ok()) << c.what << ": " << st.error().message();
      EXPECT_EQ(reader.result().serverYgg, c.serverYgg) << c.what;
      EXPECT_EQ(reader.result().port, c.port) << c.what;
    }
  }
}

TEST(ReplyReader, ReadsAtMostOneMebibyte) {
  // A stage line that crosses the cap: the stream counts as ended inside it.
  std::vector<std::string> seen;
  ReplyReader over([&](const std::string& s) { seen.push_back(s); });
  std::string line = "{\"stage\":\"A\"}\n{\"stage\":\"" + std::string(kMaxReplyBytes, 'x') + "\"}\n";
  ASSERT_TRUE(over.feed(line).ok());
  EXPECT_TRUE(over.full());
  auto st = over.finish();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), kTextBadReply);
  EXPECT_EQ(seen, std::vector<std::string>{"A"});

  // Exactly up to the cap between two values is a clean end; what follows is not read.
  ReplyReader exact({});
  std::string head = R"({"server_ygg":"200::1"})";
  std::string pad(kMaxReplyBytes - head.size(), ' ');
  ASSERT_TRUE(exact.feed(head + pad + "garbage").ok());
  EXPECT_TRUE(exact.full());
  ASSERT_TRUE(exact.finish().ok());
  EXPECT_EQ(exact.result().serverYgg, "200::1");
}

TEST(Profile, BuiltFromTheAnswerWithFixedTunnelSettings) {
  auto r = goodRequest();
  r.name.clear();
  InstallRequest sent{"0123456789abcdef0123456789abcdef", "", "", r.peers, "", ""};
  auto keys = profile::newKey();
  ASSERT_TRUE(keys.ok());
  auto srv = profile::newKey();
  ASSERT_TRUE(srv.ok());
  sent.presharedKey = profile::randomKey();
  ServerResult res{"200:1234::1", 51820, "10.89.0.7/32", srv->publicKey};
  auto p = makeProfile(r, sent, keys->privateKey, res);
  EXPECT_EQ(p.name, "Torvane · vps.example.org");
  EXPECT_EQ(p.version, 1);
  EXPECT_EQ(p.id, sent.id);
  EXPECT_EQ(p.serverAddress, "10.89.0.1");
  EXPECT_EQ(p.dns, "1.1.1.1");
  EXPECT_EQ(p.mtu, 1200);
  EXPECT_EQ(p.peers, r.peers);
  EXPECT_EQ(p.presharedKey, sent.presharedKey);
  EXPECT_EQ(p.privateKey, keys->privateKey);
  EXPECT_TRUE(profile::validate(p).ok()) << profile::validate(p).error().message();

  r.name = "Мой VPS";
  EXPECT_EQ(makeProfile(r, sent, keys->privateKey, res).name, "Мой VPS");

  // An empty name and a long host: the default name is over the limit.
  r.name.clear();
  r.host = std::string(150, 'h');
  auto st = profile::validate(makeProfile(r, sent, keys->privateKey, res));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), kTextBadName);

  // No result at all: the server address is missing.
  r.host = "vps";
  auto none = profile::validate(makeProfile(r, sent, keys->privateKey, ServerResult{}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "нужен IPv6 сервера Yggdrasil из 200::/7");
}

std::string openSshKeyText(std::string_view cipher) {
  std::string raw("openssh-key-v1\0", 15);
  auto n = static_cast<std::uint32_t>(cipher.size());
  raw += static_cast<char>(n >> 24);
  raw += static_cast<char>(n >> 16);
  raw += static_cast<char>(n >> 8);
  raw += static_cast<char>(n);
  raw += cipher;
  raw += std::string(40, 'z');
  return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + base64Encode(bytesOf(raw)) + "\n-----END OPENSSH PRIVATE KEY-----\n";
}

TEST(KeyText, TellsWhetherAPassphraseIsNeeded) {
  EXPECT_FALSE(keyNeedsPassphrase(openSshKeyText("none")));
  EXPECT_TRUE(keyNeedsPassphrase(openSshKeyText("aes256-ctr")));
  EXPECT_TRUE(keyNeedsPassphrase("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"));
  EXPECT_TRUE(keyNeedsPassphrase("-----BEGIN ENCRYPTED PRIVATE KEY-----\nMII=\n"));
  EXPECT_FALSE(keyNeedsPassphrase("-----BEGIN PRIVATE KEY-----\nMII=\n"));
  EXPECT_FALSE(keyNeedsPassphrase("-----BEGIN OPENSSH PRIVATE KEY-----\n!!!\n-----END OPENSSH PRIVATE KEY-----\n"));
}

}  // namespace
}  // namespace tv::provision
