// Torvane.exe itself under Wine on a virtual X display (started by
// app_test.sh): the test starts the program, drives it through its windows
// (messages, accelerator keys, clicks at the layout's coordinates), reads its
// controls, message boxes and store, and captures its windows into PNG files.
// Before windows.h, which would bring the older winsock.h.
#include <winsock2.h>

#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <cstdlib>
#include <functional>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/private_mutex.h"
#include "base/text.h"
#include "gui/layout.h"
#include "gui/scale.h"
#include "png.h"
#include "profile/fixture.h"
#include "profile/invitation.h"
#include "profile/profile.h"
#include "provision/provision.h"
#include "store/store.h"

namespace tv::gui::testing {
namespace {

namespace L = layout;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A Unix path handed over by the script, as Wine sees it.
std::wstring winPath(const std::string& unix) {
  std::wstring w = L"Z:" + toWide(unix);
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  return w;
}

// Polls until pred holds; false when it never did within the bound (a
// generous one: Wine on a loaded machine is slow).
bool waitFor(const std::function<bool()>& pred, std::chrono::seconds bound = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// Texts of another process's controls go through the messages themselves
// (GetWindowText and SetWindowText do not reach them).
std::string textOf(HWND w) {
  auto n = SendMessageW(w, WM_GETTEXTLENGTH, 0, 0);
  std::wstring buf(static_cast<std::size_t>(n) + 1, L'\0');
  auto got = SendMessageW(w, WM_GETTEXT, static_cast<WPARAM>(n + 1), reinterpret_cast<LPARAM>(buf.data()));
  buf.resize(static_cast<std::size_t>(std::max<LRESULT>(got, 0)));
  return fromWide(buf);
}

void setText(HWND w, const std::string& text) {
  std::wstring wide = toWide(text);
  SendMessageW(w, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()));
}

std::string className(HWND w) {
  wchar_t buf[64] = {};
  GetClassNameW(w, buf, 64);
  return fromWide(buf);
}

DWORD processOf(HWND w) {
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  return pid;
}

// A visible top-level window of the process with the given class.
HWND findWindow(DWORD pid, const std::string& cls) {
  struct Search {
    DWORD pid;
    std::string cls;
    HWND found = nullptr;
  } s{pid, cls};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        if (processOf(w) == s->pid && IsWindowVisible(w) && className(w) == s->cls) {
          s->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

struct Box {
  HWND window = nullptr;
  std::string caption, text;
};

// The message box the process shows, with its caption and message.
Box waitForBox(DWORD pid) {
  Box box;
  waitFor([&] { return (box.window = findWindow(pid, "#32770")) != nullptr; });
  if (!box.window) return box;
  box.caption = textOf(box.window);
  EnumChildWindows(
      box.window,
      [](HWND c, LPARAM p) -> BOOL {
        auto* b = reinterpret_cast<Box*>(p);
        if (className(c) == "Static") {
          std::string t = textOf(c);
          if (t.size() > b->text.size()) b->text = t;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&box));
  return box;
}

void answer(const Box& box, int id) { PostMessageW(box.window, WM_COMMAND, id, 0); }

void clearStore() {
  auto dir = store::directory();
  ASSERT_TRUE(dir) << dir.error().message();
  DeleteFileW(toWide(*dir + "\\profiles.dat").c_str());
}

profile::Profile namedProfile(const std::string& name, char idDigit) {
  auto p = profile::testing::validProfile();
  p.name = name;
  p.id = std::string(32, idDigit);
  return p;
}

// Runs torvane-cli.exe with the link on standard input (never on the command
// line); its exit code.
DWORD cliImport(const std::string& link) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return 1000;
  SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = readEnd;
  // Its listing is of no interest; its errors are.
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  si.hStdOutput = nul;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::wstring cmd = L"\"" + winPath(env("TORVANE_GUI_CLI")) + L"\" import -";
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  CloseHandle(readEnd);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!ok) {
    CloseHandle(writeEnd);
    return 1001;
  }
  DWORD written = 0;
  WriteFile(writeEnd, link.data(), static_cast<DWORD>(link.size()), &written, nullptr);
  CloseHandle(writeEnd);
  WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 1002;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

void importProfiles(const std::vector<profile::Profile>& profiles) {
  for (const auto& p : profiles) {
    auto link = profile::seal(p);
    ASSERT_TRUE(link);
    ASSERT_EQ(cliImport(*link), 0u) << "import of " << p.name;
  }
}

// A loopback TCP port that refuses every connection: bound, never listening,
// so nothing else can take it while the test runs.
struct RefusingPort {
  SOCKET s = INVALID_SOCKET;
  int port = 0;
  RefusingPort() {
    WSADATA d;
    if (WSAStartup(MAKEWORD(2, 2), &d) != 0) return;
    s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  ~RefusingPort() {
    if (s != INVALID_SOCKET) closesocket(s);
    WSACleanup();
  }
  RefusingPort(const RefusingPort&) = delete;
};

class Program {
 public:
  Program(const Program&) = delete;
  ~Program() {
    if (pi_.hProcess) {
      if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi_.hProcess, 99);
      WaitForSingleObject(pi_.hProcess, 10000);
      CloseHandle(pi_.hProcess);
      CloseHandle(pi_.hThread);
    }
  }

  // exeVariable names the program: Torvane.exe, or its build with the
  // scripted installer.
  explicit Program(const char* exeVariable = "TORVANE_GUI_EXE") : exe_(env(exeVariable)) {}

  // A variable the program gets on top of this process's environment.
  void setEnv(const std::wstring& name, const std::wstring& value) { env_.emplace_back(name, value); }
  // Arguments for the start, after the program's name.
  void setArguments(const std::wstring& args) { arguments_ = L" " + args; }

  bool start() {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    std::wstring cmd = L"\"" + winPath(exe_) + L"\"" + arguments_;
    std::wstring block;
    if (!env_.empty()) {
      LPWCH inherited = GetEnvironmentStringsW();
      for (const wchar_t* v = inherited; *v; v += wcslen(v) + 1) block.append(v).push_back(L'\0');
      FreeEnvironmentStringsW(inherited);
      for (const auto& [name, value] : env_) block.append(name + L"=" + value).push_back(L'\0');
      block.push_back(L'\0');
    }
    return CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, env_.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT,
                          env_.empty() ? nullptr : block.data(), nullptr, &si, &pi_);
  }
  // Starts the program and waits for its main window.
  HWND startMain() {
    if (!start()) return nullptr;
    waitFor([&] { return (main_ = findWindow(pid(), "Torvane.Main")) != nullptr; });
    if (main_) waitFor([&] { return findChild(main_, 100) != nullptr; });
    return main_;
  }
  DWORD pid() const { return pi_.dwProcessId; }
  HWND main() const { return main_; }
  // Exit code once the process has ended; nullopt while it runs.
  std::optional<DWORD> waitExit(DWORD ms = 60000) {
    if (WaitForSingleObject(pi_.hProcess, ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(pi_.hProcess, &code);
    return code;
  }

  static HWND findChild(HWND parent, int id) { return GetDlgItem(parent, id); }

 private:
  std::string exe_;
  std::vector<std::pair<std::wstring, std::wstring>> env_;
  std::wstring arguments_;
  PROCESS_INFORMATION pi_{};
  HWND main_ = nullptr;
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("TORVANE_GUI_EXE").empty()) GTEST_SKIP() << "run by app_test.sh";
    dpi_ = std::atoi(env("TORVANE_GUI_DPI").c_str());
    scale_ = dpi_ / 96.0;
    clearStore();
  }

  int px(double v) const { return gui::px(v, scale_); }

  // A point in 96-DPI units of a captured window and the colour it must have.
  struct Sample {
    const char* what;
    double x, y;
    Rgb colour;
  };
  static constexpr Rgb kBackgroundColour{11, 24, 31}, kPanelColour{20, 43, 50};
  void expectColours(const Image& img, std::span<const Sample> samples) {
    for (const auto& s : samples) {
      Rgb got = img.at(px(s.x), px(s.y));
      EXPECT_TRUE(got == s.colour) << s.what << " at " << px(s.x) << "," << px(s.y) << ": " << int(got.r) << ","
                                   << int(got.g) << "," << int(got.b);
    }
  }

  // A press and release of the left button at (x, y) in 96-DPI units.
  void click(HWND w, double x, double y) {
    LPARAM at = MAKELPARAM(px(x), px(y));
    PostMessageW(w, WM_LBUTTONDOWN, MK_LBUTTON, at);
    PostMessageW(w, WM_LBUTTONUP, 0, at);
  }

  // A key with Ctrl (or not) typed into the foreground window.
  void key(HWND target, WORD vk, bool ctrl) {
    SetForegroundWindow(target);
    waitFor([&] { return GetForegroundWindow() == target; }, std::chrono::seconds(5));
    std::vector<INPUT> in;
    auto push = [&](WORD k, bool up) {
      INPUT i{};
      i.type = INPUT_KEYBOARD;
      i.ki.wVk = k;
      i.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
      in.push_back(i);
    };
    if (ctrl) push(VK_CONTROL, false);
    push(vk, false);
    push(vk, true);
    if (ctrl) push(VK_CONTROL, true);
    SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
  }

  // The client area as it is on screen.
  Image capture(HWND w) {
    RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the X server catch up
    RECT r;
    GetClientRect(w, &r);
    POINT origin{0, 0};
    ClientToScreen(w, &origin);
    Image img;
    img.width = r.right;
    img.height = r.bottom;
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = img.width;
    bi.bmiHeader.biHeight = -img.height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, img.width, img.height, screen, origin.x, origin.y, SRCCOPY);
    auto* p = static_cast<const std::uint8_t*>(bits);
    img.pixels.resize(static_cast<std::size_t>(img.width) * img.height);
    for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = {p[i * 4 + 2], p[i * 4 + 1], p[i * 4]};
    SelectObject(mem, old);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return img;
  }

  // Captures a window into screenshots/NAME-DPI.png.
  Image shoot(HWND w, const std::string& name) {
    Image img = capture(w);
    std::string dir = env("TORVANE_GUI_SHOTS");
    if (!dir.empty()) {
      std::string path = fromWide(winPath(dir)) + "\\" + name + "-" + std::to_string(dpi_) + ".png";
      EXPECT_TRUE(writePng(img, path)) << path;
    }
    return img;
  }

  std::vector<std::string> listed(HWND main) {
    HWND combo = Program::findChild(main, 100);
    std::vector<std::string> out;
    LRESULT n = SendMessageW(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
      wchar_t buf[512] = {};
      SendMessageW(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(buf));
      out.push_back(fromWide(buf));
    }
    return out;
  }

  // The log window's text, opened by a click on the log link.
  std::string logText(Program& prog) {
    click(prog.main(), 230, 620);
    HWND log = nullptr;
    waitFor([&] { return (log = findWindow(prog.pid(), "Torvane.Log")) != nullptr; });
    if (!log) return "<no log window>";
    return textOf(Program::findChild(log, 301));
  }

  // The log window's text, polled until it contains `part`.
  bool logShows(Program& prog, const std::string& part) {
    return waitFor([&] { return logText(prog).find(part) != std::string::npos; });
  }

  // Opens the server form with Ctrl+N, fills in name and host and submits it;
  // true once the form has closed.
  bool submitServer(Program& prog, const std::string& name, const std::string& host) {
    key(prog.main(), 'N', true);
    HWND add = nullptr;
    if (!waitFor([&] { return (add = findWindow(prog.pid(), "Torvane.Add")) != nullptr; })) return false;
    PostMessageW(add, WM_COMMAND, 3, 0);
    HWND form = nullptr;
    if (!waitFor([&] {
          form = findWindow(prog.pid(), "Torvane.Add");
          return form && Program::findChild(form, 210) != nullptr;
        }))
      return false;
    setText(Program::findChild(form, 210), name);
    setText(Program::findChild(form, 211), host);
    PostMessageW(form, WM_COMMAND, 1, 0);
    return waitFor([&] { return !IsWindow(form); });
  }

  int dpi_ = 96;
  double scale_ = 1.0;
};

// A named manual-reset event the scripted build's installer looks for.
struct TestEvent {
  HANDLE h;
  explicit TestEvent(const wchar_t* name) : h(CreateEventW(nullptr, TRUE, FALSE, name)) {}
  ~TestEvent() {
    if (h) CloseHandle(h);
  }
  TestEvent(const TestEvent&) = delete;
  bool signalledWithin(DWORD ms) const { return WaitForSingleObject(h, ms) == WAIT_OBJECT_0; }
};

// ---- Main window ------------------------------------------------------------

TEST_F(AppTest, EmptyListLayoutInPixels) {
  ASSERT_EQ(GetDpiForSystem(), static_cast<UINT>(dpi_)) << "the prefix's LogPixels did not take";
  Program prog;
  HWND main = prog.startMain();
  ASSERT_TRUE(main);
  EXPECT_EQ(textOf(main), "Torvane · 0.1.0");
  EXPECT_TRUE(listed(main).empty());
  RECT client;
  GetClientRect(main, &client);
  EXPECT_EQ(client.right, px(460));
  EXPECT_EQ(client.bottom, px(660));

  Image img = shoot(main, "main-empty");
  ASSERT_EQ(img.width, px(460));
  const Rgb background{11, 24, 31}, panel{20, 43, 50}, innerDisc{16, 58, 63}, accent{39, 210, 190};
  struct Sample {
    const char* what;
    double x, y;
    Rgb colour;
  } samples[] = {
      {"inner disc, left of the symbol", 230 - 70, 280, innerDisc},
      {"inner disc, below the symbol", 230, 280 + 70, innerDisc},
      {"outer ring", 230 + 89, 280, panel},
      {"outer ring, above", 230, 280 - 89, panel},
      {"outside the ring", 230 + 100, 280, background},
      {"power bar", 230, 255, accent},
      {"add button disc", 230 + 17, 455 - 17 + 6, panel},
      {"plus", 225, 455, accent},
      {"between title and subtitle", 20, 82, background},
  };
  for (const auto& s : samples) {
    Rgb got = img.at(px(s.x), px(s.y));
    EXPECT_TRUE(got == s.colour) << s.what << " at " << px(s.x) << "," << px(s.y) << ": " << int(got.r) << ","
                                 << int(got.g) << "," << int(got.b);
  }
  // The power button's edge: the ring's colour ends 94 units from the centre.
  int cx = px(230), cy = px(280), edge = cx;
  while (edge < img.width && !(img.at(edge, cy) == background)) ++edge;
  EXPECT_NEAR(edge - cx, 94 * scale_, 2.0) << "outer radius in pixels";

  // The title's ink lies in its box, centred, and scales with the font.
  const Rgb ink{236, 249, 250};
  int top = img.height, bottom = -1, left = img.width, right = -1;
  for (int y = 0; y < px(120); ++y)
    for (int x = 0; x < img.width; ++x)
      if (img.at(x, y) == ink) {
        top = std::min(top, y), bottom = std::max(bottom, y);
        left = std::min(left, x), right = std::max(right, x);
      }
  ASSERT_GE(bottom, 0) << "no title ink";
  EXPECT_GE(top, px(35));
  EXPECT_LE(bottom, px(79));
  EXPECT_NEAR((left + right) / 2.0, px(230), 4 * scale_);
  double inkHeight = bottom - top + 1;
  EXPECT_GT(inkHeight, 0.55 * px(30)) << "title font not scaled";
  EXPECT_LT(inkHeight, 1.0 * px(30));
}

// The "allow LAN" switch sits between the closed list and the remove link,
// starts on, and turns off and on again when pressed.
TEST_F(AppTest, AllowLanSwitchUnderTheList) {
  importProfiles({namedProfile("Дом", '3')});
  Program prog;
  HWND main = prog.startMain();
  ASSERT_TRUE(main);
  HWND sw = Program::findChild(main, 101);
  ASSERT_TRUE(sw);
  EXPECT_EQ(textOf(sw), "Разрешить локальную сеть");
  EXPECT_TRUE(IsWindowVisible(sw));
  EXPECT_TRUE(IsWindowEnabled(sw));
  auto clientRect = [&](HWND w) {
    RECT r;
    GetWindowRect(w, &r);
    MapWindowPoints(nullptr, main, reinterpret_cast<POINT*>(&r), 2);
    return r;
  };
  RECT list = clientRect(Program::findChild(main, 100)), box = clientRect(sw);
  EXPECT_EQ(box.left, px(55));
  EXPECT_GE(box.top, list.bottom) << "under the closed list";
  EXPECT_LE(box.bottom, px(556)) << "above the remove link";
  EXPECT_LE(box.right, px(405));
  EXPECT_GT(box.right - box.left, px(120)) << "room for its text";

  const Rgb accent{39, 210, 190}, background{11, 24, 31};
  // Inside the box's outline, clear of the tick.
  auto inside = [&] {
    Image img = capture(main);
    int side = px(14), top = box.top + (box.bottom - box.top - side) / 2;
    return img.at(box.left + px(4), top + px(4));
  };
  EXPECT_TRUE(inside() == accent) << "on by default";
  SendMessageW(sw, BM_CLICK, 0, 0);
  EXPECT_TRUE(waitFor([&] { return inside() == background; })) << "off after a press";
  SendMessageW(sw, BM_CLICK, 0, 0);
  EXPECT_TRUE(waitFor([&] { return inside() == accent; })) << "on again";
}

// A move to a monitor of another DPI rescales the window, the list and the
// drawing.
TEST_F(AppTest, DpiChangeRescalesEverything) {
  Program prog;
  HWND main = prog.startMain();
  ASSERT_TRUE(main);
  const UINT newDpi = dpi_ == 96 ? 144 : 96;
  const double s = newDpi / 96.0;
  RECT frame{0, 0, gui::px(460, s), gui::px(660, s)};
  // Wine draws every frame with the system's metrics: the rectangle Windows
  // would suggest for this client size there.
  ASSERT_TRUE(AdjustWindowRectEx(&frame, WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, FALSE, 0));
  RECT at{10, 10, 10 + frame.right - frame.left, 10 + frame.bottom - frame.top};
  // The suggested rectangle must lie in the program's own memory.
  HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_WRITE, FALSE, prog.pid());
  ASSERT_TRUE(process);
  void* remote = VirtualAllocEx(process, nullptr, sizeof at, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_TRUE(remote);
  ASSERT_TRUE(WriteProcessMemory(process, remote, &at, sizeof at, nullptr));
  SendMessageW(main, WM_DPICHANGED, MAKEWPARAM(newDpi, newDpi), reinterpret_cast<LPARAM>(remote));
  CloseHandle(process);
  RECT client;
  GetClientRect(main, &client);
  EXPECT_EQ(client.right, gui::px(460, s));
  EXPECT_EQ(client.bottom, gui::px(660, s));
  RECT list;
  GetWindowRect(Program::findChild(main, 100), &list);
  POINT corner{list.left, list.top};
  ScreenToClient(main, &corner);
  EXPECT_EQ(corner.x, gui::px(55, s));
  EXPECT_EQ(corner.y, gui::px(507, s));
  EXPECT_EQ(list.right - list.left, gui::px(405, s) - gui::px(55, s));
  Image img = capture(main);
  const Rgb background{11, 24, 31};
  int cx = gui::px(230, s), cy = gui::px(280, s), edge = cx;
  while (edge < img.width && !(img.at(edge, cy) == background)) ++edge;
  EXPECT_NEAR(edge - cx, 94 * s, 2.0) << "outer radius after the change";
}

TEST_F(AppTest, PowerButtonWithNoProfilesOpensTheAddWindow) {
  Program prog;
  HWND main = prog.startMain();
  ASSERT_TRUE(main);
  // 89 units from the centre: outside the button.
  click(main, 230, 369);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(findWindow(prog.pid(), "Torvane.Add")) << "a click outside the button opened the add window";
  click(main, 230, 367);
  HWND add = nullptr;
  ASSERT_TRUE(waitFor([&] { return (add = findWindow(prog.pid(), "Torvane.Add")) != nullptr; }));
  EXPECT_EQ(textOf(add), "Добавить подключение");
  EXPECT_FALSE(IsWindowEnabled(main));
  // Esc in the add window closes it and gives the main window back.
  PostMessageW(add, WM_COMMAND, IDCANCEL, 0);
  EXPECT_TRUE(waitFor([&] { return !IsWindow(add) && IsWindowEnabled(main); }));
  // F5 with no profile opens it too.
  key(main, VK_F5, false);
  EXPECT_TRUE(waitFor([&] { return findWindow(prog.pid(), "Torvane.Add") != nullptr; }));
}

TEST_F(AppTest, ListFromTheStoreSelectAndRemove) {
  importProfiles({namedProfile("Альфа", '1'), namedProfile("Бета", '2'), namedProfile("Гамма", '3')});
  Program prog;
  HWND main = prog.startMain();
  ASSERT_TRUE(main);
  EXPECT_EQ(listed(main), (std::vector<std::string>{"Альфа", "Бета", "Гамма"}));
  HWND combo = Program::findChild(main, 100);
  EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 2) << "the last import is selected";
  shoot(main, "main-profiles");

