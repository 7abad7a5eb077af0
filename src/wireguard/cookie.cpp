// mac1, mac2 and cookies: the checking side (the device) and the generating
// side (each peer).
#include <cstring>

#include "wireguard/noise.h"

namespace tv::wireguard {
namespace {

using crypto::Span;

constexpr char kLabelMac1[] = "mac1----";
constexpr char kLabelCookie[] = "cookie--";

// A label without its terminating zero.
template <std::size_t N>
Span label(const char (&s)[N]) {
  // N counts the terminating zero: "mac1----" has N = 9 and gives 8 bytes.
  return {reinterpret_cast<const std::uint8_t*>(s), N - 1};
}

}  // namespace

void CookieChecker::init(const Key& ourPublic) {
  Digest mac1Key;
  Key cookieKey;
  crypto::hash(mac1Key, {label(kLabelMac1), ourPublic});
  crypto::hash(cookieKey, {label(kLabelCookie), ourPublic});
  // Both keys are computed before locking, so checks running in parallel wait for two copies and
  // not for the hashing.
  std::unique_lock lock(mu_);
  mac1Key_ = mac1Key;
  cookieKey_ = cookieKey;
}

bool CookieChecker::checkMac1(std::span<const std::uint8_t> msg) const {
  // msg must hold at least two MACs, or the subtraction wraps. With 148 bytes, at is 116: mac1
  // covers bytes 0 to 115 and sits at 116 to 131, with mac2 behind it.
  std::size_t at = msg.size() - 2 * crypto::kMacSize;
  Digest key;
  {
    std::shared_lock lock(mu_);
    key = mac1Key_;
  }
  Mac m;
  crypto::mac(m, key, {msg.subspan(0, at)});
  return crypto::equal(m.data(), msg.data() + at, crypto::kMacSize);
}

// Takes no lock but may replace the secret, so the caller must hold mu_ exclusively, as
// createReply does. No cookie is stored per source, since checkMac2 computes it again from the
// secret. A new secret therefore voids the cookies handed out before.
void CookieChecker::cookieFor(Mac& out, std::span<const std::uint8_t> source, Clock::TimePoint now) {
  if (!secretValid_ || now - secretSet_ > kCookieRefreshTime) {
    crypto::random(secret_.data(), secret_.size());
    secretSet_ = now;
    secretValid_ = true;
  }
  crypto::mac(out, secret_, {source});
}

bool CookieChecker::checkMac2(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> source,
                              Clock::TimePoint now) {
  std::shared_lock lock(mu_);
  // Under a shared lock an expired secret cannot be replaced, so the check fails until createReply
  // makes a new one.
  if (!secretValid_ || now - secretSet_ > kCookieRefreshTime) return false;
  Mac cookie, m;
  crypto::mac(cookie, secret_, {source});
  std::size_t at = msg.size() - crypto::kMacSize;
  crypto::mac(m, cookie, {msg.subspan(0, at)});
  return crypto::equal(m.data(), msg.data() + at, crypto::kMacSize);
}

void CookieChecker::createReply(std::span<const std::uint8_t> msg, std::uint32_t receiver,
                                std::span<const std::uint8_t> source, Clock::TimePoint now,
                                std::uint8_t out[kCookieReplySize]) {
  std::unique_lock lock(mu_);
  Mac cookie;
  cookieFor(cookie, source, now);
  writeLe32(out, kMessageCookieReply);
  writeLe32(out + cookie::kReceiver, receiver);
  crypto::random(out + cookie::kNonce, crypto::kXNonceSize);
  std::size_t mac1At = msg.size() - 2 * crypto::kMacSize;
  // The mac1 of the message being answered is bound in as additional data, so the reply opens just
  // for a sender whose lastMac1_ matches it.
  crypto::xaeadSeal(out + cookie::kCookie, cookieKey_, out + cookie::kNonce, cookie,
                    msg.subspan(mac1At, crypto::kMacSize));
}

void CookieGenerator::init(const Key& peerPublic) {
  std::lock_guard lock(mu_);
  crypto::hash(mac1Key_, {label(kLabelMac1), peerPublic});
  crypto::hash(cookieKey_, {label(kLabelCookie), peerPublic});
  // A cookie or mac1 kept from before would belong to the old keys.
  hasCookie_ = false;
  hasLastMac1_ = false;
}

void CookieGenerator::addMacs(std::span<std::uint8_t> msg, Clock::TimePoint now) {
  std::lock_guard lock(mu_);
  std::size_t mac1At = msg.size() - 2 * crypto::kMacSize;
  std::size_t mac2At = msg.size() - crypto::kMacSize;
  Mac m;
  crypto::mac(m, mac1Key_, {msg.subspan(0, mac1At)});
  std::memcpy(msg.data() + mac1At, m.data(), m.size());
  lastMac1_ = m;
  hasLastMac1_ = true;
  if (hasCookie_ && now - cookieSet_ < kCookieRefreshTime) {
    // mac2 also covers mac1, so mac1 has to be in the message already.
    crypto::mac(m, cookie_, {msg.subspan(0, mac2At)});
    std::memcpy(msg.data() + mac2At, m.data(), m.size());
  } else {
    std::memset(msg.data() + mac2At, 0, crypto::kMacSize);
  }
}

bool CookieGenerator::consumeReply(const std::uint8_t* msg, Clock::TimePoint now) {
  std::lock_guard lock(mu_);
  if (!hasLastMac1_) return false;
  Mac c;
  Span sealed(msg + cookie::kCookie, kCookieReplySize - cookie::kCookie);
  // Opening into a local leaves the current cookie untouched when the reply does not authenticate.
  if (!crypto::xaeadOpen(c.data(), cookieKey_, msg + cookie::kNonce, sealed, lastMac1_)) return false;
  cookie_ = c;
  cookieSet_ = now;
  hasCookie_ = true;
  return true;
}

}  // namespace tv::wireguard
