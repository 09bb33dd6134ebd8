// quillmoor-agent run: the agent in the foreground, serving the phones
// through the relay and local programs through the control socket, until
// SIGINT or SIGTERM.
#pragma once

#include "base/error.h"

namespace qm {

Status cmdRun();

}  // namespace qm
