// Which HTTP proxy, if any, the relay link goes through, from the usual
// environment variables.
//
// The variables are read like Go's net/http (which the relay's other clients
// follow): the upper-case name wins over the lower-case one, a proxy URL
// without a scheme means http://, and NO_PROXY holds comma-separated entries:
// "*" (no proxy at all), an IP address or CIDR block, or a domain name that
// matches itself and its subdomains (a leading "." or "*." matches the
// subdomains only); any entry may carry ":port". Unlike Go, loopback
// addresses and "localhost" are not exempt by themselves: list them in
// NO_PROXY (curl behaves the same way).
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

struct RelayProxy {
  std::string host;  // a name or an IP address, without brackets
  std::string port;
  // "Basic <base64 of user:password>" when the proxy URL had user info, else
  // empty. A secret: never logged.
  SecretString authorization;
};

// The proxy for a connection to host:port (`secure`: wss, from HTTPS_PROXY;
// else ws, from HTTP_PROXY), or nullopt to connect directly. A proxy URL
// that cannot be used (bad syntax, a scheme other than http) is an error.
Result<std::optional<RelayProxy>> relayProxyFor(bool secure, std::string_view host,
                                                std::string_view port, const EnvLookup& env);

// Whether the NO_PROXY value `noProxy` exempts host:port. `host` is a name or
// an IP address without brackets; case does not matter.
bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

}  // namespace qm
