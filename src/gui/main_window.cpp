// The main window: title, status line, the power button, the add button, the
// profile list, the remove link and the log link, all painted by hand. The
// power button runs one connection on a background task whose reports come
// back through the posted-callback queue.
#include <windows.h>
#include <windowsx.h>

#include <chrono>

#include "base/text.h"
#include "base/thread.h"
#include "gui/app.h"
#include "gui/clients.h"
#include "gui/layout.h"
#include "gui/messages.h"
#include "gui/tray.h"
#include "gui/win32.h"

namespace tv::gui {

namespace L = layout;
using win::shared;

App& app() {
  static App a;
  return a;
}

namespace {

constexpr UINT kTextFormat = DT_CENTER | DT_VCENTER | DT_SINGLELINE;

std::size_t profileCount() { return app().store.profiles.size(); }

// Selects the profile with this id, when it is still stored.
store::Change selectProfile(std::string id) {
  return [id = std::move(id)](store::Store& s) {
    if (auto at = s.find(id)) s.selected = static_cast<std::int64_t>(*at);
    return Status();
  };
}

// The list's selection, when it names a stored profile.
std::optional<std::size_t> listSelection() {
  LRESULT i = SendMessageW(app().profileList, CB_GETCURSEL, 0, 0);
  if (i < 0 || static_cast<std::size_t>(i) >= profileCount()) return std::nullopt;
  return static_cast<std::size_t>(i);
}

void text(HDC dc, const L::Box& b, const std::string& s, HFONT font, COLORREF colour) {
  win::drawText(dc, s, b.x, b.y, b.w, b.h, font, colour, kTextFormat);
}

void disc(HDC dc, const L::Box& b, COLORREF colour) { win::ellipse(dc, b.x, b.y, b.w, b.h, colour); }

void paintMain(HWND w) {
  App& a = app();
  PAINTSTRUCT ps;
  HDC paint = BeginPaint(w, &ps);
  RECT client;
  GetClientRect(w, &client);
  HDC dc = CreateCompatibleDC(paint);
  HBITMAP bitmap = CreateCompatibleBitmap(paint, client.right, client.bottom);
  HGDIOBJ oldBitmap = SelectObject(dc, bitmap);

  win::fill(dc, 0, 0, client.right, client.bottom, win::kBackground);
  text(dc, L::kTitle, kAppName, shared().titleFont, win::kText);
  text(dc, L::kSubtitle, kTextSubtitle, shared().smallFont, win::kMuted);
  text(dc, L::kStatus, displayText(a.status), shared().normalFont, a.active ? win::kAccent : win::kMuted);
  disc(dc, L::kOuterRing, win::kPanel);
  disc(dc, L::kInnerDisc, kInnerDiscColour);
  if (a.connected) disc(dc, L::kInnerDisc, win::kAccent);

  COLORREF symbol = a.connected ? win::kBackground : win::kAccent;
  {
    HPEN pen = CreatePen(PS_SOLID, win::px(L::kSymbolPen), symbol);
    HGDIOBJ oldPen = SelectObject(dc, pen);
    HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(NULL_BRUSH));
    Arc(dc, win::px(L::kArcBounds.x), win::px(L::kArcBounds.y), win::px(L::kArcBounds.x + L::kArcBounds.w),
        win::px(L::kArcBounds.y + L::kArcBounds.h), win::px(L::kArcStartX), win::px(L::kArcStartY),
        win::px(L::kArcEndX), win::px(L::kArcEndY));
    SelectObject(dc, oldBrush);
    SelectObject(dc, oldPen);
    DeleteObject(pen);
  }
  win::line(dc, L::kBarX, L::kBarTop, L::kBarX, L::kBarBottom, L::kSymbolPen, symbol);

  const char* hint = profileCount() == 0 ? kTextHintEmpty : a.active ? kTextHintDisconnect : kTextHintConnect;
  text(dc, L::kHint, hint, shared().smallFont, win::kMuted);
  disc(dc, L::kAddDisc, win::kPanel);
  win::line(dc, L::kPlusLeft, L::kPlusY, L::kPlusRight, L::kPlusY, L::kPlusPen, win::kAccent);
  win::line(dc, L::kPlusX, L::kPlusTop, L::kPlusX, L::kPlusBottom, L::kPlusPen, win::kAccent);
  // While connected the remove link's place names the server's clients.
  if (a.connected) text(dc, L::kRemoveLink, kTextClientsLink, shared().smallFont, win::kAccent);
  else text(dc, L::kRemoveLink, kTextRemove, shared().smallFont, win::kMuted);
  if (profileCount() == 0) text(dc, L::kEmptyNote, kTextNoProfiles, shared().normalFont, win::kMuted);
  text(dc, L::kLogLink, kTextLogLink, shared().smallFont, win::kAccent);

