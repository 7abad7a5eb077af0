// Share links: the profile's JSON sealed with AES-256-GCM under a fresh key
// that travels in the link itself, after "#".
#include <openssl/evp.h>

#include <memory>

#include "base/random.h"
#include "base/secrets.h"
#include "base/text.h"
#include "profile/profile.h"

namespace tv::profile {
namespace {

constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kKeyBytes = 32;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx newCtx() { return CipherCtx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free); }

int intLen(std::size_t n) { return static_cast<int>(n); }

// nonce || ciphertext || tag
Result<Bytes> encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                      std::span<const std::uint8_t> plain) {
  const Error failed("AES-GCM: шифрование не удалось");
  auto ctx = newCtx();
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, intLen(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return failed;
  Bytes out(nonce.size() + plain.size() + kTagBytes);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  int n = 0;
  auto label = bytesOf(kLinkLabel);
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
bool decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sealed, Bytes& plain) {
  auto nonce = sealed.first(kNonceBytes);
  auto body = sealed.subspan(kNonceBytes, sealed.size() - kNonceBytes - kTagBytes);
  auto tag = sealed.last(kTagBytes);
  auto ctx = newCtx();
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, intLen(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    return false;
  int n = 0;
  auto label = bytesOf(kLinkLabel);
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

Result<std::string> seal(const Profile& p) {
  if (auto st = validate(p); !st) return st.error();
  std::string json = toJson(p);
  if (json.size() > kMaxJsonBytes) return Error("профиль слишком большой");
  Bytes key(kKeyBytes);
  if (auto st = randomBytes(key); !st) return st.error();
  Bytes nonce(kNonceBytes);
  if (auto st = randomBytes(nonce); !st) return st.error();
  auto sealed = encrypt(key, nonce, bytesOf(json));
  OPENSSL_cleanse(json.data(), json.size());
  if (!sealed) return sealed.error();
  std::string body = base64UrlEncode(*sealed);
  std::string keyText = base64UrlEncode(key);
  OPENSSL_cleanse(key.data(), key.size());
  std::string link;
  link.reserve(kLinkPrefix.size() + body.size() + 1 + keyText.size());
  link.append(kLinkPrefix).append(body).append("#").append(keyText);
  wipe(keyText);
  return link;
}

Result<Profile> open(std::string_view text) {
  std::string_view link = trimSpace(text);
  if (link.size() > kMaxLinkBytes || !link.starts_with(kLinkPrefix)) return Error("неверная ссылка ygg://v1/");
  link.remove_prefix(kLinkPrefix.size());
  auto hash = link.find('#');
  if (hash == std::string_view::npos || link.find('#', hash + 1) != std::string_view::npos)
    return Error("в ссылке нет ключа расшифровки");
  auto key = base64UrlDecode(link.substr(hash + 1));
  if (!key || key->size() != kKeyBytes) return Error("неверный ключ ссылки");
  auto sealed = base64UrlDecode(link.substr(0, hash));
  if (!sealed || sealed->size() < kNonceBytes + kTagBytes) return Error("повреждённый профиль");
  Bytes plain;
  bool authentic = decrypt(*key, *sealed, plain);
  OPENSSL_cleanse(key->data(), key->size());
  if (!authentic) return Error("проверка подлинности профиля не пройдена");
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
