// Torvane.exe: makes sure it runs elevated and alone, sets up the shared
// drawing resources and the window classes, loads the profiles, shows the
// main window and runs the message loop.
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <vector>

#include "base/secrets.h"
#include "base/text.h"
#include "gui/app.h"
#include "gui/autostart.h"
#include "gui/layout.h"
#include "gui/messages.h"
#include "gui/win32.h"

namespace tv::gui {
namespace {

using win::shared;

bool elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION e{};
  DWORD size = 0;
  BOOL ok = GetTokenInformation(token, TokenElevation, &e, sizeof e, &size);
  CloseHandle(token);
  return ok && e.TokenIsElevated;
}

// Starts this program again with the elevation prompt.
void relaunchElevated() {
  std::vector<wchar_t> path(32768);
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return;
  auto result =
      reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"runas", path.data(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) win::alert(nullptr, kTextNeedAdmin + windowsErrorText(GetLastError()));
}

int start() {
  // The window thread is the initial thread for the life of the process: it
  // never leaves this function until the loop ends.
  const auto mode = autostart::startMode(autostart::programArguments());
  if (mode == autostart::StartMode::removeAutostart) return autostart::removeLogonTasks();
  if (!elevated()) {
    relaunchElevated();
    return 0;
  }
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\Torvane-Windows-Client");
  DWORD mutexError = GetLastError();
  if (mutex && mutexError == ERROR_ALREADY_EXISTS) {
    win::alert(nullptr, kTextAlreadyRunning);
    CloseHandle(mutex);
    return 0;
  }
  if (!mutex) {
    win::alert(nullptr, windowsErrorText(mutexError));
    return 0;
  }

  // Before the store is opened: a crash from here on leaves no dump of the keys.
  (void)keepSecretsInProcess();
  win::Shared& s = shared();
  s.instance = GetModuleHandleW(nullptr);
  win::becomeDpiAware();
  s.scale = win::systemScale();
  s.backgroundBrush = CreateSolidBrush(win::kBackground);
  s.panelBrush = CreateSolidBrush(win::kPanel);
  refreshFonts();

  const std::pair<const wchar_t*, WNDPROC> classes[] = {
      {kMainClass, mainProc}, {kAddClass, addProc}, {kLogClass, logProc}};
  for (auto [name, proc] : classes) {
    if (auto st = win::registerClass(name, proc); !st) {
      win::alert(nullptr, st.error().message());
      return 0;
    }
  }

  App& a = app();
  auto loaded = store::load();
  if (!loaded) {
    win::alert(nullptr, kTextCannotOpenProfiles + loaded.error().message());
    return 0;
  }
  a.store = std::move(*loaded);
  a.status = kTextIdle;
  a.runConnection = makeRunConnection();
  a.installer = makeInstallService();

  constexpr DWORD kMainStyle = WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  RECT frame{0, 0, win::px(layout::kMainWidth), win::px(layout::kMainHeight)};
  win::adjustFrame(frame, kMainStyle);
  s.mainWindow =
      CreateWindowExW(0, kMainClass, toWide(kMainTitle).c_str(), kMainStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                      frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr, s.instance, nullptr);
  if (!s.mainWindow) {
    win::alert(nullptr, windowsErrorText(GetLastError()));
    return 0;
  }
  const auto& b = layout::kProfileList;
  a.profileList = win::control(s.mainWindow, L"COMBOBOX", "", 0x00210003, b.x, b.y, b.w, b.h, kProfileListId);
  fillProfiles();

  ACCEL keys[] = {
      {FVIRTKEY, VK_F5, kCmdToggle},
      {FVIRTKEY | FCONTROL, 'N', kCmdAdd},
      {FVIRTKEY | FCONTROL, 'L', kCmdLog},
      {FVIRTKEY, VK_ESCAPE, kCmdEscape},
  };
  s.accelerators = CreateAcceleratorTableW(keys, 4);
  record(kFirstLogLine);
  ShowWindow(s.mainWindow, SW_SHOWNORMAL);
  UpdateWindow(s.mainWindow);

  win::pump();

  DestroyAcceleratorTable(s.accelerators);
  CloseHandle(mutex);
  return 0;
}

}  // namespace
}  // namespace tv::gui

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return tv::gui::start(); }