  BitBlt(paint, 0, 0, client.right, client.bottom, dc, 0, 0, SRCCOPY);
  SelectObject(dc, oldBitmap);
  DeleteObject(bitmap);
  DeleteDC(dc);
  EndPaint(w, &ps);
}

// Window thread, posted by the run's task.
void statusStep(const Context& ctx, const vpn::RunState& s) {
  App& a = app();
  if (ctx.done()) return;  // a disconnect was asked for: keep "Отключение…"
  if (s.text != a.status) record(s.text);
  a.status = s.text;
  a.connected = s.connected;
  clientsConnectionChanged();
  if (!s.diagnostics.empty()) {
    a.diagnostics = s.diagnostics;
    updateLog();
  }
  repaintMain();
}

// How long the end of the session waits for a connection to close.
constexpr auto kShutdownWait = std::chrono::seconds(30);

void endStep(const Status& result, bool cancelled) {
  App& a = app();
  ShutdownBlockReasonDestroy(shared().mainWindow);
  a.runEnd.reset();
  a.active = false;
  a.connected = false;
  a.cancelRun.reset();
  clientsConnectionChanged();
  EnableWindow(a.profileList, TRUE);
  EnableWindow(a.allowLanSwitch, TRUE);
  if (result || cancelled) {
    a.status = kTextIdle;
    record(kTextStopped);
  } else {
    a.status = kTextFailed;
    record(result.error().message());
    a.diagnostics += kTextErrorSuffix + result.error().message();
  }
  updateLog();
  repaintMain();
  if (a.closeRequested) DestroyWindow(shared().mainWindow);
}

void startConnection(profile::Profile p, std::string seed) {
  App& a = app();
  auto [ctx, cancel] = withCancel(Context::background());
  a.cancelRun = cancel;
  a.active = true;
  a.connected = false;
  a.status = kTextConnectingStart;
  a.diagnostics.clear();
  EnableWindow(a.profileList, FALSE);
  EnableWindow(a.allowLanSwitch, FALSE);
  record(a.status + " " + p.name);
  repaintMain();
  // While a connection runs, Windows shows this at sign-out or shutdown and
  // waits for the window's WM_ENDSESSION to return.
  ShutdownBlockReasonCreate(shared().mainWindow, toWide(kTextClosingForShutdown).c_str());
  a.runEnd = std::make_shared<App::RunEnd>();
  startDetached(
      [run = a.runConnection, ctx, cancel, p = std::move(p), seed = std::move(seed), end = a.runEnd]() mutable {
        auto report = [ctx](const vpn::RunState& s) { win::post([ctx, s] { statusStep(ctx, s); }); };
        Status result = run(ctx, seed, report, std::move(p));
        bool cancelled = ctx.done();
        cancel();
        {
          std::lock_guard lk(end->mu);
          end->done = true;
        }
        end->cv.notify_all();
        win::post([result = std::move(result), cancelled] { endStep(result, cancelled); });
      });
}

}  // namespace

void repaintMain() {
  InvalidateRect(shared().mainWindow, nullptr, FALSE);
  tray::refresh();
}

void toggle() {
  App& a = app();
  if (a.installing) return;
  if (a.active) {
    if (a.cancelRun) (*a.cancelRun)();
    a.status = kTextDisconnecting;
    a.connected = false;
    repaintMain();
    return;
  }
  auto index = listSelection();
  if (!index) {
    showAdd();
    return;
  }
  // The selection goes to disk first; the profile is the one with the chosen
  // id in the store as saved (another program may have changed the list).
  const std::string id = a.store.profiles[*index].id;
  if (!updateStore(selectProfile(id))) return;
  auto at = a.store.find(id);
  if (!at) return;  // removed meanwhile: the refilled list shows what is left
  startConnection(a.store.profiles[*at], a.store.seed);
}

void fillProfiles() {
  App& a = app();
  SendMessageW(a.profileList, CB_RESETCONTENT, 0, 0);
  for (const auto& p : a.store.profiles)
    SendMessageW(a.profileList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(toWide(p.name).c_str()));
  if (!a.store.profiles.empty()) {
    a.store.selected = static_cast<std::int64_t>(store::selectedIndex(a.store));
    SendMessageW(a.profileList, CB_SETCURSEL, static_cast<WPARAM>(a.store.selected), 0);
  }
  repaintMain();
}

bool updateStore(const store::Change& change) {
  App& a = app();
  auto result = store::update(change);
  if (!result) {
    const Error& e = result.error();
    win::alert(shared().mainWindow, e.is(store::kRefused) ? e.message() : kTextCannotSave + e.message());
    return false;
  }
  store::wipeSecrets(a.store);
  a.store = std::move(result).value();
  fillProfiles();
  return true;
}

void removeProfile() {
  App& a = app();
  auto index = listSelection();
  if (!index) return;
  const profile::Profile& p = a.store.profiles[*index];
  std::string question = kTextRemoveQuestion + p.name + kTextRemoveQuestionEnd;
  const std::string id = p.id;
  if (win::ask(shared().mainWindow, question, kAppName, MB_YESNO | MB_ICONQUESTION) != IDYES) return;
  // By id: the saved list may differ from the one shown. A profile already
  // gone leaves the store as it is.
  updateStore([&id](store::Store& s) {
    if (s.remove(id)) s.selected = 0;
    return Status();
  });
}

