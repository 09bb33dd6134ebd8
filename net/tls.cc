/*
 * Builds client contexts that verify the peer's chain, then ties each connection to the host it is
 * meant for. The context comes first and can serve many connections; tlsExpectHost must run on
 * each SSL before its handshake. OpenSSL failures become errors through sslError.
 */
#include "net/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace qm {
namespace {

Error sslError(const std::string& what) {
  // Takes the oldest queued error and drops the rest, so that they aren't mistaken for the cause
  // of a later failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::make(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error::make(what + ": " + buf);
}

bool isIpAddress(const std::string& host) {
  // Sixteen bytes hold an IPv6 address, the larger of the two forms.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

Result<SslCtxPtr> tlsClientContext(const std::string& caFile) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return sslError("couldn't create a TLS context");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return sslError("couldn't require TLS 1.2");
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // A given file replaces the system's store rather than adding to it.
  int ok = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                          : SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr);
  if (ok != 1) return sslError("couldn't load the trusted certificates");
  return ctx;
}

Status tlsExpectHost(SSL* ssl, const std::string& host) {
  // SNI carries names only, so an address skips it and is matched against the certificate's IP
  // entries.
  if (isIpAddress(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return sslError("couldn't set the expected IP address");
    }
    return ok();
  }
  // SNI only tells the server which name is wanted; SSL_set1_host below is what makes verification
  // check it.
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return sslError("couldn't set SNI");
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1) return sslError("couldn't set the expected host");
  return ok();
}

}  // namespace qm
