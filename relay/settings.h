// The relay's settings and the command line that sets them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace qm::relay {

// Largest WebSocket message accepted from a computer; the agent uses the same
// bound for what it reads from the relay.
inline constexpr size_t kMaxAgentMessage = 64 * 1024;
// Largest request body accepted from a phone.
inline constexpr size_t kMaxPhoneBody = 64 * 1024;

struct Settings {
  std::string listenHost = "127.0.0.1";
  uint16_t listenPort = 8080;
  // Both set: serve HTTPS and WSS with this PEM certificate chain and key.
  std::string tlsCert;
  std::string tlsKey;
  // Plain HTTP on a public address is allowed only when a TLS-terminating
  // proxy stands in front. The proxy must set X-Forwarded-For: request rate
  // limits then apply to the address it names, and connections are not
  // rate-limited.
  bool behindProxy = false;
  std::string database = "quillmoor-relay.db";
  // Set: registrations live in this Redis, shared with the other relays
  // that name it, and phone requests reach computers held by any of them
  // (redis://[:password@]host[:port][/db] or unix:///path).
  std::string redisURL;
  // How long a relay's record of the computers it holds outlives the relay.
  Duration redisLease = std::chrono::seconds(15);
  // Set: copy the registrations of this SQLite file into the Redis of
  // redisURL, then exit.
  std::string importDatabase;
  // "log" or "webhook".
  std::string pushSink = "log";
  std::string webhookURL;
  // How long a phone waits for its computer's answer.
  Duration answerTimeout = std::chrono::seconds(25);
  size_t maxPending = 32;
  // Token buckets per client address: tokens per second and bucket size.
  double connectRate = 5;
  double connectBurst = 30;
  double requestRate = 5;
  double requestBurst = 30;
  // Phone requests per computer, from all addresses together.
  double machineRequestRate = 5;
  double machineRequestBurst = 30;
  // Open connections, all addresses together; 0: from the descriptor limit
  // (connectionLimits).
  size_t maxConnections = 0;
  // Open connections from one address (one IPv6 /64); 0: a small share of
  // maxConnections.
  size_t maxConnectionsPerAddress = 0;
  // Pushes one computer may ask for: notifications and card updates per
  // minute, each with a burst of the same size.
  double notifiesPerMinute = 30;
  double cardsPerMinute = 60;
  // New computers one address may register per hour (burst of the same size).
  double registrationsPerHour = 20;
  // Registered computers not seen for this long are forgotten.
  Duration forgetAfter = std::chrono::hours(24 * 180);

  bool tls() const { return !tlsCert.empty(); }
  // Settings that cannot work together, or an unsafe combination: a
  // non-loopback listener without TLS unless behindProxy.
  Status check() const;
};

// The connection caps in force: the settings' own, or, where they are 0,
// defaults drawn from `descriptors`, the open-descriptor limit of the process.
struct ConnectionLimits {
  size_t total = 0;
  size_t perAddress = 0;
};
ConnectionLimits connectionLimits(const Settings& s, uint64_t descriptors);

struct CommandLine {
  Settings settings;
  bool help = false;
};

// Parses the arguments after the program name. "--name value" and
// "--name=value" are both accepted.
Result<CommandLine> parseCommandLine(std::span<const std::string_view> args);

// The text --help prints.
std::string helpText();

// True for 127.0.0.0/8, ::1 and "localhost".
bool isLoopback(std::string_view host);

}  // namespace qm::relay