  // Selecting saves the selection.
  SendMessageW(combo, CB_SETCURSEL, 1, 0);
  SendMessageW(main, WM_COMMAND, MAKEWPARAM(100, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
  auto saved = store::load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->selected, 1);

  // Removing asks first; No keeps the profile, Yes removes it.
  click(main, 230, 570);
  Box box = waitForBox(prog.pid());
  ASSERT_TRUE(box.window);
  EXPECT_EQ(box.caption, "Torvane");
  EXPECT_EQ(box.text, "Удалить профиль «Бета»?");
  answer(box, IDNO);
  ASSERT_TRUE(waitFor([&] { return !IsWindow(box.window); }));
  EXPECT_EQ(listed(main).size(), 3u);
  click(main, 230, 570);
  box = waitForBox(prog.pid());
  ASSERT_TRUE(box.window);
  answer(box, IDYES);
  ASSERT_TRUE(waitFor([&] { return listed(main).size() == 2; }));
  EXPECT_EQ(listed(main), (std::vector<std::string>{"Альфа", "Гамма"}));
  EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 0);
  saved = store::load();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->profiles.size(), 2u);
  EXPECT_EQ(saved->profiles[1].name, "Гамма");
  EXPECT_EQ(saved->selected, 0);
}

// The program's changes go to the store as it is now: a profile the command
// line imported while the program ran survives the program's next change,
// and a removal takes the profile chosen, wherever it now stands.
TEST_F(AppTest, ChangesKeepWhatTheCommandLineSavedMeanwhile) {
  importProfiles({namedProfile("Первый", 'b')});
  Program prog;
  HWND main = prog.startMain();
  ASSERT_TRUE(main);
  importProfiles({namedProfile("Из командной строки", 'c')});
  key(main, 'N', true);
  HWND add = nullptr;
  ASSERT_TRUE(waitFor([&] { return (add = findWindow(prog.pid(), "Torvane.Add")) != nullptr; }));
  setText(Program::findChild(add, 201), *profile::seal(namedProfile("Из программы", 'd')));
  PostMessageW(add, WM_COMMAND, 1, 0);
  const std::vector<std::string> all{"Первый", "Из командной строки", "Из программы"};
  ASSERT_TRUE(waitFor([&] { return listed(main) == all; })) << "the list is refilled from the saved store";
  auto saved = store::load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->profiles.size(), 3u);

  // The list shows "Первый" first; another program (this test) puts a
  // profile before it in the file. "Первый" is still the one removed.
  HWND combo = Program::findChild(main, 100);
  SendMessageW(combo, CB_SETCURSEL, 0, 0);
  store::Store changed = *saved;
  changed.profiles.insert(changed.profiles.begin(), namedProfile("Вставлен", 'e'));
  ASSERT_TRUE(store::save(changed));
  click(main, 230, 570);
  Box box = waitForBox(prog.pid());
  ASSERT_TRUE(box.window);
  EXPECT_EQ(box.text, "Удалить профиль «Первый»?");
  answer(box, IDYES);
  const std::vector<std::string> left{"Вставлен", "Из командной строки", "Из программы"};
  EXPECT_TRUE(waitFor([&] { return listed(main) == left; }));
  saved = store::load();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->profiles.size(), 3u);
  EXPECT_EQ(saved->profiles[0].name, "Вставлен");
}

