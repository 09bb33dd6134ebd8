// quillmoor-agent set-relay: which relay the agent keeps its connection to,
// stored in agent.json. Phones learn the relay from the pairing invite and
// keep it, so a phone paired before the change goes on asking the old relay
// until it pairs again.
#pragma once

#include <iostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace qm {

// The longest relay address accepted.
inline constexpr size_t kMaxRelayURL = 2048;

// A relay base URL as the user typed it, checked: "https://" and a host,
// optionally a port and a path; or "http://" to this computer only
// (localhost, 127.0.0.0/8, ::1), since over plain HTTP anyone on the way
// could read and change what passes. No user, query or fragment. Returns
// the URL without trailing slashes.
Result<std::string> checkRelayURL(std::string_view url);

struct SetRelayOptions {
  std::ostream* out = &std::cout;
  FileSystem* fs = &RealFileSystem::instance();
  // What "default" stands for: the relay a fresh agent.json names.
  std::string defaultRelay;
};

// Stores `url` (checked by checkRelayURL, or "default") as the agent's
// relay and says what that means for the phones paired before. Needs the
// state lock: with the agent running it fails and says to stop it first.
Status setRelay(const SetRelayOptions& options, const std::string& url);

// The command, with the build's default relay.
Status cmdSetRelay(const std::string& url);

}  // namespace qm
