// Which lock-screen backend the agent drives: the one QUILLMOOR_SCREEN
// names, or else the first that fits the running desktop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "linux/agent/screen.h"

namespace qm {

// What the automatic choice looks at, behind functions so that tests can
// describe a desktop.
struct ScreenProbe {
  // The value of an environment variable; nullopt when it is unset.
  std::function<std::optional<std::string>(const std::string&)> env;
  // Whether a program of that name is on PATH.
  std::function<bool(const std::string&)> installed;
  // Whether a file or directory exists at that path.
  std::function<bool(const std::string&)> exists;
  // Whether logind has a graphical session for this user.
  std::function<bool()> logindSession;
};

// The probe of the real system: the process environment, PATH, the file
// system and logind on the system bus.
ScreenProbe systemScreenProbe();

// A backend and why it was chosen, for the start-up log line
// "Lock screen: <name> (<reason>)".
struct ScreenChoice {
  std::unique_ptr<Screen> screen;
  std::string reason;  // one line
};

// The backend QUILLMOOR_SCREEN names (omarchy, hyprlock, logind, fake, or
// the testing fake-password); any other non-empty value is an error that
// names the accepted ones. When it is unset or empty, the first that fits,
// in this order:
//   1. omarchy: Hyprland runs (HYPRLAND_INSTANCE_SIGNATURE is set), hyprlock
//      and wtype are installed, and Omarchy is ($HOME/.local/share/omarchy
//      exists);
//   2. hyprlock: Hyprland runs and hyprlock is installed;
//   3. logind: logind has a graphical session for this user;
//   4. otherwise noScreen. A testing backend is never chosen unasked.
Result<ScreenChoice> chooseScreen(const ScreenProbe& probe);

// Stands in when no supported lock screen was found, so that the agent
// still runs (approvals need no lock screen) and says what is missing
// whenever the lock screen is used.
class NoScreen : public Screen {
 public:
  // Always the error below.
  Result<bool> isLocked() override;
  Status lock() override;
  std::string name() const override { return "none (no supported lock screen found)"; }
  bool needsPassword() const override { return false; }
  Status unlock(const SecretString& password) override;
  void wake() override {}
};

// The error of every noScreen operation: "no supported lock screen was
// found; choose one with QUILLMOOR_SCREEN=omarchy, hyprlock or logind".
extern const Error errNoScreen;

// The backend named by `choice`, as if it were the value of
// QUILLMOOR_SCREEN; empty picks one for the running desktop (see
// chooseScreen in screen_choice.h, which also says why). Any other value is
// an error that names the accepted ones.
Result<std::unique_ptr<Screen>> screenFor(std::string_view choice);

// The backend QUILLMOOR_SCREEN names, or the one picked for the running
// desktop when it is unset or empty.
Result<std::unique_ptr<Screen>> newScreen();

}  // namespace qm