TEST_F(AppTest, SecondCopyLeavesTheFirstAlone) {
  Program first;
  HWND main = first.startMain();
  ASSERT_TRUE(main);
  Program second;
  ASSERT_TRUE(second.start());
  Box box = waitForBox(second.pid());
  ASSERT_TRUE(box.window);
  EXPECT_EQ(box.caption, "Torvane");
  EXPECT_EQ(box.text, "Torvane уже запущен.");
  EXPECT_FALSE(findWindow(second.pid(), "Torvane.Main"));
  answer(box, IDOK);
  EXPECT_EQ(second.waitExit(), std::optional<DWORD>(0));
  EXPECT_TRUE(IsWindow(main));
  EXPECT_FALSE(first.waitExit(0));
}

// OPENSSL_CONF, which any user can set for the processes they start (the
// elevated one among them), changes nothing at start: neither a provider or
// engine it names is loaded (the marker DLL leaves a file when it is), nor
// its algorithm properties taken (a FIPS provider asked for, which this
// program lacks: the fresh store's seed could not be drawn, and the program
// would end with an error instead of its window).
TEST_F(AppTest, StartUpLoadsNothingAnOpenSslConfigurationNames) {
  std::string marker = env("TORVANE_TEST_MARKER_DLL");
  if (marker.empty()) GTEST_SKIP() << "TORVANE_TEST_MARKER_DLL names the marker DLL";
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  std::wstring dir = std::wstring(tmp) + L"torvane-openssl-conf-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(dir.c_str(), nullptr);
  const std::wstring loaded = dir + L"\\loaded.txt";
  const std::string dll = fromWide(winPath(marker));
  const std::vector<std::pair<std::wstring, std::string>> configs = {
      {L"modules.cnf",
       "openssl_conf = init\n[init]\nproviders = providers\nengines = engines\n[providers]\ndefault = dflt\n"
       "marker = marker\n[dflt]\nactivate = 1\n[marker]\nmodule = " +
           dll + "\nactivate = 1\n[engines]\nmarker = engine\n[engine]\ndynamic_path = " + dll + "\ninit = 1\n"},
      {L"fips.cnf", "openssl_conf = init\n[init]\nalg_section = algs\n[algs]\ndefault_properties = fips=yes\n"},
  };
  for (const auto& [name, text] : configs) {
    SCOPED_TRACE(fromWide(name));
    clearStore();
    std::wstring path = dir + L"\\" + name;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(f);
    Program prog;
    prog.setEnv(L"OPENSSL_CONF", path);
    prog.setEnv(L"TORVANE_TEST_MARKER", loaded);
    EXPECT_TRUE(prog.startMain()) << "no main window: the start-up failed";
    EXPECT_EQ(GetFileAttributesW(loaded.c_str()), INVALID_FILE_ATTRIBUTES) << "the marker DLL was loaded";
    DeleteFileW(path.c_str());
  }
  RemoveDirectoryW(dir.c_str());
}

// ---- Add window -------------------------------------------------------------

