// One configured outgoing peer: dials its URI (TCP, TLS over TCP or QUIC),
// exchanges handshake headers, applies key pins, hands the stream to the
// node, and redials with backoff. Lives on the node's event loop.
#pragma once

#include <asio.hpp>

#include <functional>
#include <memory>
#include <string>

#include "overlay/node/handshake.h"
#include "overlay/node/link.h"
#include "overlay/node/peer_config.h"

namespace tv::overlay {

class PeerConnector : public std::enable_shared_from_this<PeerConnector> {
 public:
  // Called with a stream that completed the handshake.
  using OnReady = std::function<void(PeerConnector&, std::shared_ptr<Stream>, const Meta&, std::uint8_t priority)>;
  PeerConnector(asio::io_context& io, PeerConfig config, Identity id, std::shared_ptr<SSL_CTX> tls, OnReady onReady);

  // Dials, unless the configuration is refused: then its reason becomes the
  // last error and nothing is dialled.
  void start();
  void stop();
  // The link made from our stream ended: redial after the backoff.
  void linkClosed(const Error& why);

  const PeerConfig& config() const { return config_; }
  const std::string& lastError() const { return lastError_; }
  bool connected() const { return connected_; }

 private:
  void attempt();
  void connectNext(std::size_t i);
  void attemptQuic();
  void quicNext(std::size_t i);
  void armHandshakeDeadline();
  void handshake(std::shared_ptr<Stream> s);
  void fail(const Error& e);
  void retryLater();

  asio::io_context& io_;
  PeerConfig config_;
  Identity id_;
  std::shared_ptr<SSL_CTX> tls_;
  OnReady onReady_;
  asio::ip::tcp::resolver resolver_;
  std::unique_ptr<asio::ip::tcp::socket> socket_;
  std::shared_ptr<Stream> pending_;
  std::vector<asio::ip::tcp::endpoint> endpoints_;
  // quic:// peers: their own resolver, addresses and client context.
  asio::ip::udp::resolver udpResolver_;
  std::vector<asio::ip::udp::endpoint> udpEndpoints_;
  std::shared_ptr<SSL_CTX> quic_;
  asio::steady_timer timer_;
  unsigned backoff_ = 0;
  std::uint64_t gen_ = 0;  // bumps on every attempt; stale callbacks compare it
  bool stopped_ = false;
  bool connected_ = false;
  std::string lastError_;
  Error attemptError_{""};
};

}  // namespace tv::overlay
