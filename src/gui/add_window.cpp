// The add-connection window: import a share link, export the selected profile
// as one, or fill in the server form and install a server over SSH.
#include <cstdio>
#include <memory>

#include "base/text.h"
#include "base/thread.h"
#include "gui/app.h"
#include "gui/clients.h"
#include "gui/export_window.h"
#include "gui/form.h"
#include "gui/layout.h"
#include "gui/messages.h"
#include "gui/win32.h"
#include "provision/provision.h"

namespace tv::gui {

using win::shared;

namespace {

// Edit styles: a multi-line box that scrolls both ways and takes Enter, and a
// one-line field plain, hiding what is typed, or taking digits only.
constexpr DWORD kMultiLine =
    WS_BORDER | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP | ES_WANTRETURN | ES_AUTOHSCROLL | ES_AUTOVSCROLL | ES_MULTILINE;
constexpr DWORD kSingleLine = WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;
constexpr DWORD kPassword = kSingleLine | ES_PASSWORD;
constexpr DWORD kDigits = kSingleLine | ES_NUMBER;
static_assert(kMultiLine == 0x00B110C4 && kSingleLine == 0x00810080 && kPassword == 0x008100A0 &&
              kDigits == 0x00812080);

// Buttons: IDOK imports the link (or, in the server form, continues) and
// IDCANCEL closes the window; these two are the dialog keys' own commands.
constexpr int kCmdServerForm = 3;
constexpr int kCmdExport = 4;
// The server form's fields: the one-line ones numbered in order from the
// first, then the key and the peers.
constexpr int kFirstFieldId = 210;
constexpr int kKeyFieldId = 230;
constexpr int kPeersFieldId = 231;
constexpr std::size_t kMaxKeyFile = 1048576;
constexpr auto kInstallLimit = std::chrono::seconds(1200);

HWND addWindow() { return shared().addWindow; }

void closeAdd() {
  if (addWindow()) SendMessageW(addWindow(), WM_CLOSE, 0, 0);
}

void label(HWND w, const char* text, int x, int y, int width, int height) {
  win::control(w, L"STATIC", text, 0, x, y, width, height, 0);
}

void importLink() {
  std::string text = win::textOf(app().linkField);
  if (profile::linkKind(text) == profile::LinkKind::invitation) {
    importInvitation(text);
    return;
  }
  auto opened = profile::open(text);
  if (!opened) {
    win::alert(addWindow(), opened.error().message());
    return;
  }
  addProfile(*opened);
  closeAdd();
}

void exportLink() {
  App& a = app();
  LRESULT i = SendMessageW(a.profileList, CB_GETCURSEL, 0, 0);
  if (i < 0 || static_cast<std::size_t>(i) >= a.store.profiles.size()) {
    win::alert(addWindow(), kTextAddProfileFirst);
    return;
  }
  auto link = profile::seal(a.store.profiles[static_cast<std::size_t>(i)]);
  if (!link) {
    win::alert(addWindow(), link.error().message());
    return;
  }
  offerLink(addWindow(), a.linkField, *link, kTextLinkCopied);
}

// The export gives an invitation unless the full copy is chosen.
void exportChosen() {
  if (SendMessageW(GetDlgItem(addWindow(), kExportFullCopyId), BM_GETCHECK, 0, 0) == BST_CHECKED) exportLink();
  else exportInvitation();
}

void showAddWindow(const char* title, int w, int h) {
  shared().addWindow = win::framedWindow(kAddClass, title, w, h, shared().mainWindow);
}

void openAddWindow() {
  EnableWindow(shared().mainWindow, FALSE);
  ShowWindow(addWindow(), SW_SHOWNORMAL);
}

// The status line shows the server's stages as they come.
void setStatus(const std::string& text) {
  app().status = displayText(text);
  repaintMain();
}

// Reads a key file named in the form; the error text is the one to show.
Result<std::string> readKeyFile(std::string_view path) {
  HANDLE f = CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return Error::windows(GetLastError());
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(f, &size) || size.QuadPart < 0 || static_cast<std::uint64_t>(size.QuadPart) > kMaxKeyFile) {
    CloseHandle(f);
    return Error(kTextBadKeyFile);
  }
  std::string data(static_cast<std::size_t>(size.QuadPart), '\0');
  DWORD got = 0;
  BOOL ok = data.empty() || ReadFile(f, data.data(), static_cast<DWORD>(data.size()), &got, nullptr);
  DWORD err = GetLastError();
  CloseHandle(f);
  if (!ok) return Error::windows(err);
  data.resize(got);
  return data;
}

using SharedConnection = std::shared_ptr<ServerConnection>;

// Every end of an installation passes here. After a close of the main window
// during the installation (which cancelled it), the window goes now: the
// tasks have let go of everything by the time they post their last step.
void endInstall() {
  App& a = app();
  a.installing = false;
  a.cancelInstall.reset();
  repaintMain();
  if (a.closeRequested) DestroyWindow(shared().mainWindow);
}

void failureStep(const std::string& message) {
  setStatus(kTextIdle);
  // A failure after the close is that close's cancellation: nobody to tell.
  if (!app().closeRequested) win::alert(shared().mainWindow, message);
  endInstall();
}

void completionStep(const Result<profile::Profile>& result) {
  App& a = app();
  a.status = kTextIdle;
  if (!result) {
    if (!a.closeRequested) win::alert(shared().mainWindow, result.error().message());
  } else {
    // Saved even when the window is closing: the server now holds this
    // profile's key, and a failed save is still shown.
    addProfile(*result);
    a.status = kTextServerReady;
  }
  endInstall();
}

void installTask(SharedConnection conn, std::string fingerprint, Context ctx, Canceller end) {
  auto progress = [](const std::string& text) {
    win::post([text] {
      if (!app().closeRequested) setStatus(text);
      record(text);
    });
  };
  auto result = conn->install(ctx, fingerprint, progress);
  // Everything is let go before the last step is posted: after it the
  // process may end at any moment.
  conn->close();
  conn.reset();
  end();
  ctx = Context();
  end = Canceller();
  win::post([result = std::move(result)] { completionStep(result); });
}

void confirmationStep(const std::string& host, const std::string& fingerprint, SharedConnection conn, Context ctx,
                      Canceller end) {
  // The window was closed before the question: it is not asked.
  int answer = IDNO;
  if (!app().closeRequested) {
    std::string text = host + "\n\n" + fingerprint + "\n\n" + kTextTrustQuestion;
    answer = win::ask(shared().mainWindow, text, kTitleCheckServer, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
  }
  if (answer == IDYES && !app().closeRequested) {
    setStatus(kTextInstalling);
    startDetached(installTask, std::move(conn), fingerprint, std::move(ctx), std::move(end));
    return;
  }
  end();
  conn->close();
  if (!app().closeRequested) setStatus(kTextIdle);
  endInstall();
}

// The form's request, its credentials wiped whichever way it ends. Held by
// pointer so that handing it to the checking task moves no string (a moved
// short string leaves its bytes behind).
struct HeldRequest {
  provision::Request r;
  ~HeldRequest() { provision::wipeCredentials(r); }
};

void checkingTask(InstallService* service, std::unique_ptr<HeldRequest> held, Context ctx, Canceller end) {
  auto opened = service->open(ctx, held->r);
  std::string host = held->r.host;
  held.reset();
  if (!opened) {
    end();
    ctx = Context();
    end = Canceller();
    win::post([message = opened.error().message()] { failureStep(message); });
    return;
  }
  SharedConnection conn(std::move(*opened));
  auto fingerprint = conn->fingerprint(ctx);
  if (!fingerprint) {
    end();
    conn->close();
    conn.reset();
    ctx = Context();
    end = Canceller();
    win::post([message = fingerprint.error().message()] { failureStep(message); });
    return;
  }
  // The step takes the connection and the context over: nothing of them is
  // left here once it is posted.
  win::post([host = std::move(host), fp = std::move(*fingerprint), conn = std::move(conn), ctx = std::move(ctx),
             end = std::move(end)] { confirmationStep(host, fp, conn, ctx, end); });
}

}  // namespace

void showAdd() {
  App& a = app();
  if (a.active || a.installing) return;
  if (addWindow()) {
    SetForegroundWindow(addWindow());
    return;
  }
  a.formMode = false;
  showAddWindow(kTitleAdd, layout::kLinkWidth, layout::kLinkHeight);
  HWND w = addWindow();
  label(w, kTextLinkLabel, 24, 24, 665, 28);
  a.linkField = win::control(w, L"EDIT", "", kMultiLine, 24, 62, 665, 300, kLinkFieldId);
  win::control(w, L"BUTTON", kTextImport, WS_TABSTOP | BS_DEFPUSHBUTTON, 24, 385, 210, 42, IDOK);
  win::control(w, L"BUTTON", kTextSshInstall, WS_TABSTOP, 252, 385, 210, 42, kCmdServerForm);
  win::control(w, L"BUTTON", kTextExport, WS_TABSTOP, 480, 385, 209, 42, kCmdExport);
  label(w, kTextLinkWarning, 24, 455, 665, 28);
  label(w, kTextOneDevice, 24, 486, 665, 28);
  label(w, kTextExportChoice, 24, 530, 180, 28);
  HWND invitation = win::control(w, L"BUTTON", kTextExportInvitation, WS_GROUP | WS_TABSTOP | BS_AUTORADIOBUTTON, 210,
                                 524, 190, 30, kExportInvitationId);
  win::control(w, L"BUTTON", kTextExportFullCopy, BS_AUTORADIOBUTTON, 410, 524, 200, 30, kExportFullCopyId);
  SendMessageW(invitation, BM_SETCHECK, BST_CHECKED, 0);
  SendMessageW(a.linkField, EM_LIMITTEXT, 65536, 0);
  openAddWindow();
}

void serverForm() {
  App& a = app();
  closeAdd();
  a.formMode = true;
  showAddWindow(kTitleServer, layout::kFormWidth, layout::kFormHeight);
  HWND w = addWindow();
  a.formFields.clear();
  // The command line offers the same peer when none is named.
  const std::string defaultPeer(provision::kDefaultPeer);
  struct Field {
    const char* label;
    int lx, ly, lw;
    const char* key;
    const char* initial;
    DWORD style;
    int x, y, width, height;
    int id;  // 0: kFirstFieldId plus the fields made so far
  };
  const Field fields[] = {
      {"Название", 24, 16, 340, "name", "Мой VPS", kSingleLine, 24, 42, 340, 34, 0},
      {"IP / домен / Ygg IPv6", 390, 16, 340, "host", "", kSingleLine, 390, 42, 340, 34, 0},
      {"SSH пользователь", 24, 92, 250, "user", "root", kSingleLine, 24, 118, 250, 34, 0},
      {"SSH порт", 290, 92, 74, "port", "22", kDigits, 290, 118, 74, 34, 0},
      {"Пароль SSH", 390, 92, 340, "password", "", kPassword, 390, 118, 340, 34, 0},
      {"Пароль приватного ключа", 24, 168, 340, "key_password", "", kPassword, 24, 194, 340, 34, 0},
      {"Пароль sudo (если нужен)", 390, 168, 340, "sudo_password", "", kPassword, 390, 194, 340, 34, 0},
      {"Приватный SSH ключ: PEM или полный путь к файлу", 24, 249, 690, "private_key", "", kMultiLine, 24, 279, 706,
       122, kKeyFieldId},
      {"Пиры Yggdrasil — по одному в строке", 24, 417, 690, "peers", defaultPeer.c_str(), kMultiLine, 24, 447, 706, 72,
       kPeersFieldId},
  };
  for (const auto& f : fields) {
    label(w, f.label, f.lx, f.ly, f.lw, 28);
    int id = f.id ? f.id : kFirstFieldId + static_cast<int>(a.formFields.size());
    a.formFields[f.key] = win::control(w, L"EDIT", f.initial, f.style, f.x, f.y, f.width, f.height, id);
  }
  label(w, kTextFormNote, 24, 533, 706, 28);
  win::control(w, L"BUTTON", kTextContinue, WS_TABSTOP | BS_DEFPUSHBUTTON, 24, 586, 340, 42, IDOK);
  win::control(w, L"BUTTON", kTextCancel, WS_TABSTOP, 390, 586, 340, 42, IDCANCEL);
  openAddWindow();
}

void offerLink(HWND owner, HWND field, const std::string& link, const std::string& notice) {
  win::setText(field, link);
  SetFocus(field);
  SendMessageW(field, EM_SETSEL, 0, -1);
  SendMessageW(field, WM_COPY, 0, 0);
  win::alert(owner, notice);
  showExport(link, notice);
}

void addProfile(const profile::Profile& p) {
  if (!updateStore([&p](store::Store& s) { return s.add(p); })) return;
  record(kTextProfileAdded + p.name);
}

void installServer() {
  App& a = app();
  auto field = [&](const char* key) { return win::textOf(a.formFields[key]); };
  auto held = std::make_unique<HeldRequest>();
  provision::Request& r = held->r;
  r.name = field("name");
  r.host = std::string(trimSpace(field("host")));
  r.user = std::string(trimSpace(field("user")));
  r.password = field("password");
  r.privateKey = field("private_key");
  r.keyPassword = field("key_password");
  r.sudoPassword = field("sudo_password");
  auto port = parsePort(field("port"));
  if (!port) {
    win::alert(addWindow(), kTextBadPort);
    return;
  }
  r.port = *port;
  r.peers = splitPeers(field("peers"));
  if (!r.privateKey.empty() && !holdsKeyText(r.privateKey)) {
    auto key = readKeyFile(trimSpace(r.privateKey));
    if (!key) {
      win::alert(addWindow(), key.error().message());
      return;
    }
    r.privateKey = std::move(*key);
  }
  if (!a.installer) a.installer = makeInstallService();
  if (auto st = a.installer->validate(r); !st) {
    win::alert(addWindow(), st.error().message());
    return;
  }
  closeAdd();
  a.installing = true;
  setStatus(kTextCheckingServer);
  auto [ctx, end] = withTimeout(Context::background(), kInstallLimit);
  a.cancelInstall = end;
  startDetached(checkingTask, a.installer.get(), std::move(held), ctx, end);
}

LRESULT CALLBACK addProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  App& a = app();
  switch (msg) {
    case WM_CLOSE:
      EnableWindow(shared().mainWindow, TRUE);
      DestroyWindow(w);
      shared().addWindow = nullptr;
      a.linkField = nullptr;
      a.formFields.clear();
      SetForegroundWindow(shared().mainWindow);
      return 0;
    case WM_ERASEBKGND:
      return win::eraseBackground(w, wp);
    case WM_COMMAND:
      switch (LOWORD(wp)) {
        case IDOK:
          if (a.formMode) installServer();
          else importLink();
          break;
        case IDCANCEL:
          SendMessageW(w, WM_CLOSE, 0, 0);
          break;
        case kCmdServerForm:
          serverForm();
          break;
        case kCmdExport:
          exportChosen();
          break;
      }
      return 0;
    case WM_CTLCOLOREDIT:
      return win::controlColours(wp, win::kPanel);
    case WM_CTLCOLORSTATIC:
      return win::controlColours(wp, win::kBackground);
  }
  return DefWindowProcW(w, msg, wp, lp);
}

}  // namespace tv::gui
