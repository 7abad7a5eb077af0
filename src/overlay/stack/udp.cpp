// UDP sockets on a stack.
#include <algorithm>
#include <cstring>

#include "overlay/stack/state.h"

namespace tv::overlay::detail {

void UdpState::onRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* u = static_cast<UdpState*>(arg);
  Datagram d;
  d.data.resize(p->tot_len);
  pbuf_copy_partial(p, d.data.data(), p->tot_len, 0);
  pbuf_free(p);
  d.from = {fromLwip(*addr), port};
  {
    std::lock_guard lock(u->mu);
    // A full receive buffer drops the datagram, as a kernel socket would.
    if (u->closed || u->rxBytes + d.data.size() > kReceiveBuffer) return;
    u->rxBytes += d.data.size();
    u->rx.push_back(std::move(d));
  }
  u->cv.notify_one();
}

UdpState::~UdpState() {
  for (auto& o : tx) freePacketBlock(o.block);
}

void UdpState::sendQueued() {
  std::deque<Outgoing> batch;
  {
    std::lock_guard lock(mu);
    batch.swap(tx);
    txScheduled = false;
  }
  cv.notify_all();
  std::optional<Error> failure;
  for (auto& o : batch) {
    if (pcb == nullptr) {
      freePacketBlock(o.block);
      continue;
    }
    pbuf* p = toPbuf(o.block);
    ip_addr_t dst = toLwip(o.to.ip);
    err_t e = udp_sendto(pcb, p, &dst, o.to.port);
    pbuf_free(p);
    if (e != ERR_OK) failure = lwipError(e);
  }
  if (failure) {
    std::lock_guard lock(mu);
    sendErr = std::move(failure);
  }
}

void UdpState::closePcb() {
  auto keep = shared_from_this();
  if (pcb != nullptr) {
    udp_remove(pcb);
    pcb = nullptr;
  }
  stack->sockets.erase(this);
  self.reset();
}

void UdpState::abortByStack() {
  auto keep = shared_from_this();
  closePcb();
  {
    std::lock_guard lock(mu);
    if (!err) err = netClosedError();
  }
  cv.notify_all();
}

namespace {

class UdpConn final : public PacketConn {
 public:
  explicit UdpConn(std::shared_ptr<UdpState> s) : s_(std::move(s)) {}
  ~UdpConn() override { (void)Close(); }

  Result<std::pair<std::size_t, UdpAddr>> ReadFrom(std::span<std::uint8_t> buf) override {
    auto& s = *s_;
    std::unique_lock lock(s.mu);
    for (;;) {
      if (s.closed) return netClosedError();
      if (Clock::now() >= s.readDeadline) return netTimeoutError();
      if (!s.rx.empty()) break;
      if (s.err) return *s.err;
      if (s.readDeadline == kNoDeadline) {
        s.cv.wait(lock);
      } else {
        s.cv.wait_until(lock, s.readDeadline);
      }
    }
    auto d = std::move(s.rx.front());
    s.rx.pop_front();
    s.rxBytes -= d.data.size();
    lock.unlock();
    std::size_t n = std::min(buf.size(), d.data.size());
    if (n > 0) std::memcpy(buf.data(), d.data.data(), n);
    return std::pair{n, d.from};
  }

  // The datagram is queued for the core thread and sent from there; a send
  // that fails in lwIP is reported by the next write. A writer waits only
  // while the queue is full.
  Result<std::size_t> WriteTo(std::span<const std::uint8_t> data, const UdpAddr& addr) override {
    if (!addr.ip.is6()) return Error("address family not supported by protocol");
    if (data.size() > 65535 - 40 - 8) return Error("message too long");
    auto& s = *s_;
    std::unique_lock lock(s.mu);
    for (;;) {
      if (s.closed) return netClosedError();
      if (s.err) return *s.err;
      if (Clock::now() >= s.writeDeadline) return netTimeoutError();
      if (s.sendErr) {
        Error e = std::move(*s.sendErr);
        s.sendErr.reset();
        return e;
      }
      if (s.tx.size() < UdpState::kSendQueue) break;
      if (s.writeDeadline == kNoDeadline) {
        s.cv.wait(lock);
      } else {
        s.cv.wait_until(lock, s.writeDeadline);
      }
    }
    s.tx.push_back({newPacketBlock(40 + 8, data.data(), data.size()), addr});
    if (!s.txScheduled) {
      s.txScheduled = true;
      s.core.post([u = s_] { u->sendQueued(); });
    }
    return data.size();
  }

  Status Close() override {
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return {};
      s_->closed = true;
      s_->rx.clear();
      s_->rxBytes = 0;
    }
    s_->cv.notify_all();
    s_->core.post([u = s_] { u->closePcb(); });
    return {};
  }

  void SetDeadline(Clock::time_point t) override {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  void SetReadDeadline(Clock::time_point t) override { setDeadline(*s_, &UdpState::readDeadline, t); }
  void SetWriteDeadline(Clock::time_point t) override { setDeadline(*s_, &UdpState::writeDeadline, t); }

  UdpAddr LocalAddr() const override { return s_->local; }

 private:
  std::shared_ptr<UdpState> s_;
};

}  // namespace

std::unique_ptr<PacketConn> makePacketConn(std::shared_ptr<UdpState> s) {
  return std::make_unique<UdpConn>(std::move(s));
}

Result<std::shared_ptr<UdpState>> listenUdp(const std::shared_ptr<StackState>& stack, std::uint16_t port) {
  auto u = std::make_shared<UdpState>(stack);
  std::optional<Error> e = stack->core.call([&]() -> std::optional<Error> {
    if (!stack->open) return netClosedError();
    udp_pcb* p = udp_new_ip_type(IPADDR_TYPE_V6);
    if (p == nullptr) return lwipError(ERR_MEM);
    udp_bind_netif(p, &stack->netif);
    ip_addr_t local = toLwip(stack->addr);
    if (err_t be = udp_bind(p, &local, port); be != ERR_OK) {
      udp_remove(p);
      return lwipError(be);
    }
    u->pcb = p;
    u->self = u;
    u->local = {stack->addr, p->local_port};
    udp_recv(p, UdpState::onRecv, u.get());
    stack->sockets.insert(u.get());
    return std::nullopt;
  });
  if (e) return *e;
  return u;
}

}  // namespace tv::overlay::detail
