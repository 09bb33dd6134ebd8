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

  bool tls() const { return !tlsCert.empty(); }
  // Settings that cannot work together, or an unsafe combination: a
  // non-loopback listener without TLS unless behindProxy.
  Status check() const;
};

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
