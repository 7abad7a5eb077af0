// The node's identity keeps its seed in one place and wipes it: an identity
// made from a seed, copied into a session manager (which derives its own
// long-term key from it) and used to sign, then dropped, never frees a heap
// block that still holds the seed or the derived key, and leaves neither on
// the stack of the thread that did it.
#include <gtest/gtest.h>

#include "base/random.h"
#include "base/text.h"
#include "overlay/node/identity.h"
#include "overlay/node/session.h"
#include "support/freed_secrets.h"

namespace tv::overlay {
namespace {

using tv::testing::FreedSecretWatch;
using tv::testing::rawText;

TEST(Secrets, NoFreedBlockOrStackFrameHoldsTheSeed) {
  const Bytes seed = mustRandomBytes(32);
  const BoxKey boxPriv = boxPrivateFromSeed(std::span<const std::uint8_t, 32>(seed.data(), 32));
  const std::vector<std::string> secrets{rawText(seed), hexEncode(seed), rawText(boxPriv)};
  auto use = [&] {
    auto id = Identity::fromSeed(seed);
    ASSERT_TRUE(id);
    Identity copy = *id;
    auto mgr = std::make_unique<SessionManager>(copy, SessionManager::Hooks{}, SessionManager::Limits{});
    const Bytes msg{1, 2, 3};
    EXPECT_TRUE(verifySignature(id->publicKey(), msg, copy.sign(msg)));
  };
  {
    FreedSecretWatch watch(secrets);
    use();
    auto left = watch.stop();
    EXPECT_TRUE(left.empty()) << left.size() << " forms of the node's key were freed unwiped";
  }
  auto left = tv::testing::secretsLeftOnStack(use, secrets);
  EXPECT_TRUE(left.empty()) << left.size() << " forms of the node's key were left on the stack";
}

}  // namespace
}  // namespace tv::overlay
