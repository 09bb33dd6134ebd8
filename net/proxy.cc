#include "net/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/encoding.h"

namespace qm {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The first of the two names that is set and non-empty.
std::string envAny(const EnvLookup& env, const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    if (std::optional<std::string> v = env(name); v && !v->empty()) return *v;
  }
  return "";
}

// An IPv4 or IPv6 address in network order, with its length in bytes.
struct Ip {
  std::array<uint8_t, 16> bytes{};
  int size = 0;
};

std::optional<Ip> parseIp(std::string_view text) {
  std::string s(text);
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.size = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.size = 16;
    return ip;
  }
  return std::nullopt;
}

bool inCidr(const Ip& ip, const Ip& net, int bits) {
  if (ip.size != net.size) return false;
  for (int i = 0; i < ip.size && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; a bare IPv6 address has no port.
void splitHostPort(std::string_view entry, std::string_view& host, std::string_view& port) {
  host = entry;
  port = {};
  if (entry.starts_with('[')) {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return;
    host = entry.substr(1, close - 1);
    if (entry.size() > close + 1 && entry[close + 1] == ':') port = entry.substr(close + 2);
    return;
  }
  size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos || entry.find(':') != colon) return;  // none, or IPv6
  host = entry.substr(0, colon);
  port = entry.substr(colon + 1);
}

bool entryMatches(std::string_view entry, std::string_view host, const std::optional<Ip>& hostIp,
                  std::string_view port) {
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    std::optional<Ip> net = parseIp(entry.substr(0, slash));
    std::string_view bitsText = entry.substr(slash + 1);
    int bits = -1;
    auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
    if (!net || ec != std::errc() || end != bitsText.data() + bitsText.size() || bits < 0 ||
        bits > net->size * 8) {
      return false;
    }
    return hostIp && inCidr(*hostIp, *net, bits);
  }
  std::string_view eHost, ePort;
  splitHostPort(entry, eHost, ePort);
  if (eHost.empty()) return false;
  if (!ePort.empty() && ePort != port) return false;
  if (std::optional<Ip> ip = parseIp(eHost)) {
    return hostIp && hostIp->size == ip->size &&
           std::memcmp(hostIp->bytes.data(), ip->bytes.data(), ip->size) == 0;
  }
  if (eHost.starts_with("*.")) eHost.remove_prefix(1);
  if (eHost.starts_with('.')) {
    return host.size() > eHost.size() && host.ends_with(eHost);
  }
  return host == eHost || (host.size() > eHost.size() && host.ends_with(eHost) &&
                           host[host.size() - eHost.size() - 1] == '.');
}

}  // namespace

std::optional<std::string> processEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool noProxyMatches(std::string_view noProxy, std::string_view hostIn, std::string_view port) {
  std::string host = lower(hostIn);
  std::optional<Ip> hostIp = parseIp(host);
  std::string list = lower(noProxy);
  std::string_view rest = list;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view entry = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entryMatches(entry, host, hostIp, port)) return true;
  }
  return false;
}

Result<std::optional<HttpProxy>> proxyFor(bool secure, std::string_view host, std::string_view port,
                                          const EnvLookup& env) {
  std::string raw =
      secure ? envAny(env, "HTTPS_PROXY", "https_proxy") : envAny(env, "HTTP_PROXY", "http_proxy");
  if (raw.empty()) return std::optional<HttpProxy>();
  if (noProxyMatches(envAny(env, "NO_PROXY", "no_proxy"), host, port)) {
    return std::optional<HttpProxy>();
  }
  const char* varName = secure ? "HTTPS_PROXY" : "HTTP_PROXY";
  if (raw.find("://") == std::string::npos) raw = "http://" + raw;
  // The URL may carry the proxy's password.
  struct Clear {
    std::string& s;
    ~Clear() { secureClear(s); }
  } clear{raw};
  boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_uri(raw);
  // The URL may hold a password: name the variable, never its value.
  if (!parsed) return Error::make(std::string("invalid proxy URL in ") + varName);
  const boost::urls::url_view& u = *parsed;
  if (lower(u.scheme()) != "http") {
    return Error::make(std::string("unsupported proxy scheme \"") + std::string(u.scheme()) +
                       "\" in " + varName + " (only http is supported)");
  }
  HttpProxy proxy;
  proxy.host = u.host_address();
  if (proxy.host.empty()) return Error::make(std::string("invalid proxy URL in ") + varName);
  proxy.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : "80";
  if (u.has_userinfo()) {
    SecretString credentials(u.user() + ":" + u.password());
    SecretString header("Basic " + base64Encode(credentials.str()));
    proxy.authorization = header;
  }
  return std::optional<HttpProxy>(std::move(proxy));
}

}  // namespace qm
