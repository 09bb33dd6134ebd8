// The short commands that look at and adjust the agent: status (devices),
// unpair, set-password, forget-password and set-wait. Each asks the running
// agent through the control socket; set-password, forget-password and
// set-wait fall back to an agent of their own on the stored state when none
// runs, so the computer can be prepared before the service starts.
#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/fd.h"
#include "core/protocol.h"
#include "linux/agent/agent.h"
#include "linux/agent/screen.h"
#include "linux/backends/keyring.h"

namespace qm {

// Where the approvers file of the sudo setup lives; status only shows it.
inline constexpr const char* kApproversFile = "/etc/quillmoor/approvers.json";

// What the client commands read and write; tests replace them.
struct ClientOptions {
  std::ostream* out = &std::cout;  // reports and messages
  std::ostream* err = &std::cerr;  // password prompts
  std::istream* in = &std::cin;    // set-password --stdin
  std::string tty = "/dev/tty";    // where passwords are typed
  std::string approversPath = kApproversFile;
  // The offline agent's backends; null: the system's lock screen
  // (chooseScreen) and the desktop keyring.
  Screen* screen = nullptr;
  PasswordStore* passwords = nullptr;
  // How the offline agent is built besides its backends.
  AgentOptions agentOptions;
  // The login name shown in the password prompts.
  std::function<std::string()> user = username;
};

// Dates and times as the status report shows them, in the local zone (TZ):
// "7 Mar 2026" and "7 Mar 09:05".
std::string localDate(const Time& t);
std::string localDayTime(const Time& t);

// The sudo line of the status report from the approvers file's text, nullopt
// when the file cannot be read. The file is only shown, never trusted: the
// checker makes its own checks.
std::string sudoApprovalStatus(const std::optional<std::string>& approversText,
                               const std::vector<deviceInfo>& devices);
// The approvers file at `path`, nullopt when it cannot be read.
std::optional<std::string> readApproversText(const std::string& path);

// The whole status report; `sudoLine` is sudoApprovalStatus's text.
std::string formatStatus(const statusInfo& status, std::string_view sudoLine);

// The agent of this process when none runs, with the state lock held until
// it goes away (the agent first, then its backends, then the lock).
struct OfflineAgent {
  UniqueFd lock;
  std::unique_ptr<Screen> ownedScreen;
  std::unique_ptr<PasswordStore> ownedPasswords;
  std::unique_ptr<Agent> agent;
};

// Takes the state lock and builds the agent on the stored state as `run`
// does, without the relay link or the control socket. A lock held by
// another process fails with "the agent is running but didn't answer; ...".
Result<std::unique_ptr<OfflineAgent>> offlineAgent(const ClientOptions& options);

// Reads one line from the terminal `options.tty` without echo, after writing
// `prompt` to options.err; echo is switched back on (stty echo) on every
// return. Trailing "\r" and "\n" are dropped. No terminal: "no terminal;
// use --stdin"; end of input before a newline is an error.
Result<SecretString> readPassword(const ClientOptions& options, std::string_view prompt);

// Saves through the running agent, else the offline one, and prints the
// agent's message with a sentence about how it is used.
Status savePassword(const ClientOptions& options, const SecretString& password);

// Offers to save the password right after `deviceName` paired; skipping
// (Enter, end of input, no terminal) prints how to do it later and
// succeeds.
Status askPasswordFor(const ClientOptions& options, std::string_view deviceName);

Status cmdStatus(const ClientOptions& options);
Status cmdUnpair(const ClientOptions& options, const std::string& nameOrId);
Status cmdSetPassword(const ClientOptions& options, bool fromStdin);
Status cmdForgetPassword(const ClientOptions& options);
Status cmdSetWait(const ClientOptions& options, const std::string& wait);

}  // namespace qm
