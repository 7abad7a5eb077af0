// A peer of the device: its handshake state, sessions, staged packets and
// timers. The methods are defined by concern: peer.cpp (lifecycle and
// sessions), send.cpp, receive.cpp and timers.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "wireguard/bind.h"
#include "wireguard/noise.h"
#include "wireguard/timers.h"

namespace tv::wireguard {

class DeviceImpl;

// At most this many packets wait per peer for a session; the oldest go first.
inline constexpr std::size_t kMaxStaged = 128;

// A packet waiting for a session, in a buffer ready to be sealed in place.
struct StagedPacket {
  std::vector<std::uint8_t> buf;  // header room, packet, room for padding and tag
  std::size_t len = 0;
};

struct Peer : std::enable_shared_from_this<Peer> {
  Peer(DeviceImpl& dev, const Key& publicKey);
  ~Peer();

  void start();
  void stop();

  // Sending (send.cpp).
  // Packets from the packet device, each with header room before it, sealed
  // and handed to the bind together (staged, when there is no session).
  struct OutPacket {
    std::uint8_t* buf;
    std::size_t len;
  };
  void sendPackets(std::span<const OutPacket> packets);
  void stagePacket(const std::uint8_t* packet, std::size_t len);
  void sendStaged();
  void sendKeepalive();
  void sendHandshakeInitiation(bool isRetry);
  void sendHandshakeResponse();
  void transmit(std::span<const std::span<const std::uint8_t>> datagrams, const EndpointPtr& ep, bool data,
                const char* what);

  // Sessions (peer.cpp); the ...Locked ones with mu held.
  bool keypairUsableLocked(const std::shared_ptr<Keypair>& kp) const;
  bool beginSessionLocked();
  void clearHandshakeLocked();
  void zeroKeysLocked();
  bool receivedWithKeypair(const std::shared_ptr<Keypair>& kp);
  void expireCurrentKeypairs();
  void zeroAndFlushAll();
  void setEndpoint(const EndpointPtr& ep);
  void keepKeyFreshSending();    // send.cpp
  void keepKeyFreshReceiving();  // receive.cpp

  // Timer events and handlers (timers.cpp).
  bool timersActive() const { return running.load(std::memory_order_acquire); }
  void timersDataSent();
  void timersDataReceived();
  void timersAnyAuthenticatedPacketSent();
  void timersAnyAuthenticatedPacketReceived();
  void timersHandshakeInitiated();
  void timersHandshakeComplete();
  void timersSessionDerived();
  void timersAnyAuthenticatedPacketTraversal();
  void expiredRetransmitHandshake();
  void expiredSendKeepalive();
  void expiredNewHandshake();
  void expiredZeroKeyMaterial();
  void expiredPersistentKeepalive();

  DeviceImpl& dev;
  const Key publicKey;
  const std::string name;

  std::mutex mu;  // everything below up to the atomics
  Handshake hs;
  std::shared_ptr<Keypair> current, previous, next;
  EndpointPtr endpoint;
  std::deque<StagedPacket> staged;
  int handshakeAttempts = 0;
  bool needAnotherKeepalive = false;
  bool sentLastMinuteHandshake = false;

  std::atomic<bool> running{false};
  std::atomic<std::uint64_t> rxBytes{0};
  std::atomic<std::uint64_t> txBytes{0};
  std::atomic<std::int64_t> lastHandshakeNs{0};
  std::atomic<std::uint16_t> keepaliveInterval{0};
  CookieGenerator cookies;

  Timer retransmitTimer;
  Timer sendKeepaliveTimer;
  Timer newHandshakeTimer;
  Timer zeroKeysTimer;
  Timer persistentKeepaliveTimer;
};

}  // namespace tv::wireguard