TEST_F(AppTest, AddWindowImportsLinks) {
  Program prog;
  HWND main = prog.startMain();
  ASSERT_TRUE(main);
  click(main, 230, 455);
  HWND add = nullptr;
  ASSERT_TRUE(waitFor([&] { return (add = findWindow(prog.pid(), "Torvane.Add")) != nullptr; }));
  HWND field = Program::findChild(add, 201);
  ASSERT_TRUE(field);
  // Edit fields on the panel colour; labels, past their text, and the rest
  // on the background.
  const Sample addLinkColours[] = {
      {"window background", 10, 200, kBackgroundColour},
      {"link label past its text", 600, 38, kBackgroundColour},
      {"link field", 350, 200, kPanelColour},
      {"warning label past its text", 600, 469, kBackgroundColour},
  };
  expectColours(shoot(add, "add-link"), addLinkColours);
  // Beside the main window, inside the work area.
  RECT mainRect, addRect, work;
  GetWindowRect(main, &mainRect);
  GetWindowRect(add, &addRect);
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  auto want = L::placeBeside({mainRect.left, mainRect.top, mainRect.right, mainRect.bottom},
                             PixelRect{work.left, work.top, work.right, work.bottom}, addRect.right - addRect.left,
                             addRect.bottom - addRect.top, scale_);
  EXPECT_EQ(addRect.left, want.x);
  EXPECT_EQ(addRect.top, want.y);
  RECT addClient;
  GetClientRect(add, &addClient);
  EXPECT_EQ(addClient.right, px(720));
  EXPECT_EQ(addClient.bottom, px(580));

  // The export gives an invitation unless the full copy is chosen.
  EXPECT_EQ(SendMessageW(Program::findChild(add, 205), BM_GETCHECK, 0, 0), BST_CHECKED);
  EXPECT_EQ(SendMessageW(Program::findChild(add, 206), BM_GETCHECK, 0, 0), BST_UNCHECKED);
  // Export with nothing stored.
  PostMessageW(add, WM_COMMAND, 4, 0);
  Box box = waitForBox(prog.pid());
  EXPECT_EQ(box.text, "Сначала добавьте профиль");
  answer(box, IDOK);
  ASSERT_TRUE(waitFor([&] { return !IsWindow(box.window); }));

  struct Case {
    const char* what;
    std::string link;
  } bad[] = {
      {"not a link", "https://example.org/"},
      {"damaged payload", profile::testing::sealRaw("{\"version\":1}")},
      {"wrong key",
       [] {
         auto link = *profile::seal(namedProfile("x", '4'));
         return link.substr(0, link.find('#') + 1) + base64UrlEncode(Bytes(32, 1));
       }()},
  };
  for (const auto& c : bad) {
    setText(field, c.link);
    PostMessageW(add, WM_COMMAND, 1, 0);
    box = waitForBox(prog.pid());
    ASSERT_TRUE(box.window) << c.what;
    auto expected = profile::open(c.link);
    ASSERT_FALSE(expected);
    EXPECT_EQ(box.text, expected.error().message()) << c.what;
    answer(box, IDOK);
    ASSERT_TRUE(waitFor([&] { return !IsWindow(box.window); }));
    EXPECT_TRUE(IsWindow(add)) << c.what << ": the window stays open";
  }

  auto good = namedProfile("Импорт", '5');
  setText(field, *profile::seal(good));
  PostMessageW(add, WM_COMMAND, 1, 0);
  ASSERT_TRUE(waitFor([&] { return !IsWindow(add); }));
  EXPECT_TRUE(IsWindowEnabled(main));
  EXPECT_EQ(listed(main), std::vector<std::string>{"Импорт"});
  auto saved = store::load();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->profiles.size(), 1u);
  EXPECT_TRUE(saved->profiles[0] == good);
  EXPECT_TRUE(logShows(prog, "Добавлен профиль: Импорт"));

  // Export puts the selected profile's link into the field and the clipboard.
  PostMessageW(findWindow(prog.pid(), "Torvane.Log"), WM_CLOSE, 0, 0);
  key(main, 'N', true);
  ASSERT_TRUE(waitFor([&] { return (add = findWindow(prog.pid(), "Torvane.Add")) != nullptr; }))
      << "Ctrl+N did not open the add window";
  SendMessageW(Program::findChild(add, 206), BM_CLICK, 0, 0);
  EXPECT_EQ(SendMessageW(Program::findChild(add, 205), BM_GETCHECK, 0, 0), BST_UNCHECKED);
  PostMessageW(add, WM_COMMAND, 4, 0);
  box = waitForBox(prog.pid());
  EXPECT_EQ(box.text, "Ссылка скопирована. Получатель полной ссылки сможет подключиться.");
  std::string exported = textOf(Program::findChild(add, 201));
  auto reopened = profile::open(exported);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(*reopened == good);
  answer(box, IDOK);
  ASSERT_TRUE(OpenClipboard(nullptr));
  HANDLE data = GetClipboardData(CF_UNICODETEXT);
  std::string clip = data ? fromWide(static_cast<const wchar_t*>(GlobalLock(data))) : "";
  if (data) GlobalUnlock(data);
  CloseClipboard();
  EXPECT_TRUE(clip == exported) << "the clipboard does not hold the exported link";
}

// The scripted program's server has an owner (the one asking) and "Маша".
// The add window's export, left at "Приглашение", asks to connect first;
// once connected the clients window opens with a new invitation in its field
// and on the clipboard, and lists the clients and the invitation. "Отозвать"
// asks, and the list no longer has the client. The link in the remove link's
// place opens the window while connected; disconnecting empties it.
TEST_F(AppTest, InvitationsAndTheServersClients) {
  importProfiles({namedProfile("Рабочий", 'a')});
  Program prog("TORVANE_GUI_SCRIPTED");
  HWND main = prog.startMain();
  ASSERT_TRUE(main);
  key(main, 'N', true);
  HWND add = nullptr;
  ASSERT_TRUE(waitFor([&] { return (add = findWindow(prog.pid(), "Torvane.Add")) != nullptr; }));
  // No: nothing happens.
  PostMessageW(add, WM_COMMAND, 4, 0);
  Box box = waitForBox(prog.pid());
  EXPECT_EQ(box.caption, "Приглашение");
  EXPECT_EQ(box.text,
            "Приглашение делается через подключение к серверу этого профиля. Подключиться к «Рабочий» сейчас?");
  answer(box, IDNO);
  ASSERT_TRUE(waitFor([&] { return !IsWindow(box.window); }));
  EXPECT_TRUE(IsWindow(add));
  // Yes: the connection starts, and the invitation is made once it is up.
  PostMessageW(add, WM_COMMAND, 4, 0);
  box = waitForBox(prog.pid());
  answer(box, IDYES);
  ASSERT_TRUE(waitFor([&] { return !IsWindow(add); }));
  HWND clients = nullptr;
  ASSERT_TRUE(waitFor([&] { return (clients = findWindow(prog.pid(), "Torvane.Clients")) != nullptr; }));
  box = waitForBox(prog.pid());
  ASSERT_TRUE(box.window);
  EXPECT_TRUE(box.text.starts_with("Приглашение скопировано. Оно действует один раз, до ")) << box.text;
  std::string link = textOf(Program::findChild(clients, 504));
  auto inv = profile::openInvitation(link);
  ASSERT_TRUE(inv) << link;
  auto p = namedProfile("Рабочий", 'a');
  EXPECT_EQ(inv->server, p.server);
  EXPECT_EQ(inv->port, 51841);
  EXPECT_EQ(inv->name, "Рабочий");
  EXPECT_EQ(inv->peers, p.peers);
  EXPECT_EQ(inv->token[0], 1);
  EXPECT_EQ(inv->token[15], 16);
  const std::string notice = box.text;
  answer(box, IDOK);
  // ... and as a QR code, as a share link is, with the same notice.
  HWND qr = nullptr;
  ASSERT_TRUE(waitFor([&] { return (qr = findWindow(prog.pid(), "Torvane.Export")) != nullptr; }));
  EXPECT_EQ(textOf(Program::findChild(qr, 401)), notice);
  EXPECT_EQ(textOf(Program::findChild(qr, 402)),
            "Отсканируйте код камерой другого устройства или передайте ссылку из буфера обмена.");
  PostMessageW(qr, WM_CLOSE, 0, 0);
  ASSERT_TRUE(waitFor([&] { return !IsWindow(qr); }));
  ASSERT_TRUE(OpenClipboard(nullptr));
  HANDLE data = GetClipboardData(CF_UNICODETEXT);
  std::string clip = data ? fromWide(static_cast<const wchar_t*>(GlobalLock(data))) : "";
  if (data) GlobalUnlock(data);
  CloseClipboard();
  EXPECT_TRUE(clip == link) << "the clipboard does not hold the invitation";

  HWND list = Program::findChild(clients, 502);
  auto rows = [&] {
    std::vector<std::string> out;
    LRESULT n = SendMessageW(list, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
      std::wstring buf(static_cast<std::size_t>(SendMessageW(list, LB_GETTEXTLEN, i, 0)) + 1, L'\0');
      SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(buf.data()));
      out.push_back(fromWide(buf.c_str()));
    }
    return out;
  };
  ASSERT_TRUE(waitFor([&] { return rows().size() == 3; })) << rows().size();
  auto shown = rows();
  EXPECT_TRUE(shown[0].starts_with("(без имени) · 10.89.0.2 · владелец · это вы · связь ")) << shown[0];
  EXPECT_TRUE(shown[0].ends_with(" · принято 2.0 КБ · отправлено 3.0 МБ")) << shown[0];
  EXPECT_TRUE(shown[1].starts_with("Маша · 10.89.0.3 · ")) << shown[1];
  EXPECT_TRUE(shown[2].starts_with("(без имени) · приглашение до ")) << shown[2];
  EXPECT_EQ(textOf(Program::findChild(clients, 501)), "Вы владелец сервера: можно приглашать и отзывать клиентов.");
  const Sample colours[] = {
      {"window background", 10, 300, kBackgroundColour},
      {"list", 600, 200, kPanelColour},
      {"link field", 700, 500, kPanelColour},
  };
  expectColours(shoot(clients, "clients"), colours);

  // The one asking cannot be revoked; Маша can, after a question.
  HWND revoke = Program::findChild(clients, 512);
  auto select = [&](int row) {
    SendMessageW(list, LB_SETCURSEL, row, 0);
    SendMessageW(clients, WM_COMMAND, MAKEWPARAM(502, LBN_SELCHANGE), reinterpret_cast<LPARAM>(list));
  };
  select(0);
  EXPECT_FALSE(IsWindowEnabled(revoke));
  select(1);
  ASSERT_TRUE(IsWindowEnabled(revoke));
  PostMessageW(revoke, BM_CLICK, 0, 0);
  box = waitForBox(prog.pid());
  EXPECT_EQ(box.text, "Отозвать доступ «Маша»? Клиент сразу потеряет подключение к серверу.");
  answer(box, IDYES);
  ASSERT_TRUE(waitFor([&] { return rows().size() == 2; }));
  for (const auto& r : rows()) EXPECT_EQ(r.find("Маша"), std::string::npos) << r;

  // Closed, and opened again by the link in the remove link's place.
  PostMessageW(clients, WM_CLOSE, 0, 0);
  ASSERT_TRUE(waitFor([&] { return !IsWindow(clients); }));
  click(main, 230, 570);
  ASSERT_TRUE(waitFor([&] { return (clients = findWindow(prog.pid(), "Torvane.Clients")) != nullptr; }));
  list = Program::findChild(clients, 502);
  ASSERT_TRUE(waitFor([&] { return rows().size() == 2; }));
  // Disconnected: the window says so and its list is empty.
  click(main, 230, 280);
  ASSERT_TRUE(waitFor([&] {
    return textOf(Program::findChild(clients, 501)) ==
           "Список клиентов доступен через подключение к серверу: подключитесь с этим профилем.";
  }));
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(IsWindowEnabled(Program::findChild(clients, 511)));
}

