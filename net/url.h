// Where a URL of ours points: the few parts a client needs to connect and to
// ask for the resource.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

struct Endpoint {
  bool secure = false;     // the URL's scheme asks for TLS
  std::string host;        // a name or an IP address, without brackets
  std::string port;        // never empty: the scheme's default when absent
  std::string hostHeader;  // as in the URL: brackets and port kept
  std::string target;      // path and query, "/" at least
};

// Reads an absolute URL whose scheme (in any case) is `plain` or `secure`
// ("http" and "https", or "ws" and "wss"); the default ports are 80 and 443.
// Errors name the URL and what is wrong with it.
Result<Endpoint> parseEndpoint(std::string_view url, std::string_view plain,
                               std::string_view secure);

// Whether `a` and `b` are the same text but for the case of ASCII letters.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// "host:port", with an IPv6 address in brackets.
std::string authority(std::string_view host, std::string_view port);

}  // namespace qm
