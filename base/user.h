// Facts about the user the process runs as.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace qm {

// $HOME, else the password database's entry for the real user, else empty.
std::string homeDir();

// The name of user `uid` in the user database, else "uid N".
std::string userNameOf(uid_t uid);

// The login name of the effective user, or $USER when the user cannot be
// looked up (empty when neither is known).
std::string username();

// The absolute path of the running program with symbolic links resolved.
Result<std::string> executablePath();

}  // namespace qm
