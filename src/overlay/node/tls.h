// TLS for tls:// peers: the node's self-signed Ed25519 certificate and the
// client context (TLS 1.2-1.3, no certificate checks: identity comes from the
// link handshake and key pins).
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "overlay/node/identity.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;

namespace tv::overlay {

struct Certificate {
  std::shared_ptr<X509> cert;
  // PEM text of the certificate (no private key).
  std::string pem() const;
};

// Serial 1, CN = hex of the public key, valid until 9999-12-31 23:59:59 UTC.
Result<Certificate> makeCertificate(const Identity& id);

// A client context presenting the certificate if a server asks for one.
Result<std::shared_ptr<SSL_CTX>> makeClientContext(const Identity& id, const Certificate& cert);

}  // namespace tv::overlay
