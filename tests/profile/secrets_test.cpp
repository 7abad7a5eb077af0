// What held a key is wiped before it is given back: each step that decodes,
// checks or formats the profile's keys is run under a watch over freed heap
// blocks, which must never see the private key, the preshared key or a share
// link's key, in any of their forms, and again on a thread whose stack is
// searched for them afterwards.
#include <gtest/gtest.h>

#include <functional>

#include "base/secrets.h"
#include "base/text.h"
#include "profile/fixture.h"
#include "profile/profile.h"
#include "support/freed_secrets.h"

namespace tv::profile {
namespace {

using tv::testing::FreedSecretWatch;
using tv::testing::rawText;

// A key in every form it takes on its way: base64, its raw bytes, hex.
std::vector<std::string> forms(const std::string& base64) {
  auto raw = base64Decode(base64);
  EXPECT_TRUE(raw);
  return {base64, rawText(*raw), hexEncode(*raw)};
}

std::vector<std::string> profileSecrets(const Profile& p) {
  auto out = forms(p.privateKey);
  for (auto& s : forms(p.presharedKey)) out.push_back(s);
  return out;
}

TEST(Secrets, NoFreedBlockHoldsAKey) {
  const Profile p = testing::validProfile();
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"validate", [&] { EXPECT_TRUE(validate(p)); }},
      {"keyBytes",
       [&] {
         auto k = keyBytes(p.privateKey);
         ASSERT_TRUE(k);
         wipe(*k);
       }},
      {"uapi",
       [&] {
         auto text = uapi(p);
         ASSERT_TRUE(text);
         wipe(*text);
       }},
      {"keyPairFrom",
       [&] {
         auto k = keyBytes(p.privateKey);
         ASSERT_TRUE(k);
         auto pair = keyPairFrom(*k);
         wipe(*k);
         ASSERT_TRUE(pair);
         wipe(pair->privateKey);
       }},
  };
  for (const auto& c : cases) {
    {
      FreedSecretWatch watch(profileSecrets(p));
      c.run();
      auto left = watch.stop();
      EXPECT_TRUE(left.empty()) << c.name << ": " << left.size() << " forms of a key were freed unwiped";
    }
    // And no frame of the step keeps a copy on the stack.
    if (!tv::testing::stackSearchSeesOurFrames()) continue;
    auto left = tv::testing::secretsLeftOnStack(c.run, profileSecrets(p));
    EXPECT_TRUE(left.empty()) << c.name << ": " << left.size() << " forms of a key were left on the stack";
  }
}

// The link's own key: taken apart when a link is opened, made when one is sealed.
TEST(Secrets, NoFreedBlockHoldsTheLinkKey) {
  auto link = seal(testing::validProfile());
  ASSERT_TRUE(link);
  auto keyText = link->substr(link->find('#') + 1);
  auto key = base64UrlDecode(keyText);
  ASSERT_TRUE(key);
  std::vector<std::string> secrets{keyText, rawText(*key)};  // the test's copies go after the watch
  {
    FreedSecretWatch watch(secrets);
    EXPECT_TRUE(open(*link));
    auto left = watch.stop();
    EXPECT_TRUE(left.empty()) << "open: " << left.size() << " forms of the link key were freed unwiped";
  }
}

}  // namespace
}  // namespace tv::profile
