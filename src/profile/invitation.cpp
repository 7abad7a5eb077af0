// Invitations: their binary payload, its checks, and its sealing.
#include "profile/invitation.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/netaddr.h"
#include "base/text.h"
#include "profile/sealing.h"

namespace tv::profile {
namespace {

constexpr const char* kTextBadLink = "неверная ссылка-приглашение";
constexpr const char* kTextNoKey = "в ссылке нет ключа расшифровки";
constexpr const char* kTextBadKey = "неверный ключ ссылки";
constexpr const char* kTextDamaged = "повреждённое приглашение";
constexpr const char* kTextNotAuthentic = "проверка подлинности приглашения не пройдена";
constexpr const char* kTextContent = "неверное содержимое приглашения";
constexpr const char* kTextBadPort = "неверный порт приглашения";
constexpr const char* kTextBadToken = "неверный код приглашения";

// The payload's largest size: 16 peers of the longest.
constexpr std::size_t kMaxPayloadBytes = 1 + 16 + 2 + 16 + 1 + kMaxNameBytes + 1 + kMaxPeers * (2 + kMaxPeerBytes);

Bytes encode(const Invitation& inv, const IpAddr& server) {
  Bytes out;
  out.push_back(kInvitationFormat);
  out.insert(out.end(), server.bytes().begin(), server.bytes().end());
  out.push_back(static_cast<std::uint8_t>(inv.port >> 8));
  out.push_back(static_cast<std::uint8_t>(inv.port & 0xff));
  out.insert(out.end(), inv.token.begin(), inv.token.end());
  out.push_back(static_cast<std::uint8_t>(inv.name.size()));
  out.insert(out.end(), inv.name.begin(), inv.name.end());
  out.push_back(static_cast<std::uint8_t>(inv.peers.size()));
  for (const auto& peer : inv.peers) {
    out.push_back(static_cast<std::uint8_t>(peer.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(peer.size() & 0xff));
    out.insert(out.end(), peer.begin(), peer.end());
  }
  return out;
}

// Reads the payload's fields in order; false when it is not of the form.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  bool byte(std::size_t& out) {
    if (pos_ + 1 > data_.size()) return false;
    out = data_[pos_++];
    return true;
  }
  bool word(std::size_t& out) {
    if (pos_ + 2 > data_.size()) return false;
    out = static_cast<std::size_t>(data_[pos_]) << 8 | data_[pos_ + 1];
    pos_ += 2;
    return true;
  }
  template <class Out>
  bool bytes(std::size_t n, Out& out) {
    if (pos_ + n > data_.size()) return false;
    out.assign(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
               data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
  }
  bool end() const { return pos_ == data_.size(); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

bool decode(std::span<const std::uint8_t> data, Invitation& inv) {
  Reader r(data);
  std::size_t format = 0, port = 0, nameSize = 0, peers = 0;
  Bytes address, token;
  if (!r.byte(format) || format != kInvitationFormat || !r.bytes(16, address) || !r.word(port) || !r.bytes(16, token) ||
      !r.byte(nameSize) || nameSize > kMaxNameBytes || !r.bytes(nameSize, inv.name) || !r.byte(peers) || peers < 1 ||
      peers > kMaxPeers)
    return false;
  for (std::size_t i = 0; i < peers; ++i) {
    std::size_t size = 0;
    std::string peer;
    if (!r.word(size) || size < 1 || size > kMaxPeerBytes || !r.bytes(size, peer)) return false;
    inv.peers.push_back(std::move(peer));
  }
  if (!r.end()) return false;
  std::array<std::uint8_t, 16> raw{};
  std::copy(address.begin(), address.end(), raw.begin());
  inv.server = IpAddr::v6(raw).toString();
  inv.port = static_cast<std::int64_t>(port);
  std::copy(token.begin(), token.end(), inv.token.begin());
  OPENSSL_cleanse(token.data(), token.size());
  return true;
}

}  // namespace

Status validate(const Invitation& inv) {
  auto server = IpAddr::parse(inv.server);
  if (!server || !server->is6() || !server->zone().empty() || !server->isOverlay())
    return Error("нужен IPv6 сервера Yggdrasil из 200::/7");
  if (inv.port < 1 || inv.port > 65535) return Error(kTextBadPort);
  if (std::all_of(inv.token.begin(), inv.token.end(), [](std::uint8_t b) { return b == 0; }))
    return Error(kTextBadToken);
  if (inv.name.size() > kMaxNameBytes || inv.name.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
    return Error("неверное имя профиля");
  return validatePeers(inv.peers);
}

Result<std::string> sealInvitation(const Invitation& inv) {
  if (auto st = validate(inv); !st) return st.error();
  auto payload = encode(inv, *IpAddr::parse(inv.server));
  auto link = sealing::seal(kInvitationPrefix, payload, kInvitationLabel);
  OPENSSL_cleanse(payload.data(), payload.size());
  return link;
}

Result<Invitation> openInvitation(std::string_view text) {
  std::string_view link = trimSpace(text);
  if (link.size() > kMaxLinkBytes || !link.starts_with(kInvitationPrefix)) return Error(kTextBadLink);
  link.remove_prefix(kInvitationPrefix.size());
  Bytes plain;
  switch (sealing::open(link, kInvitationLabel, plain)) {
    case sealing::Opened::ok:
      break;
    case sealing::Opened::noKey:
      return Error(kTextNoKey);
    case sealing::Opened::badKey:
      return Error(kTextBadKey);
    case sealing::Opened::damaged:
      return Error(kTextDamaged);
    case sealing::Opened::notAuthentic:
      return Error(kTextNotAuthentic);
  }
  Invitation inv;
  bool formed = plain.size() <= kMaxPayloadBytes && decode(plain, inv);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!formed) {
    wipe(inv);
    return Error(kTextContent);
  }
  if (auto st = validate(inv); !st) {
    wipe(inv);
    return st.error();
  }
  return inv;
}

void wipe(Invitation& inv) { OPENSSL_cleanse(inv.token.data(), inv.token.size()); }

}  // namespace tv::profile
