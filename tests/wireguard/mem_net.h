// In-memory transport and packet device for running WireGuard devices
// against each other inside one process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "wireguard/bind.h"
#include "wireguard/packet_device.h"

namespace tv::wireguard::testing {

// Blocks up to `limit` of real time for `pred` to hold (the devices work on
// their own threads). Returns the last value of pred.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

template <class T>
class Queue {
 public:
  void push(T v) {
    std::lock_guard l(mu_);
    q_.push_back(std::move(v));
    cv_.notify_all();
  }
  // Empty optional when closed.
  std::optional<T> pop() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  std::optional<T> popFor(std::chrono::milliseconds d) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, d, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void reopen() {
    std::lock_guard l(mu_);
    closed_ = false;
    q_.clear();
  }
  std::size_t size() {
    std::lock_guard l(mu_);
    return q_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

class MemBind;

struct Datagram {
  Bytes data;
  EndpointPtr from;
};

// Delivers datagrams between binds by (address, port).
class MemNetwork {
 public:
  bool attach(std::uint16_t port, MemBind* b) {
    std::lock_guard l(mu_);
    return binds_.emplace(port, b).second;
  }
  void detach(std::uint16_t port, MemBind* b) {
    std::lock_guard l(mu_);
    auto it = binds_.find(port);
    if (it != binds_.end() && it->second == b) binds_.erase(it);
  }
  std::uint16_t freePort() {
    std::lock_guard l(mu_);
    while (binds_.count(next_)) ++next_;
    return next_++;
  }
  void deliver(std::uint16_t port, Datagram d);

 private:
  std::mutex mu_;
  std::map<std::uint16_t, MemBind*> binds_;
  std::uint16_t next_ = 40000;
};

// Every bind lives at 127.0.0.1; the port tells them apart.
class MemBind final : public Bind {
 public:
  explicit MemBind(MemNetwork& net) : net_(net) {}
  ~MemBind() override { (void)close(); }

  Result<OpenedBind> open(std::uint16_t port) override {
    std::lock_guard l(mu_);
    if (open_) return bindAlreadyOpenError();
    if (port == 0) port = net_.freePort();
    if (!net_.attach(port, this)) return Error("listen udp :" + std::to_string(port) + ": address already in use");
    port_ = port;
    open_ = true;
    ++generation_;
    inbox_.reopen();
    auto gen = generation_;
    OpenedBind out;
    out.port = port;
    out.receivers.push_back([this, gen](std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                        std::span<EndpointPtr> eps) -> Result<std::size_t> {
      auto d = inbox_.pop();
      {
        std::lock_guard l(mu_);
        if (!d || !open_ || generation_ != gen) return netClosedError();
      }
      std::size_t n = std::min(d->data.size(), bufs[0].size());
      std::copy_n(d->data.begin(), n, bufs[0].begin());
      sizes[0] = n;
      eps[0] = d->from;
      return std::size_t{1};
    });
    return out;
  }

  Status close() override {
    std::lock_guard l(mu_);
    ++closes;
    if (!open_) return {};
    open_ = false;
    net_.detach(port_, this);
    inbox_.close();
    return {};
  }

  Status setMark(std::uint32_t) override { return {}; }

  Status send(std::span<const std::span<const std::uint8_t>> buffers, const Endpoint& to) override {
    auto* ep = dynamic_cast<const StdEndpoint*>(&to);
    if (!ep) return wrongEndpointTypeError();
    std::uint16_t from;
    {
      std::lock_guard l(mu_);
      if (!open_) return netClosedError();
      from = port_;
    }
    for (auto b : buffers) {
      Bytes data(b.begin(), b.end());
      {
        std::lock_guard l(logMu_);
        sent.push_back(data);
      }
      if (dropOutgoing.load()) continue;
      net_.deliver(ep->port(), {std::move(data), std::make_shared<StdEndpoint>(*IpAddr::parse("127.0.0.1"), from)});
    }
    return {};
  }

  Result<EndpointPtr> parseEndpoint(std::string_view text) override {
    auto ep = StdEndpoint::parse(text);
    if (!ep) return std::move(ep).error();
    return EndpointPtr(*ep);
  }

  std::size_t batchSize() const override { return 1; }

  // Hands a datagram to the device as if it had arrived.
  void inject(Bytes data, std::uint16_t fromPort) {
    inbox_.push({std::move(data), std::make_shared<StdEndpoint>(*IpAddr::parse("127.0.0.1"), fromPort)});
  }
  void receive(Datagram d) {
    if (dropIncoming.load()) return;
    inbox_.push(std::move(d));
  }

  std::vector<Bytes> sentCopy() {
    std::lock_guard l(logMu_);
    return sent;
  }
  std::size_t countSent(std::uint8_t type, std::size_t size = 0) {
    std::lock_guard l(logMu_);
    std::size_t n = 0;
    for (auto& d : sent)
      if (!d.empty() && d[0] == type && (size == 0 || d.size() == size)) ++n;
    return n;
  }
  std::uint16_t port() {
    std::lock_guard l(mu_);
    return port_;
  }
  bool isOpen() {
    std::lock_guard l(mu_);
    return open_;
  }

  std::atomic<bool> dropOutgoing{false};
  std::atomic<bool> dropIncoming{false};
  std::atomic<int> closes{0};

 private:
  MemNetwork& net_;
  std::mutex mu_;
  bool open_ = false;
  std::uint16_t port_ = 0;
  std::uint64_t generation_ = 0;
  Queue<Datagram> inbox_;
  std::mutex logMu_;
  std::vector<Bytes> sent;
};

inline void MemNetwork::deliver(std::uint16_t port, Datagram d) {
  std::lock_guard l(mu_);
  auto it = binds_.find(port);
  if (it != binds_.end()) it->second->receive(std::move(d));
}

// A packet device whose reads come from `toDevice` and whose writes land in `fromDevice`.
class MemTun final : public PacketDevice {
 public:
  explicit MemTun(int mtu = 1420, bool queueUp = true) : mtu_(mtu) {
    if (queueUp) events_.send(DeviceEvent::up);
  }

  Result<std::size_t> read(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes,
                           std::size_t offset) override {
    auto p = toDevice.pop();
    if (!p) return Error("EOF", kEndOfStream);     // as a closed adapter's reads end
    if (p->empty()) return Error("read failure");  // an empty item stands for a device error
    // A single zero byte stands for a packet too long for the buffer.
    if (*p == Bytes{0}) return Error("short buffer", kShortBuffer);
    std::copy(p->begin(), p->end(), buffers[0].begin() + offset);
    sizes[0] = p->size();
    return std::size_t{1};
  }

  Result<std::size_t> write(std::span<const std::span<const std::uint8_t>> buffers, std::size_t offset) override {
    for (auto b : buffers) fromDevice.push(Bytes(b.begin() + offset, b.end()));
    return buffers.size();
  }

  Result<int> mtu() override { return mtu_; }
  EventChannel& events() override { return events_; }
  Status close() override {
    ++closes;
    if (upWhileClosing.load()) events_.send(DeviceEvent::up);
    toDevice.close();
    events_.close();
    return {};
  }
  std::size_t batchSize() const override { return 1; }

  Queue<Bytes> toDevice;
  Queue<Bytes> fromDevice;
  std::atomic<int> closes{0};
  // An "up" event comes in as the device is being closed.
  std::atomic<bool> upWhileClosing{false};

 private:
  int mtu_;
  EventChannel events_{4};
};

// A minimal IPv4/UDP packet from src to dst with `payload` bytes.
inline Bytes ipv4Packet(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst, std::size_t payload,
                        std::uint8_t fill = 0xab) {
  std::size_t total = 20 + 8 + payload;
  Bytes p(total, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[4] = p[5] = p[6] = p[7] = 0;
  p[8] = 64;
  p[9] = 17;
  p[10] = p[11] = 0;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  return p;
}

}  // namespace tv::wireguard::testing
