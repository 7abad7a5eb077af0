// A valid profile for tests to change one field at a time, and a sealer for
// arbitrary plaintext under the link label (to build links Seal never makes).
#pragma once

#include <openssl/evp.h>

#include <string>

#include "base/text.h"
#include "profile/profile.h"

namespace tv::profile::testing {

inline Profile validProfile() {
  Profile p;
  p.version = 1;
  p.id = "00112233445566778899aabbccddeeff";
  p.name = "Дом";
  p.server = "200:1234::1";
  p.port = 51840;
  p.address = "10.89.0.2/32";
  p.serverAddress = "10.89.0.1";
  p.privateKey = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
  p.serverPublicKey = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
  p.presharedKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
  p.dns = "10.89.0.1";
  p.mtu = 1280;
  p.peers = {"tls://[2001:db8::1]:443?key=abcd", "tcp://peer.example:9001"};
  return p;
}

// "ygg://v1/" + base64url(nonce || AES-256-GCM(plain) || tag) + "#" + base64url(key)
inline std::string sealRaw(std::string_view plain, const Bytes& key = Bytes(32, 7),
                           std::string_view label = kLinkLabel) {
  Bytes nonce(12, 9);
  Bytes out(nonce);
  out.resize(12 + plain.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(label.data()),
                    static_cast<int>(label.size()));
  EVP_EncryptUpdate(ctx, out.data() + 12, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + 12 + plain.size(), &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return std::string(kLinkPrefix) + base64UrlEncode(out) + "#" + base64UrlEncode(key);
}

}  // namespace tv::profile::testing
