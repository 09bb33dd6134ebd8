// The entry point of quillmoor-agent: picks the command named by the first
// argument, checks its argument count and turns its result into an exit
// status.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "linux/cli/commands.h"

namespace qm {

// Exit status for a missing or unknown first argument.
inline constexpr int kExitUsage = 64;

// Runs the command named by args[0]; `args` are the arguments after the
// program's own name. Returns the process's exit status:
//  - `pam`: the checker's status, returned at once; nothing else runs, so the
//    path PAM runs as root stays short and never prints the help text.
//  - no argument or an unknown one: the help text on `err`, kExitUsage.
//  - `help`, `--help`, `-h`: the help text on `out`, 0; `version`,
//    `--version`: the version and a newline on `out`, 0.
//  - any other command: 0 when it succeeds; when it fails, "error: <text>"
//    and a newline on `err`, and 1.
// Arguments beyond those a command takes are ignored, except that `unpair`
// and `set-wait` fail unless given exactly one.
int runMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const Commands& commands);

}  // namespace qm
