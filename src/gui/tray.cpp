#include "gui/tray.h"

#include <windowsx.h>
// after windows.h
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "base/text.h"
#include "driver/driver.h"
#include "gui/app.h"
#include "gui/autostart.h"
#include "gui/messages.h"
#include "gui/tray_state.h"
#include "gui/win32.h"

namespace tv::gui::tray {
namespace {

using win::shared;
constexpr UINT kIconId = 1;
constexpr UINT_PTR kNoticeTimer = 0x7401;

struct State {
  UINT taskbarCreated = 0;
  bool added = false;
  Phase phase = Phase::disconnected;
  bool beenConnected = false;
  std::string tip;
  HICON icons[4] = {};
  Notices notices;
  bool toldStillRunning = false;
  bool quitting = false;
};

State& state() {
  static State s;
  return s;
}

HICON makeIcon(Phase phase, int size) {
  BITMAPV5HEADER h{};
  h.bV5Size = sizeof h;
  h.bV5Width = size;
  h.bV5Height = -size;
  h.bV5Planes = 1;
  h.bV5BitCount = 32;
  h.bV5Compression = BI_BITFIELDS;
  h.bV5RedMask = 0x00FF0000;
  h.bV5GreenMask = 0x0000FF00;
  h.bV5BlueMask = 0x000000FF;
  h.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!colour) return nullptr;
  auto px = iconPixels(phase, size);
  std::memcpy(bits, px.data(), px.size() * sizeof px[0]);
  HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
  ICONINFO info{TRUE, 0, 0, mask, colour};
  HICON icon = CreateIconIndirect(&info);
  DeleteObject(mask);
  DeleteObject(colour);
  return icon;
}

NOTIFYICONDATAW baseData() {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = shared().mainWindow;
  nid.uID = kIconId;
  return nid;
}

void copyText(wchar_t* to, std::size_t room, const std::string& text) {
  std::wstring w = toWide(text);
  if (w.size() >= room) w.resize(room - 1);
  std::copy(w.begin(), w.end(), to);
  to[w.size()] = L'\0';
}

bool addIcon() {
  State& s = state();
  NOTIFYICONDATAW nid = baseData();
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  nid.uCallbackMessage = kTrayMessage;
  nid.hIcon = s.icons[static_cast<int>(s.phase)];
  copyText(nid.szTip, std::size(nid.szTip), s.tip);
  s.added = Shell_NotifyIconW(NIM_ADD, &nid);
  if (s.added) {
    nid.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &nid);
  }
  return s.added;
}

void balloon(const std::string& text, DWORD flags) {
  if (!state().added) return;
  NOTIFYICONDATAW nid = baseData();
  nid.uFlags = NIF_INFO;
  nid.dwInfoFlags = flags;
  copyText(nid.szInfoTitle, std::size(nid.szInfoTitle), kAppName);
  copyText(nid.szInfo, std::size(nid.szInfo), text);
  Shell_NotifyIconW(NIM_MODIFY, &nid);
}

// The profile of the connection: the selected one (the list is locked while
// a connection runs).
std::string currentProfile() {
  const App& a = app();
  if (a.store.selected < 0 || static_cast<std::size_t>(a.store.selected) >= a.store.profiles.size()) return {};
  return a.store.profiles[static_cast<std::size_t>(a.store.selected)].name;
}

void show(Event e) {
  switch (e) {
    case Event::connected:
      balloon(std::string(kTextNoticeConnected) + ": " + currentProfile(), NIIF_INFO);
      break;
    case Event::lost:
      balloon(kTextNoticeLost, NIIF_WARNING);
      break;
    case Event::reconnecting:
      balloon(kTextNoticeReconnecting, NIIF_WARNING);
      break;
    case Event::reconnected:
      balloon(kTextNoticeReconnected, NIIF_INFO);
      break;
    case Event::failed:
      balloon(kTextNoticeFailed, NIIF_ERROR);
      break;
  }
}

void scheduleHeld() {
  auto at = state().notices.dueAt();
  if (!at) return;
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*at - std::chrono::steady_clock::now());
  SetTimer(shared().mainWindow, kNoticeTimer, static_cast<UINT>(std::max<long long>(wait.count(), 10)), nullptr);
}

void notice(Event e) {
  if (auto now = state().notices.offer(e, std::chrono::steady_clock::now())) show(*now);
  scheduleHeld();
}

