// The system's cryptographic random source.
#pragma once

#include <cstddef>

#include "base/bytes.h"

namespace qm {

// n bytes from the system's cryptographic random source. A failing source
// ends the process: there is no safe fallback.
Bytes randomBytes(size_t n);

}  // namespace qm
