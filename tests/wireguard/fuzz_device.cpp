// A real device's receive path, fed datagrams that look the part: a known
// message type at the size that type requires, with valid macs when the
// input asks, and transport messages for the session the harness holds with
// the device (sealed with its keys when the input asks), so that what follows
// the length checks gets the input: the handshake worker, cookie replies,
// transport opening, the replay window, and the checks on the packet inside.
// Whatever reaches the packet device must come from the peer's allowed
// addresses and be exactly as long as its IP header says.
//
// The harness is the peer: it made a handshake with the device at start-up
// and holds the initiator's keypair. After each input it sends an initiation
// from another port that the device refuses with a log line of its own;
// handshake messages are handled in order, so once that line is logged the
// input has been dealt with.
//
// Input: [ctl][body…]. ctl & 3: the type - 1 (initiation, response, cookie
// reply, transport); & 4: macs filled in (handshake messages) or the body
// sealed in the session (transport); & 8: the receiver index of the session;
// & 16 (sealed transport): the counter taken from the body's first 8 bytes
// instead of the next one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "mem_net.h"
#include "support/manual_clock.h"
#include "wireguard/device.h"
#include "wireguard/noise.h"

using namespace tv;
using namespace tv::wireguard;
using namespace tv::wireguard::testing;

namespace {

constexpr std::uint16_t kPeerPort = 5555;  // where the harness's datagrams come from
constexpr std::uint16_t kMarkerPort = 9;   // where the end-of-input marker comes from
constexpr std::uint32_t kPeerIndex = 0x1234;
constexpr std::size_t kTunMtu = 1420;
const std::array<std::uint8_t, 4> kPeerV4{10, 0, 0, 1};
const std::array<std::uint8_t, 16> kPeerV6 = IpAddr::parse("fd00::1")->bytes();

Identity fixedIdentity(std::uint8_t base) {
  Identity id;
  for (std::size_t i = 0; i < id.priv.size(); ++i) id.priv[i] = std::uint8_t(base + i);
  crypto::clamp(id.priv);
  crypto::publicKey(id.pub, id.priv);
  id.present = true;
  return id;
}

struct World {
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  MemNetwork net;
  std::shared_ptr<MemTun> tun = std::make_shared<MemTun>(int(kTunMtu), false);
  std::shared_ptr<MemBind> bind = std::make_shared<MemBind>(net);
  std::unique_ptr<Device> dev;
  Identity self = fixedIdentity(0x01);  // the device
  Identity peer = fixedIdentity(0x80);  // the harness
  CookieGenerator macs;                 // the peer's macs for messages to the device
  std::unique_ptr<Keypair> session;

  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t markersSeen = 0;
  std::uint64_t markersSent = 0;
  const std::string markerLine = "Received invalid initiation message from 127.0.0.1:" + std::to_string(kMarkerPort);

  World() {
    Logger log;
    log.verbose = [this](std::string_view line) {
      if (line != markerLine) return;
      std::lock_guard l(mu);
      ++markersSeen;
      cv.notify_all();
    };
    log.error = [](std::string_view) {};
    DeviceOptions opts;
    opts.clock = clock;
    dev = Device::create(tun, bind, log, opts);
    if (!dev->ipcSet("private_key=" + hexEncode(self.priv) + "\npublic_key=" + hexEncode(peer.pub) +
                     "\nallowed_ip=10.0.0.1/32\nallowed_ip=fd00::1/128\n") ||
        !dev->up())
      std::abort();
    macs.init(self.pub);
    handshake();
    // The first message in the new session confirms it to the device.
    sendSealed({}, session->sendNonce++);
    waitForMarker();
  }

  void handshake() {
    Handshake hs;
    hs.remoteStatic = self.pub;
    hs.precompute(peer);
    std::uint8_t ts[kTimestampSize];
    tai64n(clock->wallNow(), ts);
    Bytes init(kInitiationSize);
    if (!createInitiation(peer, hs, kPeerIndex, ts, init.data())) std::abort();
    macs.addMacs(init, clock->now());
    bind->inject(init, kPeerPort);
    if (!eventually([&] { return bind->countSent(kMessageResponse, kResponseSize) == 1; })) std::abort();
    Bytes resp;
    for (auto& d : bind->sentCopy())
      if (d.size() == kResponseSize && d[0] == kMessageResponse) resp = d;
    std::uint32_t deviceIndex = readLe32(resp.data() + response::kSender);
    SessionKeys keys;
    if (!consumeResponse(peer, hs, resp.data()) || !deriveSession(hs, keys)) std::abort();
    session = std::make_unique<Keypair>(keys, clock->now(), kPeerIndex, deviceIndex);
  }