void showWindow() {
  HWND w = shared().mainWindow;
  ShowWindow(w, IsIconic(w) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(w);
}

void selectProfile(std::size_t index) {
  App& a = app();
  if (a.active || a.installing || index >= a.store.profiles.size()) return;
  const std::string id = a.store.profiles[index].id;
  updateStore([id](store::Store& s) {
    if (auto at = s.find(id)) s.selected = static_cast<std::int64_t>(*at);
    return Status();
  });
  repaintMain();
}

// The logon task starts the program elevated without asking: a program
// file that its user could replace would be a way past the elevation
// prompt. So it is only for a program in a folder that only administrators
// can change (an installation in Program Files, not a portable copy).
Status installedForAll() {
  auto fs = driver::systemFileSystem();
  auto dir = fs->executableDir();
  if (!dir || !fs->checkPrivate(*dir)) return Error(kTextStartAtLoginNeedsInstall);
  return {};
}

void switchStartAtLogin() {
  App& a = app();
  const bool on = !a.store.startAtLogin;
  if (on)
    if (auto st = installedForAll(); !st) {
      win::alert(shared().mainWindow, kTextCannotStartAtLogin + st.error().message());
      return;
    }
  auto scheduler = autostart::systemTaskScheduler();
  auto user = autostart::currentAccount();
  auto program = autostart::programPath();
  Status st = !scheduler ? Status(scheduler.error())
              : !user    ? Status(user.error())
              : !program ? Status(program.error())
                         : Status();
  bool saveShown = false;
  if (st)
    st = autostart::switchStartAtLogin(**scheduler, on, *user, *program, [&](bool v) -> Status {
      if (updateStore([v](store::Store& s) {
            s.startAtLogin = v;
            return Status();
          }))
        return {};
      saveShown = true;  // updateStore told the user
      return Error(kTextCannotSave);
    });
  if (!st && !saveShown) win::alert(shared().mainWindow, kTextCannotStartAtLogin + st.error().message());
}

void switchConnectAtStart() {
  const bool on = !app().store.connectAtStart;
  updateStore([on](store::Store& s) {
    s.connectAtStart = on;
    return Status();
  });
}

MenuState menuState() {
  const App& a = app();
  MenuState m;
  m.phase = state().phase;
  m.installing = a.installing;
  for (const auto& p : a.store.profiles) m.profiles.push_back(p.name);
  m.selected = static_cast<int>(a.store.selected);
  m.startAtLogin = a.store.startAtLogin;
  m.connectAtStart = a.store.connectAtStart;
  return m;
}

HMENU buildMenu(const std::vector<MenuItem>& items) {
  HMENU menu = CreatePopupMenu();
  for (const auto& item : items) {
    if (item.id == 0 && item.submenu.empty() && item.text.empty()) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    UINT flags = MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED) | (item.checked ? MF_CHECKED : MF_UNCHECKED);
    std::wstring text = toWide(item.text);
    if (!item.submenu.empty() || item.id == 0) {
      HMENU sub = buildMenu(item.submenu);
      AppendMenuW(menu, flags | MF_POPUP, reinterpret_cast<UINT_PTR>(sub), text.c_str());
    } else {
      AppendMenuW(menu, flags, static_cast<UINT_PTR>(item.id), text.c_str());
      if (item.radio && item.checked) CheckMenuRadioItem(menu, item.id, item.id, item.id, MF_BYCOMMAND);
      if (item.isDefault) SetMenuDefaultItem(menu, static_cast<UINT>(item.id), FALSE);
    }
  }
  return menu;
}

void showMenu(int x, int y) {
  HWND w = shared().mainWindow;
  if (x == 0 && y == 0) {
    POINT p;
    GetCursorPos(&p);
    x = p.x;
    y = p.y;
  }
  HMENU menu = buildMenu(menuOf(menuState(), kCmdToggle));
  // The menu closes when the user clicks elsewhere only while our window is
  // in the foreground; the empty message after it lets the next one open.
  SetForegroundWindow(w);
  TrackPopupMenuEx(menu, TPM_RIGHTBUTTON, x, y, w, nullptr);
  PostMessageW(w, WM_NULL, 0, 0);
  DestroyMenu(menu);
}

void addToSystemMenu() {
  HMENU sys = GetSystemMenu(shared().mainWindow, FALSE);
  if (!sys) return;
  AppendMenuW(sys, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(sys, MF_STRING, kSysStartAtLogin, toWide(kTextStartAtLogin).c_str());
  AppendMenuW(sys, MF_STRING, kSysConnectAtStart, toWide(kTextConnectAtStart).c_str());
}

void checkSystemMenu() {
  HMENU sys = GetSystemMenu(shared().mainWindow, FALSE);
  if (!sys) return;
  CheckMenuItem(sys, kSysStartAtLogin, MF_BYCOMMAND | (app().store.startAtLogin ? MF_CHECKED : MF_UNCHECKED));
  CheckMenuItem(sys, kSysConnectAtStart, MF_BYCOMMAND | (app().store.connectAtStart ? MF_CHECKED : MF_UNCHECKED));
}

void quit() {
  state().quitting = true;
  SendMessageW(shared().mainWindow, WM_CLOSE, 0, 0);
}

}  // namespace

