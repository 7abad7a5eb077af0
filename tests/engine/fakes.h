// Fakes at the session's seams: the overlay (node and stack) and the
// WireGuard device.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/session.h"

namespace tv::engine::testing {

class FakeOverlay : public Overlay {
 public:
  std::atomic<int> closes{0};
  std::vector<std::uint16_t> listened;

  Result<std::unique_ptr<overlay::PacketConn>> listenUdp(std::uint16_t port) override {
    listened.push_back(port);
    return Error("no sockets in this fake");
  }
  std::string address() const override { return "200:1234::5"; }
  std::string diagnostics() const override { return "packets in=3 out=4; error="; }
  void close() override { closes++; }
};

class FakeStream : public PacketStream {
 public:
  std::atomic<int> closes{0};
  std::atomic<std::uint64_t> drops{0};
  Result<std::size_t> read(std::span<std::uint8_t>) override { return Error("not read in these tests"); }
  std::uint64_t dropped() override { return drops; }
  Result<std::size_t> write(std::span<const std::uint8_t> p) override { return p.size(); }
  Status close() override {
    closes++;
    return {};
  }
};

// What the fake devices saw and what they answer; shared with the test.
struct DeviceScript {
  std::mutex mu;
  std::string config;  // ipcGet's answer
  bool getFails = false;
  std::optional<Error> setError, upError;
  std::vector<std::string> applied;  // ipcSet texts
  int created = 0, ups = 0;
  std::atomic<int> closes{0};
  std::shared_ptr<wireguard::PacketDevice> tun;
  std::shared_ptr<wireguard::Bind> bind;
  wireguard::Logger logger;
  wireguard::Device* device = nullptr;  // the last one made, for closing it as if by itself

  void setConfig(std::string c) {
    std::lock_guard l(mu);
    config = std::move(c);
  }
};

class FakeDevice : public wireguard::Device {
 public:
  explicit FakeDevice(std::shared_ptr<DeviceScript> s) : s_(std::move(s)) {}
  Status ipcSet(std::string_view text) override {
    std::lock_guard l(s_->mu);
    s_->applied.emplace_back(text);
    if (s_->setError) return *s_->setError;
    return {};
  }
  Result<std::string> ipcGet() override {
    std::lock_guard l(s_->mu);
    if (s_->getFails) return Error("IPC error -5: device closed");
    return s_->config;
  }
  // The counters as the configuration text gives them.
  Result<Stats> stats() override {
    auto text = ipcGet();
    if (!text) return text.error();
    return statsFromConfig(*text);
  }
  Status up() override {
    std::lock_guard l(s_->mu);
    s_->ups++;
    if (s_->upError) return *s_->upError;
    return {};
  }
  Status down() override { return {}; }
  // As the real device: closes the transport and the packet device.
  void close() override {
    if (closed_.exchange(true)) return;
    s_->closes++;
    (void)s_->bind->close();
    (void)s_->tun->close();
    std::lock_guard l(waitMu_);
    waitCv_.notify_all();
  }
  bool closed() const override { return closed_; }
  void wait() override {
    std::unique_lock l(waitMu_);
    waitCv_.wait(l, [this] { return closed_.load(); });
  }

 private:
  std::shared_ptr<DeviceScript> s_;
  std::atomic<bool> closed_{false};
  std::mutex waitMu_;
  std::condition_variable waitCv_;
};

inline Options fakeOptions(std::shared_ptr<FakeOverlay> overlay, std::shared_ptr<DeviceScript> script) {
  Options o;
  o.newOverlay = [overlay](std::span<const std::uint8_t>,
                           const std::vector<PeerUri>&) -> Result<std::shared_ptr<Overlay>> { return overlay; };
  o.newDevice = [script](std::shared_ptr<wireguard::PacketDevice> tun, std::shared_ptr<wireguard::Bind> bind,
                         wireguard::Logger logger) -> std::unique_ptr<wireguard::Device> {
    {
      std::lock_guard l(script->mu);
      script->created++;
      script->tun = tun;
      script->bind = bind;
      script->logger = logger;
    }
    auto dev = std::make_unique<FakeDevice>(script);
    std::lock_guard l(script->mu);
    script->device = dev.get();
    return dev;
  };
  o.probeInterval = std::chrono::milliseconds(5);
  return o;
}

}  // namespace tv::engine::testing