  void sendSealed(std::span<const std::uint8_t> plain, std::uint64_t counter) {
    std::size_t len = plain.size() + paddingFor(plain.size(), kTunMtu);
    Bytes buf(kTransportHeaderSize + len + crypto::kTagSize, 0);
    std::copy(plain.begin(), plain.end(), buf.begin() + kTransportHeaderSize);
    buf.resize(sealTransport(*session, counter, buf.data(), len));
    bind->inject(std::move(buf), kPeerPort);
  }

  // An initiation with good macs but nothing the device can open.
  void sendMarker() {
    Bytes m(kInitiationSize, 0);
    writeLe32(m.data(), kMessageInitiation);
    writeLe32(m.data() + initiation::kSender, std::uint32_t(++markersSent));
    macs.addMacs(m, clock->now());
    bind->inject(std::move(m), kMarkerPort);
  }

  void waitForMarker() {
    sendMarker();
    std::unique_lock l(mu);
    cv.wait(l, [&] { return markersSeen == markersSent; });
  }

  // What the device wrote to its packet device.
  void checkWritten() {
    while (tun->fromDevice.size() > 0) {
      auto p = tun->fromDevice.pop();
      if (!p || p->empty()) std::abort();
      const Bytes& q = *p;
      if ((q[0] >> 4) == 4) {
        if (q.size() < 20 || (std::size_t(q[2]) << 8 | q[3]) != q.size() ||
            !std::equal(kPeerV4.begin(), kPeerV4.end(), q.begin() + 12))
          std::abort();
      } else if ((q[0] >> 4) == 6) {
        if (q.size() < 40 || (std::size_t(q[4]) << 8 | q[5]) + 40 != q.size() ||
            !std::equal(kPeerV6.begin(), kPeerV6.end(), q.begin() + 8))
          std::abort();
      } else {
        std::abort();
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* w = new World();
  if (size < 1) return 0;
  std::uint8_t ctl = data[0];
  std::span<const std::uint8_t> body(data + 1, size - 1);
  auto type = MessageType(1 + (ctl & 3));
  bool macs = ctl & 4, known = ctl & 8;
  std::uint32_t deviceIndex = w->session->remoteIndex;  // the device's index of the session

  if (type == kMessageTransport && macs) {
    std::uint64_t counter;
    if ((ctl & 16) && body.size() >= 8) {
      counter = readLe64(body.data());
      body = body.subspan(8);
      // Later messages stay ahead of the device's replay window.
      if (counter < kRejectAfterMessages && counter >= w->session->sendNonce) w->session->sendNonce = counter + 1;
    } else {
      counter = w->session->sendNonce++;
    }
    if (body.size() + kTransportOverhead + kPaddingMultiple <= 65535) w->sendSealed(body, counter);
  } else {
    std::size_t n = type == kMessageInitiation    ? kInitiationSize
                    : type == kMessageResponse    ? kResponseSize
                    : type == kMessageCookieReply ? kCookieReplySize
                                                  : std::max(kMinMessageSize, 4 + body.size());
    Bytes m(n, 0);
    writeLe32(m.data(), type);
    std::copy_n(body.begin(), std::min(body.size(), n - 4), m.begin() + 4);
    if (known) {
      std::size_t at = type == kMessageResponse      ? response::kReceiver
                       : type == kMessageCookieReply ? cookie::kReceiver
                                                     : transport::kReceiver;
      if (type != kMessageInitiation) writeLe32(m.data() + at, deviceIndex);
    }
    if (macs && (type == kMessageInitiation || type == kMessageResponse)) w->macs.addMacs(m, w->clock->now());
    w->bind->inject(std::move(m), kPeerPort);
  }
  w->waitForMarker();
  w->checkWritten();
  if (w->dev->closed()) std::abort();
  return 0;
}
