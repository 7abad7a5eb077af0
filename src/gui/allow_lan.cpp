// The main window's "Разрешить локальную сеть" switch, under the profile
// list: with it on, the connection lets the local networks through outside
// the tunnel (printers, file shares); DNS never. An owner-drawn button, so
// that it reads the same on the dark window with visual styles or without
// (a themed check box ignores the text colour it is given); it takes the
// keyboard focus and Space like any button. It is locked while a connection
// runs, which takes the setting as it was when it started.
#include <windows.h>

#include <algorithm>
#include <string>

#include "base/text.h"
#include "gui/app.h"
#include "gui/layout.h"
#include "gui/messages.h"
#include "gui/win32.h"

namespace tv::gui {
namespace {

namespace L = layout;
using win::shared;

// Until the store keeps the setting beside the profiles, it is the
// program's for this run only (on, as the default).
bool interimAllowLan = true;

bool shown() { return interimAllowLan; }

bool save(bool on) {
  interimAllowLan = on;
  return true;
}

COLORREF mix(COLORREF a, COLORREF b) {
  return RGB((GetRValue(a) + GetRValue(b)) / 2, (GetGValue(a) + GetGValue(b)) / 2, (GetBValue(a) + GetBValue(b)) / 2);
}

}  // namespace

void createAllowLan() {
  const auto& b = L::kAllowLan;
  // BS_OWNERDRAW; WS_TABSTOP for the keyboard.
  app().allowLanSwitch = win::control(shared().mainWindow, L"BUTTON", kTextAllowLan, BS_OWNERDRAW | WS_TABSTOP, b.x,
                                      b.y, b.w, b.h, kAllowLanId);
  layoutAllowLan();
}

// As wide as the box, the gap and the text at the current scale.
void layoutAllowLan() {
  HWND w = app().allowLanSwitch;
  if (!w) return;
  HDC dc = GetDC(w);
  HGDIOBJ old = SelectObject(dc, shared().smallFont);
  std::wstring text = toWide(kTextAllowLan);
  SIZE size{};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  SelectObject(dc, old);
  ReleaseDC(w, dc);
  const auto& b = L::kAllowLan;
  int width = win::px(L::kAllowLanBox + L::kAllowLanGap) + size.cx + win::px(4);
  int maxWidth = win::px(b.x + b.w) - win::px(b.x);
  MoveWindow(w, win::px(b.x), win::px(b.y), std::min(width, maxWidth), win::px(b.y + b.h) - win::px(b.y), TRUE);
}

void drawAllowLan(const DRAWITEMSTRUCT& item) {
  HDC dc = item.hDC;
  const RECT& r = item.rcItem;
  const bool on = shown();
  const bool enabled = !(item.itemState & ODS_DISABLED);
  win::fill(dc, r.left, r.top, r.right, r.bottom, win::kBackground);

  // The box: an outline, filled with the accent and ticked when on.
  int side = win::px(L::kAllowLanBox);
  int top = r.top + (r.bottom - r.top - side) / 2;
  RECT box{r.left, top, r.left + side, top + side};
  COLORREF edge = enabled ? (on ? win::kAccent : win::kMuted) : mix(win::kMuted, win::kBackground);
  win::fill(dc, box.left, box.top, box.right, box.bottom, edge);
  int border = std::max(1, win::px(1.5));
  RECT inner{box.left + border, box.top + border, box.right - border, box.bottom - border};
  win::fill(dc, inner.left, inner.top, inner.right, inner.bottom, on ? edge : win::kBackground);
  if (on) {
    HPEN pen = CreatePen(PS_SOLID, std::max(1, win::px(2)), win::kBackground);
    HGDIOBJ oldPen = SelectObject(dc, pen);
    MoveToEx(dc, box.left + side * 22 / 100, box.top + side * 52 / 100, nullptr);
    LineTo(dc, box.left + side * 42 / 100, box.top + side * 72 / 100);
    LineTo(dc, box.left + side * 80 / 100, box.top + side * 30 / 100);
    SelectObject(dc, oldPen);
    DeleteObject(pen);
  }

  RECT text{box.right + win::px(L::kAllowLanGap), r.top, r.right, r.bottom};
  std::wstring label = toWide(kTextAllowLan);
  HGDIOBJ oldFont = SelectObject(dc, shared().smallFont);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, enabled ? win::kMuted : mix(win::kMuted, win::kBackground));
  DrawTextW(dc, label.c_str(), static_cast<int>(label.size()), &text, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
  SelectObject(dc, oldFont);
  if ((item.itemState & ODS_FOCUS) && !(item.itemState & ODS_NOFOCUSRECT)) DrawFocusRect(dc, &text);
}

void toggleAllowLan() {
  if (app().active) return;
  if (save(!shown())) InvalidateRect(app().allowLanSwitch, nullptr, FALSE);
}

}  // namespace tv::gui
