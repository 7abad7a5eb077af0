// What the tray icon, its menu and the notifications show. Portable: the
// main window's state goes in, the icon's phase, the menu as data and the
// notices to raise come out; tray.cpp turns them into Shell_NotifyIcon calls.
// This is the one place that reads the connection run's status texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv::gui::tray {

enum class Phase { disconnected, connecting, connected, reconnecting };

// The phase of the main window's state. A run that was connected and is not
// now is reconnecting, whatever its text says ("Переподключение…" or one of
// the steps); a disconnect the user asked for ("Отключение…") shows as
// disconnected at once.
struct Observed {
  bool active = false;
  bool connected = false;
  std::string status;
  bool beenConnected = false;  // this run has been connected
};
Phase phaseOf(const Observed& o);

// What a change tells the user.
enum class Event { connected, lost, reconnecting, reconnected, failed };
// From one phase to the next; runFailed when the change is the end of a run
// that failed (not one the user stopped).
std::optional<Event> eventOf(Phase from, Phase to, bool runFailed);

// Notices are at most one per kGap: one that comes sooner is held back and
// shown once the gap has passed, replaced by any later one, and dropped when
// it repeats the last one shown.
class Notices {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kGap{10};

  // The event to show now, if any.
  std::optional<Event> offer(Event e, Time now);
  // When the one held back is due.
  std::optional<Time> dueAt() const;
  // The one held back, once due.
  std::optional<Event> due(Time now);

 private:
  std::optional<Time> lastShown_;
  std::optional<Event> lastEvent_;
  std::optional<Event> held_;
};

// The icon's tooltip (at most 127 characters, as the shell keeps).
std::string tipOf(const std::string& status, const std::string& profile, bool active);

// Menu commands. Connect and disconnect are the main window's own command.
inline constexpr int kCmdShow = 960, kCmdExit = 961, kCmdStartAtLogin = 962, kCmdConnectAtStart = 963;
inline constexpr int kCmdProfileBase = 1000;  // + the profile's index

struct MenuItem {
  int id = 0;  // 0: a separator, or a submenu
  std::string text;
  bool enabled = true, checked = false, radio = false, isDefault = false;
  std::vector<MenuItem> submenu;
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct MenuState {
  Phase phase = Phase::disconnected;
  bool installing = false;
  std::vector<std::string> profiles;
  int selected = 0;
  bool startAtLogin = false, connectAtStart = false;
};
std::vector<MenuItem> menuOf(const MenuState& s, int toggleCommand);

// The icon of a phase: size × size pixels, row by row from the top, each
// 0xAARRGGBB with straight alpha. A dark disc holding a smaller disc of the
// phase's colour, transparent around.
std::vector<std::uint32_t> iconPixels(Phase phase, int size);

}  // namespace tv::gui::tray
