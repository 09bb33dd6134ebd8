#include "base/random.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/error.h"

namespace qm {

// Straight from the kernel's generator: it is what OpenSSL's own generator
// seeds itself from, and asking it directly spares the root-run checker,
// which needs a few random bytes on every sudo, setting OpenSSL's generator
// up first (reading its configuration and loading its providers), which
// took most of the checker's time before it could reach the agent.
// getentropy gives at most 256 bytes a call, on Linux and on macOS alike.
Bytes randomBytes(size_t n) {
  constexpr size_t kMaxCall = 256;
  Bytes out(n);
  for (size_t filled = 0; filled < n;) {
    const size_t chunk = std::min(kMaxCall, n - filled);
    if (getentropy(out.data() + filled, chunk) != 0) {
      fatal("the system's random source failed: " + std::string(std::strerror(errno)));
    }
    filled += chunk;
  }
  return out;
}

}  // namespace qm
