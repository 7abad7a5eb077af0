// The tunnel session: one running tunnel to one server. It owns the client's
// overlay node and, once started, a WireGuard device whose datagrams travel
// over that node and whose plaintext packets come from a packet stream (the
// system's virtual adapter). It also keeps the device's last error messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/packet_stream.h"
#include "base/peer_uri.h"
#include "base/result.h"
#include "overlay/network.h"
#include "profile/profile.h"
#include "vpn/session.h"
#include "wireguard/bind.h"
#include "wireguard/device.h"
#include "wireguard/logger.h"
#include "wireguard/packet_device.h"

namespace tv::engine {

// The overlay side of a session: the node with its stack.
using Overlay = overlay::Network;

// Peers as readPeers (base/peer_uri.h) gave them back from the profile.
using OverlayFactory = std::function<Result<std::shared_ptr<Overlay>>(std::span<const std::uint8_t> seed,
                                                                      const std::vector<PeerUri>& peers)>;
using DeviceFactory = std::function<std::unique_ptr<wireguard::Device>(
    std::shared_ptr<wireguard::PacketDevice> tun, std::shared_ptr<wireguard::Bind> bind, wireguard::Logger logger)>;

// The real overlay: our node and the userspace stack on its address.
OverlayFactory realOverlay();
// The real WireGuard device.
DeviceFactory realDevice();

struct Options {
  OverlayFactory newOverlay;  // empty: realOverlay()
  DeviceFactory newDevice;    // empty: realDevice()
  // How long Probe waits for the first handshake, and how often it looks.
  std::chrono::milliseconds probeLimit{90'000};
  std::chrono::milliseconds probeInterval{200};
};

inline constexpr std::size_t kMaxNotes = 16;

// The device's counters as a map: last_handshake_time_sec, tx_bytes and
// rx_bytes (Session::stats).
using StatMap = std::map<std::string, std::int64_t>;

// The counters in a device's configuration text, for a device that offers
// only that text: the lines last_handshake_time_sec, tx_bytes and rx_bytes,
// each a signed decimal number (anything else reads as 0, a value beyond the
// 64-bit range as the nearest limit); a later line replaces an earlier one,
// an absent line reads as 0.
wireguard::Device::Stats statsFromConfig(std::string_view text);

// The connection run drives it as a vpn::Session.
class Session final : public vpn::Session {
 public:
  // Validates the profile (once: the device's configuration text is made
  // here and kept for start), decodes the seed (64 hexadecimal digits) and
  // creates the overlay node with the profile's peers as read then.
  //   "неверная идентичность узла" - the seed is not 32 bytes of hex
  static Result<std::unique_ptr<Session>> create(std::string_view seed, const profile::Profile& p,
                                                 Options options = {});
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts WireGuard on the stream, which the session owns from now on in
  // every case (it is closed on failure).
  //   "сеанс остановлен или уже запущен" - closed or already started
  Status start(std::shared_ptr<PacketStream> stream) override;
  // Waits for the first handshake: polls the device, bounded by the probe
  // limit, and ends early when the session (or parent) ends.
  //   "WireGuard не установил handshake: <reason>"
  Status probe();
  Status probe(const Context& parent) override;
  // The device's counters; none before start() or when they cannot be read.
  std::optional<wireguard::Device::Stats> counters();
  // The same three counters as a map (empty when there are none).
  StatMap stats();
  // "Ygg IP: ...\nWireGuard handshake=...; sent=... received=...; TUN drops=...\n<stack>\n<notes>"
  std::string diagnostics() override;
  std::string address() const;
  // Idempotent, from any thread; ends a waiting Probe.
  void close() override;
  //   "туннель WireGuard остановился: <its last error>"
  vpn::ErrorChannel& failures() override { return failures_; }

  const profile::Profile& profile() const { return profile_; }

  struct Notes;

 private:
  Session(profile::Profile p, std::string config, std::shared_ptr<Overlay> node, Options options);

  std::mutex mu_;
  profile::Profile profile_;
  std::string config_;  // the device's configuration text, until a start succeeds
  std::shared_ptr<Overlay> node_;
  std::shared_ptr<wireguard::Device> wg_;
  std::shared_ptr<PacketStream> tun_;  // the system's side, for its drop count
  bool closed_ = false;
  std::shared_ptr<Notes> notes_;
  CancellableContext life_;
  Options options_;
  vpn::ErrorChannel failures_;
  // Waits for the started device to close and reports it when nobody asked.
  std::thread watcher_;
};

// Sessions made with Session::create and these options, for the connection
// run.
vpn::SessionFactory vpnSessionFactory(Options options = {});

}  // namespace tv::engine
