#include "gui/tray_state.h"

#include "base/text.h"
#include "gui/messages.h"

namespace tv::gui::tray {

Phase phaseOf(const Observed& o) {
  if (!o.active || o.status == kTextDisconnecting) return Phase::disconnected;
  if (o.connected) return Phase::connected;
  if (o.beenConnected || o.status == kTextReconnecting) return Phase::reconnecting;
  return Phase::connecting;
}

std::optional<Event> eventOf(Phase from, Phase to, bool runFailed) {
  if (from == to) return std::nullopt;
  if (to == Phase::connected) return from == Phase::reconnecting ? Event::reconnected : Event::connected;
  if (to == Phase::reconnecting) return from == Phase::connected ? std::optional(Event::reconnecting) : std::nullopt;
  if (to == Phase::disconnected && runFailed) return from == Phase::connected ? Event::lost : Event::failed;
  return std::nullopt;
}

std::optional<Event> Notices::offer(Event e, Time now) {
  if (!lastShown_ || now - *lastShown_ >= kGap) {
    held_.reset();
    lastShown_ = now;
    lastEvent_ = e;
    return e;
  }
  held_ = e;
  return std::nullopt;
}

std::optional<Notices::Time> Notices::dueAt() const {
  if (!held_) return std::nullopt;
  return *lastShown_ + kGap;
}

std::optional<Event> Notices::due(Time now) {
  if (!held_ || now - *lastShown_ < kGap) return std::nullopt;
  Event e = *held_;
  held_.reset();
  if (lastEvent_ == e) return std::nullopt;
  lastShown_ = now;
  lastEvent_ = e;
  return e;
}

std::string tipOf(const std::string& status, const std::string& profile, bool active) {
  std::string tip = std::string(kAppName) + ": " + status;
  if (active && !profile.empty()) tip += " · " + profile;
  // Cut on a character boundary: the shell keeps 127 UTF-16 units.
  std::wstring wide = toWide(tip);
  if (wide.size() > 127) {
    wide.resize(127);
    if (wide.back() >= 0xD800 && wide.back() <= 0xDBFF) wide.pop_back();
    tip = fromWide(wide);
  }
  return tip;
}

std::vector<MenuItem> menuOf(const MenuState& s, int toggleCommand) {
  const bool idle = s.phase == Phase::disconnected;
  std::vector<MenuItem> menu;
  menu.push_back({toggleCommand, idle ? kTextTrayConnect : kTextTrayDisconnect, !s.installing});
  MenuItem profiles{0, kTextTrayProfiles, idle && !s.installing && !s.profiles.empty()};
  for (std::size_t i = 0; i < s.profiles.size(); ++i)
    profiles.submenu.push_back(
        {kCmdProfileBase + static_cast<int>(i), s.profiles[i], true, static_cast<int>(i) == s.selected, true});
  menu.push_back(std::move(profiles));
  menu.push_back({kCmdShow, kTextTrayShow, true, false, false, true});
  menu.push_back({});
  menu.push_back({kCmdStartAtLogin, kTextStartAtLogin, true, s.startAtLogin});
  menu.push_back({kCmdConnectAtStart, kTextConnectAtStart, true, s.connectAtStart});
  menu.push_back({});
  menu.push_back({kCmdExit, kTextTrayExit});
  return menu;
}

std::vector<std::uint32_t> iconPixels(Phase phase, int size) {
  // Red, green, blue: the window's background, and per phase the muted
  // colour, amber, the accent, orange.
  constexpr std::uint32_t kDark = 0x0B181F;
  constexpr std::uint32_t kColours[] = {0x8BACB4, 0xF0B429, 0x27D2BE, 0xF08A24};
  const std::uint32_t inner = kColours[static_cast<int>(phase)];
  const double c = size / 2.0, outerR = size / 2.0, innerR = size * 0.3;
  std::vector<std::uint32_t> px(static_cast<std::size_t>(size) * size);
  constexpr int kSub = 4;  // 4 × 4 samples per pixel for smooth edges
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      int inOuter = 0, inInner = 0;
      for (int sy = 0; sy < kSub; ++sy)
        for (int sx = 0; sx < kSub; ++sx) {
          double dx = x + (sx + 0.5) / kSub - c, dy = y + (sy + 0.5) / kSub - c;
          double d2 = dx * dx + dy * dy;
          inOuter += d2 < outerR * outerR;
          inInner += d2 < innerR * innerR;
        }
      std::uint32_t rgb = inInner * 2 >= kSub * kSub ? inner : kDark;
      std::uint32_t alpha = static_cast<std::uint32_t>(inOuter * 255 / (kSub * kSub));
      px[static_cast<std::size_t>(y) * size + x] = alpha << 24 | rgb;
    }
  return px;
}

}  // namespace tv::gui::tray
