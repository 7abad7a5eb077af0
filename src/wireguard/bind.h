// The transport seam of the WireGuard device: a Bind carries encrypted
// datagrams to and from endpoints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "base/result.h"

namespace tv::wireguard {

// A receive function fails with netClosedError() (tv::kClosed) once its
// transport has been closed; the device then ends that receive loop without
// logging an error.
inline constexpr ErrorKind kBindAlreadyOpen{"bind is already open"};
inline constexpr ErrorKind kWrongEndpointType{"endpoint type does not correspond with bind type"};
inline constexpr ErrorKind kNoEndpoint{"no known endpoint for peer"};

Error bindAlreadyOpenError();
Error wrongEndpointTypeError();

// Where a datagram came from or goes to.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // The destination as text: "192.0.2.1:51820", "[200::1]:51820".
  virtual std::string toString() const = 0;
  // The destination as bytes (address then port), the input of cookies.
  virtual std::vector<std::uint8_t> toBytes() const = 0;
  // The destination address, the key of the handshake rate limiter.
  virtual IpAddr ip() const = 0;
  virtual bool equals(const Endpoint& other) const = 0;
};
using EndpointPtr = std::shared_ptr<const Endpoint>;

// The standard endpoint: an IP address (optionally with a zone) and a port.
class StdEndpoint final : public Endpoint {
 public:
  StdEndpoint(IpAddr ip, std::uint16_t port) : ip_(std::move(ip)), port_(port) {}
  // "a.b.c.d:port" or "[v6]:port" / "[v6%zone]:port"; no names.
  static Result<std::shared_ptr<const StdEndpoint>> parse(std::string_view text);

  std::string toString() const override;
  std::vector<std::uint8_t> toBytes() const override;
  IpAddr ip() const override { return ip_; }
  bool equals(const Endpoint& other) const override;
  std::uint16_t port() const { return port_; }

 private:
  IpAddr ip_;
  std::uint16_t port_;
};

// Fills up to buffers.size() datagrams: their lengths into sizes and their
// sources into endpoints, and returns how many. A size of 0 means "nothing"
// (the datagram was discarded by the transport) and is skipped.
using ReceiveFunc = std::function<Result<std::size_t>(std::span<const std::span<std::uint8_t>> buffers,
                                                      std::span<std::size_t> sizes, std::span<EndpointPtr> endpoints)>;

struct OpenedBind {
  std::vector<ReceiveFunc> receivers;
  std::uint16_t port = 0;  // the port actually bound
};

class Bind {
 public:
  virtual ~Bind() = default;
  // Opens on the port (0: any). A second open without close fails with kBindAlreadyOpen.
  virtual Result<OpenedBind> open(std::uint16_t port) = 0;
  // Releases the socket; the receive functions then fail with kClosed.
  // Must succeed on a bind that was never opened.
  virtual Status close() = 0;
  virtual Status setMark(std::uint32_t mark) = 0;
  // Sends each buffer as one datagram.
  virtual Status send(std::span<const std::span<const std::uint8_t>> buffers, const Endpoint& to) = 0;
  virtual Result<EndpointPtr> parseEndpoint(std::string_view text) = 0;
  // How many datagrams one receive call may return.
  virtual std::size_t batchSize() const = 0;
};

}  // namespace tv::wireguard
