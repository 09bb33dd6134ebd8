// quillmoor-agent install-service: a systemd user unit that starts the agent
// with the user's graphical session.
#pragma once

#include <ostream>
#include <string>

#include "base/error.h"
#include "base/process.h"

namespace qm {

// The unit's text for the program at `programPath`.
std::string serviceUnit(const std::string& programPath);

// <home>/.config/systemd/user/quillmoor-agent.service; relative when the
// home directory is unknown.
std::string serviceUnitPath(const std::string& home);

// Writes the unit for `programPath` under `home`, then runs
// `systemctl --user daemon-reload` and `systemctl --user enable --now` with
// `runner`, and prints where the logs are on `out`.
Status installService(ProcessRunner& runner, const std::string& home,
                      const std::string& programPath, std::ostream& out);

// The command: the running program, the real home and systemctl.
Status cmdInstallService();

}  // namespace qm
