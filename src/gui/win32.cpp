#include "gui/win32.h"

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "gui/layout.h"
#include "gui/messages.h"
#include "gui/text_read.h"

namespace tv::gui::win {

Shared& shared() {
  static Shared s;
  return s;
}

// Made before start-up, by static initialisation.
CallbackQueue& queue() {
  static CallbackQueue q(CallbackQueue::kCapacity);
  return q;
}

namespace {

const bool queueReady = [] {
  queue().setWake([] { PostMessageW(shared().mainWindow, kWakeMessage, 0, 0); });
  return true;
}();

// A user32 function that older systems lack, looked up by name.
template <class F>
F user32Function(const char* name) {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  FARPROC f = user32 ? GetProcAddress(user32, name) : nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(f));
}

RECT scaled(int x, int y, int w, int h) {
  PixelRect r = scaleBox(x, y, w, h, shared().scale);
  return {r.left, r.top, r.right, r.bottom};
}

}  // namespace

int px(double value) { return gui::px(value, shared().scale); }

void adjustFrame(RECT& r, DWORD style) {
  using ForDpi = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
  if (auto f = user32Function<ForDpi>("AdjustWindowRectExForDpi")) {
    f(&r, style, FALSE, 0, static_cast<UINT>(96 * shared().scale));
    return;
  }
  AdjustWindowRectEx(&r, style, FALSE, 0);
}

HFONT makeFont(double size, int weight, const wchar_t* face) {
  return CreateFontW(-px(size), 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, 0, face);
}

Status registerClass(const wchar_t* name, WNDPROC proc) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = proc;
  wc.hInstance = shared().instance;
  wc.hIcon = LoadIconW(shared().instance, MAKEINTRESOURCEW(kIconId));
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(0x7F00));
  wc.lpszClassName = name;
  wc.hIconSm = wc.hIcon;
  if (!RegisterClassExW(&wc)) return Error::windows(GetLastError());
  return {};
}

HWND create(const wchar_t* cls, const std::string& title, DWORD style, int x, int y, int w, int h, HWND parent,
            HMENU menu) {
  RECT r = scaled(x, y, w, h);
  return CreateWindowExW(0, cls, toWide(title).c_str(), style, r.left, r.top, r.right - r.left, r.bottom - r.top,
                         parent, menu, shared().instance, nullptr);
}

HWND control(HWND parent, const wchar_t* cls, const std::string& text, DWORD style, int x, int y, int w, int h,
             int id) {
  HWND c = create(cls, text, style | WS_CHILD | WS_VISIBLE, x, y, w, h, parent,
                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)));
  SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(shared().normalFont), TRUE);
  return c;
}

void setText(HWND w, const std::string& text) { SetWindowTextW(w, toWide(text).c_str()); }

std::string textOf(HWND w) {
  return readCapped({
      [w] { return static_cast<std::size_t>(std::max(GetWindowTextLengthW(w), 0)); },
      [w](wchar_t* buf, std::size_t size) {
        return static_cast<std::size_t>(std::max(GetWindowTextW(w, buf, static_cast<int>(size)), 0));
      },
  });
}

// Message boxes show errors that may carry a server's or a peer's own words.
void alert(HWND owner, const std::string& text) {
  MessageBoxW(owner, toWide(displayLines(text)).c_str(), toWide(kAppName).c_str(), MB_OK | MB_ICONERROR);
}

int ask(HWND owner, const std::string& text, const std::string& caption, UINT flags) {
  return MessageBoxW(owner, toWide(displayLines(text)).c_str(), toWide(caption).c_str(), flags);
}

void drawText(HDC dc, const std::string& text, int x, int y, int w, int h, HFONT font, COLORREF colour, UINT format) {
  SelectObject(dc, font);
  SetTextColor(dc, colour);
  SetBkMode(dc, TRANSPARENT);
  RECT r = scaled(x, y, w, h);
  std::wstring wide = toWide(text);
  DrawTextW(dc, wide.c_str(), -1, &r, format);
}

void fill(HDC dc, int left, int top, int right, int bottom, COLORREF colour) {
  HBRUSH b = CreateSolidBrush(colour);
  RECT r{left, top, right, bottom};
  FillRect(dc, &r, b);
  DeleteObject(b);
}

void ellipse(HDC dc, int x, int y, int w, int h, COLORREF colour) {
  HBRUSH b = CreateSolidBrush(colour);
  HGDIOBJ oldBrush = SelectObject(dc, b);
  HGDIOBJ oldPen = SelectObject(dc, GetStockObject(NULL_PEN));
  RECT r = scaled(x, y, w, h);
  Ellipse(dc, r.left, r.top, r.right, r.bottom);
  SelectObject(dc, oldPen);
  SelectObject(dc, oldBrush);
  DeleteObject(b);
}

void line(HDC dc, int x1, int y1, int x2, int y2, int penWidth, COLORREF colour) {
  HPEN pen = CreatePen(PS_SOLID, px(penWidth), colour);
  HGDIOBJ old = SelectObject(dc, pen);
  MoveToEx(dc, px(x1), px(y1), nullptr);
  LineTo(dc, px(x2), px(y2));
  SelectObject(dc, old);
  DeleteObject(pen);
}

LRESULT eraseBackground(HWND w, WPARAM dc) {
  RECT r;
  GetClientRect(w, &r);
  fill(reinterpret_cast<HDC>(dc), r.left, r.top, r.right, r.bottom, kBackground);
  return 1;
}

LRESULT controlColours(WPARAM dc, COLORREF back) {
  HDC d = reinterpret_cast<HDC>(dc);
  SetTextColor(d, kText);
  SetBkColor(d, back);
  return reinterpret_cast<LRESULT>(back == kPanel ? shared().panelBrush : shared().backgroundBrush);
}

HWND framedWindow(const wchar_t* cls, const std::string& title, int w, int h, HWND owner) {
  constexpr DWORD kStyle = WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU;
  RECT frame{0, 0, px(w), px(h)};
  adjustFrame(frame, kStyle);
  int width = frame.right - frame.left, height = frame.bottom - frame.top;
  RECT ownerRect{};
  GetWindowRect(owner, &ownerRect);
  RECT work{};
  std::optional<PixelRect> workArea;
  if (SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0))
    workArea = PixelRect{work.left, work.top, work.right, work.bottom};
  auto at = layout::placeBeside({ownerRect.left, ownerRect.top, ownerRect.right, ownerRect.bottom}, workArea, width,
                                height, shared().scale);
  return CreateWindowExW(0, cls, toWide(title).c_str(), kStyle, at.x, at.y, width, height, owner, nullptr,
                         shared().instance, nullptr);
}

void pump() {
  MSG msg;
  for (;;) {
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0 || got == -1) return;
    Shared& s = shared();
    if (!s.addWindow && s.accelerators && TranslateAcceleratorW(s.mainWindow, s.accelerators, &msg)) continue;
    if (s.addWindow && IsDialogMessageW(s.addWindow, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void post(std::function<void()> cb) { queue().post(std::move(cb)); }

void becomeDpiAware() {
  using SetContext = BOOL(WINAPI*)(HANDLE);
  if (auto f = user32Function<SetContext>("SetProcessDpiAwarenessContext"))
    f(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)));
}

double systemScale() {
  using GetDpi = UINT(WINAPI*)();
  if (auto f = user32Function<GetDpi>("GetDpiForSystem"))
    if (UINT dpi = f()) return dpi / 96.0;
  return 1.0;
}

}  // namespace tv::gui::win
