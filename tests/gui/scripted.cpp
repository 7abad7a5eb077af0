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

#include <mutex>
#include <vector>

#include "gui/app.h"
#include "gui/clients.h"
#include "gui/install.h"
#include "profile/fixture.h"
#include "provision/messages.h"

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

// The server's clients: the one asking (an owner) and "Маша" to begin with;
// invitations made are listed until revoked. Redeeming gives the fixture's
// profile under the invitation's name and server, or for the name "сбой" the
// service's refusal.
class ScriptedClients final : public ClientsService {
 public:
  ScriptedClients() {
    clients_.push_back(client(std::string(32, 'a'), "", "10.89.0.2", true, true));
    clients_.push_back(client(std::string(32, 'b'), "Маша", "10.89.0.3", false, false));
  }
  Result<provision::ClientList> list(const Context&, const profile::Profile&) override {
    std::lock_guard lk(mu_);
    return provision::ClientList{clients_, invitations_};
  }
  Result<provision::NewInvitation> invite(const Context&, const profile::Profile&, std::string_view name,
                                          std::int64_t days) override {
    std::lock_guard lk(mu_);
    provision::NewInvitation made;
    made.id = std::string(31, 'c') + static_cast<char>('0' + invitations_.size() % 10);
    for (std::size_t i = 0; i < made.token.size(); ++i) made.token[i] = static_cast<std::uint8_t>(i + 1);
    made.expires = 1900000000 + days * 86400;
    invitations_.push_back({made.id, std::string(name), 1900000000, made.expires});
    return made;
  }
  Result<std::string> revoke(const Context&, const profile::Profile&, std::string_view id) override {
    std::lock_guard lk(mu_);
    for (auto it = clients_.begin(); it != clients_.end(); ++it)
      if (it->id.starts_with(id)) {
        std::string full = it->id;
        clients_.erase(it);
        return full;
      }
    for (auto it = invitations_.begin(); it != invitations_.end(); ++it)
      if (it->id.starts_with(id)) {
        std::string full = it->id;
        invitations_.erase(it);
        return full;
      }
    return Error(provision::kTextClientNotFound);
  }
  Result<profile::Profile> redeem(const Context&, const profile::Invitation& inv,
                                  const std::function<void(const std::string&)>& progress) override {
    progress(provision::kTextRedeeming);
    if (inv.name == "сбой") return Error(provision::kTextInvalidToken);
    auto p = profile::testing::validProfile();
    p.name = inv.name;
    p.server = inv.server;
    p.id = std::string(32, 'd');
    return p;
  }

 private:
  static provision::ServerClient client(std::string id, std::string name, std::string address, bool owner, bool self) {
    provision::ServerClient c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.address = std::move(address);
    c.fingerprint = "0011223344556677";
    c.created = 1900000000;
    c.handshake = 1900000100;
    c.received = 2048;
    c.sent = 3 * 1024 * 1024;
    c.owner = owner;
    c.self = self;
    return c;
  }
  std::mutex mu_;
  std::vector<provision::ServerClient> clients_;
  std::vector<provision::PendingInvitation> invitations_;
};

}  // namespace

std::unique_ptr<InstallService> makeInstallService() { return std::make_unique<Scripted>(); }

std::unique_ptr<ClientsService> makeClientsService() { return std::make_unique<ScriptedClients>(); }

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
