#include "overlay/node/handshake.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>

namespace tv::overlay {

std::array<std::uint8_t, 64> metaHash(const Key& key, std::string_view password) {
  static const int ready = sodium_init();
  (void)ready;
  std::array<std::uint8_t, 64> h{};
  crypto_generichash(h.data(), h.size(), key.data(), key.size(),
                     password.empty() ? nullptr : reinterpret_cast<const unsigned char*>(password.data()),
                     password.size());
  return h;
}

namespace {
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }
}  // namespace

Bytes encodeMeta(const Identity& id, std::uint8_t priority, std::string_view password) {
  Bytes tlv;
  put16(tlv, 0);
  put16(tlv, 2);
  put16(tlv, kVersionMajor);
  put16(tlv, 1);
  put16(tlv, 2);
  put16(tlv, kVersionMinor);
  put16(tlv, 2);
  put16(tlv, 32);
  tlv.insert(tlv.end(), id.publicKey().begin(), id.publicKey().end());
  put16(tlv, 3);
  put16(tlv, 1);
  tlv.push_back(priority);
  auto h = metaHash(id.publicKey(), password);
  auto sig = id.sign(h);
  Bytes out = {'m', 'e', 't', 'a'};
  put16(out, std::uint16_t(tlv.size() + sig.size()));
  out.insert(out.end(), tlv.begin(), tlv.end());
  out.insert(out.end(), sig.begin(), sig.end());
  return out;
}

Result<std::size_t> metaRemaining(std::span<const std::uint8_t> prefix) {
  if (prefix.size() < kMetaPrefixSize || std::memcmp(prefix.data(), "meta", 4) != 0)
    return Error("invalid handshake, remote side is not Yggdrasil");
  std::size_t len = get16(prefix.data() + 4);
  if (len < 64) return Error("invalid handshake length");
  return len;
}

Result<Meta> decodeMeta(std::span<const std::uint8_t> rest, std::string_view password) {
  if (rest.size() < 64) return Error("invalid handshake length");
  auto tlvs = rest.first(rest.size() - 64);
  Signature sig;
  std::memcpy(sig.data(), rest.data() + tlvs.size(), 64);
  Meta m;
  m.major = 0xffff;
  m.minor = 0xffff;
  bool haveKey = false;
  std::size_t pos = 0;
  while (tlvs.size() - pos >= 4) {
    std::uint16_t type = get16(tlvs.data() + pos);
    std::uint16_t len = get16(tlvs.data() + pos + 2);
    pos += 4;
    if (tlvs.size() - pos < len) break;
    const std::uint8_t* v = tlvs.data() + pos;
    switch (type) {
      case 0:
        if (len >= 2) m.major = get16(v);
        break;
      case 1:
        if (len >= 2) m.minor = get16(v);
        break;
      case 2:
        if (len == 32) {
          std::memcpy(m.key.data(), v, 32);
          haveKey = true;
        }
        break;
      case 3:
        if (len >= 1) m.priority = v[0];
        break;
      default:
        break;
    }
    pos += len;
  }
  if (!haveKey) return Error("password does not match remote side");
  auto h = metaHash(m.key, password);
  if (!verifySignature(m.key, h, sig)) return Error("password does not match remote side");
  if (m.major != kVersionMajor || m.minor != kVersionMinor) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "remote node incompatible version (local %u.%u, remote %u.%u)", kVersionMajor,
                  kVersionMinor, m.major, m.minor);
    return Error(buf);
  }
  return m;
}

}  // namespace tv::overlay