bool install() {
  State& s = state();
  HWND w = shared().mainWindow;
  // Explorer runs below our integrity level: without these its messages to
  // the elevated window (the icon's callbacks, and the broadcast after it
  // restarts) would be dropped.
  s.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  if (s.taskbarCreated) ChangeWindowMessageFilterEx(w, s.taskbarCreated, MSGFLT_ALLOW, nullptr);
  ChangeWindowMessageFilterEx(w, kTrayMessage, MSGFLT_ALLOW, nullptr);
  const int size = GetSystemMetrics(SM_CXSMICON);
  for (int i = 0; i < 4; ++i) s.icons[i] = makeIcon(static_cast<Phase>(i), size > 0 ? size : 16);
  s.tip = tipOf(app().status, currentProfile(), app().active);
  addToSystemMenu();
  return addIcon();
}

bool added() { return state().added; }

void refresh() {
  State& s = state();
  if (!s.icons[0]) return;  // not installed yet
  const App& a = app();
  const Phase before = s.phase;
  s.phase = phaseOf({a.active, a.connected, a.status, s.beenConnected});
  if (a.connected) s.beenConnected = true;
  if (!a.active) s.beenConnected = false;
  if (s.phase != before)
    if (auto e = eventOf(before, s.phase, !a.active && a.status == kTextFailed)) notice(*e);
  std::string tip = tipOf(a.status, currentProfile(), a.active);
  if (s.phase == before && tip == s.tip) return;
  s.tip = tip;
  if (!s.added) return;
  NOTIFYICONDATAW nid = baseData();
  nid.uFlags = NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  nid.hIcon = s.icons[static_cast<int>(s.phase)];
  copyText(nid.szTip, std::size(nid.szTip), s.tip);
  Shell_NotifyIconW(NIM_MODIFY, &nid);
}

std::optional<LRESULT> handle(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  State& s = state();
  if (s.taskbarCreated && msg == s.taskbarCreated) {
    // Explorer started again: the icon it had is gone.
    addIcon();
    return 0;
  }
  switch (msg) {
    case kTrayMessage:
      switch (LOWORD(lp)) {
        case WM_CONTEXTMENU:
        case WM_RBUTTONUP:
          showMenu(GET_X_LPARAM(wp), GET_Y_LPARAM(wp));
          break;
        case NIN_SELECT:
        case NIN_KEYSELECT:
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
          showWindow();
          break;
      }
      return 0;
    case WM_COMMAND: {
      int id = LOWORD(wp);
      if (id == kCmdShow) {
        showWindow();
      } else if (id == kCmdExit) {
        quit();
      } else if (id == kCmdStartAtLogin) {
        switchStartAtLogin();
      } else if (id == kCmdConnectAtStart) {
        switchConnectAtStart();
      } else if (id >= kCmdProfileBase && id < kCmdProfileBase + static_cast<int>(store::kMaxProfiles)) {
        selectProfile(static_cast<std::size_t>(id - kCmdProfileBase));
      } else {
        return std::nullopt;
      }
      return 0;
    }
    case WM_SYSCOMMAND:
      if ((wp & 0xFFF0) == kSysStartAtLogin) {
        switchStartAtLogin();
        return 0;
      }
      if ((wp & 0xFFF0) == kSysConnectAtStart) {
        switchConnectAtStart();
        return 0;
      }
      return std::nullopt;
    case WM_INITMENUPOPUP:
      if (HIWORD(lp)) checkSystemMenu();
      return std::nullopt;
    case WM_TIMER:
      if (wp != kNoticeTimer) return std::nullopt;
      KillTimer(w, kNoticeTimer);
      if (auto e = s.notices.due(std::chrono::steady_clock::now())) show(*e);
      scheduleHeld();
      return 0;
    case WM_DESTROY:
      if (s.added) {
        NOTIFYICONDATAW nid = baseData();
        Shell_NotifyIconW(NIM_DELETE, &nid);
        s.added = false;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

bool hideOnClose() {
  State& s = state();
  if (s.quitting || !s.added || (s.phase != Phase::connected && s.phase != Phase::reconnecting)) return false;
  ShowWindow(shared().mainWindow, SW_HIDE);
  if (!s.toldStillRunning) {
    s.toldStillRunning = true;
    balloon(kTextStillRunning, NIIF_INFO);
  }
  return true;
}

}  // namespace tv::gui::tray