// An invitation pasted into the add window is redeemed (by the scripted
// service) and its profile added; a refusal is shown and adds nothing, a
// damaged one is refused in the window, which stays open.
TEST_F(AppTest, ImportingAnInvitation) {
  Program prog("TORVANE_GUI_SCRIPTED");
  HWND main = prog.startMain();
  ASSERT_TRUE(main);
  profile::Invitation inv;
  inv.server = "201:a35d:f9a9:d4d8:6c14:1911:4b87:1d7b";
  inv.port = 51841;
  inv.token[0] = 9;
  inv.name = "Гость";
  inv.peers = {"tcp://10.202.0.1:14001"};
  auto importText = [&](const std::string& text) -> HWND {
    key(main, 'N', true);
    HWND add = nullptr;
    if (!waitFor([&] { return (add = findWindow(prog.pid(), "Torvane.Add")) != nullptr; })) return nullptr;
    setText(Program::findChild(add, 201), text);
    PostMessageW(add, WM_COMMAND, 1, 0);
    return add;
  };
  std::string damaged = *profile::sealInvitation(inv);
  damaged = damaged.substr(0, damaged.find('#') + 1) + "AAAA";
  HWND add = importText(damaged);
  ASSERT_TRUE(add);
  Box box = waitForBox(prog.pid());
  EXPECT_EQ(box.text, "неверный ключ ссылки");
  answer(box, IDOK);
  ASSERT_TRUE(waitFor([&] { return !IsWindow(box.window); }));
  EXPECT_TRUE(IsWindow(add));
  PostMessageW(add, WM_CLOSE, 0, 0);
  ASSERT_TRUE(waitFor([&] { return !IsWindow(add); }));

  ASSERT_TRUE(importText(*profile::sealInvitation(inv)));
  ASSERT_TRUE(waitFor([&] { return listed(main) == std::vector<std::string>{"Гость"}; }));
  auto saved = store::load();
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->profiles.size(), 1u);
  EXPECT_EQ(saved->profiles[0].server, inv.server);
  EXPECT_TRUE(logShows(prog, "Добавлен профиль: Гость"));
  PostMessageW(findWindow(prog.pid(), "Torvane.Log"), WM_CLOSE, 0, 0);

  inv.name = "сбой";
  ASSERT_TRUE(importText(*profile::sealInvitation(inv)));
  box = waitForBox(prog.pid());
  EXPECT_EQ(box.text, "приглашение недействительно: оно уже использовано, истекло или отозвано");
  answer(box, IDOK);
  EXPECT_EQ(listed(main), std::vector<std::string>{"Гость"});
}

TEST_F(AppTest, ServerFormChecksItsFields) {
  Program prog;
  HWND main = prog.startMain();
  ASSERT_TRUE(main);
  click(main, 230, 455);
  HWND add = nullptr;
  ASSERT_TRUE(waitFor([&] { return (add = findWindow(prog.pid(), "Torvane.Add")) != nullptr; }));
  PostMessageW(add, WM_COMMAND, 3, 0);
  HWND form = nullptr;
  ASSERT_TRUE(waitFor([&] {
    form = findWindow(prog.pid(), "Torvane.Add");
    return form && textOf(form) == "Установить Yggdrasil + WireGuard";
  }));
  EXPECT_FALSE(IsWindowEnabled(main));
  struct Field {
    int id;
    const char* initial;
  } fields[] = {{210, "Мой VPS"}, {211, ""}, {212, "root"}, {213, "22"},   {214, ""},
                {215, ""},        {216, ""}, {230, ""},     {231, nullptr}};
  for (const auto& f : fields) {
    HWND edit = Program::findChild(form, f.id);
    ASSERT_TRUE(edit) << f.id;
    if (f.initial) {
      EXPECT_EQ(textOf(edit), f.initial) << f.id;
    }
  }
  EXPECT_EQ(textOf(Program::findChild(form, 231)), provision::kDefaultPeer) << "the command line's default peer";
  const Sample serverFormColours[] = {
      {"window background", 377, 150, kBackgroundColour},
      {"name label past its text", 300, 30, kBackgroundColour},
      {"host field", 560, 59, kPanelColour},
  };
  expectColours(shoot(form, "add-server"), serverFormColours);

  // The form's own readings, then the provisioning client's request rules
  // (port 0 reads as a number; the host's space is the request's fault).
  struct Case {
    const char* what;
    const char* host;
    const char* port;
    const char* key;
    std::string message;  // empty: the system's own text
  } bad[] = {
      {"leading zero", "203.0.113.7", "022", "", "Неверный SSH порт"},
      {"empty port", "203.0.113.7", "", "", "Неверный SSH порт"},
      {"missing key file", "203.0.113.7", "22", "  Z:\\nonexistent\\id_ed25519  ", ""},
      {"port 0", "203.0.113.7", "0", "", "неверный SSH порт или пользователь"},
      {"space in the host", "203.0.113 .7", "22", "", "неверный SSH адрес"},
  };
  for (const auto& c : bad) {
    setText(Program::findChild(form, 211), c.host);
    setText(Program::findChild(form, 213), c.port);
    setText(Program::findChild(form, 230), c.key);
    PostMessageW(form, WM_COMMAND, 1, 0);
    Box box = waitForBox(prog.pid());
    ASSERT_TRUE(box.window) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(box.text, c.message) << c.what;
    } else {
      EXPECT_FALSE(box.text.empty()) << c.what;
    }
    EXPECT_EQ(GetWindow(box.window, GW_OWNER), form) << c.what << ": owned by the form";
    answer(box, IDOK);
    ASSERT_TRUE(waitFor([&] { return !IsWindow(box.window); }));
    EXPECT_TRUE(IsWindow(form)) << c.what << ": the form stays open";
  }

  // A request that passes every check goes to the provisioning client: the
  // form closes, the host-key probe finds nothing on the port, and its error
  // is reported on the main window.
  RefusingPort refusing;
  ASSERT_NE(refusing.port, 0) << "no loopback port";
  setText(Program::findChild(form, 211), "127.0.0.1");
  setText(Program::findChild(form, 213), " " + std::to_string(refusing.port) + " ");
  setText(Program::findChild(form, 230), "");
  PostMessageW(form, WM_COMMAND, 1, 0);
  Box box = waitForBox(prog.pid());
  ASSERT_TRUE(box.window);
  EXPECT_EQ(GetWindow(box.window, GW_OWNER), main);
  EXPECT_EQ(box.text.rfind("SSH проверка сервера: dial tcp: ", 0), 0u) << box.text;
  EXPECT_FALSE(IsWindow(form));
  answer(box, IDOK);
  EXPECT_TRUE(waitFor([&] { return IsWindowEnabled(main); }));
  // The installation has ended: the add window opens again.
  key(main, 'N', true);
  EXPECT_TRUE(waitFor([&] { return findWindow(prog.pid(), "Torvane.Add") != nullptr; }));
}

// The installation's steps against the scripted installer: a host that
// cannot be reached, a fingerprint declined, a failed and a finished
// installation.
TEST_F(AppTest, ServerInstallationFlow) {
  Program prog("TORVANE_GUI_SCRIPTED");
  HWND main = prog.startMain();
  ASSERT_TRUE(main);
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, L"TorvaneTestInstallGo");
  ASSERT_TRUE(go);

  auto submit = [&](const std::string& name, const std::string& host) { return submitServer(prog, name, host); };

  // The request's own check refuses port 0 and the form stays.
  {
    key(main, 'N', true);
    HWND add = nullptr;
    ASSERT_TRUE(waitFor([&] { return (add = findWindow(prog.pid(), "Torvane.Add")) != nullptr; }));
    PostMessageW(add, WM_COMMAND, 3, 0);
    HWND form = nullptr;
    ASSERT_TRUE(waitFor([&] {
      form = findWindow(prog.pid(), "Torvane.Add");
      return form && Program::findChild(form, 213) != nullptr;
    }));
    setText(Program::findChild(form, 213), "0");
    PostMessageW(form, WM_COMMAND, 1, 0);
    Box box = waitForBox(prog.pid());
    EXPECT_EQ(box.text, "неверный SSH порт или пользователь");
    EXPECT_EQ(GetWindow(box.window, GW_OWNER), form);
    answer(box, IDOK);
    ASSERT_TRUE(waitFor([&] { return !IsWindow(box.window); }));
    PostMessageW(form, WM_COMMAND, IDCANCEL, 0);
    ASSERT_TRUE(waitFor([&] { return !IsWindow(form) && IsWindowEnabled(main); }));
  }

  // Unreachable: the error on the main window.
  ASSERT_TRUE(submit("Мой VPS", " fail.example "));
  Box box = waitForBox(prog.pid());
  EXPECT_EQ(box.text, "SSH: нет соединения с fail.example");
  EXPECT_EQ(GetWindow(box.window, GW_OWNER), main);
  answer(box, IDOK);
  ASSERT_TRUE(waitFor([&] { return !IsWindow(box.window); }));

  // Declined: no error, nothing added, and the next installation may start.
  ASSERT_TRUE(submit("Мой VPS", "203.0.113.7"));
  box = waitForBox(prog.pid());
  EXPECT_EQ(box.caption, "Проверка SSH сервера");
  EXPECT_EQ(box.text, "203.0.113.7\n\nSHA256:dGVzdCBmaW5nZXJwcmludA\n\n"
                      "Сверьте отпечаток с сервером. Доверять ключу и установить Torvane?");
  GUITHREADINFO gui{};
  gui.cbSize = sizeof gui;
  ASSERT_TRUE(GetGUIThreadInfo(GetWindowThreadProcessId(box.window, nullptr), &gui));
  EXPECT_EQ(GetDlgCtrlID(gui.hwndFocus), IDNO) << "No is the default";
  answer(box, IDNO);
  ASSERT_TRUE(waitFor([&] { return !IsWindow(box.window); }));

  // Accepted: the stages show in the log; while it runs nothing else starts.
  ASSERT_TRUE(submit("Новый сервер", "203.0.113.7"));
  box = waitForBox(prog.pid());
  answer(box, IDYES);
  ASSERT_TRUE(logShows(prog, "Настройка WireGuard…"));
  PostMessageW(findWindow(prog.pid(), "Torvane.Log"), WM_CLOSE, 0, 0);
  key(main, 'N', true);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(findWindow(prog.pid(), "Torvane.Add")) << "the add window opened during an installation";
  SetEvent(go);
  ASSERT_TRUE(logShows(prog, "Добавлен профиль: Новый сервер"));
  EXPECT_EQ(listed(main), std::vector<std::string>{"Новый сервер"});
  std::string text = logText(prog);
  EXPECT_LT(text.find("Установка пакетов…"), text.find("Добавлен профиль"));
  EXPECT_EQ(text.find("Мой VPS"), std::string::npos) << "the declined one added nothing";
  CloseHandle(go);
}

