// Facts about the user the process runs as.
#pragma once

#include <string>

#include "linux/base/error.h"

namespace qm {

// $HOME, else the password database's entry for the real user, else empty.
std::string homeDir();

// The absolute path of the running program with symbolic links resolved.
Result<std::string> executablePath();

}  // namespace qm
