// The tray's portable part: the phase the icon shows for each state of the
// main window, the notice each change raises, the rate limit, the tooltip
// and the menu.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "gui/tray_state.h"

namespace tv::gui::tray {
namespace {

using namespace std::chrono_literals;

TEST(Tray, PhaseOfTheWindowState) {
  struct Case {
    Observed o;
    Phase want;
  } cases[] = {
      {{false, false, "Не подключено"}, Phase::disconnected},
      {{false, false, "Не удалось подключиться"}, Phase::disconnected},
      {{true, false, "Подключение…"}, Phase::connecting},
      {{true, false, "Загрузка Wintun: https://example.org/w.zip"}, Phase::connecting},
      {{true, true, "Подключено"}, Phase::connected},
      {{true, false, "Переподключение…"}, Phase::reconnecting},
      {{true, false, "Подключение к Yggdrasil…", true}, Phase::reconnecting},
      {{true, false, "Отключение…", true}, Phase::disconnected},
      {{true, false, "Отключение…"}, Phase::disconnected},
  };
  for (const auto& c : cases) EXPECT_EQ(phaseOf(c.o), c.want) << c.o.status << " " << c.o.beenConnected;
}

TEST(Tray, EventOfEachChange) {
  using P = Phase;
  using E = Event;
  struct Case {
    P from, to;
    bool failed;
    std::optional<E> want;
  } cases[] = {
      {P::connecting, P::connected, false, E::connected},
      {P::reconnecting, P::connected, false, E::reconnected},
      {P::connected, P::reconnecting, false, E::reconnecting},
      {P::connected, P::disconnected, true, E::lost},
      {P::reconnecting, P::disconnected, true, E::failed},
      {P::connecting, P::disconnected, true, E::failed},
      // The user's own stop, and what changes nothing, say nothing.
      {P::connected, P::disconnected, false, std::nullopt},
      {P::connecting, P::disconnected, false, std::nullopt},
      {P::disconnected, P::connecting, false, std::nullopt},
      {P::connected, P::connected, false, std::nullopt},
      {P::disconnected, P::disconnected, true, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(eventOf(c.from, c.to, c.failed), c.want)
        << static_cast<int>(c.from) << "→" << static_cast<int>(c.to) << " failed " << c.failed;
}

TEST(Tray, NoticesAreRateLimitedAndNeverRepeated) {
  using E = Event;
  Notices n;
  auto t0 = Notices::Time{} + 1h;
  EXPECT_EQ(n.offer(E::connected, t0), E::connected);
  // A flapping link: the next ones within the gap are held, the last wins.
  EXPECT_EQ(n.offer(E::reconnecting, t0 + 2s), std::nullopt);
  EXPECT_EQ(n.offer(E::reconnected, t0 + 3s), std::nullopt);
  EXPECT_EQ(n.offer(E::reconnecting, t0 + 4s), std::nullopt);
  ASSERT_EQ(n.dueAt(), t0 + Notices::kGap);
  EXPECT_EQ(n.due(t0 + 9s), std::nullopt) << "not yet due";
  EXPECT_EQ(n.due(t0 + 10s), E::reconnecting);
  EXPECT_EQ(n.dueAt(), std::nullopt);
  // Held, then the same as the last shown: dropped.
  EXPECT_EQ(n.offer(E::reconnected, t0 + 12s), std::nullopt);
  EXPECT_EQ(n.offer(E::reconnecting, t0 + 13s), std::nullopt);
  EXPECT_EQ(n.due(t0 + 20s), std::nullopt);
  EXPECT_EQ(n.dueAt(), std::nullopt);
  // After a quiet gap the next shows at once.
  EXPECT_EQ(n.offer(E::lost, t0 + 31s), E::lost);
}

TEST(Tray, TipIsCutToWhatTheShellKeeps) {
  EXPECT_EQ(tipOf("Не подключено", "Дом", false), "Torvane: Не подключено");
  EXPECT_EQ(tipOf("Подключено", "Дом", true), "Torvane: Подключено · Дом");
  std::string tip = tipOf("Подключено", std::string(200, 'x'), true);
  EXPECT_EQ(toWide(tip).size(), 127u);
  EXPECT_EQ(tip.rfind("Torvane: Подключено · xxx", 0), 0u);
  EXPECT_EQ(tipOf("Подключено", std::string(115, 'x') + "😀😀", true).find('\xF0'), std::string::npos)
      << "half a surrogate pair is cut off";
}

TEST(Tray, MenuFollowsTheState) {
  MenuState idle{Phase::disconnected, false, {"Дом", "Работа"}, 1, true, false};
  auto m = menuOf(idle, 901);
  ASSERT_EQ(m.size(), 8u);
  EXPECT_EQ(m[0], (MenuItem{901, "Подключить", true}));
  EXPECT_EQ(m[1].text, "Профиль");
  EXPECT_TRUE(m[1].enabled);
  EXPECT_EQ(m[1].submenu,
            (std::vector<MenuItem>{{1000, "Дом", true, false, true}, {1001, "Работа", true, true, true}}));
  EXPECT_EQ(m[2], (MenuItem{kCmdShow, "Открыть Torvane", true, false, false, true}));
  EXPECT_EQ(m[3], MenuItem{});
  EXPECT_EQ(m[4], (MenuItem{kCmdStartAtLogin, "Запускать при входе в Windows", true, true}));
  EXPECT_EQ(m[5], (MenuItem{kCmdConnectAtStart, "Подключаться при запуске", true, false}));
  EXPECT_EQ(m[7], (MenuItem{kCmdExit, "Выход"}));

  MenuState on = idle;
  on.phase = Phase::connected;
  m = menuOf(on, 901);
  EXPECT_EQ(m[0].text, "Отключить");
  EXPECT_FALSE(m[1].enabled) << "no other profile while a connection runs";

  MenuState installing = idle;
  installing.installing = true;
  m = menuOf(installing, 901);
  EXPECT_FALSE(m[0].enabled);
  EXPECT_FALSE(m[1].enabled);

  MenuState empty{};
  m = menuOf(empty, 901);
  EXPECT_FALSE(m[1].enabled) << "no profiles to choose";
  EXPECT_TRUE(m[0].enabled) << "connecting with none opens the add window, as the button does";
}

TEST(Tray, IconShowsThePhaseInItsCentre) {
  struct Case {
    Phase phase;
    std::uint32_t centre;
  } cases[] = {
      {Phase::disconnected, 0xFF8BACB4},
      {Phase::connecting, 0xFFF0B429},
      {Phase::connected, 0xFF27D2BE},
      {Phase::reconnecting, 0xFFF08A24},
  };
  for (int size : {16, 24, 32})
    for (const auto& c : cases) {
      auto px = iconPixels(c.phase, size);
      ASSERT_EQ(px.size(), static_cast<std::size_t>(size * size));
      EXPECT_EQ(px[size / 2 * size + size / 2], c.centre) << size;
      EXPECT_EQ(px[0] >> 24, 0u) << "corner transparent";
      EXPECT_EQ(px[size / 2 * size + 1], 0xFF0B181Fu) << "dark ring at the left edge, " << size;
    }
}

}  // namespace
}  // namespace tv::gui::tray
