#include "store/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "helpers.h"
#include "profile/fixture.h"
#include "store/seams.h"

namespace tv::store {
namespace {

using profile::Profile;
using profile::testing::validProfile;
using testing::FaultyFileSystem;
using testing::ScratchDir;
using testing::Step;

const char* const kBadSeed = "повреждена идентичность Yggdrasil";
const char* const kTooMany = "слишком много профилей";
const char* const kDamagedFile = "повреждён файл профилей";
const std::string kSeed(64, 'a');

std::string messageOf(const Status& st) { return st ? std::string() : st.error().message(); }

Profile profileNo(int n) {
  Profile p = validProfile();
  char id[33];
  std::snprintf(id, sizeof id, "%032x", n);
  p.id = id;
  p.name = "server " + std::to_string(n);
  return p;
}

Store storeOf(int count) {
  Store s;
  s.seed = kSeed;
  for (int i = 0; i < count; ++i) s.profiles.push_back(profileNo(i));
  return s;
}

TEST(StoreValidate, Rules) {
  struct Case {
    const char* what;
    std::function<void(Store&)> change;
    const char* want;
  };
  const Case cases[] = {
      {"two profiles", [](Store&) {}, ""},
      {"upper-case seed", [](Store& s) { s.seed = std::string(64, 'F'); }, ""},
      {"seed of 62 digits", [](Store& s) { s.seed.resize(62); }, kBadSeed},
      {"seed of 66 digits", [](Store& s) { s.seed += "00"; }, kBadSeed},
      {"seed with a non-hex digit", [](Store& s) { s.seed[10] = 'x'; }, kBadSeed},
      {"empty seed", [](Store& s) { s.seed.clear(); }, kBadSeed},
      {"bad seed wins over bad profile",
       [](Store& s) {
         s.seed.clear();
         s.profiles[0].mtu = 1;
       },
       kBadSeed},
      {"100 profiles", [](Store& s) { s = storeOf(100); }, ""},
      {"101 profiles", [](Store& s) { s = storeOf(101); }, kTooMany},
      {"101 profiles, one invalid",
       [](Store& s) {
         s = storeOf(101);
         s.profiles[5].mtu = 1;
       },
       kTooMany},
      {"second profile invalid", [](Store& s) { s.profiles[1].dns = "0.0.0.0"; }, "неверный DNS"},
      {"first invalid profile reported",
       [](Store& s) {
         s.profiles[0].mtu = 1;
         s.profiles[1].dns = "x";
       },
       "неверный MTU"},
      {"selected outside the list", [](Store& s) { s.selected = 7; }, ""},
      {"negative selected", [](Store& s) { s.selected = -1; }, ""},
  };
  for (const auto& c : cases) {
    Store s = storeOf(2);
    c.change(s);
    EXPECT_EQ(messageOf(s.validate()), c.want) << c.what;
  }
}

TEST(StoreAdd, AppendsAndSelects) {
  Store s = storeOf(2);
  ASSERT_TRUE(s.add(profileNo(7)));
  ASSERT_EQ(s.profiles.size(), 3u);
  EXPECT_EQ(s.profiles[2], profileNo(7));
  EXPECT_EQ(s.selected, 2);
}

TEST(StoreAdd, ReplacesSameIdInPlaceEvenWhenFull) {
  Store s = storeOf(100);
  s.selected = 99;
  Profile changed = profileNo(40);
  changed.name = "renamed";
  ASSERT_TRUE(s.add(changed));
  EXPECT_EQ(s.profiles.size(), 100u);
  EXPECT_EQ(s.profiles[40].name, "renamed");
  EXPECT_EQ(s.selected, 40);
}

TEST(StoreAdd, RefusesWithoutChanging) {
  Store full = storeOf(100);
  full.selected = 3;
  Store before = full;
  EXPECT_EQ(messageOf(full.add(profileNo(500))), kTooMany);
  EXPECT_EQ(full, before);

  Store s = storeOf(2);
  s.selected = 1;
  before = s;
  Profile bad = profileNo(0);  // same id as an existing entry, but invalid
  bad.port = 1;
  EXPECT_EQ(messageOf(s.add(bad)), "неверный порт WireGuard");
  EXPECT_EQ(s, before);
}

TEST(StoreJson, CompactInKeyOrder) {
  Store s = storeOf(1);
  s.selected = 5;
  EXPECT_EQ(toJson(s),
            R"({"profiles":[)" + profile::toJson(profileNo(0)) + R"(],"selected":5,"seed":")" + kSeed + R"("})");
  EXPECT_EQ(toJson(Store{}), R"({"profiles":[],"selected":0,"seed":""})");
}

// The desktop program's two settings: written only when on (a store without
// them keeps the older form byte for byte), read back, older files without
// them read as off.
TEST(StoreJson, StartSettingsAreOptionalMembers) {
  struct Case {
    bool atLogin, atStart;
    std::string tail;
  } cases[] = {
      {false, false, R"("})"},
      {true, false, R"(","start_at_login":true})"},
      {false, true, R"(","connect_at_start":true})"},
      {true, true, R"(","start_at_login":true,"connect_at_start":true})"},
  };
  for (const auto& c : cases) {
    Store s = storeOf(1);
    s.startAtLogin = c.atLogin;
    s.connectAtStart = c.atStart;
    std::string text = toJson(s);
    EXPECT_EQ(text, R"({"profiles":[)" + profile::toJson(profileNo(0)) + R"(],"selected":0,"seed":")" + kSeed + c.tail);
    auto back = fromJson(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, s) << text;
  }
  auto older = fromJson(R"({"profiles":[],"selected":0,"seed":"aa"})");
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->startAtLogin);
  EXPECT_FALSE(older->connectAtStart);
  auto nulls = fromJson(R"({"start_at_login":null,"connect_at_start":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->startAtLogin || nulls->connectAtStart);
}

