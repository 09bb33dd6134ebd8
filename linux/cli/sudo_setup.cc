#include "linux/cli/sudo_setup.h"

#include <link.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "base/brand.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "base/unix_socket.h"
#include "base/user.h"
#include "core/signing.h"
#include "linux/checker/checker_approvers.h"
#include "linux/checker/checker_options.h"
#include "linux/checker/checker_socket.h"
#include "linux/checker/describe.h"
#include "linux/cli/client.h"
#include "linux/cli/root_files.h"

namespace qm {

const Error errPAMProtected = Error::make(
    "macOS didn't let this change /etc/pam.d/sudo_local, which it protects; run it from "
    "Terminal (the Quillmoor menu's Turn on\u2026 does)");

// ---- What the user is asked to trust ----

std::string describeApprover(const Approver& approver) {
  std::string out = oneLine(approver.name, 100) + ", key " + keyFingerprint(approver.publicKey);
  if (approver.pairedAt && !approver.pairedAt->isZero()) {
    out += ", paired " + localDate(*approver.pairedAt);
  }
  return out;
}

namespace {

std::string keyOf(const Approver& a) { return a.idHash.empty() ? deviceIDHash(a.id) : a.idHash; }

}  // namespace

std::string describeApproverChanges(const std::optional<Approvers>& old, const Approvers& now) {
  std::string out = "These iPhones will approve sudo on " + now.machineName + ":\n";
  for (const Approver& a : now.devices) {
    std::string mark;
    if (old) {
      const Approver* before = old->findKey(keyOf(a));
      if (before == nullptr || before->publicKey != a.publicKey) mark = "  (new)";
    }
    out += "  " + describeApprover(a) + mark + "\n";
  }
  if (old) {
    for (const Approver& a : old->devices) {
      if (now.findKey(keyOf(a)) == nullptr) out += "No longer: " + oneLine(a.name, 100) + "\n";
    }
  }
  return out;
}

Result<Approvers> readApproversFile(FileSystem& fs, const std::string& path) {
  auto text = fs.readFile(path);
  if (!text) return text.error();
  auto list = Approvers::fromJSON(*text);
  if (!list) return Error::wrap(path, list.error());
  return list;
}

Result<Approvers> askApprovers(const std::string& socketPath, uid_t uid) {
  // The list is about to become what root trusts: it must come from the
  // user's own agent, not from whoever bound the path.
  auto conn = UnixConnection::connect(socketPath, std::chrono::seconds(3), uid);
  if (!conn) {
    return Error::withCause(std::string(Brand::name) + " isn't running", conn.error());
  }
  conn->setDeadline(std::chrono::seconds(10));
  if (Status s = conn->writeLine(ControlRequest{.command = "approvers"}.toJSON()); !s) {
    return s.error();
  }
  auto text = conn->readValue(kMaxApproversSize);
  if (!text) return text.error();
  auto answer = ControlResponse::fromJSON(*text);
  if (!answer) return answer.error();
  if (!answer->error.empty() || !answer->approvers) {
    return Error::make("unexpected answer: " + answer->error);
  }
  return *answer->approvers;
}

// ---- Taking the lines out ----

Status removePAMConfig(FileSystem& fs, const std::vector<std::string>& paths, std::ostream& out) {
  for (const std::string& path : paths) {
    auto text = fs.readFile(path);
    if (!text) {
      if (text.error().is(errNotExist)) continue;
      return text.error();
    }
    if (text->starts_with(kCreatedPAMPrefix)) {
      if (Status s = fs.remove(path); !s) return s;
      out << "Removed " << path << "\n";
      continue;
    }
    std::string rest = removePAMLines(*text);
    if (rest == *text) continue;
    if (Status s = onlyComments(rest) ? fs.remove(path) : writeFile(fs, path, rest, 0644); !s) {
      return s;
    }
    out << "Updated " << path << "\n";
  }
  return ok();
}

// ---- The commands ----

std::vector<std::string> SudoPaths::checkerOptions() const {
  if (approversFile() == kDefaultApproversPath) return {};
  return {"--approvers=" + approversFile()};
}

std::string SudoPaths::pamLine(bool macOS) const {
  std::string line = macOS ? "auth       sufficient     "
                           : "auth       [success=done new_authtok_reqd=done abort=die "
                             "default=ignore]     ";
  line += module() + " " + checker();
  for (const std::string& option : checkerOptions()) line += " " + option;
  return line;
}

namespace {

// The folder the C library was loaded from: the system's own modules sit in
// "security" beside it, for the architecture this program was built for.
int findLibc(struct dl_phdr_info* info, size_t, void* data) {
  std::string_view name = info->dlpi_name ? info->dlpi_name : "";
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos && name.substr(slash + 1).starts_with("libc.so")) {
    *static_cast<std::string*>(data) = std::string(name.substr(0, slash));
    return 1;
  }
  return 0;
}

}  // namespace

