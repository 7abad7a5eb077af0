#include "overlay/node/packet.h"

#include <algorithm>
#include <string>

namespace tv::overlay {

Bytes makePacketTooBig(std::span<const std::uint8_t> packet, std::uint32_t mtu) {
  // Expects a packet with a full IPv6 header, since both addresses are read from it. The MTU is
  // written high byte first: 1280 becomes 0, 0, 5, 0.
  std::size_t quote = std::min(kPacketTooBigQuote, packet.size());
  Bytes icmp(8 + quote, 0);
  icmp[0] = 2;
  icmp[4] = std::uint8_t(mtu >> 24);
  icmp[5] = std::uint8_t(mtu >> 16);
  icmp[6] = std::uint8_t(mtu >> 8);
  icmp[7] = std::uint8_t(mtu);
  std::copy_n(packet.begin(), quote, icmp.begin() + 8);
  // From the dropped packet's destination back to its source.
  return icmp6Packet(packet.subspan(24, 16), packet.subspan(8, 16), 255, std::move(icmp));
}

PacketCore::PacketCore(const Identity& id, PacketOptions opts, Hooks hooks)
    : id_(id),
      addr_(addressForKey(id.publicKey())),
      subnet_(subnetForKey(id.publicKey())),
      mtu_(opts.mtu),
      limits_{opts.pendingPackets, opts.pendingBytes, opts.pendingTime},
      clock_(opts.clock ? std::move(opts.clock) : systemClock()),
      hooks_(std::move(hooks)),
      sessions_(id,
                SessionManager::Hooks{hooks_.sendTraffic,
                                      [this](const Key& k, std::span<const std::uint8_t> m) { onMessage(k, m); }},
                limits_, clock_) {}

namespace {
Address addrAt(std::span<const std::uint8_t> p, std::size_t off) {
  Address a;
  std::copy_n(p.begin() + off, 16, a.begin());
  return a;
}
Subnet subnetAt(std::span<const std::uint8_t> p, std::size_t off) {
  Subnet s;
  std::copy_n(p.begin() + off, 8, s.begin());
  return s;
}
}  // namespace

// Uses no object state, so Node::write() can call it on the writer's thread. The length test comes
// first because the later ones read up to byte 40, and write() relies on it having passed.
Status PacketCore::checkOutgoing(std::span<const std::uint8_t> p, const Address& self) {
  if (p.size() < kIpv6HeaderSize || (p[0] >> 4) != 6) return Error("not an IPv6 packet");
  if (p.size() > kMaxPacketSize) return Error("oversized message");
  Address src = addrAt(p, 8);
  Subnet ours = subnetOfAddress(self);
  if (src != self && !(isSubnetAddress(src) && subnetAt(p, 8) == ours)) return Error("invalid source address");
  if (!isNodeAddress(p.subspan(24)) && !isSubnetAddress(p.subspan(24))) return Error("invalid destination address");
  return {};
}

void PacketCore::sendPacket(const Key& key, std::span<const std::uint8_t> packet) {
  if (hooks_.congested && hooks_.congested(key)) {
    ++congestionDrops_;
    return;
  }
  sessions_.send(key, 1, packet);
}

void PacketCore::queue(Waiting& w, Bytes packet) {
  w.bytes += packet.size();
  w.packets.emplace_back(now(), std::move(packet));
  // The oldest packets go first, but the byte limit alone does not remove the last one. With a
  // limit of 1000 bytes, two packets of 600 leave the second, while a single one of 1500 stays.
  while (w.packets.size() > limits_.packets || (w.bytes > limits_.bytes && w.packets.size() > 1)) {
    w.bytes -= w.packets.front().second.size();
    w.packets.pop_front();
  }
}

void PacketCore::write(Bytes& packet) {
  auto t = now();
  if (isNodeAddress(std::span(packet).subspan(24))) {
    Address dst = addrAt(packet, 24);
    if (auto it = byAddr_.find(dst); it != byAddr_.end() && t < it->second.expires) {
      it->second.expires = t + Clock::Duration(kAddressTimeout);
      sendPacket(it->second.key, packet);
      return;
    }
    queue(waitAddr_[dst], std::move(packet));
    hooks_.lookup(partialKeyForAddress(dst));
  } else {
    Subnet dst = subnetAt(packet, 24);
    if (auto it = bySubnet_.find(dst); it != bySubnet_.end() && t < it->second.expires) {
      it->second.expires = t + Clock::Duration(kAddressTimeout);
      sendPacket(it->second.key, packet);
      return;
    }
    queue(waitSubnet_[dst], std::move(packet));
    hooks_.lookup(partialKeyForSubnet(dst));
  }
}

const PacketCore::Derived& PacketCore::derived(const Key& key) {
  if (!derived_ || derived_->key != key) {
    Address a = addressForKey(key);
    derived_ = Derived{key, a, subnetOfAddress(a)};
  }
  return *derived_;
}

void PacketCore::learn(const Key& key) {
  auto t = now();
  const Derived d = derived(key);
  const Address& a = d.addr;
  const Subnet& s = d.subnet;
  auto expires = t + Clock::Duration(kAddressTimeout);
  // Nearly every packet comes from a key already known: its mappings only
  // get a new expiry, and nothing waits for it.
  if (auto ai = byAddr_.find(a); ai != byAddr_.end() && ai->second.key == key && !waitAddr_.count(a)) {
    if (auto si = bySubnet_.find(s); si != bySubnet_.end() && si->second.key == key && !waitSubnet_.count(s)) {
      ai->second.expires = expires;
      si->second.expires = expires;
      return;
    }
  }
  byAddr_[a] = Mapping{key, expires};
  bySubnet_[s] = Mapping{key, expires};
  auto flush = [&](auto& waitMap, const auto& k) {
    auto it = waitMap.find(k);
    if (it == waitMap.end()) return;
    Waiting w = std::move(it->second);
    waitMap.erase(it);
    for (auto& [when, p] : w.packets)
      if (t - when <= limits_.age) sendPacket(key, p);
  };
  flush(waitAddr_, a);
  flush(waitSubnet_, s);
}

void PacketCore::handlePathFound(const Key& key) { learn(key); }

void PacketCore::handleTraffic(const Key& source, std::span<const std::uint8_t> payload) {
  sessions_.handleData(source, payload);
}

void PacketCore::onMessage(const Key& source, std::span<const std::uint8_t> msg) {
  if (msg.empty()) return;
  if (msg[0] == 1) onPacket(source, msg.subspan(1));
  else if (msg[0] == 2) onProto(source, msg.subspan(1));
}

void PacketCore::onPacket(const Key& source, std::span<const std::uint8_t> p) {
  if (p.size() < kIpv6HeaderSize || (p[0] >> 4) != 6) return;
  if (p.size() > mtu_) {
    Bytes ptb = makePacketTooBig(p, std::uint32_t(mtu_));
    sendPacket(source, ptb);
    return;
  }
  Address dst = addrAt(p, 24);
  if (dst != addr_ && !(isSubnetAddress(dst) && subnetAt(p, 24) == subnet_)) return;
  learn(source);
  Address src = addrAt(p, 8);
  const Derived& from = derived(source);
  if (src != from.addr && !(isSubnetAddress(src) && subnetAt(p, 8) == from.subnet)) return;
  hooks_.deliver(p);
}

void PacketCore::onProto(const Key& source, std::span<const std::uint8_t> b) {
  if (b.empty()) return;
  Bytes reply{2};
  if (b[0] == 1) {
    // Node information request: private, nothing to tell.
    reply.push_back(2);
    reply.push_back('{');
    reply.push_back('}');
  } else if (b[0] == 0xff && b.size() >= 2) {
    std::uint8_t what = b[1];
    if (what != 1 && what != 3 && what != 5) return;
    reply.push_back(0xff);
    reply.push_back(std::uint8_t(what + 1));
    auto [entries, keys] =
        hooks_.debugInfo ? hooks_.debugInfo(what) : std::make_pair(std::size_t(0), std::vector<Key>{});
    if (what == 1) {
      std::string json =
          "{\"key\":\"" + hexEncode(id_.publicKey()) + "\",\"routing_entries\":\"" + std::to_string(entries) + "\"}";
      reply.insert(reply.end(), json.begin(), json.end());
    } else {
      for (const auto& k : keys) {
        if (reply.size() + k.size() > kMaxDebugReply) break;
        reply.insert(reply.end(), k.begin(), k.end());
      }
    }
  } else {
    return;
  }
  sessions_.send(source, std::move(reply));
}

void PacketCore::tick() {
  auto t = now();
  for (auto it = byAddr_.begin(); it != byAddr_.end();)
    it = t >= it->second.expires ? byAddr_.erase(it) : std::next(it);
  for (auto it = bySubnet_.begin(); it != bySubnet_.end();)
    it = t >= it->second.expires ? bySubnet_.erase(it) : std::next(it);
  auto retry = [&](auto& waitMap, auto partial) {
    for (auto it = waitMap.begin(); it != waitMap.end();) {
      auto& w = it->second;
      while (!w.packets.empty() && t - w.packets.front().first > limits_.age) {
        w.bytes -= w.packets.front().second.size();
        w.packets.pop_front();
      }
      if (w.packets.empty()) {
        it = waitMap.erase(it);
        continue;
      }
      // The first lookup may have gone out before any peer was on the tree.
      hooks_.lookup(partial(it->first));
      ++it;
    }
  };
  retry(waitAddr_, [](const Address& a) { return partialKeyForAddress(a); });
  retry(waitSubnet_, [](const Subnet& s) { return partialKeyForSubnet(s); });
  sessions_.tick();
}

// May still return a mapping past its expiry, until tick() removes it; write() checks the time
// itself.
std::optional<Key> PacketCore::keyForAddress(const Address& a) const {
  auto it = byAddr_.find(a);
  if (it == byAddr_.end()) return std::nullopt;
  return it->second.key;
}

}  // namespace tv::overlay
