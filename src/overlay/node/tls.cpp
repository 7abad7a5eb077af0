/*
 * Makes the node's X.509 certificate from its identity key, then a TLS client context that uses
 * the two together. New certificates and contexts go straight into a shared_ptr with OpenSSL's
 * free function, so an early error return releases them. Failures become an Error carrying
 * OpenSSL's text.
 */
#include "overlay/node/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/text.h"

namespace tv::overlay {

namespace {
// Reports the oldest queued error and clears the rest, so a later failure on this thread cannot
// pick up a stale one.
Error sslError(const char* what) {
  char buf[256];
  unsigned long e = ERR_get_error();
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Error(std::string(what) + ": " + buf);
}

bool addExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so ext is freed whether or not this works.
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}
}  // namespace

std::string Certificate::pem() const {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // data points into the BIO's memory, so it is copied before BIO_free.
  std::string out(data, std::size_t(n));
  BIO_free(b);
  return out;
}

Result<Certificate> makeCertificate(const Identity& id) {
  X509* x = X509_new();
  if (!x) return sslError("certificate");
  std::shared_ptr<X509> holder(x, X509_free);
  auto* pkey = static_cast<EVP_PKEY*>(id.evpKey());
  std::string cn = hexEncode(id.publicKey());
  // Version numbers count from zero: 2 means v3, which extensions need.
  bool ok = X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x), 0) != nullptr &&
            ASN1_TIME_set_string(X509_getm_notAfter(x), "99991231235959Z") == 1 && X509_set_pubkey(x, pkey) == 1;
  if (ok) {
    X509_NAME* name = X509_get_subject_name(x);
    ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                    -1, 0) == 1 &&
         X509_set_issuer_name(x, name) == 1;
  }
  ok = ok && addExt(x, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
       addExt(x, NID_ext_key_usage, "serverAuth") && addExt(x, NID_basic_constraints, "critical,CA:FALSE");
  // Signing comes last because it covers every field set above. Ed25519 takes no separate digest,
  // hence the null.
  ok = ok && X509_sign(x, pkey, nullptr) > 0;
  if (!ok) return sslError("certificate");
  return Certificate{holder};
}

Result<std::shared_ptr<SSL_CTX>> makeClientContext(const Identity& id, const Certificate& cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return sslError("TLS context");
  std::shared_ptr<SSL_CTX> holder(ctx, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // The context takes its own references to certificate and key, so it may outlive both arguments.
  if (SSL_CTX_use_certificate(ctx, cert.cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, static_cast<EVP_PKEY*>(id.evpKey())) != 1)
    return sslError("TLS context");
  return holder;
}

}  // namespace tv::overlay
