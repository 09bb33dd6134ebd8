// The plain copy of the login password in the desktop keyring, and the check
// of a candidate password against the system's password database.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/process.h"
#include "base/user.h"
#include "linux/agent/password_store.h"

namespace qm {

// The attribute pairs that name our keyring item: "service" = "quillmoor",
// "account" = `user`.
std::vector<std::pair<std::string, std::string>> keyringAttributes(const std::string& user);

// The PasswordStore in use: the plain copy lives in the desktop keyring,
// reached through the secret-tool program; the check goes through PAM's
// unix_chkpwd helper. It keeps no state of its own, so any thread may call
// it; concurrent calls start separate children.
class KeyringPasswords : public PasswordStore {
 public:
  // What tests replace; the defaults are what the agent uses.
  struct Options {
    ProcessRunner* runner = nullptr;  // nullptr: systemRunner()
    std::string secretTool = "secret-tool";
    std::vector<std::string> chkpwdPaths = {"/usr/bin/unix_chkpwd", "/usr/sbin/unix_chkpwd",
                                            "/sbin/unix_chkpwd"};
    Duration timeout = std::chrono::seconds(10);
    // The account the keyring item is filed under; empty: username(), read
    // once when the store is made.
    std::string account;
    // Whose password Check asks about, looked up at every check.
    std::function<std::string()> checkUser = username;
  };

  KeyringPasswords();
  explicit KeyringPasswords(Options options);

  // Runs the first unix_chkpwd of chkpwdPaths that exists with the user and
  // "nonull", the password and one NUL on its input. Exit 0 is correct,
  // exit 7 (PAM_AUTH_ERR) with nothing on standard error is wrong, and any
  // other outcome, or no helper at all, is unknown. Unless the agent runs as
  // root the helper only answers for the user who runs it.
  passwordCheck check(const SecretString& password) override;
  // secret-tool clear; an error when nothing was stored, as secret-tool
  // reports that with exit status 1.
  Status clear() override;
  // secret-tool lookup, with one trailing line feed of the stored password
  // lost. An empty answer that succeeded or exited 1 with nothing on
  // standard error is errNoPassword; any other failure is the run's error.
  Result<SecretString> load() override;
  // secret-tool store with the label "Quillmoor: login password"; the
  // password goes on standard input, never on the command line.
  Status save(const SecretString& password) override;

 private:
  std::vector<std::string> attributeArgs() const;

  Options options_;
};

}  // namespace qm
