// The shared causes of failed network operations, compared with Error::is
// through any wrapping.
#pragma once

#include "base/error.h"

namespace qm {

// A time-out's cause is errTimedOut (base/error.h).
extern const Error errCancelled;      // the caller's stop token fired
extern const Error errClosed;         // the connection had ended, or ended now
extern const Error errMessageTooBig;  // a received message exceeded the limit
extern const Error errNotReading;     // too many messages waited to be sent

}  // namespace qm
