// The bind's place on the data path: the top of engine/session.cpp.
#include "overlay/bind/bind.h"

#include <algorithm>

namespace tv::overlay {

struct Bind::State {
  std::mutex mu;
  std::shared_ptr<PacketConn> packet;
};

namespace {

// The sender as an IP address: an IPv4-mapped IPv6 address is the IPv4
// address it carries.
IpAddr unmapped(const IpAddr& ip) {
  if (!ip.is6()) return ip;
  const auto& b = ip.bytes();
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(b.begin(), b.begin() + 12, kMapped)) return ip;
  return IpAddr::v4({b[12], b[13], b[14], b[15]});
}

}  // namespace

Bind::Bind(PacketOpener openPacket) : openPacket_(std::move(openPacket)), s_(std::make_shared<State>()) {}

Bind::~Bind() { (void)close(); }

Result<wireguard::OpenedBind> Bind::open(std::uint16_t port) {
  std::lock_guard lock(s_->mu);
  if (s_->packet) return wireguard::bindAlreadyOpenError();
  if (!openPacket_) return Error("no overlay socket opener");
  auto conn = openPacket_(port);
  if (!conn) return conn.error();
  std::shared_ptr<PacketConn> sock = std::move(*conn);
  s_->packet = sock;

  std::weak_ptr<State> weak = s_;
  // The receive function runs on its one receive thread: its senders' memory
  // is its own. A datagram from the sender before it shares that endpoint
  // (nearly every one does: the server), so none is made per packet.
  struct Senders {
    std::vector<UdpAddr> from;
    UdpAddr last;
    wireguard::EndpointPtr lastEndpoint;
  };
  auto senders = std::make_shared<Senders>();
  wireguard::ReceiveFunc recv = [sock, weak, senders](
                                    std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes,
                                    std::span<wireguard::EndpointPtr> endpoints) -> Result<std::size_t> {
    auto& from = senders->from;
    std::size_t want = std::min(buffers.size(), std::min(sizes.size(), endpoints.size()));
    if (from.size() < want) from.resize(want);
    auto r = sock->readBatch(buffers.first(want), sizes.first(want), std::span(from).first(want));
    if (!r) {
      auto s = weak.lock();
      if (!s) return netClosedError();
      std::lock_guard lock(s->mu);
      if (s->packet == sock) return r.error();
      return netClosedError();
    }
    for (std::size_t i = 0; i < *r; ++i) {
      if (senders->lastEndpoint && from[i] == senders->last) {
        endpoints[i] = senders->lastEndpoint;
        continue;
      }
      IpAddr ip = unmapped(from[i].ip);
      if (!ip.isOverlay()) {
        sizes[i] = 0;
        continue;
      }
      senders->last = from[i];
      senders->lastEndpoint = std::make_shared<const wireguard::StdEndpoint>(ip, from[i].port);
      endpoints[i] = senders->lastEndpoint;
    }
    return *r;
  };

  wireguard::OpenedBind out;
  out.receivers.push_back(std::move(recv));
  out.port = sock->localAddr().port;
  return out;
}

Status Bind::close() {
  std::shared_ptr<PacketConn> sock;
  {
    std::lock_guard lock(s_->mu);
    sock = std::move(s_->packet);
    s_->packet.reset();
  }
  if (!sock) return {};
  return sock->close();
}

Status Bind::send(std::span<const std::span<const std::uint8_t>> buffers, const wireguard::Endpoint& to) {
  std::shared_ptr<PacketConn> sock;
  {
    std::lock_guard lock(s_->mu);
    sock = s_->packet;
  }
  if (!sock) return netClosedError();
  auto* ep = dynamic_cast<const wireguard::StdEndpoint*>(&to);
  if (!ep) return wireguard::wrongEndpointTypeError();
  UdpAddr addr{ep->ip(), ep->port()};
  // The whole batch in one call: one hand-off to the node and one wake of
  // its loop, not one per datagram.
  auto w = sock->writeBatchTo(buffers, addr);
  if (!w) return w.error();
  return {};
}

Result<wireguard::EndpointPtr> Bind::parseEndpoint(std::string_view text) {
  auto ep = wireguard::StdEndpoint::parse(text);
  if (!ep || (*ep)->port() == 0 || !(*ep)->ip().zone().empty() || !(*ep)->ip().isOverlay())
    return Error("endpoint must be an overlay address (200::/7) with a port", kBadEndpoint);
  return wireguard::EndpointPtr(*ep);
}

}  // namespace tv::overlay