Result<std::string> systemPAMModuleDir() {
  std::vector<std::string> candidates;
  std::string libc;
  dl_iterate_phdr(findLibc, &libc);
  if (!libc.empty()) candidates.push_back(libc + "/security");
  for (const char* dir :
       {"/usr/lib64/security", "/lib64/security", "/usr/lib/security", "/lib/security"}) {
    candidates.push_back(dir);
  }
  for (const std::string& dir : candidates) {
    if (pathExists(dir + "/pam_unix.so")) return dir;
  }
  return Error::make("couldn't find the system's PAM modules (pam_unix.so)");
}

bool inPackagedLocation(std::string_view program) {
  return program.starts_with("/usr/") && !program.starts_with("/usr/local/");
}

bool ownedByPackage(const std::string& path) {
  // The package manager knows a file by the path it installed it under;
  // on a system whose /lib is a link to /usr/lib, that may be either one.
  std::vector<std::string> names = {path};
  std::error_code ec;
  if (auto real = std::filesystem::canonical(path, ec); !ec && real.string() != path) {
    names.push_back(real.string());
  }
  for (const std::string& name : names) {
    RunOutput r =
        systemRunner().run(std::chrono::seconds(10), "", "/usr/bin/dpkg-query", {"-S", name});
    if (r.status) return true;
  }
  return false;
}

namespace {

// The options of enable-sudo: the name, the value it takes (empty for a
// yes-or-no flag) and what it does.
struct EnableSudoOption {
  std::string_view name;
  std::string_view value;
  std::string_view help;
  std::string EnableSudoOptions::*text = nullptr;
  bool EnableSudoOptions::*flag = nullptr;
};

constexpr EnableSudoOption kEnableSudoOptions[] = {
    {"module", "PATH", "macOS: the built PAM module (pam)", &EnableSudoOptions::module},
    {"pam-probe", "PATH", "macOS: the built pam-probe tool, to test the module before sudo uses it",
     &EnableSudoOptions::pamProbe},
    {"approvers", "PATH",
     "the iPhones to trust, as the Mac app passes them; otherwise they come from your running "
     "agent or Mac app",
     &EnableSudoOptions::approvers},
    {"yes", "", "trust the paired iPhones without asking", nullptr, &EnableSudoOptions::yes},
    {"ask", "",
     "ask before trusting the iPhones, also with --approvers (the Mac app's setup in Terminal)",
     nullptr, &EnableSudoOptions::ask},
};

}  // namespace

std::string enableSudoOptionList() {
  std::string text = "enable-sudo takes these options:";
  for (const EnableSudoOption& o : kEnableSudoOptions) {
    std::string synopsis = "--" + std::string(o.name);
    if (!o.value.empty()) synopsis += " " + std::string(o.value);
    text += "\n  " + synopsis + std::string(18 - synopsis.size(), ' ') + std::string(o.help);
  }
  return text;
}

