/*
 * Gives the shared causes their single definition and the words they carry into messages.
 */
#include "net/errors.h"

namespace qm {

const Error errCancelled = Error::make("cancelled");
const Error errClosed = Error::make("connection closed");
const Error errMessageTooBig = Error::make("message too large");
const Error errNotReading = Error::make("the peer stopped reading");

}  // namespace qm
