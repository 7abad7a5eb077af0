// ICMPv6 echo over a node's packet interface: a reader thread that answers
// echo requests and hands echo replies to the sender waiting for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "overlay/node/ipv6.h"
#include "overlay/node/node.h"

namespace tv::overlay::testing {

inline Bytes icmpEcho(const Address& src, const Address& dst, std::uint8_t type, std::uint16_t id, std::uint16_t seq,
                      std::size_t packetSize) {
  std::size_t icmpLen = packetSize > 48 ? packetSize - 40 : 8;
  Bytes icmp(icmpLen, 0);
  icmp[0] = type;
  icmp[4] = std::uint8_t(id >> 8);
  icmp[5] = std::uint8_t(id);
  icmp[6] = std::uint8_t(seq >> 8);
  icmp[7] = std::uint8_t(seq);
  for (std::size_t i = 8; i < icmp.size(); ++i) icmp[i] = std::uint8_t(i * 7 + seq);
  return icmp6Packet(src, dst, 64, std::move(icmp));
}

class Echoer {
 public:
  explicit Echoer(std::shared_ptr<Node> n) : n_(std::move(n)) {
    t_ = std::thread([this] { loop(); });
  }
  ~Echoer() {
    n_->close();
    t_.join();
  }

  // Sends one echo request and waits for its reply (same payload back).
  bool ping(const Address& dst, std::uint16_t seq, std::size_t size, std::chrono::milliseconds wait) {
    Bytes req = icmpEcho(n_->address(), dst, 128, kId, seq, size);
    if (!n_->write(req)) return false;
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, wait, [&] { return got_.count(seq) > 0; }) && sizes_[seq] == req.size();
  }
  // Whether the reply to seq has come, waiting for it up to `wait`.
  bool waitFor(std::uint16_t seq, std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, wait, [&] { return got_.count(seq) > 0; });
  }
  int requestsAnswered() {
    std::lock_guard lk(mu_);
    return answered_;
  }

  static constexpr std::uint16_t kId = 0x7476;

 private:
  void loop() {
    for (;;) {
      auto r = n_->read();
      if (!r) return;
      Bytes& p = *r;
      if (p.size() < 48 || p[6] != 58) continue;
      if (p[40] == 128) {
        Address src, dst;
        std::copy_n(p.begin() + 8, 16, src.begin());
        std::copy_n(p.begin() + 24, 16, dst.begin());
        Bytes body(p.begin() + 40, p.end());
        body[0] = 129;
        fillIcmp6Checksum(dst, src, body);
        Bytes reply(p.begin(), p.begin() + 40);
        std::copy(dst.begin(), dst.end(), reply.begin() + 8);
        std::copy(src.begin(), src.end(), reply.begin() + 24);
        reply[7] = 64;
        reply.insert(reply.end(), body.begin(), body.end());
        (void)n_->write(reply);
        std::lock_guard lk(mu_);
        ++answered_;
      } else if (p[40] == 129 && (p[44] << 8 | p[45]) == kId) {
        std::uint16_t seq = std::uint16_t(p[46] << 8 | p[47]);
        std::lock_guard lk(mu_);
        got_.insert(seq);
        sizes_[seq] = p.size();
        cv_.notify_all();
      }
    }
  }

  std::shared_ptr<Node> n_;
  std::thread t_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::uint16_t> got_;
  std::map<std::uint16_t, std::size_t> sizes_;
  int answered_ = 0;
};

}  // namespace tv::overlay::testing