TEST(StoreJson, Reads) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t profiles;
    std::int64_t selected;
  };
  std::string p0 = profile::toJson(profileNo(0));
  std::string p0Extra = p0.substr(0, p0.size() - 1) + R"(,"note":"x"})";
  const Case cases[] = {
      {"written form", toJson(storeOf(2)), 2, 0},
      {"null profiles", R"({"profiles":null,"selected":0,"seed":"aa"})", 0, 0},
      {"missing keys", R"({})", 0, 0},
      {"extra top-level key", R"({"profiles":[],"selected":3,"seed":"aa","theme":{"a":[1]}})", 0, 3},
      {"extra key inside a profile", R"({"profiles":[)" + p0Extra + R"(],"selected":0})", 1, 0},
      {"trailing white space", "{\"selected\":2} \r\n\t", 0, 2},
  };
  for (const auto& c : cases) {
    auto s = fromJson(c.text);
    ASSERT_TRUE(s) << c.what << ": " << s.error().message();
    EXPECT_EQ(s->profiles.size(), c.profiles) << c.what;
    EXPECT_EQ(s->selected, c.selected) << c.what;
  }
}

TEST(StoreJson, RefusesWithReaderMessageThatQuotesNothing) {
  const char* const texts[] = {
      "",
      "{",
      R"({"seed":"aa"} x)",
      R"({"seed":"aa"}{})",
      R"({"profiles":{}})",
      R"({"profiles":[1]})",
      R"({"profiles":[{"port":"1"}]})",
      R"({"selected":1.5})",
      R"({"seed":1})",
      R"({"start_at_login":1})",
      R"({"connect_at_start":"true"})",
      "[]",
      "{\"profiles\":[{\"private_key\":\"SECRETKEYTEXT\x01\"}]}",
  };
  for (const char* t : texts) {
    auto s = fromJson(t);
    ASSERT_FALSE(s) << t;
    EXPECT_FALSE(s.error().message().empty()) << t;
    EXPECT_EQ(s.error().message().find("SECRETKEY"), std::string::npos) << s.error().message();
  }
}

class StoreFiles : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::unique_ptr<FileSystem> fs = systemFileSystem();
  std::unique_ptr<Protector> protector = systemProtector(dir.str());

  Result<Store> load() { return loadFrom(dir.str(), *fs, *protector); }
  Status save(const Store& s) { return saveTo(s, dir.str(), *fs, *protector); }
  Result<Store> update(const Change& change) { return updateIn(dir.str(), *fs, *protector, change); }
  std::filesystem::path dataFile() const { return dir.file(std::string(kFileName)); }
  // A file whose protected content is the given plaintext.
  void writePlaintext(const std::string& plain) {
    auto blob = protector->protect(bytesOf(plain));
    ASSERT_TRUE(blob);
    testing::writeAll(dataFile(), std::string(blob->begin(), blob->end()));
  }
};

