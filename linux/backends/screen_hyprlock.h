// The hyprlock lock screen of a Hyprland session, and Omarchy's use of it.
//
// hyprlock locks through the compositor's session-lock protocol for as long
// as its process runs, and unlocks when it receives SIGUSR1; it ignores
// logind's Unlock signal, so it needs a backend of its own. Whether the
// session is locked is read from the process table: a live hyprlock of ours
// means locked.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/process.h"
#include "linux/agent/screen.h"

namespace qm {

struct HyprlockOptions {
  // The lock-screen program: started by this name (searched on PATH) and
  // recognised by it in the process table, so it must fit the kernel's
  // 15-character process name.
  std::string program = "hyprlock";
  // Where the process table is read.
  std::string procRoot = "/proc";
  // Whose lock screen counts.
  uid_t uid = getuid();
  // Runs hyprctl and the typing tool. Must outlive the backend.
  ProcessRunner* runner = &systemRunner();
};

// The pids of the live processes under `procRoot` whose name is exactly
// `name` and whose real user is `uid`. Zombies do not count: a lock screen
// that has exited but not been reaped no longer locks anything. Processes
// that vanish during the scan are skipped; only an unreadable `procRoot` is
// an error.
Result<std::vector<pid_t>> findProcesses(const std::string& procRoot, uid_t uid,
                                         std::string_view name);

// Locks by starting hyprlock, unlocks by sending it SIGUSR1. Safe to call
// from several threads at once.
class HyprlockScreen : public Screen {
 public:
  explicit HyprlockScreen(HyprlockOptions options = {});

  // True while a hyprlock of ours runs. Errors only when the process table
  // cannot be read.
  Result<bool> isLocked() override;
  // Starts hyprlock unless one of ours already runs. Returns once it is
  // started, before it has locked.
  Status lock() override;
  std::string name() const override { return "hyprlock"; }
  bool needsPassword() const override { return false; }
  // Sends SIGUSR1 to each hyprlock of ours; with none running there is
  // nothing to do. `password` is ignored.
  Status unlock(const SecretString& password) override;
  // Turns the displays back on ("hyprctl dispatch dpms on"): the idle
  // daemon of a Hyprland session turns them off through the same call.
  // Failures are ignored.
  void wake() override;

 protected:
  const HyprlockOptions& options() const { return options_; }

 private:
  HyprlockOptions options_;
  std::mutex startMu_;  // one Lock at a time, so that two cannot start two lock screens
};

// Omarchy's lock screen is hyprlock backed by PAM, which also unlocks the
// keyring with the password typed into it; so this backend unlocks by
// typing the login password rather than by signalling hyprlock, and needs
// the password. Locking, the lock state and waking are hyprlock's.
class OmarchyScreen : public HyprlockScreen {
 public:
  explicit OmarchyScreen(HyprlockOptions options = {}) : HyprlockScreen(std::move(options)) {}

  std::string name() const override { return "omarchy"; }
  bool needsPassword() const override { return true; }
  // Types `password` and then Return with wtype. The password reaches
  // wtype on its standard input only, never in its arguments or
  // environment. Refuses an empty password, and refuses to type anything
  // when the lock screen is not running: the keystrokes would go to
  // whichever window has the focus.
  Status unlock(const SecretString& password) override;
};

}  // namespace qm
