// Share links: the profile's JSON sealed with AES-256-GCM under a fresh key
// that travels in the link itself, after "#"; and the sealing that
// invitations share with them (profile/sealing.h).
#include <openssl/evp.h>

#include <memory>

#include "base/random.h"
#include "base/secrets.h"
#include "base/text.h"
#include "profile/invitation.h"
#include "profile/profile.h"
#include "profile/sealing.h"

namespace tv::profile {
namespace sealing {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx newCtx() { return CipherCtx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free); }

int intLen(std::size_t n) { return static_cast<int>(n); }

// nonce || ciphertext || tag
Result<Bytes> encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                      std::span<const std::uint8_t> plain, std::string_view labelText) {
  const Error failed("AES-GCM: шифрование не удалось");
  auto ctx = newCtx();
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, intLen(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return failed;
  Bytes out(nonce.size() + plain.size() + kTagBytes);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  int n = 0;
  auto label = bytesOf(labelText);
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &n, label.data(), intLen(label.size())) != 1) return failed;
  std::uint8_t* body = out.data() + nonce.size();
  if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), body, &n, plain.data(), intLen(plain.size())) != 1) return failed;
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), body + plain.size(), &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, intLen(kTagBytes), body + plain.size()) != 1)
    return failed;
  return out;
}

// false when the data does not authenticate under key and label
bool decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed, Bytes& plain,
             std::string_view labelText) {
  auto nonce = sealed.first(kNonceBytes);
  auto body = sealed.subspan(kNonceBytes, sealed.size() - kNonceBytes - kTagBytes);
  auto tag = sealed.last(kTagBytes);
  auto ctx = newCtx();
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, intLen(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return false;
  int n = 0;
  auto label = bytesOf(labelText);
  if (EVP_DecryptUpdate(ctx.get(), nullptr, &n, label.data(), intLen(label.size())) != 1) return false;
  plain.assign(body.size() + 16, 0);
  if (!body.empty() && EVP_DecryptUpdate(ctx.get(), plain.data(), &n, body.data(), intLen(body.size())) != 1)
    return false;
  Bytes tagCopy(tag.begin(), tag.end());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, intLen(kTagBytes), tagCopy.data()) != 1) return false;
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + body.size(), &tail) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    plain.clear();
    return false;
  }
  plain.resize(body.size());
  return true;
}

}  // namespace

Result<std::string> seal(std::string_view prefix, std::span<const std::uint8_t> plain, std::string_view label) {
  Bytes key(kKeyBytes);
  if (auto st = randomBytes(key); !st) return st.error();
  Bytes nonce(kNonceBytes);
  if (auto st = randomBytes(nonce); !st) return st.error();
  auto sealed = encrypt(key, nonce, plain, label);
  if (!sealed) {
    OPENSSL_cleanse(key.data(), key.size());
    return sealed.error();
  }
  std::string body = base64UrlEncode(*sealed);
  std::string keyText = base64UrlEncode(key);
  OPENSSL_cleanse(key.data(), key.size());
  std::string link;
  link.reserve(prefix.size() + body.size() + 1 + keyText.size());
  link.append(prefix).append(body).append("#").append(keyText);
  tv::wipe(keyText);
  return link;
}

Opened open(std::string_view link, std::string_view label, Bytes& plain) {
  auto hash = link.find('#');
  if (hash == std::string_view::npos || link.find('#', hash + 1) != std::string_view::npos) return Opened::noKey;
  auto key = base64UrlDecode(link.substr(hash + 1));
  if (!key || key->size() != kKeyBytes) return Opened::badKey;
  auto sealed = base64UrlDecode(link.substr(0, hash));
  if (!sealed || sealed->size() < kNonceBytes + kTagBytes) {
    OPENSSL_cleanse(key->data(), key->size());
    return Opened::damaged;
  }
  bool authentic = decrypt(*key, *sealed, plain, label);
  OPENSSL_cleanse(key->data(), key->size());
  return authentic ? Opened::ok : Opened::notAuthentic;
}

}  // namespace sealing

LinkKind linkKind(std::string_view text) {
  std::string_view link = trimSpace(text);
  constexpr std::string_view kScheme = "ygg://";
  if (!link.starts_with(kScheme)) return LinkKind::invalid;
  auto kind = link.substr(kScheme.size());
  auto slash = kind.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash > kMaxKindBytes) return LinkKind::invalid;
  kind = kind.substr(0, slash);
  if (kind[0] < 'a' || kind[0] > 'z') return LinkKind::invalid;
  for (char c : kind)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return LinkKind::invalid;
  if (kind == kLinkPrefix.substr(kScheme.size(), kLinkPrefix.size() - kScheme.size() - 1)) return LinkKind::profile;
  if (kind == kInvitationPrefix.substr(kScheme.size(), kInvitationPrefix.size() - kScheme.size() - 1))
    return LinkKind::invitation;
  return LinkKind::unknown;
}

Result<std::string> seal(const Profile& p) {
  if (auto st = validate(p); !st) return st.error();
  std::string json = toJson(p);
  if (json.size() > kMaxJsonBytes) return Error("профиль слишком большой");
  auto link = sealing::seal(kLinkPrefix, bytesOf(json), kLinkLabel);
  OPENSSL_cleanse(json.data(), json.size());
  return link;
}

Result<Profile> open(std::string_view text) {
  std::string_view link = trimSpace(text);
  if (link.size() > kMaxLinkBytes) return Error("неверная ссылка ygg://v1/");
  switch (linkKind(link)) {
    case LinkKind::profile:
      break;
    case LinkKind::invitation:
      return Error(kTextLinkIsInvitation);
    case LinkKind::unknown:
      return Error(kTextUnknownLinkKind);
    case LinkKind::invalid:
      return Error("неверная ссылка ygg://v1/");
  }
  link.remove_prefix(kLinkPrefix.size());
  Bytes plain;
  switch (sealing::open(link, kLinkLabel, plain)) {
    case sealing::Opened::ok:
      break;
    case sealing::Opened::noKey:
      return Error("в ссылке нет ключа расшифровки");
    case sealing::Opened::badKey:
      return Error("неверный ключ ссылки");
    case sealing::Opened::damaged:
      return Error("повреждённый профиль");
    case sealing::Opened::notAuthentic:
      return Error("проверка подлинности профиля не пройдена");
  }
  std::string json(plain.begin(), plain.end());
  OPENSSL_cleanse(plain.data(), plain.size());
  if (json.size() > kMaxJsonBytes) return Error("профиль слишком большой");
  auto p = readJson(json);
  OPENSSL_cleanse(json.data(), json.size());
  if (!p) return p.error();
  if (auto st = validate(*p); !st) return st.error();
  return p;
}

}  // namespace tv::profile