TEST_F(StoreFiles, NoFileGivesAFreshStoreEachTime) {
  auto a = load();
  auto b = load();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_TRUE(a->profiles.empty());
  EXPECT_EQ(a->selected, 0);
  ASSERT_EQ(a->seed.size(), 64u);
  EXPECT_EQ(a->seed.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a->seed, b->seed);
  EXPECT_TRUE(a->validate());
  EXPECT_FALSE(std::filesystem::exists(dataFile()));
}

TEST_F(StoreFiles, SaveThenLoad) {
  Store s = storeOf(3);
  s.selected = 2;
  ASSERT_TRUE(save(s));
  auto back = load();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  // A second save replaces the first.
  ASSERT_TRUE(s.add(profileNo(9)));
  ASSERT_TRUE(save(s));
  EXPECT_EQ(*load(), s);
  EXPECT_FALSE(dir.hasTempFiles());
  // The file holds no plaintext.
  EXPECT_EQ(testing::readAll(dataFile()).find("server_ygg"), std::string::npos);
}

TEST_F(StoreFiles, HundredProfilesSave) {
  ASSERT_TRUE(save(storeOf(100)));
  auto back = load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->profiles.size(), 100u);
}

TEST_F(StoreFiles, InvalidStoreIsNotWritten) {
  Store s = storeOf(1);
  s.seed = "00";
  EXPECT_EQ(messageOf(save(s)), kBadSeed);
  EXPECT_TRUE(dir.names().empty());
}

TEST_F(StoreFiles, DamagedFilesAreReportedAndLeftAlone) {
  const std::string prefix = "не удалось расшифровать профили";
  struct Case {
    const char* what;
    std::string content;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"empty file", "", kDamagedFile},
      {"one byte over the limit", std::string(kMaxFileBytes + 1, 'x'), kDamagedFile},
      {"exactly the limit goes to decryption", std::string(kMaxFileBytes, 'x'), prefix},
      {"garbage", "not a protected blob", prefix},
  };
  for (const auto& c : cases) {
    testing::writeAll(dataFile(), c.content);
    auto s = load();
    ASSERT_FALSE(s) << c.what;
    EXPECT_TRUE(s.error().message().starts_with(c.wantPrefix)) << c.what << ": " << s.error().message();
    EXPECT_EQ(testing::readAll(dataFile()), c.content) << c.what;
  }
}

TEST_F(StoreFiles, ContentChecksAfterDecryption) {
  std::string p0 = profile::toJson(profileNo(0));
  std::string p1 = profile::toJson(profileNo(1));
  struct Case {
    const char* what;
    std::string plain;
    const char* want;  // "" loads; "*" any reader message
  };
  const Case cases[] = {
      {"two profiles, selected 7", R"({"profiles":[)" + p0 + "," + p1 + R"(],"selected":7,"seed":")" + kSeed + R"("})",
       ""},
      {"extra top-level key", R"({"profiles":null,"selected":0,"seed":")" + kSeed + R"(","x":1})", ""},
      {"seed of 62 digits", R"({"profiles":[)" + p0 + R"(],"selected":0,"seed":")" + kSeed.substr(2) + R"("})",
       kBadSeed},
      {"seed with non-hex", R"({"profiles":[)" + p0 + R"(],"selected":0,"seed":"g)" + kSeed.substr(1) + R"("})",
       kBadSeed},
      {"invalid profile", R"({"profiles":[{"version":2}],"selected":0,"seed":")" + kSeed + R"("})",
       "неподдерживаемая версия профиля"},
      {"bad JSON", "{\"profiles\":", "*"},
      {"trailing data", R"({"seed":")" + kSeed + R"("} {})", "*"},
  };
  for (const auto& c : cases) {
    writePlaintext(c.plain);
    auto s = load();
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(s) << c.what << ": " << s.error().message();
    } else if (std::string(c.want) == "*") {
      ASSERT_FALSE(s) << c.what;
      EXPECT_NE(s.error().message().find("json"), std::string::npos) << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.what;
      EXPECT_EQ(s.error().message(), c.want) << c.what;
    }
  }
}

class FailingProtector final : public Protector {
 public:
  Result<Bytes> protect(std::span<const std::uint8_t>) override { return Error("protect failed"); }
  Result<Bytes> unprotect(std::span<const std::uint8_t>) override { return Error("unprotect failed"); }
};

TEST_F(StoreFiles, FailedProtectionWritesNothing) {
  FailingProtector failing;
  EXPECT_EQ(messageOf(saveTo(storeOf(1), dir.str(), *fs, failing)), "protect failed");
  EXPECT_FALSE(std::filesystem::exists(dataFile()));
  EXPECT_FALSE(dir.hasTempFiles());
}

