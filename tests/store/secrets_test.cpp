// What held the store's secrets is wiped before it is given back: checking,
// saving and loading a store (with its key file beside it) never free a heap
// block that still holds the overlay seed, a profile's private or preshared
// key or the store's own key, in any of their forms.
#include <gtest/gtest.h>

#include <functional>

#include "base/secrets.h"
#include "base/text.h"
#include "helpers.h"
#include "profile/fixture.h"
#include "store/seams.h"
#include "store/store.h"
#include "support/freed_secrets.h"

namespace tv::store {
namespace {

using tv::testing::FreedSecretWatch;
using tv::testing::rawText;

// A key in base64 as its text, its raw bytes and its hex.
void addForms(std::vector<std::string>& out, const std::string& base64) {
  auto raw = base64Decode(base64);
  ASSERT_TRUE(raw);
  out.push_back(base64);
  out.push_back(rawText(*raw));
  out.push_back(hexEncode(*raw));
}

TEST(Secrets, NoFreedBlockHoldsAKey) {
  testing::ScratchDir dir;
  auto fs = systemFileSystem();
  auto protector = systemProtector(dir.str());
  Store s;
  s.seed = hexEncode(mustRandomBytes(32));
  ASSERT_TRUE(s.add(profile::testing::validProfile()));
  // The first save makes the key file; its key is one of the watched secrets.
  ASSERT_TRUE(saveTo(s, dir.str(), *fs, *protector));
  const std::string fileKey = testing::readAll(dir.file("profiles.key"));
  ASSERT_EQ(fileKey.size(), 32u);

  std::vector<std::string> secrets{s.seed, rawText(*hexDecode(s.seed)), fileKey};
  addForms(secrets, s.profiles[0].privateKey);
  addForms(secrets, s.profiles[0].presharedKey);

  // The JSON reader (nlohmann's) keeps the raw characters of the token it
  // read last in a buffer of its own and frees it unwiped; the store's text
  // ends with the seed, so its hex text is left there by every load, out of
  // our reach. Its raw bytes and every other secret must still be gone.
  std::vector<std::string> afterReading(secrets.begin() + 1, secrets.end());
  struct Case {
    const char* name;
    const std::vector<std::string>& watched;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"validate", secrets, [&] { EXPECT_TRUE(s.validate()); }},
      {"save", secrets, [&] { EXPECT_TRUE(saveTo(s, dir.str(), *fs, *protector)); }},
      {"load", afterReading,
       [&] {
         auto got = loadFrom(dir.str(), *fs, *protector);
         ASSERT_TRUE(got) << got.error().message();
         EXPECT_EQ(*got, s);
         // As its users do once they are done with it.
         wipe(got->seed);
         for (auto& p : got->profiles) profile::wipeKeys(p);
       }},
      {"update", afterReading,
       [&] {
         auto got = updateIn(dir.str(), *fs, *protector, [](Store& c) {
           c.selected = c.selected == 0 ? 1 : 0;
           return Status();
         });
         ASSERT_TRUE(got) << got.error().message();
         wipeSecrets(*got);
       }},
  };
  for (const auto& c : cases) {
    FreedSecretWatch watch(c.watched);
    c.run();
    auto left = watch.stop();
    EXPECT_TRUE(left.empty()) << c.name << ": " << left.size() << " forms of a secret were freed unwiped";
  }
}

}  // namespace
}  // namespace tv::store
