// quillmoor-agent enable-sudo and disable-sudo: install a root-owned copy of
// the program as the checker, write the root-owned approvers file it trusts,
// prove that the checker and the PAM module work, and only then add one
// `auth sufficient` line to the PAM configuration; and undo all of it.
//
// Every file is written through writeFile (root_files.h), which refuses a
// folder that someone other than root could change: a PAM line or a checker
// in such a place would hand sudo to that someone. The edits of PAM text are
// pam_config.h's.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "core/protocol.h"
#include "linux/cli/pam_config.h"

namespace qm {

// macOS refused a change of /etc/pam.d/sudo_local, which it protects.
extern const Error errPAMProtected;

// ---- What the user is asked to trust ----

// The name on one line (at most 100 characters), ", key " and the key's
// fingerprint, then ", paired " and the local date ("5 Mar 2024") when
// pairedAt is set and not the zero time.
std::string describeApprover(const Approver& approver);

// The summary printed before anything changes: who will approve on the
// computer, "  (new)" after each phone `old` lacks (or has with another
// key), and "No longer: <name>" for each phone of `old` that `now` lacks.
// Without `old`, no phone is marked.
std::string describeApproverChanges(const std::optional<Approvers>& old, const Approvers& now);

// The approvers file at `path` as the Mac app passes it. Read errors are
// returned; a parse error reads "<path>: <error>".
Result<Approvers> readApproversFile(FileSystem& fs, const std::string& path);

// The `approvers` command on the control socket at `socketPath`, which must
// be served by a process running as `uid`: connect within 3 s ("Quillmoor
// isn't running" otherwise), everything within 10 s. An answer without
// approvers fails with "unexpected answer: <its error>".
Result<Approvers> askApprovers(const std::string& socketPath, uid_t uid);

// For each path: deletes a file enable-sudo created (kCreatedPAMPrefix);
// takes our lines out of any other, deleting it when nothing but comments
// and blank lines would remain. Missing files are skipped. Prints "Removed
// <path>" or "Updated <path>" on `out` for each change.
Status removePAMConfig(FileSystem& fs, const std::vector<std::string>& paths, std::ostream& out);

// ---- The commands ----

// Where enable-sudo puts things and where it looks. The defaults are the
// real system's; tests point every root at a folder of their own.
struct SudoPaths {
  // The PAM configuration that gets the line.
  std::string pamDir = "/etc/pam.d";
  // Where the distribution keeps PAM files that /etc/pam.d overrides
  // (Linux-PAM's vendor folder). A service found only there is copied to
  // pamDir with the line and a kCreatedPAMPrefix header.
  std::vector<std::string> vendorPAMDirs = {"/usr/lib/pam.d", "/usr/share/pam.d"};
  // Holds approvers.json.
  std::string configDir = "/etc/quillmoor";
  // Holds the copy of the program that a build from source installs as the
  // checker.
  std::string libexecDir = "/usr/local/libexec/quillmoor";
  // Where the module is installed. Empty: the folder of the system's own
  // modules, the one holding pam_unix.so (Linux), or /usr/local/lib/pam
  // (macOS).
  std::string moduleDir;
  // A package's program, already root-owned in a system folder: it is the
  // checker where it is, and the package's module in moduleDir is the
  // module. Neither is copied, and disable-sudo leaves both to the package.
  // Empty: a build from source, whose program and module enable-sudo copies.
  std::string packagedChecker;

