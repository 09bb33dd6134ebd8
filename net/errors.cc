#include "net/errors.h"

namespace qm {

const Error errCancelled = Error::make("cancelled");
const Error errClosed = Error::make("connection closed");
const Error errMessageTooBig = Error::make("message too large");

}  // namespace qm
