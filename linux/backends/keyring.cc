/*
 * Keeps the login password in the desktop keyring by running secret-tool, and checks a password by
 * running unix_chkpwd. Saving, loading and clearing build their arguments from the same
 * attributes, so they address the same entry. Every command goes through the runner in the
 * options, with the timeout set there.
 */
#include "linux/backends/keyring.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace qm {

namespace {

// PAM_AUTH_ERR, which unix_chkpwd exits with for a wrong password.
constexpr int kChkpwdWrong = 7;

}  // namespace

// These pairs identify the stored entry: changing one leaves passwords saved earlier out of reach
// of load() and clear().
std::vector<std::pair<std::string, std::string>> keyringAttributes(const std::string& user) {
  return {{"service", "quillmoor"}, {"account", user}};
}

KeyringPasswords::KeyringPasswords() : KeyringPasswords(Options{}) {}

KeyringPasswords::KeyringPasswords(Options options) : options_(std::move(options)) {
  // A null runner or an empty account means the default, so a caller can set just the options it
  // needs.
  if (options_.runner == nullptr) options_.runner = &systemRunner();
  if (options_.account.empty()) options_.account = username();
}

std::vector<std::string> KeyringPasswords::attributeArgs() const {
  std::vector<std::string> args;
  for (auto& [key, value] : keyringAttributes(options_.account)) {
    args.push_back(key);
    args.push_back(value);
  }
  return args;
}

passwordCheck KeyringPasswords::check(const SecretString& password) {
  const std::string* helper = nullptr;
  // The first path that exists wins; with none, the password can't be judged and the answer is
  // unknown, not wrong.
  for (const std::string& path : options_.chkpwdPaths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      helper = &path;
      break;
    }
  }
  if (helper == nullptr) return passwordCheck::unknown;

  SecretString input;
  // Reserving room for the password and its terminator up front keeps the appends from
  // reallocating, which could leave a copy in freed memory.
  input.mutableStr().reserve(password.size() + 1);
  input.mutableStr().append(password.str());
  // The helper reads a NUL-terminated password from its standard input.
  input.mutableStr().push_back('\0');
  RunOutput r = options_.runner->run(options_.timeout, input.str(), *helper,
                                     {options_.checkUser(), "nonull"});
  if (r.status) return passwordCheck::correct;
  // Only exit status 7 counts as a wrong password; other failures say nothing about it and give
  // unknown.
  if (exitStatus(r.status.error()) == kChkpwdWrong) return passwordCheck::wrong;
  return passwordCheck::unknown;
}

namespace {

// secret-tool's own words say little on their own: what was being done,
// and what the keyring needs, come first.
Error keyringError(std::string_view doing, const Error& cause) {
  return Error::wrap("the keyring couldn't " + std::string(doing) +
                         " (a Secret Service keyring such as GNOME Keyring must run, unlocked, in "
                         "your session)",
                     cause);
}

}  // namespace

Status KeyringPasswords::clear() {
  std::vector<std::string> args = {"clear"};
  for (std::string& a : attributeArgs()) args.push_back(std::move(a));
  Status s = options_.runner->run(options_.timeout, "", options_.secretTool, args).status;
  if (!s) return keyringError("remove the password", s.error());
  return s;
}

// Empty output with exit 0 or 1 means no password is stored; other failures are reported as
// keyring errors.
Result<SecretString> KeyringPasswords::load() {
  std::vector<std::string> args = {"lookup"};
  for (std::string& a : attributeArgs()) args.push_back(std::move(a));
  RunOutput r = options_.runner->run(options_.timeout, "", options_.secretTool, args);
  // secret-tool says "nothing stored" by exiting 1 without a word.
  if (r.output.empty() && (r.status || exitStatus(r.status.error()) == 1)) return errNoPassword;
  if (!r.status) return keyringError("read the password", r.status.error());
  return std::move(r.output);
}

// The password travels as the command's input, not among its arguments, where other processes
// could see it.
Status KeyringPasswords::save(const SecretString& password) {
  std::vector<std::string> args = {"store", "--label=Quillmoor: login password"};
  for (std::string& a : attributeArgs()) args.push_back(std::move(a));
  Status s =
      options_.runner->run(options_.timeout, password.str(), options_.secretTool, args).status;
  if (!s) return keyringError("save the password", s.error());
  return s;
}

}  // namespace qm
