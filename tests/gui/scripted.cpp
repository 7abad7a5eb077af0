// The test build of the desktop program connects and installs by script.
//
// Connecting reports "Подключение к Yggdrasil…", then "Подключено" with
// diagnostics every 100 ms until cancelled, and ends without error after a
// teardown of 300 ms, setting the test's event "TorvaneTestRunEnded".
//
// Installing: the host "fail.example" cannot be reached; every other host
// shows a fixed fingerprint and installs in two stages, waiting before the
// end for the test's event "TorvaneTestInstallGo" when the test has made it.
// Opening waits likewise for "TorvaneTestOpenGo", after setting
// "TorvaneTestOpenWaiting". While either waits, the end of the installation's
// context sets "TorvaneTestInstallCancelled"; neither wait itself ends then,
// as a step that cannot be interrupted would not.
#include <windows.h>

#include <chrono>
#include <thread>

#include "gui/app.h"
#include "gui/install.h"
#include "profile/fixture.h"

namespace tv::gui {

namespace {

void signal(const wchar_t* name) {
  if (HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, name)) {
    SetEvent(e);
    CloseHandle(e);
  }
}

// Waits for the test's event `go` when the test has made it, telling the
// test when ctx ends meanwhile.
void holdUntil(const wchar_t* go, const Context& ctx) {
  HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, go);
  if (!h) return;
  auto watch = ctx.onDone([] { signal(L"TorvaneTestInstallCancelled"); });
  WaitForSingleObject(h, 120000);
  watch.stop();
  CloseHandle(h);
}

class Connection final : public ServerConnection {
 public:
  explicit Connection(provision::Request r) : request_(std::move(r)) {}
  Result<std::string> fingerprint(const Context&) override { return std::string("SHA256:dGVzdCBmaW5nZXJwcmludA"); }
  Result<profile::Profile> install(const Context& ctx, const std::string& fingerprint,
                                   const std::function<void(const std::string&)>& progress) override {
    progress("Установка пакетов…");
    progress("Настройка WireGuard…");
    holdUntil(L"TorvaneTestInstallGo", ctx);
    if (request_.name == "сбой") return Error("установка: скрипт завершился с ошибкой");
    auto p = profile::testing::validProfile();
    p.name = request_.name;
    p.id = std::string(32, 'c');
    return p;
  }
  void close() override {}

 private:
  provision::Request request_;
};

class Scripted final : public InstallService {
 public:
  Status validate(const provision::Request& r) override {
    if (r.port < 1 || r.port > 65535) return Error("неверный SSH порт или пользователь");
    return {};
  }
  Result<std::unique_ptr<ServerConnection>> open(const Context& ctx, const provision::Request& r) override {
    if (r.host == "fail.example") return Error("SSH: нет соединения с fail.example");
    signal(L"TorvaneTestOpenWaiting");
    holdUntil(L"TorvaneTestOpenGo", ctx);
    return std::unique_ptr<ServerConnection>(std::make_unique<Connection>(r));
  }
};

}  // namespace

std::unique_ptr<InstallService> makeInstallService() { return std::make_unique<Scripted>(); }

RunConnection makeRunConnection() {
  return [](const Context& ctx, const std::string&, const vpn::Report& report, profile::Profile p) -> Status {
    report({"Подключение к Yggdrasil…", false, ""});
    for (int n = 1; !ctx.waitFor(std::chrono::milliseconds(100)); ++n)
      report({"Подключено", true, "сервер " + p.server + "\nпакетов получено " + std::to_string(n)});
    // A teardown that takes a while, as removing routes, filters and the
    // adapter does; the test's event says it is over.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    signal(L"TorvaneTestRunEnded");
    return {};
  };
}

}  // namespace tv::gui
