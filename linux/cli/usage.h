// The help text of quillmoor-agent.
#pragma once

#include <string>

namespace qm {

// The rendered help text: every line ends with a newline and the two columns
// of each block of rows are aligned. Built on first use and never changed.
const std::string& usage();

}  // namespace qm
