// The thin layer under the desktop windows: 96-DPI numbers to pixels, window
// classes, windows and controls, control texts, the message box, four drawing
// primitives, the background and control colour answers the windows share,
// placement beside the main window, the message loop and the posted-callback
// queue. Everything but post() runs on the window thread.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "base/result.h"
#include "gui/queue.h"

namespace tv::gui::win {

// The shared palette (COLORREF 0x00BBGGRR).
inline constexpr COLORREF kBackground = 0x1F180B;
inline constexpr COLORREF kPanel = 0x322B14;
inline constexpr COLORREF kAccent = 0xBED227;
inline constexpr COLORREF kMuted = 0xB4AC8B;
inline constexpr COLORREF kText = 0xFAF9EC;

// Wakes the window thread to run posted callbacks.
inline constexpr UINT kWakeMessage = WM_APP + 1;
inline constexpr int kIconId = 101;

// Window-thread state of this layer, shared by the three windows.
struct Shared {
  double scale = 1.0;
  HINSTANCE instance = nullptr;
  HWND mainWindow = nullptr;
  HWND addWindow = nullptr;  // open add window, for the message loop
  HACCEL accelerators = nullptr;
  HBRUSH backgroundBrush = nullptr;
  HBRUSH panelBrush = nullptr;
  HFONT normalFont = nullptr;
  HFONT smallFont = nullptr;
  HFONT titleFont = nullptr;
  HFONT logFont = nullptr;
};
Shared& shared();
CallbackQueue& queue();

int px(double value);

// Grows a client rectangle (pixels) to the outer size of a window of `style`.
void adjustFrame(RECT& r, DWORD style);
HFONT makeFont(double size, int weight, const wchar_t* face);
Status registerClass(const wchar_t* name, WNDPROC proc);
HWND create(const wchar_t* cls, const std::string& title, DWORD style, int x, int y, int w, int h, HWND parent,
            HMENU menu);
HWND control(HWND parent, const wchar_t* cls, const std::string& text, DWORD style, int x, int y, int w, int h, int id);
void setText(HWND w, const std::string& text);
std::string textOf(HWND w);
void alert(HWND owner, const std::string& text);
int ask(HWND owner, const std::string& text, const std::string& caption, UINT flags);
void drawText(HDC dc, const std::string& text, int x, int y, int w, int h, HFONT font, COLORREF colour, UINT format);
void fill(HDC dc, int left, int top, int right, int bottom, COLORREF colour);  // pixels
void ellipse(HDC dc, int x, int y, int w, int h, COLORREF colour);
void line(HDC dc, int x1, int y1, int x2, int y2, int penWidth, COLORREF colour);
// The answer to WM_ERASEBKGND (wp is the device context): fills w's client
// area with kBackground and returns 1.
LRESULT eraseBackground(HWND w, WPARAM dc);
// The answer to WM_CTLCOLOREDIT and WM_CTLCOLORSTATIC (wp is the control's
// device context): kText on `back`, which is kBackground or kPanel (the two
// colours with a shared brush); returns that colour's brush.
LRESULT controlColours(WPARAM dc, COLORREF back);
// A hidden captioned window of the given client size beside `owner`.
HWND framedWindow(const wchar_t* cls, const std::string& title, int w, int h, HWND owner);
void pump();
// Any thread: runs cb on the window thread (dropped when the queue is full or
// the main window is gone).
void post(std::function<void()> cb);

// SetProcessDpiAwarenessContext and GetDpiForSystem, where user32 has them.
void becomeDpiAware();
// GetDpiForSystem / 96, or 1.0 when it cannot be asked.
double systemScale();

}  // namespace tv::gui::win
