#include "linux/cli/set_relay.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "base/brand.h"
#include "core/state.h"
#include "linux/checker/describe.h"
#include "net/url.h"

#ifndef QM_DEFAULT_RELAY
#error "QM_DEFAULT_RELAY must name the relay that set-relay default restores"
#endif

namespace qm {

namespace {

// Whether `host` (a name, or an address without brackets) is this computer
// for certain: the name localhost or a loopback address. Other names may
// resolve anywhere.
bool isLoopback(std::string_view host) {
  if (equalsIgnoringCase(host, "localhost")) return true;
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string quoted(std::string_view url) { return "\"" + std::string(url) + "\""; }

}  // namespace

Result<std::string> checkRelayURL(std::string_view url) {
  if (url.size() > kMaxRelayURL) {
    return Error::make("a relay address has at most " + std::to_string(kMaxRelayURL) +
                       " characters");
  }
  const size_t colon = url.find("://");
  const std::string_view scheme = colon == std::string_view::npos ? "" : url.substr(0, colon);
  if (equalsIgnoringCase(scheme, "wss") || equalsIgnoringCase(scheme, "ws")) {
    return Error::make(
        "give the relay's https:// address; the agent makes its WebSocket "
        "address from it");
  }
  auto ep = parseEndpoint(url, "http", "https");
  if (!ep) return ep.error();
  const std::string_view rest = url.substr(colon + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos ||
      url.find_first_of("?#") != std::string_view::npos) {
    return Error::make("the relay address " + quoted(url) +
                       " must not carry a user name, a query or a fragment");
  }
  if (!ep->secure && !isLoopback(ep->host)) {
    return Error::make("the relay address " + quoted(url) +
                       " must start with https://; plain http:// is only for a relay on this "
                       "computer (localhost, 127.0.0.1 or ::1)");
  }
  std::string checked(url);
  while (checked.ends_with('/')) checked.pop_back();
  return checked;
}

Status setRelay(const SetRelayOptions& options, const std::string& url) {
  std::ostream& out = *options.out;
  const std::string program(Brand::programName);
  Result<std::string> relay =
      url == "default" ? Result<std::string>(options.defaultRelay) : checkRelayURL(url);
  if (!relay) return relay.error();

  auto lock = lockState();
  if (!lock) {
    if (lock.error().is(errStateLocked)) {
      return Error::withCause(
          "the agent is running and holds its state; stop it first (`systemctl "
          "--user stop " +
              program + "`), run this again, then start it",
          lock.error());
    }
    return lock.error();
  }
  auto state = loadState(*options.fs);
  if (!state) {
    return Error::withCause("reading " + statePath() + ": " + state.error().message(),
                            state.error());
  }
  if (state->relay == *relay) {
    out << "The agent already connects through " << *relay << ".\n";
  } else {
    const std::string old = state->relay;
    state->relay = *relay;
    if (Status s = state->save(*options.fs); !s) return s;
    out << "The agent now connects through " << *relay << " (before: " << old << ").\n";
    if (!state->devices.empty()) {
      std::string names;
      for (const auto& d : state->devices)
        names += (names.empty() ? "" : ", ") + oneLine(d.name, 100);
      out << "iPhones paired before keep asking " << old
          << ", so they can't reach this computer until you pair them again with `" << program
          << " pair`: " << names << ".\n";
    }
  }
  if (const char* env = std::getenv((std::string(envPrefix) + "RELAY").c_str());
      env != nullptr && *env != '\0') {
    out << "In this environment " << envPrefix << "RELAY=" << env << " overrides it.\n";
  }
  out << std::flush;
  return ok();
}

Status cmdSetRelay(const std::string& url) {
  return setRelay(SetRelayOptions{.defaultRelay = QM_DEFAULT_RELAY}, url);
}

}  // namespace qm
