/*
 * Splits a URL into what a client needs to connect and to write its request, and joins a host and
 * port back into one string.
 */
#include "net/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>

namespace qm {
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative values, which a plain char above 127 can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

Result<Endpoint> parseEndpoint(std::string_view url, std::string_view plain,
                               std::string_view secure) {
  std::string quoted = "\"" + std::string(url) + "\"";
  boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error::make("invalid URL " + quoted);
  // The view points into the caller's text, so the parts are copied into the Endpoint's own
  // strings.
  const boost::urls::url_view& u = *parsed;
  Endpoint ep;
  if (equalsIgnoringCase(u.scheme(), secure)) {
    ep.secure = true;
  } else if (!equalsIgnoringCase(u.scheme(), plain)) {
    return Error::make("URL " + quoted + " must start with " + std::string(plain) + ":// or " +
                       std::string(secure) + "://");
  }
  ep.host = u.host_address();
  if (ep.host.empty()) return Error::make("URL " + quoted + " has no host");
  ep.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (ep.secure ? "443" : "80");
  ep.hostHeader = u.encoded_host_and_port();
  ep.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) ep.target += "?" + std::string(u.encoded_query());
  return ep;
}

std::string authority(std::string_view host, std::string_view port) {
  // Only an IPv6 address contains a colon, so "::1" and "443" give "[::1]:443". The host must come
  // without brackets, or they would be doubled.
  bool v6 = host.find(':') != std::string_view::npos;
  std::string h(host);
  return (v6 ? "[" + h + "]" : h) + ":" + std::string(port);
}

}  // namespace qm
