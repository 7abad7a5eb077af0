// The tray icon (Shell_NotifyIcon): its phase and tooltip, its menu, the
// notices, the two start settings (also in the main window's system menu),
// and closing the window to the tray while connected. The main window
// procedure passes every message through handle() first; repaintMain() calls
// refresh() after each change of the window's state.
#pragma once

#include <windows.h>

#include <optional>

namespace tv::gui::tray {

// The icon's callback message.
inline constexpr UINT kTrayMessage = WM_APP + 2;
// The window's system menu items for the settings (WM_SYSCOMMAND ids keep
// their low four bits clear).
inline constexpr UINT kSysStartAtLogin = 0x0100, kSysConnectAtStart = 0x0110;

// Adds the icon for the main window; false when the shell has no
// notification area to take it.
bool install();
bool added();
void refresh();
std::optional<LRESULT> handle(HWND w, UINT msg, WPARAM wp, LPARAM lp);
// WM_CLOSE: true when the window went to the tray instead of closing (a
// connection is up, and the user did not ask to exit).
bool hideOnClose();

}  // namespace tv::gui::tray
