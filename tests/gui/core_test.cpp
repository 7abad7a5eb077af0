// The desktop program's portable parts: pixel rounding, the main window's
// click areas, placement beside the main window, the callback queue, the
// log's memory, capped text reading and the server form's readings.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gui/form.h"
#include "gui/layout.h"
#include "gui/logbook.h"
#include "gui/queue.h"
#include "gui/scale.h"
#include "gui/text_read.h"

namespace tv::gui {
namespace {

TEST(Scale, BoxesRoundEachEdgeFromUnscaledSums) {
  struct Case {
    double x, y, w, h, scale;
    PixelRect want;
  } cases[] = {
      {11, 0, 10, 0, 1.5, {17, 0, 32, 0}},  // 21 × 1.5 + 0.5 = 32, not 17 + 15
      {0, 35, 460, 44, 1.0, {0, 35, 460, 79}},
      {0, 35, 460, 44, 1.25, {0, 44, 575, 99}},
      {0, 35, 460, 44, 1.5, {0, 53, 690, 119}},
      {55, 507, 350, 210, 1.5, {83, 761, 608, 1076}},
      {207, 432, 46, 46, 1.25, {259, 540, 316, 598}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(scaleBox(c.x, c.y, c.w, c.h, c.scale), c.want) << c.x << "," << c.y << " at " << c.scale;
}

TEST(Scale, MainWindowNumbersAtCommonDpis) {
  struct Case {
    int dpi;
    int clientW, clientH, powerRadius, titleFont, normalFont;
  } cases[] = {
      {96, 460, 660, 88, 30, 16},
      {120, 575, 825, 110, 38, 20},
      {144, 690, 990, 132, 45, 24},
  };
  for (const auto& c : cases) {
    double s = c.dpi / 96.0;
    EXPECT_EQ(px(layout::kMainWidth, s), c.clientW) << c.dpi;
    EXPECT_EQ(px(layout::kMainHeight, s), c.clientH) << c.dpi;
    EXPECT_EQ(px(layout::kPowerRadius, s), c.powerRadius) << c.dpi;
    EXPECT_EQ(px(30, s), c.titleFont) << c.dpi;
    EXPECT_EQ(px(16, s), c.normalFont) << c.dpi;
  }
}

TEST(Layout, ClicksOnTheMainWindow) {
  using H = layout::MainHit;
  struct Case {
    const char* what;
    double x, y;
    bool active;
    H want;
  } cases[] = {
      {"power centre", 230, 280, false, H::power},           {"87 below the centre", 230, 367, false, H::power},
      {"89 below the centre", 230, 369, false, H::none},     {"exactly on the radius", 230 + 88, 280, false, H::none},
      {"power while active", 230, 280, true, H::power},      {"add button", 230, 455, false, H::add},
      {"add button edge", 230 + 23, 455, false, H::add},     {"add button while active", 230, 455, true, H::none},
      {"remove link", 230, 570, false, H::remove},           {"remove link left edge", 185, 570, false, H::none},
      {"remove link while active", 230, 570, true, H::none}, {"empty area", 20, 20, false, H::none},
  };
  for (const auto& c : cases) EXPECT_EQ(layout::hitOnPress(c.x, c.y, c.active), c.want) << c.what;
  EXPECT_TRUE(layout::hitLogLink(230, 620));
  EXPECT_FALSE(layout::hitLogLink(115, 620));
  EXPECT_FALSE(layout::hitLogLink(230, 643));
  // The clients link takes the remove link's place (while connected) and
  // does not reach into the profile list above it or the log link below.
  EXPECT_TRUE(layout::hitClientsLink(230, 570));
  EXPECT_TRUE(layout::hitClientsLink(165, 555));
  EXPECT_FALSE(layout::hitClientsLink(230, 540));
  EXPECT_FALSE(layout::hitClientsLink(230, 620));
  EXPECT_FALSE(layout::hitClientsLink(305, 570));
}

TEST(Layout, SecondaryWindowsStayInsideTheWorkArea) {
  const PixelRect work{0, 0, 1920, 1040};
  struct Case {
    const char* what;
    PixelRect owner;
    std::optional<PixelRect> work;
    double scale;
    int x, y;
  } cases[] = {
      {"beside the owner", {100, 100, 576, 799}, work, 1.0, 115, 140},
      {"scaled offset", {100, 100, 800, 1100}, work, 1.5, 123, 160},
      {"owner at the right edge", {1500, 100, 1976, 799}, work, 1.0, 1920 - 736, 140},
      {"owner at the bottom", {100, 900, 576, 1599}, work, 1.0, 115, 1040 - 619},
      {"owner above the work area", {100, -500, 576, 199}, work, 1.0, 115, 0},
      {"window wider than the work area", {100, 100, 576, 799}, PixelRect{0, 0, 600, 1040}, 1.0, 0, 140},
      {"work area not at the origin", {-5000, 100, -4500, 799}, PixelRect{200, 30, 2120, 1070}, 1.0, 200, 140},
      {"no work area", {1800, 1000, 2276, 1699}, std::nullopt, 1.0, 1815, 1040},
  };
  for (const auto& c : cases) {
    auto at = layout::placeBeside(c.owner, c.work, 736, 619, c.scale);
    EXPECT_EQ(at.x, c.x) << c.what;
    EXPECT_EQ(at.y, c.y) << c.what;
  }
}

TEST(Queue, HoldsAtMost128AndRunsThemInOrder) {
  CallbackQueue q;
  int wakes = 0;
  q.setWake([&] { ++wakes; });
  std::vector<int> ran;
  for (int i = 0; i < 130; ++i) q.post([&ran, i] { ran.push_back(i); });
  EXPECT_EQ(wakes, 128) << "a dropped callback wakes nobody";
  q.drain();
  ASSERT_EQ(ran.size(), 128u);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(ran[i], i);
  // Room again once drained; a callback may post another, which runs too.
  EXPECT_TRUE(q.post([&] { q.post([&] { ran.push_back(-1); }); }));
  q.drain();
  EXPECT_EQ(ran.back(), -1);
}

TEST(Queue, ClosedQueueDropsAndWakesNobody) {
  CallbackQueue q;
  int wakes = 0, runs = 0;
  q.setWake([&] { ++wakes; });
  q.post([&] { ++runs; });
  q.close();
  EXPECT_FALSE(q.post([&] { ++runs; }));
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(runs, 0);
}

TEST(Queue, PostsFromManyThreadsKeepEachThreadsOrder) {
  CallbackQueue q(4000);
  std::vector<std::pair<int, int>> ran;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) q.post([&ran, t, i] { ran.emplace_back(t, i); });
    });
  for (auto& th : threads) th.join();
  q.drain();
  ASSERT_EQ(ran.size(), 4000u);
  int next[4] = {};
  for (auto [t, i] : ran) EXPECT_EQ(i, next[t]++);
}

TEST(Log, KeepsTheLast100EntriesWithTheirStamps) {
  LogBook log;
  for (int i = 1; i <= 101; ++i) log.recordAt(9, 5, 7, "entry " + std::to_string(i));
  ASSERT_EQ(log.entries().size(), 100u);
  EXPECT_EQ(log.entries().front(), "09:05:07  entry 2");
  EXPECT_EQ(log.entries().back(), "09:05:07  entry 101");
}

TEST(Log, RendersEntriesAndDiagnosticsWithCrLf) {
  LogBook log;
  log.recordAt(14, 3, 27, "Подключение… Дом");
  log.recordAt(23, 59, 0, "ошибка\nвторая строка\r\nтретья");
  struct Case {
    const char* diagnostics;
    const char* want;
  } cases[] = {
      {"", "14:03:27  Подключение… Дом\r\n23:59:00  ошибка\r\nвторая строка\r\nтретья"},
      {"rx 1\ntx 2",
       "14:03:27  Подключение… Дом\r\n23:59:00  ошибка\r\nвторая строка\r\nтретья\r\n\r\nДиагностика VPN:\r\nrx "
       "1\r\ntx 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(log.render(c.diagnostics), c.want) << c.diagnostics;
  EXPECT_EQ(log.entries().size(), 2u) << "a multi-line entry is one entry";
}

TEST(Log, ShowsNothingOfAnOutsideTextThatDrivesTheBox) {
  // A server's stage or a peer's close reason: control characters, bidi
  // overrides and invalid UTF-8 do not reach the log box.
  LogBook log;
  log.recordAt(8, 0, 0,
               "SSH: \x1B]0;t\x07\xE2\x80\xAE"
               "abc\xC2\x9B"
               "2J\xFF");
  EXPECT_EQ(log.render("rx \x1B[1A\r\ntx\t2"),
            "08:00:00  SSH: ?]0;t??abc?2J\xEF\xBF\xBD\r\n\r\nДиагностика VPN:\r\nrx ?[1A\r\ntx?2");
}

TEST(TextRead, LongTextsAreCutAt32768Units) {
  struct Case {
    std::size_t length;
    std::size_t want;
  } cases[] = {{0, 0}, {5, 5}, {32768, 32768}, {32769, 32768}, {40000, 32768}};
  for (const auto& c : cases) {
    std::wstring control(c.length, L'ы');
    std::size_t askedSize = 0;
    std::string got = readCapped({
        [&] { return control.size(); },
        [&](wchar_t* buf, std::size_t size) {
          askedSize = size;
          std::size_t n = std::min(size - 1, control.size());
          control.copy(buf, n);
          buf[n] = L'\0';
          return n;
        },
    });
    EXPECT_EQ(got.size(), c.want * 2) << c.length;  // two UTF-8 bytes per letter
    EXPECT_EQ(askedSize, c.want + 1) << c.length;
  }
  // Text that shrank between asking the length and reading stops at its NUL.
  std::string got = readCapped({[] { return std::size_t{10}; },
                                [](wchar_t* buf, std::size_t) {
                                  wcscpy(buf, L"abc");
                                  return std::size_t{3};
                                }});
  EXPECT_EQ(got, "abc");
}

TEST(Form, PortIsAJsonInteger) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"22", 22},
      {" 2222 \n", 2222},
      {"0", 0},  // the request's own check refuses it
      {"-1", -1},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"022", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"22.0", std::nullopt},
      {"2e2", std::nullopt},
      {"+22", std::nullopt},
      {"-", std::nullopt},
      {"-01", std::nullopt},
      {"2 2", std::nullopt},
      {"22\xC2\xA0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePort(c.text), c.want) << "\"" << c.text << "\"";
}

TEST(Form, PeersOnePerLine) {
  EXPECT_EQ(splitPeers("tcp://a:1\r\n\r\n  tls://b:2  \n\n\ttcp://c:3\r\n"),
            (std::vector<std::string>{"tcp://a:1", "tls://b:2", "tcp://c:3"}));
  EXPECT_TRUE(splitPeers(" \r\n \n").empty());
  EXPECT_TRUE(holdsKeyText("-----BEGIN OPENSSH PRIVATE KEY-----\nabc"));
  EXPECT_FALSE(holdsKeyText("C:\\Users\\me\\.ssh\\id_ed25519"));
  EXPECT_FALSE(holdsKeyText("----BEGIN"));
}

}  // namespace
}  // namespace tv::gui
