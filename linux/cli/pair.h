// quillmoor-agent pair: asks the running agent to open a pairing window,
// shows its invite as a QR code and a link, watches the agent until the
// window closes, and reports the phone that paired.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "linux/cli/client.h"

namespace qm {

// `text` as one QR code (error correction L, 8-bit mode, the smallest
// version that holds it) drawn for a terminal with light text on a dark
// background: two module rows per line, light modules as the text colour
// ("█" both light, "▀" upper light, "▄" lower light, " " both dark), inside
// a quiet zone of four light modules. Every line ends with "\n".
Result<std::string> renderQR(std::string_view text);

struct PairOptions {
  ClientOptions client;
  // Waits for the next tick of a 1-second ticker; false when SIGINT or
  // SIGTERM arrived first. Empty: the real ticker, with both signals
  // watched for the length of the command.
  std::function<bool()> tick;
};

// The whole pair command. Fails with the agent's error when it cannot be
// asked, with "cancelled" after a signal (the window is closed first), and
// with "the pairing code expired; run `quillmoor-agent pair` again" when
// the window closed without a new phone.
Status cmdPair(const PairOptions& options);

}  // namespace qm