  bool packaged() const { return !packagedChecker.empty(); }
  std::string approversFile() const { return configDir + "/approvers.json"; }
  std::string checker() const { return packaged() ? packagedChecker : copiedChecker(); }
  std::string copiedChecker() const { return libexecDir + "/quillmoor-agent"; }
  std::string module() const { return moduleDir + "/" + std::string(kModuleName); }
  // The PAM line for these paths: the module and the checker, plus
  // --approvers when the approvers file is not the checker's default. On
  // Linux its control is `sufficient` with one addition, abort=die: the
  // module answers PAM_ABORT when the user pressed Ctrl-C during the wait,
  // and that ends the request instead of going on to the password. macOS
  // gets the plain `sufficient` line.
  std::string pamLine(bool macOS = false) const;
  // The arguments the module passes to `quillmoor-agent pam` after the
  // checker's path (empty with the default approvers file).
  std::vector<std::string> checkerOptions() const;
};

// The folder of the system's PAM modules: the first of <libc's folder>/security,
// /usr/lib64/security, /lib64/security, /usr/lib/security and
// /lib/security that holds pam_unix.so.
Result<std::string> systemPAMModuleDir();

// Whether `program` (an absolute path, symbolic links resolved) is where a
// package installs programs: under /usr but not /usr/local. enable-sudo
// then uses the installed files in place instead of copying them, once it
// has checked that only root can change them.
bool inPackagedLocation(std::string_view program);

// Whether a package of the system's package manager owns the file at
// `path`, asked with dpkg-query; false when that cannot be asked.
bool ownedByPackage(const std::string& path);

// Everything enable-sudo and disable-sudo take from outside their
// arguments, so that tests can run both against folders of their own.
struct SudoSystem {
  SudoPaths paths;
  // What every file is read, written and removed through.
  FileSystem* fs = &RealFileSystem::instance();
  // The program copied as the checker (the running one).
  std::string program;
  // The module and pam-probe to install and run when --module and
  // --pam-probe are not given; empty when none was found.
  std::string module;
  std::string pamProbe;
  // The paired phones of the user who ran sudo, from their running agent.
  // On failure enable-sudo explains that the agent must be running.
  std::function<Result<Approvers>()> approvers;
  // Whether the package manager owns a file: a build from source neither
  // overwrites nor removes a module the package installed. Null: none does.
  std::function<bool(const std::string& path)> packageOwns;
  // The name of the user who ran sudo, for messages.
  std::string userName;
  // The PAM services whose files get the line: the first must exist (in
  // pamDir or a vendor folder), the others are skipped when they do not.
  std::vector<std::string> services = {"sudo", "sudo-i", "polkit-1"};
  // The macOS flow (the line in sudo_local, the module given on the command
  // line) rather than the Linux one.
#if defined(__APPLE__)
  bool macOS = true;
#else
  bool macOS = false;
#endif
  // Answers the confirmation question; nullptr asks on standard input.
  std::function<Status(const std::string& question)> confirm;
};

// "enable-sudo takes these options:" and the options, one a line with what
// it does beside it.
std::string enableSudoOptionList();

// The options of enable-sudo.
struct EnableSudoOptions {
  std::string module;
  std::string pamProbe;
  std::string approvers;
  bool yes = false;
  bool ask = false;
};

// Parses the arguments after enable-sudo: one or two dashes, a value after
// "=" or as the next argument, the flags --yes and --ask a value only after
// "=" (one of parseBoolean's spellings). An unknown option or -h fails with
// the option list.
Result<EnableSudoOptions> parseEnableSudoOptions(const std::vector<std::string>& args);

// The confirmation on standard input: it must be a character device ("run
// it in a terminal to confirm the iPhones, or pass --yes"); "y" or "yes"
// (any case, spaces trimmed) confirms, anything else is
// "cancelled; nothing changed".
Status confirm(const std::string& question);

// enable-sudo after the user check: trust the phones, install and prove the
// checker and the module, then add the PAM line to every service file of
// `sys`. Prints the summary, "Updated <path>" per changed file and the
// closing lines on `out`.
Status enableSudo(const EnableSudoOptions& options, const SudoSystem& sys, std::ostream& out);

// The macOS step of enableSudo: the module from `modulePath`, proven with
// the pam-probe at `probePath`, and the line in <pamDir>/sudo_local.
Status enableMacPAM(FileSystem& fs, const SudoPaths& paths, const std::string& modulePath,
                    const std::string& probePath, std::ostream& out);

// disable-sudo after the user check: the PAM lines out first, then the
// approvers file, the checker and the module, each folder only when empty.
Status disableSudo(const SudoSystem& sys, std::ostream& out);

// The commands: they require root (and enable-sudo a SUDO_USER other than
// root) and use the real paths.
Status cmdEnableSudo(const std::vector<std::string>& args);
Status cmdDisableSudo();

}  // namespace qm
