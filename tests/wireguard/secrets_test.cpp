// The device wipes what held its keys: configured, through a handshake and
// traffic, read back and destroyed under a watch over freed heap blocks, two
// devices never give back memory that still holds a private or preshared key.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/secrets.h"
#include "pair.h"
#include "support/freed_secrets.h"

namespace tv::wireguard::testing {
namespace {

using tv::testing::FreedSecretWatch;
using tv::testing::rawText;

TEST_F(DevicePair, NoFreedBlockHoldsAKey) {
  ASSERT_TRUE(b.dev->up().ok());  // its port is in a's text
  crypto::Key psk{};
  crypto::random(psk.data(), psk.size());
  // The test's own texts are made before the watch and go after it.
  const std::string pskLine = "preshared_key=" + hexEncode(psk) + "\n";
  const std::string textB =
      "private_key=" + b.privHex() + "\npublic_key=" + a.pubHex() + "\n" + pskLine + "allowed_ip=10.0.0.1/32\n";
  const std::string textA = "private_key=" + a.privHex() + "\npublic_key=" + b.pubHex() + "\n" + pskLine +
                            "endpoint=127.0.0.1:" + std::to_string(b.bind->port()) + "\nallowed_ip=10.0.0.2/32\n";
  std::vector<std::string> secrets;
  for (auto* k : {&a.priv, &b.priv, &psk}) {
    secrets.push_back(rawText(*k));
    secrets.push_back(hexEncode(*k));
  }
  FreedSecretWatch watch(secrets);
  ASSERT_TRUE(b.dev->ipcSet(textB).ok());
  ASSERT_TRUE(a.dev->ipcSet(textA).ok());
  ASSERT_TRUE(a.dev->up().ok());
  ASSERT_TRUE(deliverAtoB());
  ASSERT_TRUE(deliverBtoA());
  for (auto* n : {&a, &b}) {
    auto got = n->dev->ipcGet();
    ASSERT_TRUE(got);
    wipe(*got);
    n->dev->close();
    n->dev.reset();
  }
  auto left = watch.stop();
  EXPECT_TRUE(left.empty()) << left.size() << " forms of a key were freed unwiped";
}

// The same for copies on the stack: configuring a device (its key, a peer
// with a preshared key) and reading its configuration back each run on a
// thread whose stack is searched afterwards; no frame may have left a key
// there.
TEST_F(DevicePair, NoStackFrameKeepsAKey) {
  if (!tv::testing::stackSearchSeesOurFrames()) GTEST_SKIP() << "the frames are not on the thread's stack";
  crypto::Key psk{};
  crypto::random(psk.data(), psk.size());
  const std::string text = "private_key=" + a.privHex() + "\npublic_key=" + b.pubHex() +
                           "\npreshared_key=" + hexEncode(psk) + "\nendpoint=127.0.0.1:9\nallowed_ip=10.0.0.2/32\n";
  const std::vector<std::string> secrets{rawText(a.priv), hexEncode(a.priv), rawText(psk), hexEncode(psk)};
  const char* const forms[] = {"the private key", "the private key's hex", "the preshared key",
                               "the preshared key's hex"};
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"ipcSet", [&] { ASSERT_TRUE(a.dev->ipcSet(text).ok()); }},
      {"ipcGet",
       [&] {
         auto got = a.dev->ipcGet();
         ASSERT_TRUE(got);
         EXPECT_NE(got->find("preshared_key="), std::string::npos);
         wipe(*got);
       }},
  };
  for (const auto& c : cases) {
    auto left = tv::testing::secretsLeftOnStack(c.run, secrets);
    for (const auto& l : left)
      ADD_FAILURE() << c.name << " left " << forms[std::find(secrets.begin(), secrets.end(), l) - secrets.begin()]
                    << " on the stack";
  }
}

}  // namespace
}  // namespace tv::wireguard::testing