// Closing the main window during an installation cancels it, and the window
// stays until the installation has ended: while the connection is opened
// (then no fingerprint question follows), and while it installs (the
// installation that finishes anyway is saved). Each time the process then
// ends by itself.
TEST_F(AppTest, ClosingDuringAnInstallationWaitsForItsEnd) {
  TestEvent openGo(L"TorvaneTestOpenGo"), opening(L"TorvaneTestOpenWaiting"), installGo(L"TorvaneTestInstallGo"),
      cancelled(L"TorvaneTestInstallCancelled");
  ASSERT_TRUE(openGo.h && opening.h && installGo.h && cancelled.h);

  {
    Program prog("TORVANE_GUI_SCRIPTED");
    HWND main = prog.startMain();
    ASSERT_TRUE(main);
    ASSERT_TRUE(submitServer(prog, "Закрыт при проверке", "203.0.113.7"));
    ASSERT_TRUE(opening.signalledWithin(30000)) << "the connection was never opened";
    PostMessageW(main, WM_CLOSE, 0, 0);
    ASSERT_TRUE(cancelled.signalledWithin(30000)) << "closing did not cancel the installation";
    EXPECT_TRUE(IsWindow(main)) << "the window went while the connection was being opened";
    SetEvent(openGo.h);
    EXPECT_EQ(prog.waitExit(), std::optional<DWORD>(0)) << "the process did not end by itself";
    auto saved = store::load();
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->profiles.empty());
  }

  ResetEvent(cancelled.h);
  {
    Program prog("TORVANE_GUI_SCRIPTED");
    HWND main = prog.startMain();
    ASSERT_TRUE(main);
    ASSERT_TRUE(submitServer(prog, "Закрыт при установке", "203.0.113.7"));
    Box box = waitForBox(prog.pid());
    ASSERT_TRUE(box.window);
    answer(box, IDYES);
    ASSERT_TRUE(logShows(prog, "Настройка WireGuard…"));
    PostMessageW(main, WM_CLOSE, 0, 0);
    ASSERT_TRUE(cancelled.signalledWithin(30000)) << "closing did not cancel the installation";
    EXPECT_TRUE(IsWindow(main)) << "the window went while the server was being installed";
    SetEvent(installGo.h);
    EXPECT_EQ(prog.waitExit(), std::optional<DWORD>(0)) << "the process did not end by itself";
    auto saved = store::load();
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->profiles.size(), 1u);
    EXPECT_EQ(saved->profiles[0].name, "Закрыт при установке");
  }
}

// ---- Log window -------------------------------------------------------------

TEST_F(AppTest, LogWindowFillsAndCopies) {
  Program prog;
  HWND main = prog.startMain();
  ASSERT_TRUE(main);
  key(main, 'L', true);
  HWND log = nullptr;
  ASSERT_TRUE(waitFor([&] { return (log = findWindow(prog.pid(), "Torvane.Log")) != nullptr; }))
      << "Ctrl+L did not open the log";
  EXPECT_EQ(textOf(log), "Журнал подключения");
  HWND box = Program::findChild(log, 301);
  std::string text = textOf(box);
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]  Torvane 0\\.1\\.0 · Windows")))
      << text;

  // A profile added through the add window appears in the open log.
  click(main, 230, 455);
  HWND add = nullptr;
  ASSERT_TRUE(waitFor([&] { return (add = findWindow(prog.pid(), "Torvane.Add")) != nullptr; }));
  setText(Program::findChild(add, 201), *profile::seal(namedProfile("Журнал", '6')));
  PostMessageW(add, WM_COMMAND, 1, 0);
  ASSERT_TRUE(waitFor([&] { return textOf(box).find("Добавлен профиль: Журнал") != std::string::npos; }));
  text = textOf(box);
  EXPECT_NE(text.find("Windows\r\n"), std::string::npos) << "entries end with CR LF";
  const Sample logColours[] = {
      {"window background", 380, 463, kBackgroundColour},
      {"log box", 400, 300, kPanelColour},
  };
  expectColours(shoot(log, "log"), logColours);

  // Opening it again brings the same window forward.
  click(main, 230, 620);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(findWindow(prog.pid(), "Torvane.Log"), log);

  SendMessageW(log, WM_COMMAND, IDOK, 0);
  ASSERT_TRUE(OpenClipboard(nullptr));
  HANDLE data = GetClipboardData(CF_UNICODETEXT);
  std::string clip = data ? fromWide(static_cast<const wchar_t*>(GlobalLock(data))) : "";
  if (data) GlobalUnlock(data);
  CloseClipboard();
  EXPECT_EQ(clip, text);
  DWORD sel = static_cast<DWORD>(SendMessageW(box, EM_GETSEL, 0, 0));
  EXPECT_EQ(LOWORD(sel), HIWORD(sel)) << "nothing stays selected";

  // Closed and reopened, it is built from the kept entries.
  SendMessageW(log, WM_COMMAND, IDCANCEL, 0);
  EXPECT_FALSE(IsWindow(log));
  click(main, 230, 620);
  ASSERT_TRUE(waitFor([&] { return (log = findWindow(prog.pid(), "Torvane.Log")) != nullptr; }));
  EXPECT_EQ(textOf(Program::findChild(log, 301)), text);
}

// ---- Connecting -------------------------------------------------------------

// Holding the one-connection lock makes the run fail at its first step, the
// same way on every machine.
TEST_F(AppTest, FailedConnectionIsReportedAndEverythingWorksAgain) {
  importProfiles({namedProfile("Сервер", '7')});
  auto held = createPrivateMutex(L"Connection");
  ASSERT_TRUE(held) << held.error().message();
  HANDLE lock = held->handle;
  ASSERT_EQ(WaitForSingleObject(lock, 0), WAIT_OBJECT_0);
  Program prog;
  HWND main = prog.startMain();
  ASSERT_TRUE(main);
  click(main, 230, 280);
  EXPECT_TRUE(logShows(prog, "уже идёт другое подключение на этом компьютере"));
  std::string text = logText(prog);
  EXPECT_NE(text.find("Подключение… Сервер"), std::string::npos);
  EXPECT_NE(text.find("Диагностика VPN:\r\n\r\n\r\nОшибка: уже идёт другое подключение"), std::string::npos) << text;
  PostMessageW(findWindow(prog.pid(), "Torvane.Log"), WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindowEnabled(Program::findChild(main, 100)));
  shoot(main, "main-error");
  ReleaseMutex(lock);
  CloseHandle(lock);
}

// A connection that comes up (the scripted build): its reports reach the
// window and the log, the button turns to its connected colours, and a
// second press stops it.
TEST_F(AppTest, ConnectedAndStoppedAgain) {
  importProfiles({namedProfile("Рабочий", 'a')});
  Program prog("TORVANE_GUI_SCRIPTED");
  HWND main = prog.startMain();
  ASSERT_TRUE(main);
  const Rgb innerDisc{16, 58, 63}, accent{39, 210, 190}, background{11, 24, 31};
  click(main, 230, 280);
  ASSERT_TRUE(logShows(prog, "пакетов получено"));
  std::string text = logText(prog);
  EXPECT_LT(text.find("Подключение… Рабочий"), text.find("Подключение к Yggdrasil…"));
  EXPECT_LT(text.find("Подключение к Yggdrasil…"), text.find("  Подключено\r\n"));
  EXPECT_EQ(text.find("Подключено"), text.rfind("  Подключено\r\n") + 2) << "logged once, not every report";
  EXPECT_NE(text.find("\r\n\r\nДиагностика VPN:\r\nсервер 200:1234::1\r\nпакетов получено "), std::string::npos);
  PostMessageW(findWindow(prog.pid(), "Torvane.Log"), WM_CLOSE, 0, 0);
  // The picture is taken from the screen: the log window must be gone first.
  EXPECT_TRUE(waitFor([&] { return findWindow(prog.pid(), "Torvane.Log") == nullptr; }));
  Image img = shoot(main, "main-connected");
  EXPECT_TRUE(img.at(px(230 - 70), px(280)) == accent) << "inner disc while connected";
  EXPECT_TRUE(img.at(px(230), px(255)) == background) << "symbol while connected";
  EXPECT_FALSE(IsWindowEnabled(Program::findChild(main, 100)));
  EXPECT_FALSE(IsWindowEnabled(Program::findChild(main, 101))) << "the allow-LAN switch is locked while connected";

  click(main, 230, 280);
  ASSERT_TRUE(logShows(prog, "Соединение остановлено"));
  PostMessageW(findWindow(prog.pid(), "Torvane.Log"), WM_CLOSE, 0, 0);
  EXPECT_TRUE(waitFor([&] { return IsWindowEnabled(Program::findChild(main, 100)) != FALSE; }));
  EXPECT_TRUE(IsWindowEnabled(Program::findChild(main, 101)));
  // As above, the log window must be gone from the screen; and the button's
  // repaint reaches the screen some time after the list is enabled again (on
  // a loaded machine later than capture's pause).
  EXPECT_TRUE(waitFor([&] { return findWindow(prog.pid(), "Torvane.Log") == nullptr; }));
  waitFor([&] {
    img = capture(main);
    return img.at(px(230 - 70), px(280)) == innerDisc && img.at(px(230), px(255)) == accent;
  });
  EXPECT_TRUE(img.at(px(230 - 70), px(280)) == innerDisc) << "inner disc after the stop";
  EXPECT_TRUE(img.at(px(230), px(255)) == accent) << "symbol after the stop";
}

