/*
 * Supplies the build's relay and web addresses and decides whether a relay URL points at the
 * hosted service. Each address is built on first call and kept in a function-local static, so the
 * returned references stay usable. The pages under the website go through website(), which makes
 * its URL check run before they are put together.
 */
#include "AppCore/brand.h"

#include <boost/url/parse.hpp>

#include "base/error.h"

#if !defined(QM_DEFAULT_RELAY) || !defined(QM_HOSTED_RELAY_HOST) || \
    !defined(QM_HOSTED_RELAY_ALT_HOST) || !defined(QM_WEBSITE) || !defined(QM_APP_ID_PREFIX)
#error "the build must give the relay, the hosted relay hosts, the website and the app id prefix"
#endif

namespace qm::Brand {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A build setting that must hold a usable https URL; a bad one is a broken
// build, found on first use.
std::string checkedURL(std::string_view url, bool withPath) {
  auto parsed = boost::urls::parse_uri(url);
  // Without withPath even a lone trailing slash is refused, so appending "/docs" to the website
  // cannot give a double slash.
  if (!parsed || parsed->scheme() != "https" || parsed->encoded_host().empty() ||
      (!withPath && !parsed->encoded_path().empty())) {
    fatal("the build's URL setting is not a valid https URL: " + std::string(url));
  }
  return std::string(url);
}

}  // namespace

const std::string& relay() {
  static const std::string url = checkedURL(QM_DEFAULT_RELAY, true);
  return url;
}

const std::array<std::string, 2>& hostedRelayHosts() {
  static const std::array<std::string, 2> hosts = {lower(QM_HOSTED_RELAY_HOST),
                                                   lower(QM_HOSTED_RELAY_ALT_HOST)};
  return hosts;
}

const std::string& website() {
  static const std::string url = checkedURL(QM_WEBSITE, false);
  return url;
}
const std::string& download() {
  static const std::string url = website() + "/download";
  return url;
}
const std::string& docs() {
  static const std::string url = website() + "/docs";
  return url;
}
const std::string& privacyPolicy() {
  static const std::string url = website() + "/privacy";
  return url;
}

std::string keychainService(std::string_view suffix) {
  return std::string(QM_APP_ID_PREFIX) + std::string(suffix);
}

bool isHostedRelay(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_authority()) return false;
  std::string host = lower(parsed->encoded_host());
  if (host.empty()) return false;
  if (host.back() == '.') host.pop_back();
  for (const std::string& hosted : hostedRelayHosts()) {
    if (host == hosted) return true;
  }
  return false;
}

bool isSameRelay(std::string_view a, std::string_view b) {
  // Two hosted URLs are the same relay even if scheme, port or path differ.
  if (isHostedRelay(a) && isHostedRelay(b)) return true;
  return a == b;
}

}  // namespace qm::Brand
