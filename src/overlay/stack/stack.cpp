#include "overlay/stack/stack.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "lwip/ip6.h"
#include "overlay/stack/state.h"

namespace tv::overlay {

namespace detail {

namespace {

// A block's memory for lwIP starts this far in, after the custom pbuf header.
constexpr std::size_t kBlockHeader = (sizeof(pbuf_custom) + 15) / 16 * 16;
// Zeroed bytes after the packet. lwIP 2.1.3's IPv6 input reads the first two
// bytes of an extension header before it checks that the header is there, so
// a packet that ends right where one should start is read a little past its
// end; the slack keeps that read inside the block (the packet is then dropped
// by the length check that follows).
constexpr std::size_t kTailSlack = 16;

void freeBlock(pbuf* p) {
  // The pbuf is the first member of the pbuf_custom at the start of the block.
  ::operator delete(static_cast<void*>(p));
}

err_t outputIp6(struct netif* netif, pbuf* p, const ip6_addr_t*) {
  auto* s = static_cast<StackState*>(netif->state);
  Bytes flat(p->tot_len);
  pbuf_copy_partial(p, flat.data(), p->tot_len, 0);
  {
    std::lock_guard lock(s->linkMu);
    // A closed link or a full queue drops the packet, as a real link would.
    if (s->linkClosed || s->outbound.size() >= StackState::kOutboundQueue) return ERR_OK;
    s->outbound.push_back(std::move(flat));
  }
  s->linkCv.notify_one();
  return ERR_OK;
}

err_t netifInit(struct netif* netif) {
  netif->name[0] = 'o';
  netif->name[1] = 'v';
  netif->output_ip6 = outputIp6;
  netif->mtu = 65535;
  netif->mtu6 = 65535;
  netif->hwaddr_len = 0;
  netif->flags = 0;
  return ERR_OK;
}

}  // namespace

PacketBlock newPacketBlock(std::size_t headroom, const std::uint8_t* data, std::size_t len) {
  PacketBlock p;
  p.block = ::operator new(kBlockHeader + headroom + len + kTailSlack);
  p.len = static_cast<std::uint16_t>(len);
  p.headroom = static_cast<std::uint16_t>(headroom);
  auto* mem = static_cast<std::uint8_t*>(p.block) + kBlockHeader + headroom;
  if (len > 0) std::memcpy(mem, data, len);
  std::memset(mem + len, 0, kTailSlack);
  return p;
}

void freePacketBlock(PacketBlock& p) {
  ::operator delete(p.block);
  p.block = nullptr;
}

pbuf* toPbuf(PacketBlock& p) {
  auto* custom = static_cast<pbuf_custom*>(p.block);
  custom->custom_free_function = freeBlock;
  // PBUF_RAM: headers may be added in place, into the head room.
  pbuf* q =
      pbuf_alloced_custom(static_cast<pbuf_layer>(p.headroom), p.len, PBUF_RAM, custom,
                          static_cast<std::uint8_t*>(p.block) + kBlockHeader, static_cast<u16_t>(p.headroom + p.len));
  p.block = nullptr;
  return q;
}

void StackState::rememberError(const char* op, const std::string& text) {
  if (ctx.ctx.done()) return;
  std::lock_guard lock(errorsMu);
  lastError = std::string(op) + ": " + text;
}

void StackState::readPackets() {
  std::vector<std::uint8_t> buf(kReadBuffer);
  for (;;) {
    auto n = rw->read(buf);
    if (!n) {
      rememberError("read", n.error().message());
      return;
    }
    if (*n == 0) continue;
    received.fetch_add(1);
    // Only IPv6 reaches lwIP: the overlay carries nothing else and the stack
    // has no IPv4 address, so IPv4 and anything else end here.
    if ((buf[0] >> 4) != 6) continue;
    if (deliverUdp(std::span<const std::uint8_t>(buf.data(), *n))) continue;
    PacketBlock p = newPacketBlock(0, buf.data(), *n);
    bool schedule = false;
    {
      std::unique_lock lock(inMu);
      inCv.wait(lock, [&] { return inbound.size() < kInboundQueue || inboundClosed; });
      if (inboundClosed) {
        freePacketBlock(p);
        return;
      }
      inbound.push_back(p);
      if (!inboundScheduled) inboundScheduled = schedule = true;
    }
    if (schedule) {
      core.post([self = shared_from_this()] { self->injectInbound(); });
    }
  }
}

void StackState::injectInbound() {
  std::deque<PacketBlock> batch;
  {
    std::lock_guard lock(inMu);
    batch.swap(inbound);
    inboundScheduled = false;
  }
  inCv.notify_all();
  for (auto& p : batch) {
    if (!open) {
      freePacketBlock(p);
      continue;
    }
    pbuf* q = toPbuf(p);
    if (netif.input(q, &netif) != ERR_OK) pbuf_free(q);
  }
}

void StackState::writePackets() {
  for (;;) {
    Bytes packet;
    {
      std::unique_lock lock(linkMu);
      linkCv.wait(lock, [&] { return !outbound.empty() || ctx.ctx.done(); });
      if (ctx.ctx.done()) return;
      packet = std::move(outbound.front());
      outbound.pop_front();
    }
    auto n = rw->write(packet);
    if (!n) {
      rememberError("write", n.error().message());
      return;
    }
    if (*n < packet.size()) {
      rememberError("write", "short write");
      return;
    }
    sent.fetch_add(1);
  }
}

void StackState::closeCore() {
  if (!open) return;
  open = false;
  // Ending a socket unregisters it, so walk a copy.
  std::vector<SocketState*> all(sockets.begin(), sockets.end());
  for (auto* s : all) s->abortByStack();
  sockets.clear();
  if (netifAdded) {
    netif_remove(&netif);
    netifAdded = false;
  }
  core.stackClosed();
}

void StackState::close() {
  closeOnce.call([&] {
    ctx.cancel();
    { std::lock_guard lock(linkMu); }
    linkCv.notify_all();
    (void)rw->close();
    {
      std::lock_guard lock(inMu);
      inboundClosed = true;
    }
    inCv.notify_all();
    core.call([&] { closeCore(); });
    {
      std::lock_guard lock(linkMu);
      linkClosed = true;
      outbound.clear();
    }
    auto self = std::this_thread::get_id();
    for (auto* t : {&reader, &writer}) {
      if (!t->joinable()) continue;
      if (t->get_id() == self) {
        t->detach();
      } else {
        t->join();
      }
    }
    // Packets still waiting for the core are dropped.
    std::lock_guard lock(inMu);
    for (auto& p : inbound) freePacketBlock(p);
    inbound.clear();
  });
}

}  // namespace detail

using detail::StackState;

Result<std::unique_ptr<Stack>> Stack::create(std::shared_ptr<PacketStream> rw,
                                             const std::array<std::uint8_t, 16>& address) {
  auto s = std::make_shared<StackState>();
  s->ctx = withCancel(Context::background());
  s->rw = std::move(rw);
  s->addr = IpAddr::v6(address);

  enum class Failed { none, nic, address };
  Failed failed = Failed::none;
  std::string why;
  s->core.call([&] {
    s->core.stackOpened();
    s->open = true;
    if (netif_add(&s->netif, s.get(), detail::netifInit, ip6_input) == nullptr) {
      failed = Failed::nic;
      why = "no free interface";
      return;
    }
    s->netifAdded = true;
    netif_set_up(&s->netif);
    netif_set_link_up(&s->netif);

    ip6_addr_t a;
    ip6_addr_set_zero(&a);
    std::memcpy(a.addr, address.data(), 16);
    if (s->addr.isUnspecified() || s->addr.isMulticast()) {
      failed = Failed::address;
      why = "invalid address " + s->addr.toString();
      return;
    }
    // lwIP is one instance for the whole process: an address can belong to
    // one stack only, or its traffic could not be told apart.
    struct netif* other;
    NETIF_FOREACH(other) {
      for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; i++) {
        if (ip6_addr_isvalid(netif_ip6_addr_state(other, i)) && ip6_addr_cmp_zoneless(&a, netif_ip6_addr(other, i))) {
          failed = Failed::address;
          why = "address " + s->addr.toString() + " is in use by another stack";
          return;
        }
      }
    }
    s8_t idx = -1;
    err_t e = netif_add_ip6_address(&s->netif, &a, &idx);
    if (e != ERR_OK) {
      failed = Failed::address;
      why = detail::lwipError(e).message();
      return;
    }
    // No duplicate address detection on a link that is ours alone.
    netif_ip6_addr_set_state(&s->netif, idx, IP6_ADDR_PREFERRED);
  });
  if (failed != Failed::none) {
    s->close();
    return Error((failed == Failed::nic ? "CreateNIC: " : "AddProtocolAddress: ") + why);
  }
  s->reader = std::thread([s] { s->readPackets(); });
  s->writer = std::thread([s] { s->writePackets(); });
  return std::unique_ptr<Stack>(new Stack(std::move(s)));
}