// At the end of the session (sign-out, shutdown) the window cancels the
// connection and returns from WM_ENDSESSION only once the run has ended:
// after that the process may be ended at any moment. The scripted run takes
// a while over its teardown and then sets the test's event.
TEST_F(AppTest, EndOfSessionWaitsForTheConnectionToClose) {
  importProfiles({namedProfile("Рабочий", 'a')});
  HANDLE ended = CreateEventW(nullptr, TRUE, FALSE, L"TorvaneTestRunEnded");
  ASSERT_TRUE(ended);
  Program prog("TORVANE_GUI_SCRIPTED");
  HWND main = prog.startMain();
  ASSERT_TRUE(main);
  click(main, 230, 280);
  ASSERT_TRUE(logShows(prog, "пакетов получено"));
  SendMessageW(main, WM_QUERYENDSESSION, 0, 0);
  SendMessageW(main, WM_ENDSESSION, TRUE, 0);
  EXPECT_EQ(WaitForSingleObject(ended, 0), WAIT_OBJECT_0) << "WM_ENDSESSION returned before the run had ended";
  CloseHandle(ended);
}

// The rest needs a run that stays in its connecting phase: app_test.sh runs
// the program in a network namespace of its own whose name server never
// answers, so fetching the adapter driver waits until it is cancelled.
TEST_F(AppTest, ClosingWhileConnectingDisconnectsFirst) {
  if (env("TORVANE_GUI_ISOLATED") != "1") GTEST_SKIP() << "needs the script's own network namespace (root)";
  importProfiles({namedProfile("Долгий", '8')});
  Program prog;
  HWND main = prog.startMain();
  ASSERT_TRUE(main);
  click(main, 230, 280);
  ASSERT_TRUE(logShows(prog, "Загрузка Wintun"));
  PostMessageW(findWindow(prog.pid(), "Torvane.Log"), WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindowEnabled(Program::findChild(main, 100))) << "the list is locked while connecting";
  // While active, the add button does nothing.
  click(main, 230, 455);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(findWindow(prog.pid(), "Torvane.Add"));
  shoot(main, "main-connecting");

  SendMessageW(main, WM_CLOSE, 0, 0);
  EXPECT_TRUE(IsWindow(main)) << "the window went before the run ended";
  EXPECT_EQ(prog.waitExit(), std::optional<DWORD>(0));
}

TEST_F(AppTest, EscapeDisconnects) {
  if (env("TORVANE_GUI_ISOLATED") != "1") GTEST_SKIP() << "needs the script's own network namespace (root)";
  importProfiles({namedProfile("Эскейп", '9')});
  Program prog;
  HWND main = prog.startMain();
  ASSERT_TRUE(main);
  key(main, VK_ESCAPE, false);  // idle: nothing
  key(main, VK_F5, false);
  ASSERT_TRUE(logShows(prog, "Подключение… Эскейп"));
  PostMessageW(findWindow(prog.pid(), "Torvane.Log"), WM_CLOSE, 0, 0);
  key(main, VK_ESCAPE, false);
  ASSERT_TRUE(logShows(prog, "Соединение остановлено"));
  EXPECT_EQ(logText(prog).find("Не удалось"), std::string::npos);
  EXPECT_TRUE(IsWindowEnabled(Program::findChild(main, 100)));
}

// ---- Tray icon -------------------------------------------------------------

// A notification area of the test's own: a window of the shell's class
// "Shell_TrayWnd", topmost so that the program's Shell_NotifyIcon finds it
// before Wine's own (which would also draw balloons over the windows the
// other tests capture). Wine's shell32 hands it each call as WM_COPYDATA:
// the call (NIM_*) and a copy of the icon's data, whose first fields are the
// window, the id, the flags and the callback message; the texts follow at
// an offset that differs between Wine versions, found from the tooltip
// (ours always starts with "Torvane").
struct TrayRecord {
  DWORD op = 0;
  HWND owner = nullptr;
  UINT id = 0, flags = 0, callback = 0;
  std::string tip, info;
  DWORD infoFlags = 0;
};

class FakeTray {
 public:
  static FakeTray& get() {
    static FakeTray t;
    return t;
  }
  void start() {
    std::thread([this] { loop(); }).detach();
    waitFor([this] { return ready_.load(); });
  }
  std::vector<TrayRecord> records(HWND owner) {
    std::lock_guard lock(mutex_);
    std::vector<TrayRecord> out;
    for (const auto& r : records_)
      if (r.owner == owner) out.push_back(r);
    return out;
  }

 private:
  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_COPYDATA) {
      get().take(*reinterpret_cast<const COPYDATASTRUCT*>(lp));
      return TRUE;
    }
    return DefWindowProcW(w, msg, wp, lp);
  }
  void loop() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"Shell_TrayWnd";
    RegisterClassW(&wc);
    CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"Shell_TrayWnd", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                    wc.hInstance, nullptr);
    ready_ = true;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  }
  static std::string text(const std::uint8_t* at, std::size_t units) {
    std::wstring w(reinterpret_cast<const wchar_t*>(at), units);
    return fromWide(w.substr(0, w.find(L'\0')));
  }
  void take(const COPYDATASTRUCT& cds) {
    const auto* b = static_cast<const std::uint8_t*>(cds.lpData);
    if (cds.cbData < 960) return;
    TrayRecord r;
    r.op = static_cast<DWORD>(cds.dwData);
    LONG owner;
    std::memcpy(&owner, b, 4);
    r.owner = reinterpret_cast<HWND>(static_cast<LONG_PTR>(owner));
    std::memcpy(&r.id, b + 4, 4);
    std::memcpy(&r.flags, b + 8, 4);
    std::memcpy(&r.callback, b + 12, 4);
    std::lock_guard lock(mutex_);
    if (r.flags & NIF_TIP)
      for (std::size_t at : {16u, 32u})
        if (text(b + at, 128).rfind("Torvane", 0) == 0) base_ = at;
    if (base_) {
      if (r.flags & NIF_TIP) r.tip = text(b + base_, 128);
      if (r.flags & NIF_INFO) {
        r.info = text(b + base_ + 264, 256);
        std::memcpy(&r.infoFlags, b + base_ + 908, 4);
      }
    }
    records_.push_back(std::move(r));
  }

  std::mutex mutex_;
  std::vector<TrayRecord> records_;
  std::size_t base_ = 0;
  std::atomic<bool> ready_{false};
};

struct FakeTrayEnvironment : ::testing::Environment {
  void SetUp() override {
    if (!env("TORVANE_GUI_EXE").empty()) FakeTray::get().start();
  }
};
const auto* const kFakeTray = ::testing::AddGlobalTestEnvironment(new FakeTrayEnvironment);

constexpr UINT kTrayCallback = WM_APP + 2;
constexpr int kCmdShow = 960, kCmdExit = 961;

// The balloons shown so far, in order.
std::vector<std::string> balloons(HWND main) {
  std::vector<std::string> out;
  for (const auto& r : FakeTray::get().records(main))
    if (r.op == NIM_MODIFY && (r.flags & NIF_INFO)) out.push_back(r.info);
  return out;
}
std::string lastTip(HWND main) {
  std::string tip;
  for (const auto& r : FakeTray::get().records(main))
    if (r.flags & NIF_TIP) tip = r.tip;
  return tip;
}
int adds(HWND main) {
  int n = 0;
  for (const auto& r : FakeTray::get().records(main)) n += r.op == NIM_ADD;
  return n;
}

