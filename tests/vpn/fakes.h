// Test doubles for the connection run: a platform and a session that write
// every call into one shared log.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vpn/platform.h"
#include "vpn/session.h"

namespace tv::vpn::test {

class Log {
 public:
  void add(std::string s) {
    {
      std::lock_guard lk(mu_);
      entries_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  std::vector<std::string> entries() {
    std::lock_guard lk(mu_);
    return entries_;
  }
  // Waits (bounded, so a broken run fails instead of hanging) until the
  // entry has been logged `times` times.
  bool waitFor(const std::string& entry, int times = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] {
      int n = 0;
      for (auto& e : entries_) n += e == entry;
      return n >= times;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

class FakeDevice final : public Device {
 public:
  explicit FakeDevice(Log& log) : log_(log) {}
  Result<std::size_t> read(std::span<std::uint8_t>) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
    return Error("EOF", kEndOfStream);
  }
  Result<std::size_t> write(std::span<const std::uint8_t> p) override { return p.size(); }
  Status close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    cv_.notify_all();
    log_.add("device.close");
    return {};
  }
  ErrorChannel& failures() override { return failures_; }
  std::uint32_t index() const override { return 7; }
  std::uint64_t luid() const override { return 0x77; }
  std::string name() const override { return "fake0"; }

 private:
  Log& log_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  ErrorChannel failures_;
};

// What the fakes do: `failAt` names the call that fails; `cancelAt` names
// the call that cancels the run's context while it runs (calls bound by the
// context then fail with its error, as the real ones do). "renewal" is a
// renewal of the bypass routes after the first creation; it cancels and
// then takes a moment before it logs "renewal.end".
struct Script {
  std::string failAt;
  std::string cancelAt;
  Canceller cancel;
  // Closes of the session made on another thread than the run's.
  std::atomic<int> closedElsewhere{0};
};

inline const char* kDiagnostics = "Ygg IP: 200::1\nWireGuard: ok";

class FakeSession final : public Session {
 public:
  FakeSession(Log& log, Script& script) : log_(log), script_(script), owner_(std::this_thread::get_id()) {}

  Status start(std::shared_ptr<PacketStream>) override {
    log_.add("session.start");
    if (script_.cancelAt == "session.start") script_.cancel();
    if (script_.failAt == "session.start") return Error("start failed");
    return {};
  }
  Status probe(const Context& ctx) override {
    log_.add("probe");
    if (script_.cancelAt == "probe") {
      script_.cancel();
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closed_; });
      return Error("handshake wait stopped");
    }
    if (script_.failAt == "probe") return Error("no handshake");
    std::lock_guard lk(mu_);
    if (closed_) return Error("handshake wait stopped");
    return {};
  }
  std::string diagnostics() override {
    log_.add("diagnostics");
    return kDiagnostics;
  }
  void close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    if (std::this_thread::get_id() != owner_) ++script_.closedElsewhere;
    cv_.notify_all();
    // Only closes on the run's own thread are part of the ordered log.
    if (std::this_thread::get_id() == owner_) log_.add("session.close");
  }
  ErrorChannel& failures() override { return failures_; }

 private:
  Log& log_;
  Script& script_;
  std::thread::id owner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  ErrorChannel failures_;
};

class FakePlatform final : public Platform {
 public:
  FakePlatform(Log& log, Script& script) : log_(log), script_(script) {}

  Result<Cleanup> begin() override {
    if (auto e = step("begin", false)) return *e;
    return Cleanup([this] { log_.add("unlock"); });
  }

  Result<std::string> dataDirectory() override {
    if (auto e = step("dataDirectory", false)) return *e;
    return std::string("/data");
  }
  Result<std::string> ensureDriver(const Context& ctx, const std::string& dir, const Progress& progress) override {
    if (auto e = step("ensureDriver", true, &ctx)) return *e;
    progress("driver into " + dir);
    return std::string("driver");
  }
  Result<PreparedPeers> preparePeers(const Context& ctx, const profile::Profile&) override {
    if (auto e = step("preparePeers", true, &ctx)) return *e;
    PreparedPeers p;
    p.peers = {"tcp://192.0.2.1:1234"};
    Bypass a;
    a.address = *IpAddr::parse("192.0.2.1");
    p.bypasses.push_back(a);
    a.address = *IpAddr::parse("192.0.2.2");
    p.bypasses.push_back(a);
    return p;
  }
  Status refreshBypasses(std::vector<Bypass>& b) override {
    ++refreshes;
    bool fail = (script_.failAt == "refresh" && refreshes == 1) || (script_.failAt == "refresh2" && refreshes == 2);
    // The refresher must have stopped before its routes are deleted.
    log_.add(removed ? "refresh after removeBypasses" : "refresh");
    if (script_.cancelAt == "refresh") script_.cancel();
    if (script_.cancelAt == "renewal" && refreshes > 1) {
      script_.cancel();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      log_.add("renewal.end");
    }
    b[0].owned = true;  // the first route goes in before any failure
    if (fail) return Error("route failed");
    b[1].owned = true;
    return {};
  }
  void removeBypasses(std::vector<Bypass>& b) override {
    std::string s = "removeBypasses";
    for (auto& x : b) s += x.owned ? "+" : "-";
    removed = true;
    log_.add(s);
  }
  Result<std::shared_ptr<Device>> openAdapter(const std::string& driver) override {
    if (auto e = step("openAdapter", false)) return *e;
    device = std::make_shared<FakeDevice>(log_);
    return std::shared_ptr<Device>(device);
  }
  Status configureAdapter(const Context& ctx, Device&, const profile::Profile&) override {
    if (auto e = step("configure", true, &ctx)) return *e;
    return {};
  }
  Result<std::unique_ptr<Guard>> holdGuard(const GuardPolicy&) override {
    struct NoGuard : Guard {
      Status update(const GuardPolicy&) override { return {}; }
      std::string describe() const override { return {}; }
    };
    return std::unique_ptr<Guard>(new NoGuard);
  }
  Result<std::unique_ptr<NetworkWatch>> watchNetwork(NetworkEventHandler) override {
    return std::unique_ptr<NetworkWatch>(new NetworkWatch);
  }
  Result<Cleanup> protectDns(Device&) override {
    if (auto e = step("protectDns", false)) return *e;
    return Cleanup([this] { log_.add("unprotectDns"); });
  }
  Result<std::vector<Route>> installRoutes(Device&) override {
    if (auto e = step("installRoutes", false)) return *e;
    return std::vector<Route>(4);
  }
  void removeRoutes(const std::vector<Route>& r) override { log_.add("removeRoutes:" + std::to_string(r.size())); }
  void flushDns() override { log_.add("flushDns"); }

  std::shared_ptr<FakeDevice> device;
  int refreshes = 0;
  std::atomic<bool> removed{false};

 private:
  std::optional<Error> step(const std::string& name, bool boundByContext, const Context* ctx = nullptr) {
    log_.add(name);
    if (script_.cancelAt == name) script_.cancel();
    if (boundByContext && ctx->done()) return ctx->err();
    if (script_.failAt == name) return Error(name + " failed");
    return std::nullopt;
  }

  Log& log_;
  Script& script_;
};

}  // namespace tv::vpn::test
