// WireGuard's transport over the overlay: datagrams travel on a UDP socket of
// the node's userspace stack. Only overlay addresses (200::/7) are accepted as
// endpoints, and datagrams from any other source are discarded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "overlay/stack/net.h"
#include "wireguard/bind.h"

namespace tv::overlay {

// An endpoint that is not an overlay address (200::/7) with a port.
inline constexpr ErrorKind kBadEndpoint{"bad overlay endpoint"};

class Bind final : public wireguard::Bind {
 public:
  using PacketOpener = std::function<Result<std::unique_ptr<PacketConn>>(std::uint16_t port)>;

  // openPacket opens the overlay UDP socket (the node's ListenUDP).
  explicit Bind(PacketOpener openPacket);
  ~Bind() override;

  Result<wireguard::OpenedBind> open(std::uint16_t port) override;
  Status close() override;
  Status setMark(std::uint32_t mark) override { return {}; }
  Status send(std::span<const std::span<const std::uint8_t>> buffers, const wireguard::Endpoint& to) override;
  Result<wireguard::EndpointPtr> parseEndpoint(std::string_view text) override;
  // Datagrams taken from the socket per receive call: as many as the Linux
  // TUN can merge into one write of 64 KiB.
  std::size_t batchSize() const override { return kBatch; }
  static constexpr std::size_t kBatch = 64;

  struct State;

 private:
  PacketOpener openPacket_;
  std::shared_ptr<State> s_;
};

}  // namespace tv::overlay
