// The server's clients in the desktop program: the clients window (who uses
// the connected profile's server, "Отозвать", invitations), the import of an
// invitation from the add window, and the export of one, which needs the
// connection and starts it first when the user agrees. Requests run on
// background tasks whose answers come back through the posted-callback
// queue; an answer for a window that has closed meanwhile is dropped.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <ctime>
#include <optional>
#include <vector>

#include "base/secrets.h"
#include "base/text.h"
#include "base/thread.h"
#include "gui/app.h"
#include "gui/clients.h"
#include "gui/layout.h"
#include "gui/messages.h"
#include "gui/win32.h"

namespace tv::gui {

using win::shared;
namespace L = layout;

namespace {

// A request through the tunnel, and a redemption through a fresh overlay node.
constexpr auto kRequestLimit = std::chrono::seconds(30);
constexpr auto kRedeemLimit = std::chrono::seconds(120);

// Made once and never destroyed: a task still running at the end of the
// process may use it.
ClientsService& service() {
  static ClientsService* s = makeClientsService().release();
  return *s;
}

struct Row {
  std::string id;
  std::string name;
  bool invitation = false;
  bool self = false;
};

struct State {
  HWND window = nullptr;
  HWND note = nullptr, list = nullptr, name = nullptr, link = nullptr;
  HWND refresh = nullptr, revoke = nullptr, invite = nullptr;
  std::vector<Row> rows;
  bool owner = false;
  bool busy = false;
  bool wasConnected = false;
  // The add window's export asked for an invitation: made once connected.
  bool inviteWhenConnected = false;
  // Bumped by every request and by closing the window: an answer carries
  // the number of its request and is dropped unless it is still the latest.
  std::uint64_t generation = 0;
  std::optional<Canceller> cancel;
  // The profile the window is about (its keys wiped).
  profile::Profile profile;
};

State& state() {
  static State s;
  return s;
}

// The connected profile without its keys, or none.
std::optional<profile::Profile> connectedProfile() {
  App& a = app();
  if (!a.connected || a.store.profiles.empty()) return std::nullopt;
  profile::Profile p = a.store.profiles[store::selectedIndex(a.store)];
  profile::wipeKeys(p);
  return p;
}

std::string localTime(std::int64_t t, const char* format) {
  auto tt = static_cast<std::time_t>(t);
  const std::tm* tm = std::localtime(&tt);
  if (!tm) return "-";
  char buf[40];
  std::strftime(buf, sizeof buf, format, tm);
  return buf;
}

std::string bytes(std::int64_t n) {
  double v = static_cast<double>(n);
  std::size_t unit = 0;
  while (v >= 1024 && unit + 1 < std::size(kUnitBytes)) {
    v /= 1024;
    ++unit;
  }
  char buf[32];
  if (unit == 0) std::snprintf(buf, sizeof buf, "%lld %s", static_cast<long long>(n), kUnitBytes[0]);
  else std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnitBytes[unit]);
  return buf;
}

// One line of the list, what matters most first. Names come from the
// server: shown inert.
std::string clientLine(const provision::ServerClient& c) {
  std::string line = c.name.empty() ? kTextNoName : displayText(c.name);
  line += " · " + displayText(c.address);
  if (c.owner) line += std::string(" · ") + kTextRoleOwner;
  if (c.self) line += std::string(" · ") + kTextRoleYou;
  line += " · ";
  line += c.handshake > 0 ? kTextHandshake + localTime(c.handshake, "%Y-%m-%d %H:%M") : std::string(kTextNoHandshake);
  line += " · " + std::string(kTextReceived) + bytes(c.received) + " · " + kTextSent + bytes(c.sent);
  return line;
}

// Adds a line; the list scrolls sideways as far as its longest line.
void addLine(HWND list, const std::string& line, int& widest) {
  std::wstring text = toWide(line);
  SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
  HDC dc = GetDC(list);
  HGDIOBJ old = SelectObject(dc, shared().normalFont);
  SIZE size{};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  SelectObject(dc, old);
  ReleaseDC(list, dc);
  widest = std::max(widest, static_cast<int>(size.cx) + win::px(8));
  SendMessageW(list, LB_SETHORIZONTALEXTENT, static_cast<WPARAM>(widest), 0);
}

std::string invitationLine(const provision::PendingInvitation& i) {
  return (i.name.empty() ? std::string(kTextNoName) : displayText(i.name)) + " · " + kTextPendingInvitation +
         localTime(i.expires, "%Y-%m-%d %H:%M");
}

std::optional<std::size_t> selectedRow() {
  State& s = state();
  LRESULT i = SendMessageW(s.list, LB_GETCURSEL, 0, 0);
  if (i < 0 || static_cast<std::size_t>(i) >= s.rows.size()) return std::nullopt;
  return static_cast<std::size_t>(i);
}

void enableControls() {
  State& s = state();
  if (!s.window) return;
  const bool ready = app().connected && !s.busy;
  auto row = selectedRow();
  EnableWindow(s.refresh, ready);
  EnableWindow(s.invite, ready && s.owner);
  EnableWindow(s.name, s.owner);
  EnableWindow(s.revoke, ready && s.owner && row && !s.rows[*row].self);
}

// Runs call(ctx, profile) on a task of its own and then done(result) here.
template <class T>
void request(std::function<Result<T>(const Context&, const profile::Profile&)> call,
             std::function<void(const Result<T>&)> done) {
  State& s = state();
  auto p = connectedProfile();
  if (!p) {
    win::setText(s.note, kTextClientsOffline);
    return;
  }
  s.profile = *p;
  if (s.cancel) (*s.cancel)();
  auto [ctx, cancel] = withTimeout(Context::background(), kRequestLimit);
  s.cancel = cancel;
  s.busy = true;
  const std::uint64_t generation = ++s.generation;
  enableControls();
  startDetached([call = std::move(call), done = std::move(done), ctx, cancel, p = std::move(*p), generation]() mutable {
    auto result = call(ctx, p);
    cancel();
    win::post([result = std::move(result), done = std::move(done), generation] {
      State& st = state();
      if (generation != st.generation) return;
      st.busy = false;
      st.cancel.reset();
      done(result);
      enableControls();
    });
  });
}

void refresh() {
  State& s = state();
  win::setText(s.note, kTextClientsLoading);
  request<provision::ClientList>([](const Context& ctx, const profile::Profile& p) { return service().list(ctx, p); },
                                 [](const Result<provision::ClientList>& r) {
                                   State& st = state();
                                   if (!r) {
                                     win::setText(st.note, displayText(r.error().message()));
                                     return;
                                   }
                                   SendMessageW(st.list, LB_RESETCONTENT, 0, 0);
                                   st.rows.clear();
                                   st.owner = false;
                                   int widest = 0;
                                   for (const auto& c : r->clients) {
                                     st.rows.push_back({c.id, c.name, false, c.self});
                                     if (c.self && c.owner) st.owner = true;
                                     addLine(st.list, clientLine(c), widest);
                                   }
                                   for (const auto& i : r->invitations) {
                                     st.rows.push_back({i.id, i.name, true, false});
                                     addLine(st.list, invitationLine(i), widest);
                                   }
                                   win::setText(st.note, st.owner ? kTextClientsOwner : kTextClientsNotOwner);
                                 });
}

void revokeSelected() {
  State& s = state();
  auto row = selectedRow();
  if (!row || s.rows[*row].self) return;
  const Row r = s.rows[*row];
  std::string shown = r.name.empty() ? kTextNoName : displayText(r.name);
  std::string question = r.invitation ? kTextRevokeInvitationQuestion + shown + kTextRevokeInvitationQuestionEnd
                                      : kTextRevokeQuestion + shown + kTextRevokeQuestionEnd;
  if (win::ask(s.window, question, kAppName, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES) return;
  request<std::string>(
      [id = r.id](const Context& ctx, const profile::Profile& p) { return service().revoke(ctx, p, id); },
      [](const Result<std::string>& done) {
        if (!done) {
          win::alert(state().window, done.error().message());
          return;
        }
        refresh();
      });
}

void inviteNow() {
  State& s = state();
  std::string name = win::textOf(s.name);
  request<provision::NewInvitation>(
      [name](const Context& ctx, const profile::Profile& p) {
        return service().invite(ctx, p, name, provision::kInvitationDays);
      },
      [](const Result<provision::NewInvitation>& made) {
        State& st = state();
        if (!made) {
          win::alert(st.window, made.error().message());
          return;
        }
        auto inv = provision::invitationFor(st.profile, *made);
        auto link = profile::sealInvitation(inv);
        profile::wipe(inv);
        if (!link) {
          win::alert(st.window, link.error().message());
          return;
        }
        offerLink(st.window, st.link, *link,
                  kTextInvitationCopied + localTime(made->expires, "%d.%m.%Y %H:%M") + kTextInvitationCopiedEnd);
        tv::wipe(*link);
        refresh();
      });
}

// Every end of a redemption passes here (as every end of an installation
// passes through its own end step).
void redeemed(const Result<profile::Profile>& result) {
  App& a = app();
  a.installing = false;
  a.cancelInstall.reset();
  a.status = kTextIdle;
  if (!result) {
    if (!a.closeRequested) win::alert(shared().mainWindow, result.error().message());
  } else {
    // Saved even when the window is closing: the server now holds its key.
    addProfile(*result);
    a.status = kTextRedeemed;
  }
  repaintMain();
  if (a.closeRequested) DestroyWindow(shared().mainWindow);
}

}  // namespace

void showClients() {
  State& s = state();
  if (s.window) {
    SetForegroundWindow(s.window);
    return;
  }
  auto p = connectedProfile();
  if (!p) {
    win::alert(shared().mainWindow, kTextClientsOffline);
    return;
  }
  s.window = win::framedWindow(kClientsClass, kTitleClients + displayText(p->name), L::kClientsWidth, L::kClientsHeight,
                               shared().mainWindow);
  s.note = win::control(s.window, L"STATIC", kTextClientsLoading, 0, 18, 14, 724, 28, kClientsNoteId);
  s.list = win::control(s.window, L"LISTBOX", "",
                        WS_BORDER | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT, 18, 46,
                        724, 250, kClientsListId);
  s.refresh = win::control(s.window, L"BUTTON", kTextClientsRefresh, WS_TABSTOP | BS_PUSHBUTTON, 18, 310, 200, 36,
                           kCmdClientsRefresh);
  s.revoke = win::control(s.window, L"BUTTON", kTextClientsRevoke, WS_TABSTOP | BS_PUSHBUTTON, 280, 310, 200, 36,
                          kCmdClientsRevoke);
  win::control(s.window, L"BUTTON", kTextClose, WS_TABSTOP | BS_PUSHBUTTON, 542, 310, 200, 36, IDCANCEL);
  win::control(s.window, L"STATIC", kTextClientsNameLabel, 0, 18, 366, 460, 28, 0);
  s.name =
      win::control(s.window, L"EDIT", "", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 18, 396, 460, 34, kClientsNameId);
  SendMessageW(s.name, EM_LIMITTEXT, 80, 0);
  s.invite = win::control(s.window, L"BUTTON", kTextClientsInvite, WS_TABSTOP | BS_PUSHBUTTON, 542, 395, 200, 36,
                          kCmdClientsInvite);
  s.link = win::control(s.window, L"EDIT", "",
                        WS_BORDER | WS_VSCROLL | WS_TABSTOP | ES_READONLY | ES_AUTOVSCROLL | ES_MULTILINE, 18, 446, 724,
                        64, kClientsLinkId);
  win::control(s.window, L"STATIC", kTextClientsHint, 0, 18, 518, 724, 28, 0);
  s.rows.clear();
  s.owner = false;
  enableControls();
  ShowWindow(s.window, SW_SHOWNORMAL);
  refresh();
}

void clientsConnectionChanged() {
  App& a = app();
  State& s = state();
  if (!a.active) s.inviteWhenConnected = false;
  if (a.connected == s.wasConnected) return;
  s.wasConnected = a.connected;
  if (a.connected) {
    if (s.inviteWhenConnected) {
      s.inviteWhenConnected = false;
      showClients();
      inviteNow();
    } else if (s.window) {
      refresh();
    }
    return;
  }
  if (!s.window) return;
  if (s.cancel) (*s.cancel)();
  ++s.generation;
  s.busy = false;
  s.owner = false;
  s.rows.clear();
  SendMessageW(s.list, LB_RESETCONTENT, 0, 0);
  win::setText(s.note, kTextClientsOffline);
  enableControls();
}

void importInvitation(const std::string& link) {
  App& a = app();
  auto inv = profile::openInvitation(link);
  if (!inv) {
    win::alert(shared().addWindow, inv.error().message());
    return;
  }
  if (shared().addWindow) SendMessageW(shared().addWindow, WM_CLOSE, 0, 0);
  a.installing = true;
  a.status = kTextRedeeming;
  record(kTextRedeeming);
  repaintMain();
  auto [ctx, end] = withTimeout(Context::background(), kRedeemLimit);
  a.cancelInstall = end;
  startDetached([inv = std::move(*inv), ctx, end]() mutable {
    auto progress = [](const std::string& text) {
      win::post([text] {
        if (!app().closeRequested) {
          app().status = displayText(text);
          repaintMain();
        }
        record(text);
      });
    };
    auto result = service().redeem(ctx, inv, progress);
    profile::wipe(inv);
    // Everything is let go before the last step is posted: after it the
    // process may end at any moment.
    end();
    ctx = Context();
    end = Canceller();
    win::post([result = std::move(result)]() mutable {
      redeemed(result);
      if (result) profile::wipeKeys(*result);
    });
  });
}

void exportInvitation() {
  App& a = app();
  LRESULT i = SendMessageW(a.profileList, CB_GETCURSEL, 0, 0);
  if (i < 0 || static_cast<std::size_t>(i) >= a.store.profiles.size()) {
    win::alert(shared().addWindow, kTextAddProfileFirst);
    return;
  }
  // The add window is open only while no connection runs: the invitation
  // needs one, made with this profile.
  const std::string question = kTextInviteConnectFirst +
                               displayText(a.store.profiles[static_cast<std::size_t>(i)].name) +
                               kTextInviteConnectFirstEnd;
  if (win::ask(shared().addWindow, question, kTitleInvite, MB_YESNO | MB_ICONQUESTION) != IDYES) return;
  if (shared().addWindow) SendMessageW(shared().addWindow, WM_CLOSE, 0, 0);
  toggle();
  state().inviteWhenConnected = a.active;
}

LRESULT CALLBACK clientsProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  State& s = state();
  switch (msg) {
    case WM_CLOSE:
      if (s.cancel) (*s.cancel)();
      s.cancel.reset();
      ++s.generation;
      s.busy = false;
      DestroyWindow(w);
      s.window = s.note = s.list = s.name = s.link = s.refresh = s.revoke = s.invite = nullptr;
      s.rows.clear();
      return 0;
    case WM_ERASEBKGND:
      return win::eraseBackground(w, wp);
    case WM_COMMAND:
      switch (LOWORD(wp)) {
        case kCmdClientsRefresh:
          if (!s.busy) refresh();
          break;
        case kCmdClientsRevoke:
          if (!s.busy) revokeSelected();
          break;
        case kCmdClientsInvite:
          if (!s.busy) inviteNow();
          break;
        case kClientsListId:
          if (HIWORD(wp) == LBN_SELCHANGE) enableControls();
          break;
        case IDCANCEL:
          SendMessageW(w, WM_CLOSE, 0, 0);
          break;
      }
      return 0;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
      return win::controlColours(wp, win::kPanel);
    case WM_CTLCOLORSTATIC:
      // The read-only link field asks as a static control does.
      return win::controlColours(wp, reinterpret_cast<HWND>(lp) == s.link ? win::kPanel : win::kBackground);
  }
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace tv::gui
