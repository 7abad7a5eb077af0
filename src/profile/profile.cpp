/*
 * Checks profiles, makes and decodes their keys, and writes the WireGuard configuration. validate
 * is the gate: it returns at the first broken rule, and uapi calls it before touching the keys.
 * keyBytes is the shared decoder for both, so a key that passes validation also decodes when the
 * configuration is written. Temporary raw keys are wiped once they have been used.
 */
#include "profile/profile.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "base/netaddr.h"
#include "base/peer_uri.h"
#include "base/random.h"
#include "base/secrets.h"
#include "base/text.h"

namespace tv::profile {
namespace {

bool validName(std::string_view name) {
  if (name.size() > kMaxNameBytes) return false;
  // The length 3 is needed because the literal starts with a zero byte: without it the view would
  // be empty and no character would be refused.
  return name.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool validServer(std::string_view text) {
  auto ip = IpAddr::parse(text);
  return ip && ip->is6() && ip->zone().empty() && ip->isOverlay();
}

std::optional<IpAddr> clientAddress(std::string_view text) {
  auto prefix = IpPrefix::parse(text);
  if (!prefix || !prefix->addr.is4() || prefix->bits != 32 || !prefix->addr.isPrivate()) return std::nullopt;
  return prefix->addr;
}

bool validDns(std::string_view text) {
  auto ip = IpAddr::parse(text);
  return ip && ip->is4() && !ip->isLoopback() && !ip->isUnspecified() && !ip->isMulticast();
}

}  // namespace

Status validatePeers(std::span<const std::string> peers) {
  if (auto read = readPeers(peers); !read) return read.error();
  return {};
}

Status validate(const Profile& p) {
  if (p.version != kVersion) return Error("неподдерживаемая версия профиля");
  if (!validName(p.name)) return Error("неверное имя профиля");
  if (auto id = hexDecode(p.id); !id || id->size() != 16) return Error("неверный идентификатор профиля");
  if (!validServer(p.server)) return Error("нужен IPv6 сервера Yggdrasil из 200::/7");
  if (p.port < 1024 || p.port > 65535) return Error("неверный порт WireGuard");
  auto client = clientAddress(p.address);
  if (!client) return Error("неверный IPv4 адрес клиента");
  // Written without a prefix length, unlike the client's address. The two are compared as parsed
  // values, not as text.
  auto server = IpAddr::parse(p.serverAddress);
  if (!server || !server->is4() || !server->isPrivate() || *server == *client)
    return Error("неверный внутренний адрес сервера");
  if (!validDns(p.dns)) return Error("неверный DNS");
  if (p.mtu < 576 || p.mtu > 1400) return Error("неверный MTU");
  // The three keys are all required, the preshared one included. The decoded bytes serve just for
  // the check and are wiped at once.
  for (const auto* key : {&p.privateKey, &p.serverPublicKey, &p.presharedKey}) {
    auto k = keyBytes(*key);
    if (!k) return k.error();
    wipe(*k);
  }
  return validatePeers(p.peers);
}

Result<Key> keyBytes(std::string_view text) {
  auto raw = base64Decode(text);
  if (!raw) return Error("неверный ключ WireGuard");
  Key k{};
  // Wiped once the result has been made from it, on every way out.
  struct Wiper {
    Key& k;
    ~Wiper() { wipe(k); }
  } wiper{k};
  // Noted before raw is wiped, so the answer does not depend on what wiping leaves of its size.
  bool fits = raw->size() == k.size();
  if (fits) std::copy(raw->begin(), raw->end(), k.begin());
  wipe(*raw);
  if (!fits) return Error("неверный ключ WireGuard");
  if (std::all_of(k.begin(), k.end(), [](std::uint8_t b) { return b == 0; })) return Error("нулевой ключ WireGuard");
  return k;
}

Result<KeyPair> keyPairFrom(const Key& priv) {
  // OpenSSL derives the public half. X25519 adjusts the scalar during the computation, so the
  // private bytes are encoded below just as they were given.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()), EVP_PKEY_free);
  if (!key) return Error("X25519: не удалось создать ключ");
  Key pub{};
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
    return Error("X25519: не удалось вычислить открытый ключ");
  return KeyPair{base64Encode(priv), base64Encode(pub)};
}

Result<KeyPair> newKey() {
  Key priv{};
  if (auto st = randomBytes(priv); !st) return st.error();
  auto pair = keyPairFrom(priv);
  // The text forms exist by now, so the raw bytes can go, also when making the pair failed.
  OPENSSL_cleanse(priv.data(), priv.size());
  return pair;
}

std::string randomKey() {
  auto raw = mustRandomBytes(32);
  auto text = base64Encode(raw);
  wipe(raw);
  return text;
}

void wipeKeys(Profile& p) {
  for (auto* key : {&p.privateKey, &p.presharedKey}) {
    wipe(*key);
    // Once emptied, the keys no longer pass validate, so seal and uapi refuse this profile from
    // then on.
    key->clear();
  }
}

std::string newId() { return hexEncode(mustRandomBytes(16)); }

std::string endpoint(const Profile& p) {
  auto port = std::to_string(p.port);
  // Brackets keep the port apart from the address: 200::1 with port 51820 gives [200::1]:51820.
  if (p.server.find(':') != std::string::npos) return "[" + p.server + "]:" + port;
  return p.server + ":" + port;
}

Result<std::string> uapi(const Profile& p) {
  // This check is what allows keyLine to use the result of keyBytes without testing it.
  if (auto st = validate(p); !st) return st.error();
  // Written into one buffer sized up front, so no growing copy of the keys
  // is left behind; the keys and their hex forms are wiped here, the text by
  // the caller once the device has it.
  std::string out;
  // The fixed lines, three 64-digit keys and a five-digit port come to 323 characters besides the
  // server text, so 512 leaves room to spare.
  out.reserve(512 + p.server.size());
  auto keyLine = [&out](std::string_view name, std::string_view base64) {
    auto key = keyBytes(base64);
    auto hex = hexEncode(*key);
    out.append(name).append("=").append(hex).append("\n");
    wipe(hex);
    wipe(*key);
  };
  keyLine("private_key", p.privateKey);
  // Order matters from here: this line belongs to the device, public_key opens the peer's section,
  // and the lines after it apply to that peer.
  out.append("replace_peers=true\n");
  keyLine("public_key", p.serverPublicKey);
  keyLine("preshared_key", p.presharedKey);
  out.append("endpoint=").append(endpoint(p));
  out.append("\nallowed_ip=0.0.0.0/0\npersistent_keepalive_interval=25\n");
  return out;
}

}  // namespace tv::profile
