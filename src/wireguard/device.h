// A userspace WireGuard device.
//
// It moves IP packets between a PacketDevice (plaintext) and a Bind (encrypted
// UDP datagrams), and is configured and read back with the cross-platform
// text configuration ("private_key=...", "public_key=...", ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "wireguard/bind.h"
#include "base/clock.h"
#include "wireguard/logger.h"
#include "wireguard/packet_device.h"

namespace tv::wireguard {

// Errors of ipcSet/ipcGet read "IPC error <code>: <message>"; the code
// (negative errno as in the text protocol: -22, -71, -98, -5) is ipcErrorCode().
int ipcErrorCode(const Error& e);

struct DeviceOptions {
  std::shared_ptr<Clock> clock;  // default: the system clock
  // Handshake messages waiting to be processed, and the queue length from
  // which the device counts as under load (then it answers with cookies).
  std::size_t handshakeQueueSize = 1024;
  std::size_t underLoadThreshold = 128;
};

class Device {
 public:
  // Starts reading the packet device and its events at once; never fails.
  static std::unique_ptr<Device> create(std::shared_ptr<PacketDevice> tun, std::shared_ptr<Bind> bind, Logger logger,
                                        DeviceOptions options = {});
  virtual ~Device() = default;

  // Applies configuration lines one by one; stops at the first bad line
  // (earlier lines stay applied). An empty line ends the input.
  virtual Status ipcSet(std::string_view text) = 0;
  virtual Result<std::string> ipcGet() = 0;

  // The counters a status display needs, read without writing out any key
  // (ipcGet's text holds the private and preshared keys).
  struct Stats {
    std::int64_t lastHandshakeSec = 0;  // the latest over all peers; 0: none yet
    std::int64_t txBytes = 0;           // summed over all peers
    std::int64_t rxBytes = 0;
  };
  virtual Result<Stats> stats() = 0;

  // Opens the bind on the configured port and starts the peers.
  virtual Status up() = 0;
  virtual Status down() = 0;
  // Stops all work, closes the packet device and the bind. Once.
  virtual void close() = 0;
  // True once the device has closed (also when it closed itself after a
  // packet-device read error).
  virtual bool closed() const = 0;
  // Blocks until the device has closed.
  virtual void wait() = 0;
};

}  // namespace tv::wireguard
