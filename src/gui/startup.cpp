// Torvane.exe: makes sure it runs elevated and alone, sets up the shared
// drawing resources and the window classes, loads the profiles, shows the
// main window and runs the message loop.
#include <windows.h>
// after windows.h
#include <objbase.h>
#include <shellapi.h>

#include <vector>

#include "base/harden.h"
#include "base/private_mutex.h"
#include "base/secrets.h"
#include "base/text.h"
#include "gui/app.h"
#include "gui/autostart.h"
#include "gui/clients.h"
#include "gui/export_window.h"
#include "gui/layout.h"
#include "gui/messages.h"
#include "gui/tray.h"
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

// Starts this program again with the elevation prompt. ShellExecute may hand
// the verb to COM-based shell extensions, so COM is initialised first as its
// documentation asks (apartment-threaded, no OLE1 DDE).
void relaunchElevated() {
  std::vector<wchar_t> path(32768);
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return;
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  auto result =
      reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"runas", path.data(), nullptr, nullptr, SW_SHOWNORMAL));
  DWORD error = GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  SetLastError(error);
  if (result <= 32) win::alert(nullptr, kTextNeedAdmin + windowsErrorText(GetLastError()));
}

// The user a process runs as, or empty when that cannot be read.
std::vector<BYTE> processUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  bool ok = size && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  if (!ok) return {};
  auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
  DWORD length = GetLengthSid(user->User.Sid);
  std::vector<BYTE> sid(length);
  CopySid(length, sid.data(), user->User.Sid);
  return sid;
}

// When a standard user elevates by typing an administrator's password, the
// elevated copy runs as that administrator: its profile folder, DPAPI key
// and so its profiles are the administrator's. Said once at start, naming
// the user this copy runs as; the desktop's user is the shell's.
void sayWhenAnotherUser() {
  DWORD shellPid = 0;
  HWND shell = GetShellWindow();
  if (!shell || !GetWindowThreadProcessId(shell, &shellPid) || !shellPid) return;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, shellPid);
  if (!process) return;
  auto desktopUser = processUser(process);
  CloseHandle(process);
  auto ours = processUser(GetCurrentProcess());
  if (desktopUser.empty() || ours.empty() || EqualSid(desktopUser.data(), ours.data())) return;
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use;
  std::string who = "?";
  if (LookupAccountSidW(nullptr, ours.data(), name, &nameSize, domain, &domainSize, &use))
    who = fromWide(std::wstring(domain) + L"\\" + name);
  win::alert(nullptr, kTextOtherUser + who);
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
  // One window per session, in the private namespace (only elevated
  // processes can make names there, so nobody can take it first).
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  auto single = createPrivateMutex(L"Client-" + std::to_wstring(session));
  if (!single) {
    win::alert(nullptr, single.error().message());
    return 0;
  }
  HANDLE mutex = single->handle;
  if (single->existed) {
    win::alert(nullptr, kTextAlreadyRunning);
    CloseHandle(mutex);
    return 0;
  }
  sayWhenAnotherUser();

  // Before the store is opened: a crash from here on leaves no dump of the keys.
  (void)keepSecretsInProcess();
  win::Shared& s = shared();
  s.instance = GetModuleHandleW(nullptr);
  win::becomeDpiAware();
  s.scale = win::systemScale();
  s.backgroundBrush = CreateSolidBrush(win::kBackground);
  s.panelBrush = CreateSolidBrush(win::kPanel);
  refreshFonts();

  const std::pair<const wchar_t*, WNDPROC> classes[] = {{kMainClass, mainProc},
                                                        {kAddClass, addProc},
                                                        {kLogClass, logProc},
                                                        {kExportClass, exportProc},
                                                        {kClientsClass, clientsProc}};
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
  createAllowLan();
  fillProfiles();

  ACCEL keys[] = {
      {FVIRTKEY, VK_F5, kCmdToggle},
      {FVIRTKEY | FCONTROL, 'N', kCmdAdd},
      {FVIRTKEY | FCONTROL, 'L', kCmdLog},
      {FVIRTKEY, VK_ESCAPE, kCmdEscape},
  };
  s.accelerators = CreateAcceleratorTableW(keys, 4);
  record(kFirstLogLine);
  // Started at logon the program waits in the tray, unless there is no
  // tray to wait in.
  if (!tray::install() || mode != autostart::StartMode::autostart) {
    ShowWindow(s.mainWindow, SW_SHOWNORMAL);
    UpdateWindow(s.mainWindow);
  }
  if (a.store.connectAtStart && !a.store.profiles.empty()) toggle();

  win::pump();

  DestroyAcceleratorTable(s.accelerators);
  CloseHandle(mutex);
  return 0;
}

}  // namespace
}  // namespace tv::gui

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  if (auto st = tv::hardenProcess(); !st) return 1;
  return tv::gui::start();
}