namespace {

// What went wrong with the options, then the option list.
Error usageError(const std::string& what) {
  return Error::make(what + "; " + enableSudoOptionList());
}

// The combined output of a finished run, for error texts.
std::string combined(const RunOutput& r) {
  std::string out = r.output.str();
  if (!out.empty() && !r.errors.empty()) out += '\n';
  return out + r.errors;
}

std::string runCause(const RunOutput& r) {
  return r.cause ? r.cause->message() : r.status.error().message();
}

Result<std::string> readOr(FileSystem& fs, const std::string& path, std::string_view fallback,
                           bool& existed) {
  auto text = fs.readFile(path);
  existed = bool(text);
  if (text) return text;
  if (text.error().is(errNotExist)) return std::string(fallback);
  return text.error();
}

// One PAM file to edit: where it is, and the vendor file it is created
// from when /etc/pam.d has none.
struct PAMFile {
  std::string path;
  std::string vendor;  // empty when `path` exists
};

Result<std::vector<PAMFile>> pamFiles(const SudoSystem& sys) {
  std::vector<PAMFile> files;
  for (size_t i = 0; i < sys.services.size(); ++i) {
    const std::string& service = sys.services[i];
    PAMFile f{sys.paths.pamDir + "/" + service, ""};
    if (!pathExists(f.path)) {
      for (const std::string& dir : sys.paths.vendorPAMDirs) {
        if (pathExists(dir + "/" + service)) {
          f.vendor = dir + "/" + service;
          break;
        }
      }
      if (f.vendor.empty()) {
        if (i == 0) {
          return Error::make("found no PAM configuration for " + service + " in " +
                             sys.paths.pamDir);
        }
        continue;
      }
    }
    files.push_back(f);
  }
  return files;
}

// Runs `program` with `args` and fails with "<what>: <cause>: <output>"
// unless it succeeds.
Status proveWorks(const std::string& program, const std::vector<std::string>& args,
                  std::string_view what) {
  RunOutput r = systemRunner().run(std::chrono::seconds(30), "", program, args);
  if (r.status) return ok();
  return Error::make(std::string(what) + ": " + runCause(r) + ": " + combined(r));
}

// Copies the running program to where sudo will run it as the checker (a
// package's program is the checker where it is), and makes sure that only
// root can change it there.
Status installChecker(FileSystem& fs, const SudoSystem& sys) {
  const SudoPaths& paths = sys.paths;
  if (!paths.packaged()) {
    if (Status s = installFile(fs, sys.program, paths.checker(), 0755); !s) return s;
  }
  if (Status s = checkTree(paths.checker()); !s) {
    return Error::wrap("sudo would run the checker from an unsafe place", s.error());
  }
  return ok();
}

Status checkInstalledChecker(const SudoPaths& paths) {
  std::vector<std::string> args = {"pam"};
  for (const std::string& option : paths.checkerOptions()) args.push_back(option);
  args.push_back("--check");
  return proveWorks(paths.checker(), args, "the installed checker doesn't work");
}

// Installs the module and proves it with pam-probe: the module runs the
// installed checker, which must find the approvers file.
Status installModule(FileSystem& fs, const SudoPaths& paths, const std::string& module,
                     const std::string& probe, std::string_view unchanged) {
  if (!paths.packaged()) {
    if (Status s = installFile(fs, module, paths.module(), 0755); !s) return s;
  } else if (!pathExists(paths.module())) {
    return Error::make("the package's PAM module " + paths.module() +
                       " is missing; reinstall the package");
  }
  if (Status s = checkTree(paths.module()); !s) {
    return Error::wrap("sudo would load the module from an unsafe place", s.error());
  }
  std::vector<std::string> args = {"--direct", paths.module(), paths.checker()};
  for (const std::string& option : paths.checkerOptions()) args.push_back(option);
  args.push_back("--check");
  return proveWorks(
      probe, args, "PAM couldn't use the module, so " + std::string(unchanged) + " wasn't changed");
}

Status enableLinuxPAM(const SudoSystem& sys, const std::string& module, const std::string& probe,
                      std::ostream& out) {
  FileSystem& fs = *sys.fs;
  const SudoPaths& paths = sys.paths;
  auto files = pamFiles(sys);
  if (!files) return files.error();
  if (paths.packaged() && probe.empty()) {
    return Error::make("couldn't find the package's pam-probe; pass --pam-probe");
  }
  if (!paths.packaged() && (module.empty() || probe.empty())) {
    return Error::make("couldn't find pam_quillmoor.so.2 and pam-probe beside " + sys.program +
                       "; pass --module and --pam-probe");
  }
  if (Status s = installModule(fs, paths, module, probe, "the PAM configuration"); !s) return s;
  const std::string line = paths.pamLine();
  for (const PAMFile& f : *files) {
    auto text = fs.readFile(f.vendor.empty() ? f.path : f.vendor);
    if (!text) return text.error();
    if (f.vendor.empty() && hasPAMLine(*text, line)) continue;
    std::string updated = addPAMLine(*text, line);
    if (!f.vendor.empty()) {
      updated = std::string(kCreatedPAMPrefix) + f.vendor + "\n" + updated;
    } else if (!text->starts_with(kCreatedPAMPrefix)) {
      if (Status s = backUp(fs, f.path, *text); !s) return s;
    }
    if (Status s = writeFile(fs, f.path, updated, 0644); !s) return s;
    out << (f.vendor.empty() ? "Updated " : "Created ") << f.path << "\n";
  }
  return ok();
}

// Whether the module at the module path is a package's: a build from source
// must neither replace nor remove it, or the package manager would keep
// vouching for a file that is no longer its own.
bool moduleIsPackages(const SudoSystem& sys) {
  if (sys.paths.packaged()) return true;
  return !sys.paths.moduleDir.empty() && sys.packageOwns && sys.packageOwns(sys.paths.module());
}

// A checker copied by an earlier setup from a build from source, now that
// the PAM lines name the package's program instead.
Status removeCopiedChecker(FileSystem& fs, const SudoPaths& paths, std::ostream& out) {
  if (!pathExists(paths.copiedChecker())) return ok();
  if (Status s = fs.remove(paths.copiedChecker()); !s) return s;
  if (Status s = removeIfPresent(fs, paths.libexecDir); !s) return s;
  out << "Removed " << paths.copiedChecker() << " (the package's program is the checker now)\n";
  return ok();
}

std::string joinNames(const Approvers& list) {
  std::string out;
  for (const Approver& a : list.devices) out += (out.empty() ? "" : ", ") + oneLine(a.name, 100);
  return out;
}

// The phones to trust: from the file given with --approvers, else from the
// user's running agent.
Result<Approvers> approversToTrust(const EnableSudoOptions& options, const SudoSystem& sys) {
  if (!options.approvers.empty()) return readApproversFile(*sys.fs, options.approvers);
  Result<Approvers> list =
      sys.approvers ? sys.approvers() : Result<Approvers>(Error::make("no agent to ask"));
  if (!list) {
    return Error::withCause("couldn't get your paired iPhones (" + list.error().message() +
                                "). Is the " + std::string(Brand::name) +
                                " agent or Mac app running for " + sys.userName + "?",
                            list.error());
  }
  return list;
}

}  // namespace

