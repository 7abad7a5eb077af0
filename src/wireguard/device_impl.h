// Internals of the WireGuard device shared by its source files: device.cpp
// (lifecycle), send.cpp (which starts with the data path's threads, queues
// and lock order), receive.cpp, peers.cpp and uapi.cpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/once.h"
#include "wireguard/allowed_ips.h"
#include "wireguard/device.h"
#include "wireguard/index_table.h"
#include "wireguard/noise.h"
#include "wireguard/peer.h"
#include "wireguard/rate_limiter.h"
#include "wireguard/timers.h"

namespace tv::wireguard {

// Packets are at most this long; buffers hold one with header room in front
// and room for padding and the tag behind.
inline constexpr std::size_t kMaxPacket = 65535;
inline constexpr std::size_t kBufferSize = kTransportHeaderSize + kMaxPacket + kPaddingMultiple + crypto::kTagSize;
inline constexpr std::size_t kDefaultMtu = 1420;

// The IP header fields the device reads: the fixed header's size, the length
// field, the source and the destination address.
namespace ipv4 {
inline constexpr std::size_t kHeaderSize = 20, kTotalLength = 2, kSource = 12, kDestination = 16;
}
namespace ipv6 {
inline constexpr std::size_t kHeaderSize = 40, kPayloadLength = 4, kSource = 8, kDestination = 24;
}

class DeviceImpl final : public Device {
 public:
  DeviceImpl(std::shared_ptr<PacketDevice> tun, std::shared_ptr<Bind> bind, Logger logger, DeviceOptions options);
  ~DeviceImpl() override;

  Status ipcSet(std::string_view text) override;
  Result<std::string> ipcGet() override;
  Result<Stats> stats() override;
  Status up() override;
  Status down() override;
  void close() override;
  bool closed() const override { return closed_.load(); }
  void wait() override;

  // Shared with peers.
  void verbose(const std::string& line) const;
  void error(const std::string& line) const;
  Identity identity() const;
  Clock& clock() const { return *clock_; }
  std::size_t mtu() const { return mtu_.load(std::memory_order_relaxed); }
  Clock::Duration jitter() const;

  IndexTable indexes;
  AllowedIps allowedIps;
  TimerService timers;
  std::shared_ptr<Bind> bind;

 private:
  friend struct Peer;
  struct HandshakeItem {
    std::vector<std::uint8_t> msg;
    EndpointPtr source;
  };

  // Loops: the packet device (send.cpp), its events (device.cpp), the bind's
  // receive functions and the handshake queue (receive.cpp).
  void readLoop();
  void eventLoop();
  void receiveLoop(ReceiveFunc fn);
  void handshakeLoop();
  // What a batch received from one peer under one keypair: the peer's
  // bookkeeping (timers, endpoint, counters) is done once per batch.
  struct Received {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;
    EndpointPtr source;  // of the last message
    std::uint64_t bytes = 0;
    bool data = false;
  };
  void handleTransport(std::uint8_t* msg, std::size_t size, const EndpointPtr& source,
                       std::vector<std::span<const std::uint8_t>>& writes, std::vector<Received>& seen,
                       Clock::TimePoint now);
  void afterReceiving(std::vector<Received>& seen);
  void handleHandshake(HandshakeItem& item);
  bool underLoad();

  // Bring-up (device.cpp).
  Status bindUpdateLocked();  // netMu_ held
  void bindCloseLocked();     // netMu_ held
  void startPeersAfterUp();
  void stopAllPeers();

  // Configuration (uapi.cpp; setPrivateKey in device.cpp).
  struct IpcState;
  Status ipcLine(IpcState& st, std::string_view key, std::string_view value);
  Status ipcBeginPeer(IpcState& st, std::string_view value);
  Status ipcDeviceLine(std::string_view key, std::string_view value);
  Status ipcPeerLine(IpcState& st, std::string_view key, std::string_view value);
  void ipcPeerDone(IpcState& st);
  Status setPrivateKey(const Key& k);

  // The peer map (peers.cpp).
  std::shared_ptr<Peer> lookupPeer(const Key& pub) const;
  std::shared_ptr<Peer> newPeer(const Key& pub);
  void removePeer(const Key& pub);
  void removeAllPeers();
  std::vector<std::shared_ptr<Peer>> peerList() const;  // a snapshot, in key order

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<PacketDevice> tun_;
  Logger logger_;
  DeviceOptions options_;
  std::atomic<std::size_t> mtu_{kDefaultMtu};

  mutable std::shared_mutex identityMu_;
  Identity identity_;
  CookieChecker cookieChecker_;
  RateLimiter rateLimiter_;

  mutable std::shared_mutex peersMu_;
  std::map<Key, std::shared_ptr<Peer>> peers_;
  std::vector<Key> peerOrder_;

  std::mutex stateMu_;  // up/down/close
  std::atomic<bool> up_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> closing_{false};
  std::mutex ipcMu_;

  std::mutex netMu_;  // the bind, its port and mark, the receive threads
  std::uint16_t port_ = 0;
  std::uint32_t fwmark_ = 0;
  std::vector<std::thread> receivers_;
  std::mutex retryMu_;
  std::condition_variable retryCv_;
  bool receiversStopping_ = false;

  std::mutex hqMu_;
  std::condition_variable hqCv_;
  std::deque<HandshakeItem> hq_;  // at most options_.handshakeQueueSize
  bool hqStop_ = false;
  std::atomic<std::int64_t> underLoadUntil_{0};

  std::thread readThread_;
  std::thread eventThread_;
  std::thread handshakeThread_;
  std::mutex closerMu_;
  std::thread closerThread_;
  Once closeOnce_;
  std::mutex doneMu_;
  std::condition_variable doneCv_;
};

}  // namespace tv::wireguard
