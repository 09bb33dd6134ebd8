// The default relay and the maker's web addresses, beside the product's
// fixed names (base/brand.h), for the app core. The relay, the two hosted relay
// host names, the website and the app's identifier prefix are settings of
// the build (QM_DEFAULT_RELAY, QM_HOSTED_RELAY_HOSTS, QM_WEBSITE and
// QM_APP_ID_PREFIX in CMake); everything else is fixed.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/brand.h"

namespace qm::Brand {

// The default relay: the maker's hosted relay service.
const std::string& relay();
// The two host names under which the hosted relay answers, lower case.
const std::array<std::string, 2>& hostedRelayHosts();
// The maker's website, without a trailing slash, and pages under it.
const std::string& website();
const std::string& download();
const std::string& docs();
const std::string& privacyPolicy();

// The app's reverse-DNS identifier prefix (ending in a dot) followed by
// `suffix`: the service name of one of the app's keychain items.
std::string keychainService(std::string_view suffix);

// True when `url`'s host, as written (percent-encoded), lower-cased and
// with one trailing dot removed, is a hosted relay host. False for a URL
// without a host or one that does not parse.
bool isHostedRelay(std::string_view url);

// True when both are hosted relays (the maker's two host names are one
// service), otherwise only when the two URLs are the same text.
bool isSameRelay(std::string_view a, std::string_view b);

}  // namespace qm::Brand
