// Which HTTP proxy, if any, a connection goes through, from the proxy
// variables of the environment.
//
// HTTPS_PROXY names the proxy for secure connections (wss, https) and
// HTTP_PROXY the one for plain ones (ws, http). Each name is also read in
// lower case; a non-empty upper-case value wins. The value is a URL with the
// scheme http (or no scheme at all, which means http), a host, an optional
// port (80 when absent) and optional user information, which is sent to the
// proxy as Basic authentication.
//
// NO_PROXY (or no_proxy) lists, separated by commas, the destinations that
// are reached directly. An entry is one of:
//   "*"                     every destination;
//   an IP address           that address;
//   an address/bits block   every address inside it ("10.0.0.0/8");
//   a domain name           the name itself and every name below it;
//   ".name" or "*.name"     only the names below it.
// Any entry but a block may end in ":port" (an IPv6 address then in
// brackets), and then matches that port only. Case does not matter, and
// blanks around an entry are ignored. Loopback addresses and "localhost" get
// no exemption of their own: a proxy that cannot reach them needs them in
// NO_PROXY.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace qm {

// Reads one environment variable; nullopt or "" when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
std::optional<std::string> processEnv(const char* name);

struct HttpProxy {
  std::string host;  // a name or an IP address, without brackets
  std::string port;
  // "Basic <base64 of user:password>" when the proxy URL had user info, else
  // empty. A secret: never logged.
  SecretString authorization;
};

// The proxy for a connection to host:port (`secure`: one that speaks TLS,
// from HTTPS_PROXY; else from HTTP_PROXY), or nullopt to connect directly. A proxy URL
// that cannot be used (bad syntax, a scheme other than http) is an error.
Result<std::optional<HttpProxy>> proxyFor(bool secure, std::string_view host, std::string_view port,
                                          const EnvLookup& env);

// Whether the NO_PROXY value `noProxy` exempts host:port. `host` is a name or
// an IP address without brackets; case does not matter.
bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

}  // namespace qm