TEST_F(StoreFiles, FailedSaveKeepsOldFileAndLeavesNoTemporary) {
  const Store old = storeOf(2);
  ASSERT_TRUE(save(old));
  const std::string oldBytes = testing::readAll(dataFile());
  const Step steps[] = {Step::create, Step::write, Step::partialWrite, Step::flush, Step::close, Step::replace};
  for (Step step : steps) {
    FaultyFileSystem faulty(step);
    Status st = saveTo(storeOf(5), dir.str(), faulty, *protector);
    EXPECT_EQ(messageOf(st), "injected failure") << static_cast<int>(step);
    EXPECT_EQ(testing::readAll(dataFile()), oldBytes) << static_cast<int>(step);
    EXPECT_FALSE(dir.hasTempFiles()) << static_cast<int>(step);
    EXPECT_EQ(faulty.opened, faulty.closed) << "handle leaked at step " << static_cast<int>(step);
    auto back = load();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, old);
  }
}

TEST_F(StoreFiles, FailedFirstSaveLeavesNothing) {
  for (Step step : {Step::write, Step::close, Step::replace}) {
    FaultyFileSystem faulty(step);
    EXPECT_FALSE(saveTo(storeOf(1), dir.str(), faulty, *protector));
    EXPECT_FALSE(std::filesystem::exists(dataFile()));
    EXPECT_FALSE(dir.hasTempFiles());
  }
}

TEST_F(StoreFiles, TakenTemporaryNameIsNotReused) {
  FaultyFileSystem faulty(Step::nameTaken);
  ASSERT_TRUE(saveTo(storeOf(1), dir.str(), faulty, *protector));
  EXPECT_EQ(faulty.creates, 2);
  EXPECT_EQ(load()->profiles.size(), 1u);
}

// Programs that change the store at the same time, through update or
// holding the folder's lock around load, change and save themselves: no
// change is lost (without the lock most of them are: each saves what it
// loaded plus its own profile).
TEST_F(StoreFiles, ChangesMadeUnderTheLockAreNeverLost) {
  constexpr std::size_t kWriters = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] {
      auto ownFs = systemFileSystem();
      auto ownProtector = systemProtector(dir.str());
      Profile p = profileNo(static_cast<int>(i));
      if (i % 2 == 0) {
        if (!updateIn(dir.str(), *ownFs, *ownProtector, [&](Store& s) { return s.add(p); })) ++failures;
        return;
      }
      auto held = lockDirectory(dir.str());
      if (!held) {
        ++failures;
        return;
      }
      auto s = loadFrom(dir.str(), *ownFs, *ownProtector);
      if (!s || !s->add(p) || !saveTo(*s, dir.str(), *ownFs, *ownProtector)) ++failures;
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto back = load();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->profiles.size(), kWriters);
}

std::vector<std::string> namesOf(const Store& s) {
  std::vector<std::string> out;
  for (const auto& p : s.profiles) out.push_back(p.name);
  return out;
}

// A program that loaded the store long ago applies its change to the file as
// it is now: what another program added meanwhile stays (saving its own copy
// with the change would drop it).
TEST_F(StoreFiles, UpdateKeepsWhatAnotherProgramSavedMeanwhile) {
  ASSERT_TRUE(save(storeOf(1)));
  auto stale = load();
  ASSERT_TRUE(stale);
  ASSERT_TRUE(update([](Store& s) { return s.add(profileNo(7)); }));
  auto result = update([](Store& s) { return s.add(profileNo(8)); });
  ASSERT_TRUE(result) << result.error().message();
  const std::vector<std::string> want{"server 0", "server 7", "server 8"};
  EXPECT_EQ(namesOf(*result), want);
  EXPECT_EQ(result->selected, 2);
  auto back = load();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *result) << "the result is what the file holds";
  EXPECT_EQ(result->seed, stale->seed);
}

