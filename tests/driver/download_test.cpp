#include <gtest/gtest.h>

#include "driver/driver.h"
#include "driver/fake_http.h"
#include "driver/helpers.h"
#include "driver/messages.h"

namespace tv::driver::test {
namespace {

const std::string kMirror = "https://mirror.example/wintun.zip";
const std::string kOfficial = "https://www.wintun.net/builds/wintun-0.14.1.zip";

TEST(DownloadFrom, AnswersAndLimits) {
  struct Case {
    const char* what;
    FakeAnswer answer;
    const char* message;  // nullptr: the body comes back whole
  } cases[] = {
      {"200", {.body = bytesFrom("archive")}, nullptr},
      {"exactly 16 MiB", {.body = Bytes(kMaxArchiveSize, 'z')}, nullptr},
      {"one byte over 16 MiB", {.body = Bytes(kMaxArchiveSize + 1, 'z')}, kTextArchiveTooLarge},
      {"404", {.status = 404, .body = bytesFrom("not found")}, "HTTP 404"},
      {"302 left unfollowed", {.status = 302}, "HTTP 302"},
      {"send error unchanged", {.sendError = Error::windows(12029, "cannot connect")}, "cannot connect"},
      {"body error unchanged", {.body = bytesFrom("x"), .bodyError = Error("connection reset")}, "connection reset"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpClient client;
    client.answers[kMirror] = c.answer;
    auto body = downloadFrom(Context::background(), client, kMirror);
    if (!c.message) {
      ASSERT_TRUE(body) << body.error().message();
      EXPECT_EQ(*body, c.answer.body);
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().message(), c.message);
    }
    if (c.answer.sendError) {
      EXPECT_EQ(body.error().windowsCode(), c.answer.sendError->windowsCode());
    }
    // At most one byte over the limit is read, and only from a 200 answer.
    if (c.answer.status == 200 && !c.answer.sendError) {
      EXPECT_EQ(client.bodyLimits, std::vector<std::size_t>{kMaxArchiveSize + 1});
    } else {
      EXPECT_TRUE(client.bodyLimits.empty());
    }
    EXPECT_EQ(client.openResponses, 0) << "the body was left open";
  }
}

Status acceptGood(std::span<const std::uint8_t> b) {
  if (Bytes(b.begin(), b.end()) == bytesFrom("good")) return {};
  return Error(kTextDigestMismatch);
}

struct Attempt {
  FakeHttpClient client;
  std::vector<std::string> progress;

  Result<Bytes> go(const Context& ctx = Context::background()) {
    return downloadVerified(ctx, client, {kMirror, kOfficial}, acceptGood,
                            [this](const std::string& text) { progress.push_back(text); });
  }
};

TEST(DownloadVerified, TheFirstSourceThatPassesWins) {
  {
    Attempt run;
    run.client.answers[kMirror] = {.body = bytesFrom("good")};
    run.client.answers[kOfficial] = {.body = bytesFrom("good")};
    ASSERT_TRUE(run.go());
    EXPECT_EQ(run.client.requested, std::vector<std::string>{kMirror});
    EXPECT_EQ(run.progress, std::vector<std::string>{"Загрузка Wintun: " + kMirror});
  }
  // A failed request and a body that fails the check both move on.
  for (const FakeAnswer& first : {FakeAnswer{.status = 404}, FakeAnswer{.body = bytesFrom("tampered")}}) {
    Attempt run;
    run.client.answers[kMirror] = first;
    run.client.answers[kOfficial] = {.body = bytesFrom("good")};
    auto body = run.go();
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, bytesFrom("good"));
    EXPECT_EQ(run.progress, (std::vector<std::string>{"Загрузка Wintun: " + kMirror, "Загрузка Wintun: " + kOfficial}));
  }
}

TEST(DownloadVerified, EverySourceFailingGivesOneLinePerSourceInOrder) {
  Attempt run;
  run.client.answers[kMirror] = {.status = 404};
  run.client.answers[kOfficial] = {.body = bytesFrom("tampered")};
  auto body = run.go();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "не удалось скачать Wintun: " + kMirror + ": HTTP 404\n" + kOfficial +
                                        ": контрольная сумма Wintun не совпадает; файл не будет загружен");
}

TEST(DownloadVerified, CancellationGivesTheContextsErrorNotTheJoinedOne) {
  {
    // Cancelled while the first source downloads: its failure is not
    // reported, and the second source is never tried.
    Attempt run;
    auto [ctx, cancel] = withCancel(Context::background());
    run.client.answers[kMirror] = {.sendError = Error("request aborted"), .onGet = cancel};
    run.client.answers[kOfficial] = {.body = bytesFrom("good")};
    auto body = run.go(ctx);
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().is(kCanceled)) << body.error().message();
    EXPECT_EQ(run.client.requested, std::vector<std::string>{kMirror});
  }
  {
    // Cancelled during the last source.
    Attempt run;
    auto [ctx, cancel] = withCancel(Context::background());
    run.client.answers[kMirror] = {.status = 404};
    run.client.answers[kOfficial] = {.sendError = Error("request aborted"), .onGet = cancel};
    auto body = run.go(ctx);
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().is(kCanceled)) << body.error().message();
  }
  {
    // Already over: no request, no progress.
    Attempt run;
    auto [ctx, cancel] = withCancel(Context::background());
    cancel();
    auto body = run.go(ctx);
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().is(kCanceled));
    EXPECT_TRUE(run.client.requested.empty());
    EXPECT_TRUE(run.progress.empty());
  }
}

TEST(Download, TriesTheMirrorThenTheOfficialSiteAndSkipsAnEmptyMirror) {
  Release r = makeRelease(kMirror, kOfficial);
  {
    FakeHttpClient client;
    client.answers[kMirror] = {.status = 404};
    client.answers[kOfficial] = {.body = r.archive};
    auto body = download(Context::background(), client, r.settings, {});
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, r.archive);
    EXPECT_EQ(client.requested, (std::vector<std::string>{kMirror, kOfficial}));
  }
  {
    // The check is extract with the settings' digest.
    FakeHttpClient client;
    Bytes other = makeRelease().archive;
    other.push_back(0);
    client.answers[kMirror] = {.body = other};
    client.answers[kOfficial] = {.body = r.archive};
    auto body = download(Context::background(), client, r.settings, {});
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, r.archive);
  }
  {
    Settings noMirror = r.settings;
    noMirror.mirrorUrl.clear();
    FakeHttpClient client;
    client.answers[kOfficial] = {.body = r.archive};
    std::vector<std::string> progress;
    ASSERT_TRUE(
        download(Context::background(), client, noMirror, [&](const std::string& t) { progress.push_back(t); }));
    EXPECT_EQ(client.requested, std::vector<std::string>{kOfficial});
    EXPECT_EQ(progress, std::vector<std::string>{"Загрузка Wintun: " + kOfficial});
  }
}

}  // namespace
}  // namespace tv::driver::test