Result<EnableSudoOptions> parseEnableSudoOptions(const std::vector<std::string>& args) {
  EnableSudoOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return usageError("unexpected argument " + args[i]);
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    std::optional<std::string> value;
    if (size_t eq = arg.find('='); eq != std::string_view::npos) {
      value = std::string(arg.substr(eq + 1));
      arg = arg.substr(0, eq);
    }
    const std::string name = "--" + std::string(arg);
    if (arg == "h" || arg == "help") return Error::make(enableSudoOptionList());
    const EnableSudoOption* option = nullptr;
    for (const EnableSudoOption& candidate : kEnableSudoOptions) {
      if (candidate.name == arg) option = &candidate;
    }
    if (option == nullptr) return usageError("unknown option " + args[i]);
    if (option->flag != nullptr) {
      bool on = true;
      if (value) {
        auto b = parseBoolean(*value);
        if (!b) return usageError(name + " takes true or false, not " + escapeQuoted(*value));
        on = *b;
      }
      o.*(option->flag) = on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return usageError(name + " needs a value");
      value = args[++i];
    }
    o.*(option->text) = *value;
  }
  return o;
}

Status confirm(const std::string& question) {
  struct stat st;
  if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISCHR(st.st_mode)) {
    return Error::make("run it in a terminal to confirm the iPhones, or pass --yes");
  }
  std::cout << question << " [y/N] " << std::flush;
  std::string answer;
  std::getline(std::cin, answer);
  std::string a(trimSpace(answer));
  for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (a == "y" || a == "yes") return ok();
  return Error::make("cancelled; nothing changed");
}