void refreshFonts() {
  win::Shared& s = shared();
  for (HFONT f : {s.normalFont, s.smallFont, s.titleFont, s.logFont})
    if (f) DeleteObject(f);
  s.normalFont = win::makeFont(16, 400, L"Segoe UI");
  s.smallFont = win::makeFont(13, 400, L"Segoe UI");
  s.titleFont = win::makeFont(30, 600, L"Segoe UI");
  s.logFont = win::makeFont(13, 400, L"Consolas");
  if (app().profileList) SendMessageW(app().profileList, WM_SETFONT, reinterpret_cast<WPARAM>(s.normalFont), TRUE);
}

void layoutMain() {
  const auto& b = L::kProfileList;
  MoveWindow(app().profileList, win::px(b.x), win::px(b.y), win::px(b.x + b.w) - win::px(b.x),
             win::px(b.y + b.h) - win::px(b.y), TRUE);
  layoutAllowLan();
}

LRESULT CALLBACK mainProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  App& a = app();
  if (auto handled = tray::handle(w, msg, wp, lp)) return *handled;
  switch (msg) {
    case WM_DESTROY:
      win::queue().close();
      PostQuitMessage(0);
      return 0;
    case WM_PAINT:
      paintMain(w);
      return 0;
    case WM_CLOSE:
      if (tray::hideOnClose()) return 0;
      if (shared().addWindow) SendMessageW(shared().addWindow, WM_CLOSE, 0, 0);
      // A run or an installation is cancelled and its last step destroys the
      // window: the process must not end under a task still using it.
      if (a.active || a.installing) {
        a.closeRequested = true;
        a.status = kTextDisconnecting;
        a.connected = false;
        if (a.cancelRun) (*a.cancelRun)();
        if (a.cancelInstall) (*a.cancelInstall)();
        repaintMain();
      } else {
        DestroyWindow(w);
      }
      return 0;
    // The session ends: once this returns the process may be ended at any
    // moment, so a running connection is cancelled and its teardown
    // (routes, filters, the adapter) waited for, within a bound.
    case WM_ENDSESSION:
      if (wp && a.cancelRun) (*a.cancelRun)();
      if (wp && a.cancelInstall) (*a.cancelInstall)();
      if (wp && a.runEnd) {
        auto end = a.runEnd;
        std::unique_lock lk(end->mu);
        end->cv.wait_for(lk, kShutdownWait, [&] { return end->done; });
      }
      return 0;
    case WM_SETCURSOR:
      return 1;
    case WM_COMMAND:
      switch (LOWORD(wp)) {
        case kProfileListId:
          if (HIWORD(wp) == CBN_SELCHANGE) {
            if (auto index = listSelection()) updateStore(selectProfile(a.store.profiles[*index].id));
            repaintMain();
          }
          break;
        case kAllowLanId:
          if (HIWORD(wp) == BN_CLICKED) toggleAllowLan();
          break;
        case kCmdToggle:
          toggle();
          break;
        case kCmdAdd:
          showAdd();
          break;
        case kCmdLog:
          showLog();
          break;
        case kCmdEscape:
          if (a.active) toggle();
          break;
      }
      return 0;
    case WM_DRAWITEM:
      if (wp == kAllowLanId) {
        drawAllowLan(*reinterpret_cast<const DRAWITEMSTRUCT*>(lp));
        return TRUE;
      }
      break;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
      return win::controlColours(wp, win::kPanel);
    case WM_LBUTTONDOWN: {
      double x = GET_X_LPARAM(lp) / shared().scale, y = GET_Y_LPARAM(lp) / shared().scale;
      switch (L::hitOnPress(x, y, a.active)) {
        case L::MainHit::power:
          toggle();
          return 0;
        case L::MainHit::add:
          showAdd();
          return 0;
        case L::MainHit::remove:
          removeProfile();
          return 0;
        case L::MainHit::none:
          if (a.active) return 0;
          break;
      }
      break;
    }
    case WM_LBUTTONUP: {
      double x = GET_X_LPARAM(lp) / shared().scale, y = GET_Y_LPARAM(lp) / shared().scale;
      if (L::hitLogLink(x, y)) {
        showLog();
        return 0;
      }
      if (a.connected && L::hitClientsLink(x, y)) {
        showClients();
        return 0;
      }
      break;
    }
    case WM_DPICHANGED: {
      shared().scale = LOWORD(wp) / 96.0;
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(w, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top, SWP_NOZORDER | SWP_NOACTIVATE);
      refreshFonts();
      layoutMain();
      repaintMain();
      return 0;
    }
    case win::kWakeMessage:
      win::queue().drain();
      return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace tv::gui
