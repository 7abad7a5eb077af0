// UDP sockets on a stack. Where they sit on the data path (and their queues):
// the top of engine/session.cpp.
#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "overlay/stack/state.h"

namespace tv::overlay::detail {

namespace {

constexpr std::size_t kIp6Header = 40;
constexpr std::size_t kUdpHeader = 8;
constexpr std::uint8_t kUdpProtocol = 17;
constexpr std::uint8_t kHopLimit = 255;  // as lwIP's own UDP sends

// The folded sum, by the port's Internet checksum routine, over the IPv6
// pseudo-header and a UDP header with its data; 0xffff when the checksum in
// it is right. `addrs` is the packet's source and destination, which lie
// together at bytes 8-39 of its header.
std::uint16_t udpSum(const std::uint8_t* addrs, std::span<const std::uint8_t> udp) {
  const std::uint8_t tail[8] = {
      0, 0, static_cast<std::uint8_t>(udp.size() >> 8), static_cast<std::uint8_t>(udp.size()), 0, 0, 0, kUdpProtocol};
  std::uint32_t sum = std::uint32_t{tv_lwip_chksum(addrs, 32)} + tv_lwip_chksum(tail, sizeof tail) +
                      tv_lwip_chksum(udp.data(), static_cast<int>(udp.size()));
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

}  // namespace

void UdpState::deliver(Datagram d) {
  {
    std::lock_guard lock(mu);
    // A full receive buffer drops the datagram, as a kernel socket would.
    if (closed || rxBytes + d.data.size() > kReceiveBuffer) return;
    rxBytes += d.data.size();
    rx.push_back(std::move(d));
  }
  cv.notify_one();
}

bool UdpState::deliverCopy(std::span<const std::uint8_t> data, const UdpAddr& from) {
  {
    std::lock_guard lock(mu);
    if (closed || rxBytes + data.size() > kReceiveBuffer) return false;
    Datagram d;
    if (!spare.empty()) {
      d.data = std::move(spare.back());
      spare.pop_back();
    }
    d.data.assign(data.begin(), data.end());
    d.from = from;
    rxBytes += d.data.size();
    rx.push_back(std::move(d));
  }
  cv.notify_one();
  return true;
}

void UdpState::stage(std::span<const std::uint8_t> data, const UdpAddr& from) {
  Datagram d;
  if (!stagedSpare.empty()) {
    d.data = std::move(stagedSpare.back());
    stagedSpare.pop_back();
  }
  d.data.assign(data.begin(), data.end());
  d.from = from;
  staged.push_back(std::move(d));
}

void UdpState::flushStaged() {
  bool queued = false;
  {
    std::lock_guard lock(mu);
    for (auto& d : staged) {
      // A full receive buffer drops the datagram, as a kernel socket would.
      if (closed || rxBytes + d.data.size() > kReceiveBuffer) {
        if (stagedSpare.size() < kSpareBuffers) stagedSpare.push_back(std::move(d.data));
        continue;
      }
      rxBytes += d.data.size();
      rx.push_back(std::move(d));
      queued = true;
    }
    // The buffers the reader is done with come back for the next run.
    while (!spare.empty() && stagedSpare.size() < kSpareBuffers) {
      stagedSpare.push_back(std::move(spare.back()));
      spare.pop_back();
    }
  }
  staged.clear();
  if (queued) cv.notify_one();
}

void UdpState::onRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* u = static_cast<UdpState*>(arg);
  Datagram d;
  d.data.resize(p->tot_len);
  pbuf_copy_partial(p, d.data.data(), p->tot_len, 0);
  pbuf_free(p);
  d.from = {fromLwip(*addr), port};
  u->deliver(std::move(d));
}

// Only the plain case is taken here: IPv6 with UDP right after the fixed
// header, to our address and a bound port, lengths that agree and a correct,
// non-zero checksum. Anything else goes through lwIP, which answers unbound
// ports and drops what is malformed.
bool StackState::deliverUdp(std::span<const std::uint8_t> p, bool quiet) {
  if (p.size() < kIp6Header + kUdpHeader || (p[0] >> 4) != 6 || p[6] != kUdpProtocol) return false;
  std::size_t plen = std::size_t(p[4]) << 8 | p[5];
  if (plen < kUdpHeader || kIp6Header + plen > p.size()) return false;
  if (std::memcmp(p.data() + 24, addr.bytes().data(), 16) != 0) return false;
  auto udp = p.subspan(kIp6Header, plen);
  if ((std::size_t(udp[4]) << 8 | udp[5]) != plen || (udp[6] == 0 && udp[7] == 0)) return false;
  std::shared_ptr<UdpState> u;
  {
    std::lock_guard lock(udpMu);
    auto it = udpPorts.find(std::uint16_t(udp[2] << 8 | udp[3]));
    if (it == udpPorts.end()) return false;
    u = it->second.lock();
  }
  if (!u || udpSum(p.data() + 8, udp) != 0xffff) return false;
  std::array<std::uint8_t, 16> src;
  std::memcpy(src.data(), p.data() + 8, 16);
  UdpAddr from{IpAddr::v6(src), std::uint16_t(udp[0] << 8 | udp[1])};
  if (!quiet) {
    u->deliverCopy(udp.subspan(kUdpHeader), from);
    return true;
  }
  u->stage(udp.subspan(kUdpHeader), from);
  if (std::find(quietWake.begin(), quietWake.end(), u) == quietWake.end()) quietWake.push_back(std::move(u));
  return true;
}

void StackState::flushQuiet() {
  for (auto& u : quietWake) u->flushStaged();
  quietWake.clear();
}

void UdpState::closePcb() {
  auto keep = shared_from_this();
  {
    std::lock_guard lock(stack->udpMu);
    if (auto it = stack->udpPorts.find(local.port); it != stack->udpPorts.end() && it->second.lock().get() == this)
      stack->udpPorts.erase(it);
  }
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
  ~UdpConn() override { (void)close(); }

  Result<std::pair<std::size_t, UdpAddr>> readFrom(std::span<std::uint8_t> buf) override {
    std::size_t size = 0;
    UdpAddr from;
    auto r = readBatch(std::span(&buf, 1), std::span(&size, 1), std::span(&from, 1));
    if (!r) return r.error();
    return std::pair{size, from};
  }

  Result<std::size_t> readBatch(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                std::span<UdpAddr> from) override {
    auto& s = *s_;
    std::unique_lock lock(s.mu);
    for (;;) {
      if (s.closed) return netClosedError();
      if (s.readDeadline != kNoDeadline && DeadlineClock::now() >= s.readDeadline) return netTimeoutError();
      if (!s.rx.empty()) break;
      if (s.err) return *s.err;
      if (s.readDeadline == kNoDeadline) {
        s.cv.wait(lock);
      } else {
        s.cv.wait_until(lock, s.readDeadline);
      }
    }
    // The datagrams are copied out under the lock: one lock for the batch,
    // and their buffers go back to the allocator on this thread.
    std::size_t count = std::min({bufs.size(), sizes.size(), from.size(), s.rx.size()});
    for (std::size_t i = 0; i < count; ++i) {
      auto& d = s.rx.front();
      std::size_t n = std::min(bufs[i].size(), d.data.size());
      if (n > 0) std::memcpy(bufs[i].data(), d.data.data(), n);
      sizes[i] = n;
      from[i] = d.from;
      s.rxBytes -= d.data.size();
      if (d.data.capacity() <= UdpState::kSpareCapacity && s.spare.size() < UdpState::kSpareBuffers)
        s.spare.push_back(std::move(d.data));
      s.rx.pop_front();
    }
    return count;
  }

  // The datagram goes, as a whole IPv6 packet, straight from the caller's
  // thread to the packet stream; lwIP has no part in it.
  Result<std::size_t> writeTo(std::span<const std::uint8_t> data, const UdpAddr& addr) override {
    auto n = writeBatchTo(std::span(&data, 1), addr);
    if (!n) return n.error();
    return data.size();
  }

  // The batch's packets are put together in buffers kept by the writing
  // thread and handed to the packet stream in one call.
  Result<std::size_t> writeBatchTo(std::span<const std::span<const std::uint8_t>> datagrams,
                                   const UdpAddr& addr) override {
    if (!addr.ip.is6()) return Error("address family not supported by protocol");
    for (auto d : datagrams)
      if (d.size() > 65535 - kIp6Header - kUdpHeader) return Error("message too long");
    auto& s = *s_;
    std::vector<Bytes> packets;
    {
      std::lock_guard lock(s.mu);
      if (s.closed) return netClosedError();
      if (s.err) return *s.err;
      if (DeadlineClock::now() >= s.writeDeadline) return netTimeoutError();
      packets.swap(s.sendBuffers);
    }
    struct GiveBack {
      UdpState& s;
      std::vector<Bytes>& packets;
      ~GiveBack() {
        std::lock_guard lock(s.mu);
        if (s.sendBuffers.size() < packets.size()) s.sendBuffers.swap(packets);
      }
    } giveBack{s, packets};
    if (packets.size() < datagrams.size()) packets.resize(datagrams.size());
    std::vector<std::span<const std::uint8_t>> views;
    views.reserve(datagrams.size());
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      auto data = datagrams[i];
      Bytes& pkt = packets[i];
      const std::size_t ulen = kUdpHeader + data.size();
      pkt.resize(kIp6Header + ulen);
      std::uint8_t* h = pkt.data();
      h[0] = 0x60;
      h[1] = h[2] = h[3] = 0;
      h[4] = static_cast<std::uint8_t>(ulen >> 8);
      h[5] = static_cast<std::uint8_t>(ulen);
      h[6] = kUdpProtocol;
      h[7] = kHopLimit;
      std::memcpy(h + 8, s.local.ip.bytes().data(), 16);
      std::memcpy(h + 24, addr.ip.bytes().data(), 16);
      std::uint8_t* u = h + kIp6Header;
      u[0] = static_cast<std::uint8_t>(s.local.port >> 8);
      u[1] = static_cast<std::uint8_t>(s.local.port);
      u[2] = static_cast<std::uint8_t>(addr.port >> 8);
      u[3] = static_cast<std::uint8_t>(addr.port);
      u[4] = h[4];
      u[5] = h[5];
      u[6] = u[7] = 0;
      if (!data.empty()) std::memcpy(u + kUdpHeader, data.data(), data.size());
      std::uint16_t sum = static_cast<std::uint16_t>(~udpSum(h + 8, std::span(u, ulen)));
      if (sum == 0) sum = 0xffff;  // zero means "no checksum", which IPv6 forbids
      std::memcpy(u + 6, &sum, 2);
      views.emplace_back(pkt);
    }
    auto& st = *s.stack;
    if (views.size() == 1) {
      auto n = st.rw->write(views[0]);
      if (!n) {
        st.rememberError("write", n.error().message());
        return std::move(n).error();
      }
      if (*n < views[0].size()) {
        st.rememberError("write", "short write");
        return Error("short write");
      }
      st.sent.fetch_add(1);
      return std::size_t{1};
    }
    auto n = st.rw->writePackets(views, 0);
    if (!n) {
      st.rememberError("write", n.error().message());
      return std::move(n).error();
    }
    st.sent.fetch_add(*n);
    return *n;
  }

  Status close() override {
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return {};
      s_->closed = true;
      s_->rx.clear();
      s_->rxBytes = 0;
    }
    s_->cv.notify_all();
    // Done before returning: once closed, the core holds nothing of the socket.
    s_->core.call([&] { s_->closePcb(); });
    return {};
  }

  void setDeadline(DeadlineClock::time_point t) override {
    setReadDeadline(t);
    setWriteDeadline(t);
  }
  void setReadDeadline(DeadlineClock::time_point t) override { setStateDeadline(*s_, &UdpState::readDeadline, t); }
  void setWriteDeadline(DeadlineClock::time_point t) override { setStateDeadline(*s_, &UdpState::writeDeadline, t); }

  UdpAddr localAddr() const override { return s_->local; }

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
    {
      std::lock_guard lock(stack->udpMu);
      stack->udpPorts[p->local_port] = u;
    }
    return std::nullopt;
  });
  if (e) return *e;
  return u;
}

}  // namespace tv::overlay::detail