Status enableSudo(const EnableSudoOptions& options, const SudoSystem& sys, std::ostream& out) {
  FileSystem& fs = *sys.fs;
  const SudoPaths& paths = sys.paths;
  auto list = approversToTrust(options, sys);
  if (!list) return list.error();
  if (list->devices.empty()) return Error::make("no iPhone is paired yet; pair one first");

  std::optional<Approvers> old;
  if (auto loaded = loadApprovers(paths.approversFile())) old = *loaded;
  out << describeApproverChanges(old, *list) << std::flush;

  if ((options.approvers.empty() && !options.yes) || options.ask) {
    const std::string question = "Let them approve sudo on " + list->machineName + "?";
    if (Status s = sys.confirm ? sys.confirm(question) : confirm(question); !s) return s;
  }

  if (paths.packaged() && !options.module.empty()) {
    return Error::make(
        "the package's PAM module is used where it is; --module is for builds "
        "from source");
  }
  if (!sys.macOS && !paths.packaged() && moduleIsPackages(sys)) {
    return Error::make("an installed package provides " + paths.module() +
                       "; turn sudo approvals on with the package's " +
                       std::string(Brand::programName) + " rather than this build");
  }
  if (Status s = installChecker(fs, sys); !s) return s;
  if (Status s = writeFile(fs, paths.approversFile(), list->hashed().toIndentedJSON(), 0644); !s) {
    return s;
  }
  if (Status s = checkInstalledChecker(paths); !s) return s;

  const std::string module = options.module.empty() ? sys.module : options.module;
  const std::string probe = options.pamProbe.empty() ? sys.pamProbe : options.pamProbe;
  if (sys.macOS) {
    if (Status s = enableMacPAM(fs, paths, options.module, options.pamProbe, out); !s) return s;
  } else if (Status s = enableLinuxPAM(sys, module, probe, out); !s) {
    return s;
  }
  if (paths.packaged()) {
    if (Status s = removeCopiedChecker(fs, paths, out); !s) return s;
  }

  out << "Done. sudo now waits for " << joinNames(*list) << " first; open " << Brand::name
      << " to approve, or wait for the password prompt.\n"
      << "After pairing another iPhone or updating " << Brand::name
      << ", run this again. To undo: sudo " << Brand::programName << " disable-sudo\n";
  return ok();
}

Status enableMacPAM(FileSystem& fs, const SudoPaths& paths, const std::string& modulePath,
                    const std::string& probePath, std::ostream& out) {
  if (modulePath.empty() || probePath.empty()) {
    return Error::make("on a Mac, turn sudo approvals on in the " + std::string(Brand::name) +
                       " menu, or run scripts/enable-mac-sudo.sh");
  }
  auto sudo = fs.readFile(paths.pamDir + "/sudo");
  if (!sudo || sudo->find("sudo_local") == std::string::npos) {
    return Error::make("this macOS doesn't read /etc/pam.d/sudo_local (needs macOS 14 or later)");
  }
  if (Status s = installModule(fs, paths, modulePath, probePath, "sudo_local"); !s) return s;

  const std::string path = paths.pamDir + "/sudo_local";
  bool existed = false;
  auto text = readOr(fs, path, kDefaultSudoLocal, existed);
  if (!text) return text.error();
  const std::string line = paths.pamLine(/*macOS=*/true);
  if (hasPAMLine(*text, line)) return ok();
  Status s = existed ? backUp(fs, path, *text) : ok();
  if (s) s = writeFile(fs, path, addPAMLine(*text, line), 0444);
  if (!s) {
    if (s.error().is(errPermissionDenied)) return errPAMProtected;
    return s;
  }
  out << "Updated " << path << "\n";
  return ok();
}

Status disableSudo(const SudoSystem& sys, std::ostream& out) {
  FileSystem& fs = *sys.fs;
  const SudoPaths& paths = sys.paths;
  std::vector<std::string> files;
  if (sys.macOS) {
    files.push_back(paths.pamDir + "/sudo_local");
  } else {
    for (const std::string& service : sys.services) files.push_back(paths.pamDir + "/" + service);
  }
  if (Status s = removePAMConfig(fs, files, out); !s) {
    if (!sys.macOS || !s.error().is(errPermissionDenied)) return s;
    if (Status r = removeIfPresent(fs, paths.approversFile()); !r) return r;
    if (Status r = removeIfPresent(fs, paths.configDir); !r) return r;
    out << "sudo asks for your password again. macOS didn't let this change " << files[0]
        << "; to take the line out too, run in Terminal:\n  sudo " << paths.checker()
        << " disable-sudo\n";
    return ok();
  }
  // The package's program and module stay for the package manager to remove.
  std::vector<std::string> removals = {paths.approversFile(), paths.configDir,
                                       paths.copiedChecker(), paths.libexecDir};
  if (!paths.moduleDir.empty() && !moduleIsPackages(sys)) removals.push_back(paths.module());
  for (const std::string& path : removals) {
    if (Status s = removeIfPresent(fs, path); !s) return s;
  }
  out << "Done. sudo asks for your password as before.\n";
  return ok();
}

