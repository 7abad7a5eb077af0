// The connection log window: the kept entries and the latest diagnostics in a
// read-only box, with buttons to copy everything and to close.
#include "gui/app.h"
#include "gui/layout.h"
#include "gui/messages.h"
#include "gui/win32.h"

namespace tv::gui {

using win::shared;

namespace {

// A read-only multi-line box that scrolls both ways.
constexpr DWORD kLogBoxStyle =
    WS_BORDER | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP | ES_READONLY | ES_AUTOHSCROLL | ES_AUTOVSCROLL | ES_MULTILINE;
static_assert(kLogBoxStyle == 0x00B108C4);

}  // namespace

void record(const std::string& text) {
  app().log.record(text);
  updateLog();
}

void updateLog() {
  App& a = app();
  if (!a.logBox) return;
  win::setText(a.logBox, a.log.render(a.diagnostics));
}

void showLog() {
  App& a = app();
  if (a.logWindow) {
    SetForegroundWindow(a.logWindow);
    return;
  }
  a.logWindow = win::framedWindow(kLogClass, kTitleLog, layout::kLogWidth, layout::kLogHeight, shared().mainWindow);
  a.logBox = win::control(a.logWindow, L"EDIT", "", kLogBoxStyle, 18, 18, 724, 408, kLogBoxId);
  SendMessageW(a.logBox, WM_SETFONT, reinterpret_cast<WPARAM>(shared().logFont), TRUE);
  win::control(a.logWindow, L"BUTTON", kTextCopy, WS_TABSTOP | BS_PUSHBUTTON, 18, 445, 200, 36, IDOK);
  win::control(a.logWindow, L"BUTTON", kTextClose, WS_TABSTOP | BS_PUSHBUTTON, 542, 445, 200, 36, IDCANCEL);
  updateLog();
  ShowWindow(a.logWindow, SW_SHOWNORMAL);
}

LRESULT CALLBACK logProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  App& a = app();
  switch (msg) {
    case WM_CLOSE:
      DestroyWindow(w);
      a.logWindow = nullptr;
      a.logBox = nullptr;
      return 0;
    case WM_ERASEBKGND:
      return win::eraseBackground(w, wp);
    case WM_COMMAND:
      if (LOWORD(wp) == IDOK) {
        SendMessageW(a.logBox, EM_SETSEL, 0, -1);
        SendMessageW(a.logBox, WM_COPY, 0, 0);
        SendMessageW(a.logBox, EM_SETSEL, static_cast<WPARAM>(-1), -1);
      } else if (LOWORD(wp) == IDCANCEL) {
        SendMessageW(w, WM_CLOSE, 0, 0);
      }
      return 0;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
      return win::controlColours(wp, win::kPanel);
  }
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace tv::gui
