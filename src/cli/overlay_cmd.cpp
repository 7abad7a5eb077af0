// torvane overlay probe: joins the overlay with the given peers and reports
// our address, the first peering, the path to a target address, and the
// round-trip times of a few ICMPv6 echoes to it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/netaddr.h"
#include "base/text.h"
#include "cli/cli.h"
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

int probe(Args args) {
  std::string seedHex;
  std::vector<std::string> peers;
  std::string target;
  int count = 4;
  int timeoutSec = 30;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--seed" && i + 1 < args.size()) seedHex = args[++i];
    else if (a == "--peer" && i + 1 < args.size()) peers.push_back(args[++i]);
    else if (a == "--count" && i + 1 < args.size()) count = std::atoi(args[++i].c_str());
    else if (a == "--timeout" && i + 1 < args.size()) timeoutSec = std::atoi(args[++i].c_str());
    else if (!a.empty() && a[0] != '-' && target.empty()) target = a;
    else return usage("overlay", "probe");
  }
  if (target.empty() || peers.empty() || count < 0 || timeoutSec <= 0) return usage("overlay", "probe");
  auto ip = IpAddr::parse(target);
  if (!ip || !ip->is6() || !ip->isOverlay() || ip->bytes()[0] != 0x02) {
    std::cerr << "ADDRESS must be an overlay node address (200::/8)\n";
    return kUsage;
  }
  Bytes seed;
  if (!seedHex.empty()) {
    auto s = hexDecode(seedHex);
    if (!s) {
      std::cerr << "неверный ключ узла Yggdrasil\n";
      return kFailed;
    }
    seed = *s;
  }
  auto node = tv::overlay::makeNode(seed, peers);
  if (!node) {
    std::cerr << node.error().message() << "\n";
    return kFailed;
  }
  auto n = *node;
  Address dst = ip->bytes();
  std::cout << "address " << n->addressText() << std::endl;

  const auto start = steady_clock::now();
  const auto deadline = start + seconds(timeoutSec);
  auto ms = [&](steady_clock::time_point t) { return duration_cast<milliseconds>(t - start).count(); };

  // Replies are read on their own thread.
  std::mutex mu;
  std::map<std::uint16_t, steady_clock::time_point> sent;
  std::atomic<int> replies{0};
  const std::uint16_t echoId = std::uint16_t(std::random_device{}());
  std::thread reader([&] {
    for (;;) {
      auto p = n->read();
      if (!p) return;
      const Bytes& b = *p;
      if (b.size() < 48 || b[6] != 58 || b[40] != 129) continue;
      if (!std::equal(dst.begin(), dst.end(), b.begin() + 8)) continue;
      std::uint16_t id = std::uint16_t(b[44] << 8 | b[45]), seq = std::uint16_t(b[46] << 8 | b[47]);
      if (id != echoId) continue;
      std::lock_guard lk(mu);
      auto it = sent.find(seq);
      if (it == sent.end()) continue;
      double rtt = duration<double, std::milli>(steady_clock::now() - it->second).count();
      sent.erase(it);
      char line[128];
      std::snprintf(line, sizeof line, "echo reply seq %u time %.2f ms", seq, rtt);
      std::cout << line << std::endl;
      ++replies;
    }
  });

  bool peered = false, pathKnown = false;
  int nextSeq = 1;
  auto lastLookup = steady_clock::time_point{};
  auto lastEcho = steady_clock::time_point{};
  int rc = kFailed;
  while (steady_clock::now() < deadline) {
    auto now = steady_clock::now();
    if (!peered) {
      for (const auto& p : n->peers()) {
        if (p.up) {
          std::cout << "peering up " << p.uri << " after " << ms(now) << " ms" << std::endl;
          peered = true;
          break;
        }
      }
    }
    if (peered && !pathKnown) {
      if (auto key = n->keyForAddress(dst)) {
        auto path = n->pathTo(*key);
        std::string coords = "[";
        if (path)
          for (std::size_t i = 0; i < path->size(); ++i) coords += (i ? " " : "") + std::to_string((*path)[i]);
        coords += "]";
        std::cout << "path to " << target << " " << coords << " after " << ms(now) << " ms" << std::endl;
        pathKnown = true;
        if (count == 0) {
          rc = kOk;
          break;
        }
      } else if (now - lastLookup >= seconds(1)) {
        n->lookupAddress(dst);
        lastLookup = now;
      }
    }
    if (pathKnown && nextSeq <= count && now - lastEcho >= seconds(1)) {
      auto pkt = echoRequest(n->address(), dst, echoId, std::uint16_t(nextSeq));
      {
        std::lock_guard lk(mu);
        sent[std::uint16_t(nextSeq)] = steady_clock::now();
      }
      if (auto w = n->write(pkt); !w) std::cerr << "write: " << w.error().message() << std::endl;
      ++nextSeq;
      lastEcho = now;
    }
    if (pathKnown && nextSeq > count) {
      std::lock_guard lk(mu);
      if (sent.empty()) {
        rc = kOk;
        break;
      }
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  std::string why;
  for (const auto& p : n->peers())
    if (!p.lastError.empty()) why = p.lastError;
  n->close();
  reader.join();
  if (!peered) {
    std::cerr << "no peering" << (why.empty() ? "" : ": " + why) << "\n";
  } else if (!pathKnown) {
    std::cerr << "no path to " << target << "\n";
  } else if (count > 0) {
    std::cout << replies.load() << " of " << count << " echoes answered" << std::endl;
    if (replies.load() > 0) rc = kOk;
  }
  return rc;
}

const bool reg = registerCommand({"overlay", "probe", "[--seed HEX] [--count N] [--timeout SEC] --peer URI... ADDRESS",
                                  "join the overlay and check the path and echoes to an address", probe});

}  // namespace
}  // namespace tv::cli