// The icon is added with the window's callback message; its menu opens on a
// right click; its commands drive the window's own actions; the state shows
// in the tooltip with one balloon per change; closing the window while
// connected puts it in the tray (said once); Explorer's restart adds the
// icon again; "Выход" disconnects and ends the program.
TEST_F(AppTest, TrayIconFollowsTheConnection) {
  importProfiles({namedProfile("Лоток", 'e')});
  Program prog("TORVANE_GUI_SCRIPTED");
  HWND main = prog.startMain();
  ASSERT_TRUE(main);
  ASSERT_TRUE(waitFor([&] { return adds(main) == 1; })) << "no icon added to the notification area";
  auto first = FakeTray::get().records(main).front();
  EXPECT_EQ(first.callback, kTrayCallback);
  EXPECT_TRUE(first.flags & NIF_ICON);
  EXPECT_EQ(first.tip, "Torvane: Не подключено");

  // A right click opens the menu; Esc closes it.
  PostMessageW(main, kTrayCallback, MAKEWPARAM(100, 100), MAKELPARAM(WM_CONTEXTMENU, 1));
  HWND menu = nullptr;
  ASSERT_TRUE(waitFor([&] { return (menu = findWindow(prog.pid(), "#32768")) != nullptr; })) << "no menu";
  key(menu, VK_ESCAPE, false);
  ASSERT_TRUE(waitFor([&] { return !IsWindowVisible(menu); }));

  // "Подключить" is the window's own command.
  PostMessageW(main, WM_COMMAND, 901, 0);
  ASSERT_TRUE(waitFor([&] { return lastTip(main) == "Torvane: Подключено · Лоток"; })) << lastTip(main);
  ASSERT_TRUE(waitFor([&] { return !balloons(main).empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // reports keep coming every 100 ms
  EXPECT_EQ(balloons(main), std::vector<std::string>{"Подключено: Лоток"}) << "one balloon per change";

  // X while connected: to the tray, said once.
  PostMessageW(main, WM_CLOSE, 0, 0);
  ASSERT_TRUE(waitFor([&] { return !IsWindowVisible(main); })) << "the window did not go to the tray";
  EXPECT_TRUE(IsWindow(main)) << "the window was destroyed";
  EXPECT_EQ(lastTip(main), "Torvane: Подключено · Лоток") << "closing the window disconnected";
  EXPECT_FALSE(prog.waitExit(0)) << "the program ended on X while connected";
  PostMessageW(main, kTrayCallback, 0, MAKELPARAM(NIN_SELECT, 1));  // a click on the icon
  ASSERT_TRUE(waitFor([&] { return IsWindowVisible(main) != FALSE; })) << "a click on the icon shows it again";
  PostMessageW(main, WM_CLOSE, 0, 0);
  ASSERT_TRUE(waitFor([&] { return !IsWindowVisible(main); }));
  PostMessageW(main, WM_COMMAND, kCmdShow, 0);
  ASSERT_TRUE(waitFor([&] { return IsWindowVisible(main) != FALSE; })) << "\"Открыть Torvane\"";
  auto said = balloons(main);
  ASSERT_EQ(said.size(), 2u);
  EXPECT_NE(said[1].find("остаётся в области уведомлений"), std::string::npos) << said[1];

  // Explorer restarted: the icon comes back.
  PostMessageW(main, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  ASSERT_TRUE(waitFor([&] { return adds(main) == 2; })) << "TaskbarCreated did not add the icon again";

  // The user's disconnect says nothing; "Выход" ends the program.
  PostMessageW(main, WM_COMMAND, 901, 0);
  ASSERT_TRUE(waitFor([&] { return lastTip(main) == "Torvane: Не подключено"; })) << lastTip(main);
  EXPECT_EQ(balloons(main).size(), 2u);
  PostMessageW(main, WM_COMMAND, 901, 0);
  ASSERT_TRUE(waitFor([&] { return lastTip(main) == "Torvane: Подключено · Лоток"; }));
  PostMessageW(main, WM_COMMAND, kCmdExit, 0);
  EXPECT_EQ(prog.waitExit(), std::optional<DWORD>(0)) << "\"Выход\" did not end the program";
  auto records = FakeTray::get().records(main);
  EXPECT_EQ(records.back().op, static_cast<DWORD>(NIM_DELETE)) << "the icon stays after the exit";
}

// A run that fails raises one balloon.
TEST_F(AppTest, TrayTellsOfAFailedConnection) {
  importProfiles({namedProfile("Сбой", 'f')});
  auto held = createPrivateMutex(L"Connection");
  ASSERT_TRUE(held) << held.error().message();
  HANDLE lock = held->handle;
  ASSERT_EQ(WaitForSingleObject(lock, 0), WAIT_OBJECT_0);
  Program prog;
  HWND main = prog.startMain();
  ASSERT_TRUE(main);
  PostMessageW(main, WM_COMMAND, 901, 0);
  ASSERT_TRUE(waitFor([&] { return !balloons(main).empty(); }));
  EXPECT_EQ(balloons(main), std::vector<std::string>{"Не удалось подключиться"});
  EXPECT_EQ(lastTip(main), "Torvane: Не удалось подключиться");
  ReleaseMutex(lock);
  CloseHandle(lock);
}

// A top-level window of the process with the given class, shown or not.
HWND findAnyWindow(DWORD pid, const std::string& cls) {
  struct Search {
    DWORD pid;
    std::string cls;
    HWND found = nullptr;
  } s{pid, cls};
  EnumWindows(
      [](HWND w, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        if (processOf(w) == s->pid && className(w) == s->cls) {
          s->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

// The two start settings: "Подключаться при запуске" through its menu
// command is saved; started as the logon task starts it (--autostart) the
// program waits in the tray, its window hidden, and connects. Start at
// login cannot be set under Wine (its Task Scheduler refuses the task's
// principal): the failure is shown and the setting stays off.
TEST_F(AppTest, StartSettingsAndTheStartAtLogon) {
  importProfiles({namedProfile("Вход", 'c')});
  {
    Program prog("TORVANE_GUI_SCRIPTED");
    HWND main = prog.startMain();
    ASSERT_TRUE(main);
    PostMessageW(main, WM_COMMAND, 963, 0);
    ASSERT_TRUE(waitFor([] {
      auto s = store::load();
      return s && s->connectAtStart;
    })) << "connect at start not saved";
    PostMessageW(main, WM_COMMAND, 962, 0);
    Box box = waitForBox(prog.pid());
    ASSERT_TRUE(box.window);
    EXPECT_EQ(box.text.rfind("Не удалось настроить запуск при входе: ", 0), 0u) << box.text;
    answer(box, IDOK);
    ASSERT_TRUE(waitFor([&] { return !IsWindow(box.window); }));
    auto saved = store::load();
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->startAtLogin) << "the setting went on without its task";
    EXPECT_TRUE(saved->connectAtStart);
    PostMessageW(main, WM_COMMAND, kCmdExit, 0);
    ASSERT_EQ(prog.waitExit(), std::optional<DWORD>(0));
  }
  Program prog("TORVANE_GUI_SCRIPTED");
  prog.setArguments(L"--autostart");
  ASSERT_TRUE(prog.start());
  HWND main = nullptr;
  ASSERT_TRUE(waitFor([&] { return (main = findAnyWindow(prog.pid(), "Torvane.Main")) != nullptr; }));
  ASSERT_TRUE(waitFor([&] { return lastTip(main) == "Torvane: Подключено · Вход"; })) << lastTip(main);
  EXPECT_FALSE(IsWindowVisible(main)) << "started at logon, the window shows";
  PostMessageW(main, kTrayCallback, 0, MAKELPARAM(NIN_SELECT, 1));
  EXPECT_TRUE(waitFor([&] { return IsWindowVisible(main) != FALSE; })) << "the icon does not bring it back";
  PostMessageW(main, WM_COMMAND, kCmdExit, 0);
  EXPECT_EQ(prog.waitExit(), std::optional<DWORD>(0));
}

// ---- Export as a QR code ----------------------------------------------------

// The export window draws the link as a QR code. Its picture goes to
// screenshots/export-qr-DPI.png with the link beside it (export-qr-DPI.txt);
// app_test.sh then reads the picture with zbarimg and wants the link back.
TEST_F(AppTest, ExportShowsTheLinkAsAQrCode) {
  auto p = namedProfile("QR", 'd');
  importProfiles({p});
  Program prog;
  HWND main = prog.startMain();
  ASSERT_TRUE(main);
  key(main, 'N', true);
  HWND add = nullptr;
  ASSERT_TRUE(waitFor([&] { return (add = findWindow(prog.pid(), "Torvane.Add")) != nullptr; }));
  SendMessageW(Program::findChild(add, 206), BM_CLICK, 0, 0);  // the full copy, not an invitation
  PostMessageW(add, WM_COMMAND, 4, 0);
  Box box = waitForBox(prog.pid());
  ASSERT_TRUE(box.window);
  answer(box, IDOK);
  HWND qr = nullptr;
  ASSERT_TRUE(waitFor([&] { return (qr = findWindow(prog.pid(), "Torvane.Export")) != nullptr; }));
  EXPECT_EQ(textOf(qr), "Ссылка на профиль");
  EXPECT_EQ(textOf(Program::findChild(qr, 402)),
            "Отсканируйте код камерой другого устройства или передайте ссылку из буфера обмена.");
  std::string link = textOf(Program::findChild(add, 201));
  ASSERT_TRUE(profile::open(link));
  Image img = shoot(qr, "export-qr");
  // Whole modules of 4 px × the scale, a quiet zone of 4 modules: the first
  // finder pattern's top row is 7 modules of dark, 4 modules in from the
  // light square's edge.
  const Rgb white{255, 255, 255}, black{0, 0, 0};
  const int m = static_cast<int>(4 * scale_), top = px(72);
  int left = 0;
  while (left < img.width && !(img.at(left, top + 1) == white)) ++left;
  ASSERT_LT(left, img.width) << "no light square";
  const int row = top + 4 * m + m / 2;
  int dark = left;
  while (dark < img.width && img.at(dark, row) == white) ++dark;
  int end = dark;
  while (end < img.width && img.at(end, row) == black) ++end;
  EXPECT_EQ(dark - left, 4 * m) << "quiet zone";
  EXPECT_EQ(end - dark, 7 * m) << "finder pattern: 7 modules of " << m << " px";
  std::string dir = env("TORVANE_GUI_SHOTS");
  if (!dir.empty()) {
    std::string path = fromWide(winPath(dir)) + "\\export-qr-" + std::to_string(dpi_) + ".txt";
    HANDLE f = CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    WriteFile(f, link.data(), static_cast<DWORD>(link.size()), &n, nullptr);
    CloseHandle(f);
  }
}

// A link too long for any QR code says so instead.
TEST_F(AppTest, ExportOfALinkTooLongForAQrCodeSaysSo) {
  auto p = namedProfile("Много пиров", 'b');
  p.peers.clear();
  for (int i = 0; i < 16; ++i)
    p.peers.push_back("tls://peer-" + std::to_string(i) + ".example.org:443?key=" + std::string(64, 'a') +
                      "&sni=" + std::string(80, 'b') + ".example.org");
  auto link = profile::seal(p);
  ASSERT_TRUE(link) << link.error().message();
  ASSERT_GT(link->size(), 2331u) << "the link must exceed version 40 at M";
  importProfiles({p});
  Program prog;
  HWND main = prog.startMain();
  ASSERT_TRUE(main);
  key(main, 'N', true);
  HWND add = nullptr;
  ASSERT_TRUE(waitFor([&] { return (add = findWindow(prog.pid(), "Torvane.Add")) != nullptr; }));
  SendMessageW(Program::findChild(add, 206), BM_CLICK, 0, 0);  // the full copy, not an invitation
  PostMessageW(add, WM_COMMAND, 4, 0);
  Box box = waitForBox(prog.pid());
  ASSERT_TRUE(box.window);
  answer(box, IDOK);
  HWND qr = nullptr;
  ASSERT_TRUE(waitFor([&] { return (qr = findWindow(prog.pid(), "Torvane.Export")) != nullptr; }));
  EXPECT_EQ(textOf(Program::findChild(qr, 402)), "Ссылка слишком длинная для QR-кода: передайте её текстом.");
  // No light square above the close button (whose edges Wine draws white).
  Image img = capture(qr);
  RECT button;
  GetWindowRect(Program::findChild(qr, IDCANCEL), &button);
  POINT top{button.left, button.top};
  ScreenToClient(qr, &top);
  const Rgb white{255, 255, 255};
  int light = 0;
  for (int y = 0; y < top.y && y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) light += img.at(x, y) == white;
  EXPECT_EQ(light, 0) << "a code was drawn anyway";
}

}  // namespace
}  // namespace tv::gui::testing
