#include "base/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/error.h"

namespace qm {

Bytes randomBytes(size_t n) {
  Bytes out(n);
  if (n != 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    fatal("the system's random source failed: " + std::to_string(ERR_get_error()));
  }
  return out;
}

}  // namespace qm
