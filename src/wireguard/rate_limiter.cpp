#include "wireguard/rate_limiter.h"

#include <algorithm>

namespace tv::wireguard {

bool RateLimiter::allow(const IpAddr& ip, Clock::TimePoint now) {
  std::lock_guard lock(mu_);
  if (now - lastSweep_ > kEntryLifetime) {
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.last > kEntryLifetime; });
    lastSweep_ = now;
  }
  auto key = std::make_pair(ip.is6(), ip.bytes());
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    entries_.emplace(key, Entry{kMax - kCost, now});
    return true;
  }
  auto& e = it->second;
  e.tokens = std::min(kMax, e.tokens + (now - e.last));
  e.last = now;
  if (e.tokens >= kCost) {
    e.tokens -= kCost;
    return true;
  }
  return false;
}

}  // namespace tv::wireguard
