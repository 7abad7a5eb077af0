// torvane overlay probe: joins the overlay with the given peers and reports
// our address, the first peering, the path to a target address, and the
// round-trip times of a few ICMPv6 echoes to it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "base/netaddr.h"
#include "base/text.h"
#include "cli/cli.h"
#include "cli/messages.h"
#include "overlay/node/ipv6.h"
#include "overlay/node/node.h"

namespace tv::cli {
namespace {

using namespace std::chrono;
using tv::overlay::Address;

Bytes echoRequest(const Address& src, const Address& dst, std::uint16_t id, std::uint16_t seq) {
  Bytes icmp(8 + 56, 0);
  icmp[0] = 128;
  icmp[4] = std::uint8_t(id >> 8);
  icmp[5] = std::uint8_t(id);
  icmp[6] = std::uint8_t(seq >> 8);
  icmp[7] = std::uint8_t(seq);
  for (std::size_t i = 8; i < icmp.size(); ++i) icmp[i] = std::uint8_t(i);
  return tv::overlay::icmp6Packet(src, dst, 64, std::move(icmp));
}

struct ProbeOptions {
  std::string seedHex;
  std::vector<std::string> peers;
  std::string target;
  int count = 4;
  int timeoutSec = 30;
};

// False when the command line is wrong.
bool parseProbe(Args args, ProbeOptions& o) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--seed" && i + 1 < args.size()) o.seedHex = args[++i];
    else if (a == "--peer" && i + 1 < args.size()) o.peers.push_back(args[++i]);
    else if (a == "--count" && i + 1 < args.size()) o.count = std::atoi(args[++i].c_str());
    else if (a == "--timeout" && i + 1 < args.size()) o.timeoutSec = std::atoi(args[++i].c_str());
    else if (!a.empty() && a[0] != '-' && o.target.empty()) o.target = a;
    else return false;
  }
  return !o.target.empty() && !o.peers.empty() && o.count >= 0 && o.timeoutSec > 0;
}

// The target as a node address (200::/8), or nothing.
std::optional<Address> nodeAddress(const std::string& text) {
  auto ip = IpAddr::parse(text);
  if (!ip || !ip->is6() || !ip->isOverlay() || ip->bytes()[0] != 0x02) return std::nullopt;
  return ip->bytes();
}

// Our node with the given seed (none: a fresh key), or a message on stderr.
std::shared_ptr<tv::overlay::Node> startNode(const ProbeOptions& o) {
  Bytes seed;
  if (!o.seedHex.empty()) {
    auto s = hexDecode(o.seedHex);
    if (!s) {
      std::cerr << kTextBadNodeKey << "\n";
      return nullptr;
    }
    seed = *s;
  }
  auto node = tv::overlay::makeNode(seed, o.peers);
  if (!node) {
    std::cerr << (node.error().is(tv::overlay::kBadNodeSeed) ? kTextBadNodeKey : displayText(node.error().message()))
              << "\n";
    return nullptr;
  }
  return *node;
}

// The echoes in flight and the replies to them, which come in on a thread
// of their own.
class Echoes {
 public:
  Echoes(std::shared_ptr<tv::overlay::Node> n, const Address& dst)
      : n_(std::move(n)), dst_(dst), id_(std::uint16_t(std::random_device{}())) {
    reader_ = std::thread([this] { readReplies(); });
  }
  ~Echoes() { join(); }

  // Waits for the reader, which ends once the node is closed.
  void join() {
    if (reader_.joinable()) reader_.join();
  }

  void send(std::uint16_t seq) {
    auto pkt = echoRequest(n_->address(), dst_, id_, seq);
    {
      std::lock_guard lk(mu_);
      sent_[seq] = steady_clock::now();
    }
    if (auto w = n_->write(pkt); !w)
      std::cerr << kTextProbeWriteFailed << displayText(w.error().message()) << std::endl;
  }

  bool allAnswered() {
    std::lock_guard lk(mu_);
    return sent_.empty();
  }

  int replies() const { return replies_.load(); }

 private:
  void readReplies() {
    for (;;) {
      auto p = n_->read();
      if (!p) return;
      const Bytes& b = *p;
      if (b.size() < 48 || b[6] != 58 || b[40] != 129) continue;
      if (!std::equal(dst_.begin(), dst_.end(), b.begin() + 8)) continue;
      std::uint16_t id = std::uint16_t(b[44] << 8 | b[45]), seq = std::uint16_t(b[46] << 8 | b[47]);
      if (id != id_) continue;
      std::lock_guard lk(mu_);
      auto it = sent_.find(seq);
      if (it == sent_.end()) continue;
      double rtt = duration<double, std::milli>(steady_clock::now() - it->second).count();
      sent_.erase(it);
      char line[128];
      std::snprintf(line, sizeof line, kTextProbeEchoReply, seq, rtt);
      std::cout << line << std::endl;
      ++replies_;
    }
  }