namespace {

// The module and pam-probe beside the running program: <prefix>/bin and
// <prefix>/lib/pam after `cmake --install`, or the build tree's pam folder.
// A package keeps pam-probe in <prefix>/libexec/quillmoor and its module
// where enable-sudo uses it, in the system's module folder.
void findPAMTools(SudoSystem& sys) {
  const std::string bin = folderOf(sys.program);
  const std::string up = folderOf(bin);
  if (sys.paths.packaged()) {
    for (const std::string& probe : {up + "/libexec/quillmoor/pam-probe", bin + "/pam-probe"}) {
      if (pathExists(probe)) {
        sys.pamProbe = probe;
        return;
      }
    }
    return;
  }
  const std::pair<std::string, std::string> places[] = {
      {up + "/lib/pam/" + std::string(kModuleName), bin + "/pam-probe"},
      {up + "/pam/" + std::string(kModuleName), up + "/pam/pam-probe"},
  };
  for (const auto& [module, probe] : places) {
    if (pathExists(module) && pathExists(probe)) {
      sys.module = module;
      sys.pamProbe = probe;
      return;
    }
  }
}

// The real paths for the running program `program` (empty when unknown).
Result<SudoSystem> realSudoSystem(const std::string& program) {
  SudoSystem sys;
  sys.program = program;
  sys.packageOwns = ownedByPackage;
#if defined(__APPLE__)
  sys.macOS = true;
  sys.paths.moduleDir = "/usr/local/lib/pam";
#else
  if (inPackagedLocation(program)) sys.paths.packagedChecker = program;
  auto moduleDir = systemPAMModuleDir();
  if (!moduleDir) return moduleDir.error();
  sys.paths.moduleDir = *moduleDir;
#endif
  return sys;
}

}  // namespace

Status cmdEnableSudo(const std::vector<std::string>& args) {
  auto options = parseEnableSudoOptions(args);
  if (!options) return options.error();
  if (::geteuid() != 0) return Error::make("run it with sudo: sudo quillmoor-agent enable-sudo");
  const char* sudoUser = std::getenv("SUDO_USER");
  if (sudoUser == nullptr || *sudoUser == '\0' || std::string_view(sudoUser) == "root") {
    return Error::make("run it with sudo from your own account");
  }
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int err = ::getpwnam_r(sudoUser, &pw, buf.data(), buf.size(), &found);
  if (found == nullptr) {
    return Error::make("couldn't look up user " + std::string(sudoUser) + ": " +
                       (err != 0 ? std::strerror(err) : "unknown user"));
  }
  auto program = executablePath();
  if (!program) return program.error();
  auto sys = realSudoSystem(*program);
  if (!sys) return sys.error();
  findPAMTools(*sys);
  sys->userName = sudoUser;
  const uid_t uid = pw.pw_uid;
  const std::string socket = defaultSocketPath(uid, pw.pw_dir);
  sys->approvers = [socket, uid] { return askApprovers(socket, uid); };
  return enableSudo(*options, *sys, std::cout);
}

Status cmdDisableSudo() {
  if (::geteuid() != 0) return Error::make("run it with sudo: sudo quillmoor-agent disable-sudo");
  auto program = executablePath();
  auto sys = realSudoSystem(program ? *program : "");
  if (!sys) {
    // Without the module folder the PAM lines and our files still go.
    sys = SudoSystem{};
    if (program && inPackagedLocation(*program)) sys->paths.packagedChecker = *program;
  }
  return disableSudo(*sys, std::cout);
}

}  // namespace qm