// A removal names the profile by id: the list it was chosen from has changed
// since (a profile before it went), and the one chosen goes, not the one now
// at its old position. Once gone, removing it again changes nothing.
TEST_F(StoreFiles, UpdateRemovesByIdentityFromTheCurrentList) {
  ASSERT_TRUE(save(storeOf(3)));
  auto shown = load();
  ASSERT_TRUE(shown);
  const std::string chosen = shown->profiles[1].id;
  ASSERT_TRUE(update([](Store& s) {
    EXPECT_TRUE(s.remove(profileNo(0).id));
    return Status();
  }));
  auto removeChosen = [&](Store& s) {
    s.remove(chosen);
    s.selected = 0;
    return Status();
  };
  auto result = update(removeChosen);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(namesOf(*result), std::vector<std::string>{"server 2"});
  EXPECT_EQ(namesOf(*load()), std::vector<std::string>{"server 2"});

  const std::string bytes = testing::readAll(dataFile());
  auto again = update(removeChosen);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(namesOf(*again), std::vector<std::string>{"server 2"});
  EXPECT_EQ(testing::readAll(dataFile()), bytes) << "nothing changed, nothing written";
}

// A change that refuses, or a save that fails, writes nothing and says why.
TEST_F(StoreFiles, FailedUpdateWritesNothing) {
  ASSERT_TRUE(save(storeOf(100)));
  const std::string bytes = testing::readAll(dataFile());
  auto refused = update([](Store& s) { return s.add(profileNo(100)); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kTooMany);
  FaultyFileSystem faulty(Step::replace);
  auto failed = updateIn(dir.str(), faulty, *protector, [](Store& s) {
    s.selected = 5;
    return Status();
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "injected failure");
  EXPECT_EQ(testing::readAll(dataFile()), bytes);
  EXPECT_FALSE(dir.hasTempFiles());
}

// Each failing step of an update is marked with its own kind, and only that
// one, while the message stays the step's own: callers say "cannot open" or
// "cannot save" around it, or show a refusal as it is.
TEST_F(StoreFiles, FailedUpdateNamesItsStep) {
  ASSERT_TRUE(save(storeOf(100)));
  const std::string bytes = testing::readAll(dataFile());
  const std::string missing = (dir.path() / "missing").string();
  FaultyFileSystem failingWrite(Step::replace);
  FailingProtector failingProtector;
  auto selectFive = [](Store& s) {
    s.selected = 5;
    return Status();
  };
  struct Case {
    const char* what;
    std::function<Result<Store>()> run;
    const ErrorKind* step;
    std::string message;  // empty: any
  };
  const Case cases[] = {
      {"the folder cannot be locked", [&] { return updateIn(missing, *fs, *protector, selectFive); }, &kCannotOpen, ""},
      {"the file cannot be read", [&] { return updateIn(dir.str(), *fs, failingProtector, selectFive); }, &kCannotOpen,
       "unprotect failed"},
      {"the change refuses", [&] { return update([](Store& s) { return s.add(profileNo(100)); }); }, &kRefused,
       kTooMany},
      {"the changed store is invalid",
       [&] {
         return update([](Store& s) {
           s.seed = "00";
           return Status();
         });
       },
       &kCannotSave, kBadSeed},
      {"the write fails", [&] { return updateIn(dir.str(), failingWrite, *protector, selectFive); }, &kCannotSave,
       "injected failure"},
  };
  for (const auto& c : cases) {
    auto got = c.run();
    ASSERT_FALSE(got) << c.what;
    for (const ErrorKind* kind : {&kCannotOpen, &kRefused, &kCannotSave})
      EXPECT_EQ(got.error().is(*kind), kind == c.step) << c.what << ": " << kind->name;
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message(), c.message) << c.what;
    }
    EXPECT_EQ(testing::readAll(dataFile()), bytes) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(StoreFiles, TheLockWaitsForItsHolder) {
  auto first = lockDirectory(dir.str());
  ASSERT_TRUE(first) << first.error().message();
  std::atomic<bool> taken{false};
  std::thread second([&] {
    auto l = lockDirectory(dir.str());
    taken = static_cast<bool>(l);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(taken.load());
  *first = Lock();  // released
  second.join();
  EXPECT_TRUE(taken.load());
}

TEST(StoreDirectory, HomeVariableNamesTheFolder) {
  ScratchDir scratch;
  auto nested = scratch.path() / "a" / "b";
  testing::setEnv("TORVANE_HOME", nested.string());
  auto dir = directory();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_TRUE(std::filesystem::equivalent(*dir, nested));

  auto fresh = load();
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->profiles.empty());
  Store s = *fresh;
  ASSERT_TRUE(s.add(validProfile()));
  ASSERT_TRUE(save(s));
  EXPECT_TRUE(std::filesystem::exists(nested / std::string(kFileName)));
  auto back = load();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  testing::setEnv("TORVANE_HOME", "");
}

}  // namespace
}  // namespace tv::store
