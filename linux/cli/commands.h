// The functions behind quillmoor-agent's first argument. Dispatch (cli.h)
// checks the argument counts and reports errors; a command only does its
// work and returns an error when it fails, never printing "error:" itself.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qm {

// Every member must be set; DefaultCommands sets them all.
struct Commands {
  // The checker PAM runs as root; takes the arguments after `pam` and returns
  // the process's exit status: 0 approved, 1 not approved, 2 bad options.
  std::function<int(const std::vector<std::string>& args)> checker;

  // Runs the agent in the foreground until a stop signal.
  std::function<Status()> run;
  std::function<Status()> pair;
  std::function<Status()> status;
  // Removes the paired phone with this name or device id.
  std::function<Status(const std::string& nameOrID)> unpair;
  // Reads the password from standard input when `fromStdin`, else from the
  // terminal.
  std::function<Status(bool fromStdin)> setPassword;
  std::function<Status()> forgetPassword;
  // `wait` is the text the user typed ("30s", "1m", ..., "until-answered").
  std::function<Status(const std::string& wait)> setWait;
  // `url` is the relay base URL the user typed, or "default".
  std::function<Status(const std::string& url)> setRelay;
  std::function<Status()> installService;
  // Takes the arguments after `enable-sudo` (its options).
  std::function<Status(const std::vector<std::string>& args)> enableSudo;
  std::function<Status()> disableSudo;
};

// The real commands.
Commands defaultCommands();

}  // namespace qm
