#include <gtest/gtest.h>

#include <algorithm>

#include "driver/driver.h"
#include "driver/helpers.h"
#include "driver/messages.h"

namespace tv::driver::test {
namespace {

const Bytes kDll = bytesFrom("MZ amd64 wintun.dll");
const Bytes kLicence = bytesFrom("Prebuilt Binaries License");

Result<Extracted> extractOwn(const Bytes& archive) { return extract(archive, sha256Hex(archive)); }

TEST(Extract, TakesTheAmd64LibraryAndTheLicenceFromARelease) {
  Release r = makeRelease();
  auto files = extract(r.archive, r.settings.expectedDigest);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->library, r.library);
  EXPECT_EQ(files->licence, r.licence);
}

TEST(Extract, ADigestMismatchRefusesTheArchiveBeforeOpeningIt) {
  Release r = makeRelease();
  // A good archive under another digest, and bytes that are no ZIP at all: the
  // same refusal, so nothing was read out of either.
  for (const Bytes& archive : {r.archive, bytesFrom("not a zip file")}) {
    auto files = extract(archive, sha256Hex(bytesFrom("the official archive")));
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().message(), kTextDigestMismatch);
    EXPECT_FALSE(files.error().is(kZipError));
  }
  // One changed byte is enough.
  Bytes changed = r.archive;
  changed[changed.size() / 2] ^= 1;
  auto files = extract(changed, r.settings.expectedDigest);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(), kTextDigestMismatch);
  // An empty archive (a missing cache) fails the same way.
  EXPECT_EQ(extract({}, r.settings.expectedDigest).error().message(), kTextDigestMismatch);
}

struct EntriesCase {
  const char* what;
  std::vector<ZipEntry> entries;
  const char* message;  // nullptr: kDll and kLicence come out
};

class ExtractEntries : public ::testing::TestWithParam<EntriesCase> {};

TEST_P(ExtractEntries, Outcome) {
  const auto& c = GetParam();
  auto files = extractOwn(makeZip(c.entries));
  if (!c.message) {
    ASSERT_TRUE(files) << files.error().message();
    EXPECT_EQ(files->library, kDll);
    EXPECT_EQ(files->licence, kLicence);
  } else {
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().message(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Driver, ExtractEntries,
    ::testing::Values(
        EntriesCase{
            "stored", {{"wintun/LICENSE.txt", kLicence, true}, {"wintun/bin/amd64/wintun.dll", kDll, true}}, nullptr},
        EntriesCase{"no_licence", {{"wintun/bin/amd64/wintun.dll", kDll}}, kTextMissingFiles},
        EntriesCase{
            "no_library", {{"wintun/LICENSE.txt", kLicence}, {"wintun/bin/x86/wintun.dll", kDll}}, kTextMissingFiles},
        EntriesCase{"names_are_case_sensitive",
                    {{"wintun/bin/AMD64/wintun.dll", kDll}, {"wintun/LICENSE.txt", kLicence}},
                    kTextMissingFiles},
        EntriesCase{
            "names_are_exact",
            {{"/wintun/bin/amd64/wintun.dll", kDll}, {"wintun/LICENSE.txt", kLicence}, {"wintun/LICENSE.txt.bak", {}}},
            kTextMissingFiles},
        EntriesCase{"empty_library",
                    {{"wintun/bin/amd64/wintun.dll", {}}, {"wintun/LICENSE.txt", kLicence}},
                    kTextMissingFiles},
        EntriesCase{"later_entry_wins",
                    {{"wintun/bin/amd64/wintun.dll", bytesFrom("old")},
                     {"wintun/LICENSE.txt", kLicence},
                     {"wintun/bin/amd64/wintun.dll", kDll}},
                    nullptr},
        EntriesCase{
            "later_empty_entry_wins_too",
            {{"wintun/bin/amd64/wintun.dll", kDll}, {"wintun/LICENSE.txt", kLicence}, {"wintun/LICENSE.txt", {}}},
            kTextMissingFiles},
        EntriesCase{"library_over_16_MiB",
                    {{"wintun/LICENSE.txt", kLicence}, {"wintun/bin/amd64/wintun.dll", {}, false, kMaxEntrySize + 1}},
                    kTextEntryTooLarge},
        EntriesCase{"other_files_over_16_MiB_are_skipped",
                    {{"wintun/bin/x86/wintun.dll", {}, false, kMaxEntrySize + 1},
                     {"wintun/bin/amd64/wintun.dll", kDll},
                     {"wintun/LICENSE.txt", kLicence}},
                    nullptr}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(Extract, ALibraryOfExactly16MiBIsTaken) {
  Bytes dll(kMaxEntrySize, 'w');
  auto files = extractOwn(makeZip({{"wintun/bin/amd64/wintun.dll", dll}, {"wintun/LICENSE.txt", kLicence}}));
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->library, dll);
}

// Flips one byte of the entry's data inside the archive.
Bytes corrupt(Bytes archive, const Bytes& data) {
  auto at = std::search(archive.begin(), archive.end(), data.begin(), data.end());
  if (at == archive.end()) throw std::runtime_error("entry data not found");
  at[data.size() / 2] ^= 0x20;
  return archive;
}

TEST(Extract, TheReadersOwnErrorsAreReturned) {
  // The digest matches in each case; the ZIP reader refuses.
  Bytes licence = bytesFrom("a licence long enough to find inside the archive");
  Bytes good = makeZip({{"wintun/bin/amd64/wintun.dll", kDll, true}, {"wintun/LICENSE.txt", licence, true}});
  struct Case {
    const char* what;
    Bytes archive;
    const char* message;
  } cases[] = {
      {"stored entry with a changed byte", corrupt(good, licence), "zip: checksum error"},
      {"not a ZIP archive", bytesFrom("plain text, verified but no archive"), "zip: not a valid zip file"},
      {"truncated archive", Bytes(good.begin(), good.end() - 10), "zip: not a valid zip file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto files = extractOwn(c.archive);
    ASSERT_FALSE(files);
    EXPECT_TRUE(files.error().is(kZipError));
    EXPECT_EQ(files.error().message(), c.message);
  }
}

TEST(Extract, ADamagedCompressedEntryFailsInTheReader) {
  Bytes dll(200000, 0);
  for (std::size_t i = 0; i < dll.size(); ++i) dll[i] = static_cast<std::uint8_t>((i * 7919) >> 5);
  Bytes archive = makeZip({{"wintun/LICENSE.txt", kLicence}, {"wintun/bin/amd64/wintun.dll", dll}});
  // Somewhere in the middle of the compressed library.
  archive[archive.size() / 2] ^= 0x55;
  auto files = extractOwn(archive);
  ASSERT_FALSE(files);
  EXPECT_TRUE(files.error().is(kZipError)) << files.error().message();
}

}  // namespace
}  // namespace tv::driver::test
