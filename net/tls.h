// The TLS client policy of every connection we open: TLS 1.2 or later, the
// peer's chain verified against a given CA file or else the system's trust
// store, the host name or IP address checked against the certificate, and
// the name sent as SNI. Plain OpenSSL, so that this header stays light and
// the networking code only wraps it.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace qm {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A client context for TLS 1.2 or later that verifies the peer's chain
// against the PEM certificates in `caFile` or, when it is empty, against the
// system's trust store.
Result<SslCtxPtr> tlsClientContext(const std::string& caFile);

// Prepares `ssl` to talk to `host` (a name or an IP address without
// brackets): sends it as SNI when it is a name, and makes the handshake fail
// unless the certificate is issued to it. Wildcards match one whole label
// only.
Status tlsExpectHost(SSL* ssl, const std::string& host);

}  // namespace qm