  std::shared_ptr<tv::overlay::Node> n_;
  Address dst_;
  const std::uint16_t id_;
  std::mutex mu_;
  std::map<std::uint16_t, steady_clock::time_point> sent_;
  std::atomic<int> replies_{0};
  std::thread reader_;
};

// One probe from joining until the echoes are answered or time runs out,
// looked at every 50 ms.
class Probe {
 public:
  Probe(const ProbeOptions& o, std::shared_ptr<tv::overlay::Node> n, const Address& dst)
      : o_(o), n_(std::move(n)), dst_(dst), start_(steady_clock::now()), echoes_(n_, dst) {}

  int run() {
    int rc = loop();
    std::string why;
    for (const auto& p : n_->peers())
      if (!p.lastError.empty()) why = p.lastError;
    n_->close();
    echoes_.join();
    return outcome(rc, why);
  }

 private:
  long long ms(steady_clock::time_point t) const { return duration_cast<milliseconds>(t - start_).count(); }

  // kOk once done early, kFailed when the time ran out.
  int loop() {
    const auto deadline = start_ + seconds(o_.timeoutSec);
    while (steady_clock::now() < deadline) {
      auto now = steady_clock::now();
      if (!peered_) checkPeering(now);
      if (peered_ && !pathKnown_) {
        findPath(now);
        if (pathKnown_ && o_.count == 0) return kOk;
      }
      if (pathKnown_ && nextSeq_ <= o_.count && now - lastEcho_ >= seconds(1)) {
        echoes_.send(std::uint16_t(nextSeq_));
        ++nextSeq_;
        lastEcho_ = now;
      }
      if (pathKnown_ && nextSeq_ > o_.count && echoes_.allAnswered()) return kOk;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return kFailed;
  }

  void checkPeering(steady_clock::time_point now) {
    for (const auto& p : n_->peers()) {
      if (p.up) {
        std::cout << kTextProbePeeringUp << p.uri << kTextProbeAfter << ms(now) << kTextProbeMs << std::endl;
        peered_ = true;
        return;
      }
    }
  }

  // Prints the path once the target's key is known; asks for it at most
  // once a second until then.
  void findPath(steady_clock::time_point now) {
    auto key = n_->keyForAddress(dst_);
    if (!key) {
      if (now - lastLookup_ >= seconds(1)) {
        n_->lookupAddress(dst_);
        lastLookup_ = now;
      }
      return;
    }
    auto path = n_->pathTo(*key);
    std::string coords = "[";
    if (path)
      for (std::size_t i = 0; i < path->size(); ++i) coords += (i ? " " : "") + std::to_string((*path)[i]);
    coords += "]";
    std::cout << kTextProbePathTo << o_.target << " " << coords << kTextProbeAfter << ms(now) << kTextProbeMs
              << std::endl;
    pathKnown_ = true;
  }

  // The closing lines: what was missing, or how many echoes came back.
  int outcome(int rc, const std::string& why) {
    if (!peered_) {
      // The links' errors may carry a peer's own words (a QUIC close reason).
      std::cerr << kTextProbeNoPeering << (why.empty() ? "" : ": " + displayText(why)) << "\n";
    } else if (!pathKnown_) {
      std::cerr << kTextProbeNoPath << o_.target << "\n";
    } else if (o_.count > 0) {
      char line[64];
      std::snprintf(line, sizeof line, kTextProbeAnswered, echoes_.replies(), o_.count);
      std::cout << line << std::endl;
      if (echoes_.replies() > 0) rc = kOk;
    }
    return rc;
  }

  const ProbeOptions& o_;
  std::shared_ptr<tv::overlay::Node> n_;
  Address dst_;
  const steady_clock::time_point start_;
  Echoes echoes_;
  bool peered_ = false;
  bool pathKnown_ = false;
  int nextSeq_ = 1;
  steady_clock::time_point lastLookup_{};
  steady_clock::time_point lastEcho_{};
};

int probe(Args args) {
  ProbeOptions o;
  if (!parseProbe(args, o)) return usage("overlay", "probe");
  auto dst = nodeAddress(o.target);
  if (!dst) {
    std::cerr << kTextProbeNotNodeAddress << "\n";
    return kUsage;
  }
  auto n = startNode(o);
  if (!n) return kFailed;
  std::cout << kTextProbeAddress << n->addressText() << std::endl;
  return Probe(o, n, *dst).run();
}

const bool reg = registerCommand(
    {"overlay", "probe", "[--seed HEX] [--count N] [--timeout SEC] --peer URI... ADDRESS", kHelpOverlayProbe, probe});

}  // namespace
}  // namespace tv::cli
