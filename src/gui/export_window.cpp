// The export window: the share link just copied, as a QR code for a phone's
// camera. Dark modules on a light square with the quiet zone, each module a
// whole number of pixels (4 × the DPI scale, smaller only where the screen
// is too small), never resampled. A link too long for a QR code says so.
#include "gui/export_window.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "gui/app.h"
#include "gui/messages.h"
#include "gui/qr.h"
#include "gui/win32.h"

namespace tv::gui {

using win::shared;

namespace {

constexpr int kMargin = 24, kTextTop = 16, kTextHeight = 48, kQrTop = 72, kHintHeight = 48, kButtonWidth = 200,
              kButtonHeight = 36, kMinWidth = 520;
constexpr COLORREF kLight = 0xFFFFFF, kDark = 0x000000;

struct ExportState {
  HWND window = nullptr;
  std::optional<qr::Symbol> symbol;
  int module = 0;  // pixels per module
  int side = 0;    // pixels of the square with its quiet zone
};

ExportState& state() {
  static ExportState s;
  return s;
}

void paint(HWND w) {
  ExportState& s = state();
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(w, &ps);
  if (s.symbol) {
    RECT client;
    GetClientRect(w, &client);
    const int left = (client.right - s.side) / 2, top = win::px(kQrTop);
    win::fill(dc, left, top, left + s.side, top + s.side, kLight);
    HBRUSH dark = CreateSolidBrush(kDark);
    const int origin = qr::kQuietZone * s.module;
    for (int y = 0; y < s.symbol->size; ++y)
      for (int x = 0; x < s.symbol->size; ++x)
        if (s.symbol->at(x, y)) {
          RECT r{left + origin + x * s.module, top + origin + y * s.module, left + origin + (x + 1) * s.module,
                 top + origin + (y + 1) * s.module};
          FillRect(dc, &r, dark);
        }
    DeleteObject(dark);
  }
  EndPaint(w, &ps);
}

}  // namespace

void showExport(const std::string& link, const std::string& notice) {
  ExportState& s = state();
  if (s.window) DestroyWindow(s.window);
  auto symbol = qr::encode(link);
  s.symbol.reset();
  const char* hint = kTextQrTooLong;
  int qrUnits = 0;  // 96-DPI units the square takes
  if (symbol) {
    RECT work{0, 0, 1280, 1024};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    const int room = std::min(work.right - work.left, work.bottom - work.top) - win::px(220);
    s.module = qr::modulePixels(symbol->size, shared().scale, room);
    s.side = (symbol->size + 2 * qr::kQuietZone) * s.module;
    qrUnits = static_cast<int>(std::ceil(s.side / shared().scale)) + 16;
    hint = symbol->version > qr::kDenseVersion ? kTextQrDense : kTextQrHint;
    s.symbol = std::move(*symbol);
  }
  const int width = std::max(kMinWidth, qrUnits + 2 * kMargin);
  const int hintTop = kQrTop + qrUnits;
  const int buttonTop = hintTop + kHintHeight + 12;
  const int height = buttonTop + kButtonHeight + 20;
  HWND owner = shared().addWindow ? shared().addWindow : shared().mainWindow;
  s.window = win::framedWindow(kExportClass, kTitleExport, width, height, owner);
  win::control(s.window, L"STATIC", notice, SS_CENTER, kMargin, kTextTop, width - 2 * kMargin, kTextHeight,
               kExportTextId);
  win::control(s.window, L"STATIC", hint, SS_CENTER, kMargin, hintTop, width - 2 * kMargin, kHintHeight, kExportHintId);
  win::control(s.window, L"BUTTON", kTextClose, WS_TABSTOP | BS_PUSHBUTTON, (width - kButtonWidth) / 2, buttonTop,
               kButtonWidth, kButtonHeight, IDCANCEL);
  ShowWindow(s.window, SW_SHOWNORMAL);
}

LRESULT CALLBACK exportProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CLOSE:
      DestroyWindow(w);
      return 0;
    case WM_DESTROY:
      if (state().window == w) {
        state().window = nullptr;
        state().symbol.reset();
      }
      return 0;
    case WM_PAINT:
      paint(w);
      return 0;
    case WM_ERASEBKGND:
      return win::eraseBackground(w, wp);
    case WM_COMMAND:
      if (LOWORD(wp) == IDCANCEL) SendMessageW(w, WM_CLOSE, 0, 0);
      return 0;
    case WM_CTLCOLORSTATIC:
      return win::controlColours(wp, win::kBackground);
  }
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace tv::gui
