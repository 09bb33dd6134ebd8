// The checker's command line: the options PAM's configuration line passes
// after `pam`.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace qm {

inline constexpr const char* kDefaultApproversPath = "/etc/quillmoor/approvers.json";
inline constexpr std::chrono::seconds kDefaultCheckerTimeout{30};
inline constexpr std::chrono::seconds kMinCheckerTimeout{1};
inline constexpr std::chrono::seconds kMaxCheckerTimeout{24 * 60 * 60};

struct CheckerOptions {
  std::string approvers = kDefaultApproversPath;
  // Empty: the PAM user's default socket (defaultSocketPath).
  std::string socket;
  std::chrono::nanoseconds timeout = kDefaultCheckerTimeout;
  bool allowRemote = false;
  bool check = false;
};

// Parses the arguments after `pam`. Options take one or two dashes; a value
// follows after "=" or as the next argument, except for the flags
// --allow-remote and --check, which take a value only after "=" (one of the
// spellings parseBoolean accepts, such as true, False or 0). Options end at
// "--" or at the first argument that is not an option; later arguments are
// ignored. An unknown option, a malformed value, -h or -help, or a --timeout
// outside 1 s to 24 h is an error (the checker then exits 2 without printing
// it). A --timeout is a duration as parseDuration reads it.
Result<CheckerOptions> parseCheckerOptions(const std::vector<std::string>& args);

}  // namespace qm