Stack::~Stack() { close(); }

void Stack::close() { s_->close(); }

const IpAddr& Stack::address() const { return s_->addr; }

std::string Stack::diagnostics() const {
  std::string err;
  {
    std::lock_guard lock(s_->errorsMu);
    err = s_->lastError;
  }
  char head[96];
  std::snprintf(head, sizeof head,
                "packets in=%llu out=%llu; error=", static_cast<unsigned long long>(s_->received.load()),
                static_cast<unsigned long long>(s_->sent.load()));
  return head + err;
}

Result<std::unique_ptr<StreamConn>> Stack::dial(const Context& ctx, std::string_view, std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return std::move(hp).error();
  auto port = lookupPort(hp->second);
  if (!port) return std::move(port).error();
  auto ip = IpAddr::parse(hp->first);
  if (!ip) return Error("only numeric overlay IP allowed");
  if (!ip->is6()) return Error("connect: network is unreachable");
  auto st = detail::dialTcp(s_, ctx, *ip, *port);
  if (!st) return std::move(st).error();
  return detail::makeStreamConn(std::move(*st));
}

std::function<bool(std::span<const std::uint8_t>)> Stack::datagramTaker() const {
  return [weak = std::weak_ptr<detail::StackState>(s_)](std::span<const std::uint8_t> p) {
    auto s = weak.lock();
    if (!s || p.empty() || (p[0] >> 4) != 6 || !s->deliverUdp(p, true)) return false;
    s->received.fetch_add(1, std::memory_order_relaxed);
    return true;
  };
}

std::function<void()> Stack::datagramFlush() const {
  return [weak = std::weak_ptr<detail::StackState>(s_)] {
    if (auto s = weak.lock()) s->flushQuiet();
  };
}

Result<std::unique_ptr<PacketConn>> Stack::listenUdp(std::uint16_t port) {
  auto st = detail::listenUdp(s_, port);
  if (!st) return std::move(st).error();
  return detail::makePacketConn(std::move(*st));
}

Result<std::unique_ptr<TcpListener>> Stack::listenTcp(std::uint16_t port) {
  auto st = detail::listenTcp(s_, port);
  if (!st) return std::move(st).error();
  return std::make_unique<TcpListener>(std::move(*st));
}

}  // namespace tv::overlay
