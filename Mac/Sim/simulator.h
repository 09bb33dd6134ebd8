// quillmoor-mac-sim: the Mac app's core on the simulated platform, with a
// real WebSocket to the relay, state in a folder that stands for the
// user's home, and a driver socket through which a test or a developer
// does what a person does in the menu and at the Mac.
//
// The driver socket takes one JSON object per line and answers each with
// one line: {"ok":true, ...} or {"error":"..."}. The object's "do" names
// the action (see kDriverHelp in simulator.cc).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace qm::mac {

struct SimulatorOptions {
  std::string home;   // required: the simulated home folder
  std::string relay;  // stored as the "relayURL" default when not empty
  std::string user = "ada";
  std::string accountPassword;
  std::string computerName = "Simulated Mac";
  bool accessibility = true;
  std::string driverSocket;  // default: <home>/driver.sock
  // The sudo setup's installed tree ("/etc", "/usr/local") lies under this
  // folder, and the app's helper programs in its
  // "Applications/Quillmoor.app/Contents/Helpers". Default: <home>/root.
  std::string sudoRoot;
  // The panel page on 127.0.0.1 at this port (0: a free one); none when
  // absent.
  std::optional<uint16_t> panelPort;
};

// Builds the simulated Mac and runs it until SIGINT or SIGTERM. Errors for
// state that cannot be read or a driver socket that cannot be opened.
Status runSimulator(const SimulatorOptions& options);

// The paths under the home folder.
std::string defaultsPath(const std::string& home);
std::string keychainPath(const std::string& home);

}  // namespace qm::mac
