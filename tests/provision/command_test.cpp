// How a remote command's end is judged, over a stand-in channel: only an
// exit status of 0 that really arrived counts as success.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "provision/command.h"
#include "provision/messages.h"

namespace tv::provision {
namespace {

// Hands out its output in the given chunks (with "would block" between
// them), then the end; records what was written to it.
class FakeChannel final : public CommandChannel {
 public:
  std::deque<std::string> out, err;
  std::optional<int> status;
  bool signal = false;
  bool closes = true;
  long writeFailure = 0;  // a failure to return from write() (0: none)
  long readFailure = 0;   // a failure to return from read() once the output is gone
  std::string written;
  bool eofSent = false;
  int waits = 0;

  long write(std::string_view data) override {
    if (writeFailure) return writeFailure;
    auto n = std::min<std::size_t>(data.size(), 7);  // a few bytes at a time
    written.append(data.substr(0, n));
    return static_cast<long>(n);
  }
  long sendEof() override {
    eofSent = true;
    return 0;
  }
  long read(std::span<char> buf) override {
    if (out.empty()) return readFailure ? readFailure : 0;
    return take(out, buf);
  }
  long readStderr(std::span<char> buf) override { return err.empty() ? 0 : take(err, buf); }
  bool eof() override { return out.empty() && err.empty(); }
  void wait() override { ++waits; }
  bool close(const Context&) override { return closes; }
  std::optional<int> exitStatus() override { return status; }
  bool killedBySignal() override { return signal; }
  Error lastError(std::string_view fallback) override { return Error(std::string(fallback)); }

 private:
  static long take(std::deque<std::string>& q, std::span<char> buf) {
    auto& front = q.front();
    if (front.empty()) {  // "would block" once
      q.pop_front();
      return kAgain;
    }
    auto n = std::min(front.size(), buf.size());
    std::copy_n(front.data(), n, buf.data());
    front.erase(0, n);
    if (front.empty()) q.pop_front();
    return static_cast<long>(n);
  }
};

TEST(RemoteCommandEnd, OnlyAStatusOfZeroThatArrivedIsSuccess) {
  const std::string result = R"({"server_ygg":"200::1","port":51840,"address":"10.89.0.2/32","server_public_key":"k"})";
  struct Case {
    const char* what;
    std::function<void(FakeChannel&)> set;
    std::optional<bool> ended;  // the command's outcome; empty: an error
    std::string error;          // the error's text
  };
  const std::vector<Case> cases = {
      {"status 0", [](FakeChannel& c) { c.status = 0; }, true, ""},
      {"no exit status", [](FakeChannel&) {}, false, ""},
      {"status 3", [](FakeChannel& c) { c.status = 3; }, false, ""},
      {"killed by a signal",
       [](FakeChannel& c) {
         c.status = 0;
         c.signal = true;
       },
       false, ""},
      {"the close failed",
       [](FakeChannel& c) {
         c.status = 0;
         c.closes = false;
       },
       false, ""},
      {"the remote side stopped reading its input",
       [](FakeChannel& c) {
         c.status = 0;
         c.writeFailure = -7;
       },
       true, ""},
      {"an error line",
       [](FakeChannel& c) {
         c.out.push_back(R"({"error":"нет места"})"
                         "\n");
       },
       std::nullopt, "нет места"},
      {"output that is no reply", [](FakeChannel& c) { c.out.push_back("Reading package lists...\n"); }, std::nullopt,
       kTextBadReply},
      {"a failed read", [](FakeChannel& c) { c.readFailure = -43; }, std::nullopt,
       "reading the command's output failed"},
  };
  for (const auto& c : cases) {
    FakeChannel ch;
    ch.out = {R"({"stage":"A"})"
              "\n",
              "", result.substr(0, 20), "", result.substr(20) + "\n"};
    ch.err = {"apt says", "", "more"};
    c.set(ch);
    std::vector<std::string> stages;
    ReplyReader reader([&](const std::string& s) { stages.push_back(s); });
    const std::string input = "{\"id\":\"...\"}";
    auto got = runCommand(Context::background(), ch, input, reader);
    if (c.ended) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().message();
      EXPECT_EQ(*got, *c.ended) << c.what;
      EXPECT_EQ(stages, std::vector<std::string>{"A"}) << c.what;
      EXPECT_EQ(reader.result().serverYgg, "200::1") << c.what;
      if (!ch.writeFailure) EXPECT_EQ(ch.written, input) << c.what;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error().message(), c.error) << c.what;
    }
    EXPECT_TRUE(ch.eofSent || ch.writeFailure || !c.ended) << c.what;
  }
}

TEST(RemoteCommandEnd, TheContextsEndStopsTheLoop) {
  FakeChannel ch;
  ch.status = 0;
  auto [ctx, cancel] = withCancel(Context::background());
  cancel();
  ReplyReader reader({});
  auto got = runCommand(ctx, ch, "x", reader);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(kCanceled));
}

}  // namespace
}  // namespace tv::provision
