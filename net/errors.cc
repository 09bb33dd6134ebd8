#include "net/errors.h"

namespace qm {

// errTimedOut is base's (unix_socket.cc): one time-out for every connection.
const Error errCancelled = Error::make("cancelled");
const Error errClosed = Error::make("connection closed");
const Error errMessageTooBig = Error::make("message too large");

}  // namespace qm
