// The help text of quillmoor-agent.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// The rendered help text: every line ends with a newline and the two columns
// of each block of rows are aligned. Built on first use and never changed.
const std::string& usage();

// What `<command> --help` prints: "usage: " and the command's line of the
// help text, then what it does (its second column), each on a line; for a
// command the help text lists under another (devices, version, help), only
// the usage line. Empty for an unknown name.
std::string commandUsage(std::string_view name);

}  // namespace qm
