#include "linux/cli/sudo_setup.h"

#include <fcntl.h>
#include <glob.h>
#include <link.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json/stream_parser.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>

#include "base/brand.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/random.h"
#include "base/text.h"
#include "base/user.h"
#include "core/signing.h"
#include "linux/checker/checker_approvers.h"
#include "linux/checker/checker_options.h"
#include "linux/checker/checker_socket.h"
#include "linux/checker/describe.h"

namespace qm {

const Error errPAMProtected = Error::make(
    "macOS didn't let this change /etc/pam.d/sudo_local, which it protects; run it from "
    "Terminal (the Quillmoor menu's Turn on\u2026 does)");

namespace {

constexpr std::string_view kSpaces = " \t\n\v\f\r";

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      return lines;
    }
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
}

template <typename Lines>
std::string joinLines(const Lines& lines) {
  std::string out;
  bool first = true;
  for (const auto& l : lines) {
    if (!first) out += '\n';
    out += l;
    first = false;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpaces);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpaces);
  return s.substr(b, e - b + 1);
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (true) {
    i = s.find_first_not_of(kSpaces, i);
    if (i == std::string_view::npos) break;
    size_t e = s.find_first_of(kSpaces, i);
    if (e == std::string_view::npos) e = s.size();
    fields.push_back(s.substr(i, e - i));
    i = e;
  }
  return fields;
}

std::string normalize(std::string_view line) {
  std::string out;
  for (std::string_view f : fields(line)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

bool isComment(std::string_view line) { return trim(line).starts_with('#'); }

bool isAuthLine(std::string_view line) {
  std::vector<std::string_view> f = fields(line);
  if (f.empty()) return false;
  std::string_view first = f[0];
  if (first.starts_with('-')) first.remove_prefix(1);
  if (first == "auth") return true;
  return f[0] == "@include" && f.size() > 1 && f[1].find("auth") != std::string_view::npos;
}

}  // namespace

bool hasPAMLine(std::string_view text, std::string_view line) {
  const std::string want = normalize(line);
  for (std::string_view l : splitLines(text)) {
    if (normalize(l) == want) return true;
  }
  return false;
}

std::string removePAMLines(std::string_view text) {
  std::vector<std::string_view> kept;
  for (std::string_view l : splitLines(text)) {
    if (l == kPAMMarker || l.find(kInstalledChecker) != std::string_view::npos ||
        l.find("pam_quillmoor.so") != std::string_view::npos) {
      continue;
    }
    kept.push_back(l);
  }
  return joinLines(kept);
}

std::string addPAMLine(std::string_view text, std::string_view line) {
  const std::string rest = removePAMLines(text);
  std::vector<std::string_view> lines = splitLines(rest);
  size_t at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (isAuthLine(lines[i])) {
      at = i;
      break;
    }
  }
  if (at == lines.size()) {
    at = 0;
    while (at < lines.size() && isComment(lines[at])) ++at;
  }
  lines.insert(lines.begin() + static_cast<ptrdiff_t>(at), {kPAMMarker, line});
  std::string out = joinLines(lines);
  if (!out.ends_with('\n')) out += '\n';
  return out;
}

std::string stripComments(std::string_view text) {
  std::vector<std::string_view> kept;
  for (std::string_view l : splitLines(text)) {
    if (!isComment(l)) kept.push_back(l);
  }
  return joinLines(kept);
}

// ---- What the user is asked to trust ----

std::string describeApprover(const Approver& approver) {
  std::string out = oneLine(approver.name, 100) + ", key " + keyFingerprint(approver.publicKey);
  if (approver.pairedAt && !approver.pairedAt->isZero()) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = static_cast<time_t>(approver.pairedAt->unixSeconds());
    struct tm local {};
    if (localtime_r(&t, &local) != nullptr) {
      out += ", paired " + std::to_string(local.tm_mday) + " " + kMonths[local.tm_mon % 12] + " " +
             std::to_string(local.tm_year + 1900);
    }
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

Result<Approvers> readApproversFile(const std::string& path) {
  auto text = RealFileSystem::instance().readFile(path);
  if (!text) return text.error();
  auto list = Approvers::fromJSON(*text);
  if (!list) return Error::wrap(path, list.error());
  return list;
}

namespace {

// A connected stream socket to `path` within `timeout`, served by a process
// of `uid`. The connection is made here rather than through the agent's or
// the checker's connection classes, neither of which this program needs
// beyond one request and one answer.
Result<UniqueFd> connectAs(const std::string& path, std::chrono::milliseconds timeout, uid_t uid) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Error::make("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return pathError("socket", path, errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return pathError("connect", path, errno);
    pollfd p{fd.get(), POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      return pathError("connect", path, err != 0 ? err : ETIMEDOUT);
    }
  }
  // The list is about to become what root trusts: it must come from the
  // user's own agent, not from whoever bound the path.
  uid_t peerUid = static_cast<uid_t>(-1);
#if defined(__linux__)
  struct ucred peer {};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0) peerUid = peer.uid;
#else
  gid_t peerGid;
  if (::getpeereid(fd.get(), &peerUid, &peerGid) != 0) peerUid = static_cast<uid_t>(-1);
#endif
  if (peerUid != uid) {
    return Error::make(path + " isn't served by the user's " + std::string(Brand::name));
  }
  return fd;
}

int millisLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

Result<Approvers> askApprovers(const std::string& socketPath, uid_t uid) {
  auto fd = connectAs(socketPath, std::chrono::seconds(3), uid);
  if (!fd) {
    return Error::withCause(std::string(Brand::name) + " isn't running", fd.error());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::string request = ControlRequest{.command = "approvers"}.toJSON() + "\n";
  for (size_t sent = 0; sent < request.size();) {
    pollfd p{fd->get(), POLLOUT, 0};
    int ready = ::poll(&p, 1, millisLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Error::make(ready == 0 ? "i/o timeout" : std::strerror(errno));
    ssize_t n = ::send(fd->get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Error::make(std::string("write: ") + std::strerror(errno));
    sent += static_cast<size_t>(n);
  }
  // The answer is one JSON value; the stream parser says where it ends.
  boost::json::stream_parser parser;
  std::string text;
  while (!parser.done()) {
    pollfd p{fd->get(), POLLIN, 0};
    int ready = ::poll(&p, 1, millisLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Error::make(ready == 0 ? "i/o timeout" : std::strerror(errno));
    char chunk[4096];
    ssize_t n = ::recv(fd->get(), chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Error::make(std::string("read: ") + std::strerror(errno));
    if (n == 0) return Error::make("EOF");
    size_t used = 0;
    boost::system::error_code ec;
    while (used < static_cast<size_t>(n) && !parser.done()) {
      used += parser.write_some(chunk + used, static_cast<size_t>(n) - used, ec);
      if (ec) return Error::make("invalid JSON: " + ec.message());
    }
    text.append(chunk, used);
    if (text.size() > kMaxApproversSize) return Error::make("message too long");
  }
  auto answer = ControlResponse::fromJSON(text);
  if (!answer) return answer.error();
  if (!answer->error.empty() || !answer->approvers) {
    return Error::make("unexpected answer: " + answer->error);
  }
  return *answer->approvers;
}

// ---- Root-owned files ----

namespace {

// Attached to errors for EACCES and EPERM, so that the macOS flow can tell
// a protected file from other failures.
const Error errPermission = Error::make("permission denied");

Error sysError(std::string_view op, std::string_view path, int err) {
  Error e = pathError(op, path, err);
  if (err == EACCES || err == EPERM) return Error::withCause(e.message(), errPermission);
  return e;
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes a file or an empty folder; a missing one is fine.
Status removePath(const std::string& path, bool folder) {
  int r = folder ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (r != 0 && errno != ENOENT) return sysError("remove", path, errno);
  return ok();
}

}  // namespace

Status writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
  FileSystem& fs = RealFileSystem::instance();
  const std::string dir = dirOf(path);
  if (Status s = fs.mkdirAll(dir, 0755); !s) return s;
  if (Status s = checkFolders(dir); !s) return Error::wrap("won't write " + path, s.error());

  const std::string tmp = dir + "/." + baseOf(path) + "." + hexEncode(randomBytes(6));
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return sysError("open", tmp, errno);
  auto fail = [&](Error e) -> Status {
    ::unlink(tmp.c_str());
    return e;
  };
  if (Status s = fs.write(fd.get(), bytes); !s) return fail(s.error());
  if (::fchmod(fd.get(), mode) != 0) return fail(sysError("chmod", tmp, errno));
  if (Status s = fs.sync(fd.get()); !s) return fail(s.error());
  if (Status s = fs.close(std::move(fd)); !s) return fail(s.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(sysError("rename", path, errno));
  // The rename is done; a failed flush of the folder does not undo it.
  (void)fs.syncDir(dir);
  return ok();
}

Status installFile(const std::string& source, const std::string& destination, mode_t mode) {
  auto bytes = RealFileSystem::instance().readFile(source);
  if (!bytes) return bytes.error();
  return writeFile(destination, *bytes, mode);
}

Status backUp(const std::string& path, std::string_view old) {
  const std::string backup = path + ".before-quillmoor";
  if (exists(backup)) return ok();
  return writeFile(backup, old, 0644);
}

Status removePAMConfig(const std::vector<std::string>& paths, std::ostream& out) {
  for (const std::string& path : paths) {
    auto text = RealFileSystem::instance().readFile(path);
    if (!text) {
      if (text.error().is(errNotExist)) continue;
      return text.error();
    }
    if (text->starts_with(kCreatedPAMPrefix)) {
      if (::unlink(path.c_str()) != 0) return sysError("remove", path, errno);
      out << "Removed " << path << "\n";
      continue;
    }
    std::string rest = removePAMLines(*text);
    if (rest == *text) continue;
    if (!trim(stripComments(rest)).empty()) {
      if (Status s = writeFile(path, rest, 0644); !s) return s;
    } else if (::unlink(path.c_str()) != 0) {
      return sysError("remove", path, errno);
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

std::string SudoPaths::pamLine() const {
  std::string line = "auth       sufficient     " + module() + " " + checker();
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
    if (exists(dir + "/pam_unix.so")) return dir;
  }
  return Error::make("couldn't find the system's PAM modules (pam_unix.so)");
}

namespace {

constexpr std::string_view kOptionHelp =
    "  -module path\n    \tmacOS: the built PAM module (pam)\n"
    "  -pam-probe path\n    \tmacOS: the built pam-probe tool, to test the module before sudo "
    "uses it\n"
    "  -approvers path\n    \tthe iPhones to trust, as the Mac app passes them; otherwise they "
    "come from your running agent or Mac app\n"
    "  -yes\n    \ttrust the paired iPhones without asking\n"
    "  -ask\n    \task before trusting the iPhones, also with --approvers (the Mac app's setup "
    "in Terminal)\n";

Error usageError(const std::string& what) {
  std::string help(kOptionHelp);
  help.pop_back();  // the error printer ends the line
  return Error::make(what + "\nUsage of enable-sudo:\n" + help);
}

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::nullopt;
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

Result<std::string> readOr(const std::string& path, std::string_view fallback, bool& existed) {
  auto text = RealFileSystem::instance().readFile(path);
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
    if (!exists(f.path)) {
      for (const std::string& dir : sys.paths.vendorPAMDirs) {
        if (exists(dir + "/" + service)) {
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

// Installs the module and proves it with pam-probe: the module runs the
// installed checker, which must find the approvers file.
Status installModule(const SudoPaths& paths, const std::string& module, const std::string& probe,
                     std::string_view unchanged) {
  if (Status s = installFile(module, paths.module(), 0755); !s) return s;
  if (Status s = checkTree(paths.module()); !s) {
    return Error::wrap("sudo would load the module from an unsafe place", s.error());
  }
  std::vector<std::string> args = {"--direct", paths.module(), paths.checker()};
  for (const std::string& option : paths.checkerOptions()) args.push_back(option);
  args.push_back("--check");
  RunOutput r = systemRunner().run(std::chrono::seconds(30), "", probe, args);
  if (!r.status) {
    return Error::make("PAM couldn't use the module, so " + std::string(unchanged) +
                       " wasn't changed: " + runCause(r) + ": " + combined(r));
  }
  return ok();
}

Status enableLinuxPAM(const SudoSystem& sys, const std::string& module, const std::string& probe,
                      std::ostream& out) {
  const SudoPaths& paths = sys.paths;
  auto files = pamFiles(sys);
  if (!files) return files.error();
  if (module.empty() || probe.empty()) {
    return Error::make("couldn't find pam_quillmoor.so.2 and pam-probe beside " + sys.program +
                       "; pass --module and --pam-probe");
  }
  if (Status s = installModule(paths, module, probe, "the PAM configuration"); !s) return s;
  const std::string line = paths.pamLine();
  for (const PAMFile& f : *files) {
    auto text = RealFileSystem::instance().readFile(f.vendor.empty() ? f.path : f.vendor);
    if (!text) return text.error();
    if (f.vendor.empty() && hasPAMLine(*text, line)) continue;
    std::string updated = addPAMLine(*text, line);
    if (!f.vendor.empty()) {
      updated = std::string(kCreatedPAMPrefix) + f.vendor + "\n" + updated;
    } else if (!text->starts_with(kCreatedPAMPrefix)) {
      if (Status s = backUp(f.path, *text); !s) return s;
    }
    if (Status s = writeFile(f.path, updated, 0644); !s) return s;
    out << "Updated " << f.path << "\n";
  }
  return ok();
}

std::string joinNames(const Approvers& list) {
  std::string out;
  for (const Approver& a : list.devices) out += (out.empty() ? "" : ", ") + oneLine(a.name, 100);
  return out;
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
    if (arg == "yes" || arg == "ask") {
      bool on = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) {
          return usageError("invalid boolean value " + quoteGo(*value) + " for -" +
                            std::string(arg));
        }
        on = *b;
      }
      (arg == "yes" ? o.yes : o.ask) = on;
      continue;
    }
    std::string* target = arg == "module"      ? &o.module
                          : arg == "pam-probe" ? &o.pamProbe
                          : arg == "approvers" ? &o.approvers
                                               : nullptr;
    if (target == nullptr) {
      if (arg == "h" || arg == "help") return usageError("help requested");
      return usageError("flag provided but not defined: -" + std::string(arg));
    }
    if (!value) {
      if (i + 1 >= args.size()) return usageError("flag needs an argument: -" + std::string(arg));
      value = args[++i];
    }
    *target = *value;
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
  std::string a(trim(answer));
  for (char& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (a == "y" || a == "yes") return ok();
  return Error::make("cancelled; nothing changed");
}

Status enableSudo(const EnableSudoOptions& options, const SudoSystem& sys, std::ostream& out) {
  const SudoPaths& paths = sys.paths;
  Result<Approvers> list = Error::make("unset");
  if (!options.approvers.empty()) {
    list = readApproversFile(options.approvers);
    if (!list) return list.error();
  } else {
    list = sys.approvers ? sys.approvers() : Result<Approvers>(Error::make("no agent to ask"));
    if (!list) {
      return Error::withCause("couldn't get your paired iPhones (" + list.error().message() +
                                  "). Is the " + std::string(Brand::name) +
                                  " agent or Mac app running for " + sys.userName + "?",
                              list.error());
    }
  }
  if (list->devices.empty()) return Error::make("no iPhone is paired yet; pair one first");

  std::optional<Approvers> old;
  if (auto loaded = loadApprovers(paths.approversFile())) old = *loaded;
  out << describeApproverChanges(old, *list) << std::flush;

  if ((options.approvers.empty() && !options.yes) || options.ask) {
    const std::string question = "Let them approve sudo on " + list->machineName + "?";
    if (Status s = sys.confirm ? sys.confirm(question) : confirm(question); !s) return s;
  }

  if (Status s = installFile(sys.program, paths.checker(), 0755); !s) return s;
  if (Status s = checkTree(paths.checker()); !s) {
    return Error::wrap("sudo would run the checker from an unsafe place", s.error());
  }
  if (Status s = writeFile(paths.approversFile(), list->hashed().toIndentedJSON(), 0644); !s) {
    return s;
  }
  std::vector<std::string> checkArgs = {"pam"};
  for (const std::string& option : paths.checkerOptions()) checkArgs.push_back(option);
  checkArgs.push_back("--check");
  RunOutput r = systemRunner().run(std::chrono::seconds(30), "", paths.checker(), checkArgs);
  if (!r.status) {
    return Error::make("the installed checker doesn't work: " + runCause(r) + ": " + combined(r));
  }

  const std::string module = options.module.empty() ? sys.module : options.module;
  const std::string probe = options.pamProbe.empty() ? sys.pamProbe : options.pamProbe;
  if (sys.macOS) {
    if (Status s = enableMacPAM(paths, options.module, options.pamProbe, out); !s) return s;
  } else if (Status s = enableLinuxPAM(sys, module, probe, out); !s) {
    return s;
  }

  out << "Done. sudo now waits for " << joinNames(*list) << " first; open " << Brand::name
      << " to approve, or wait for the password prompt.\n"
      << "After pairing another iPhone or updating " << Brand::name
      << ", run this again. To undo: sudo " << Brand::programName << " disable-sudo\n";
  return ok();
}

Status enableMacPAM(const SudoPaths& paths, const std::string& modulePath,
                    const std::string& probePath, std::ostream& out) {
  if (modulePath.empty() || probePath.empty()) {
    return Error::make("on a Mac, turn sudo approvals on in the " + std::string(Brand::name) +
                       " menu, or run scripts/enable-mac-sudo.sh");
  }
  auto sudo = RealFileSystem::instance().readFile(paths.pamDir + "/sudo");
  if (!sudo || sudo->find("sudo_local") == std::string::npos) {
    return Error::make("this macOS doesn't read /etc/pam.d/sudo_local (needs macOS 14 or later)");
  }
  if (Status s = installModule(paths, modulePath, probePath, "sudo_local"); !s) return s;

  const std::string path = paths.pamDir + "/sudo_local";
  bool existed = false;
  auto text = readOr(path, kDefaultSudoLocal, existed);
  if (!text) return text.error();
  const std::string line = paths.pamLine();
  if (hasPAMLine(*text, line)) return ok();
  Status s = existed ? backUp(path, *text) : ok();
  if (s) s = writeFile(path, addPAMLine(*text, line), 0444);
  if (!s) {
    if (s.error().is(errPermission)) return errPAMProtected;
    return s;
  }
  out << "Updated " << path << "\n";
  return ok();
}

Status disableSudo(const SudoSystem& sys, std::ostream& out) {
  const SudoPaths& paths = sys.paths;
  std::vector<std::string> files;
  if (sys.macOS) {
    files.push_back(paths.pamDir + "/sudo_local");
  } else {
    for (const std::string& service : sys.services) files.push_back(paths.pamDir + "/" + service);
  }
  if (Status s = removePAMConfig(files, out); !s) {
    if (!sys.macOS || !s.error().is(errPermission)) return s;
    if (Status r = removePath(paths.approversFile(), false); !r) return r;
    if (Status r = removePath(paths.configDir, true); !r) return r;
    out << "sudo asks for your password again. macOS didn't let this change " << files[0]
        << "; to take the line out too, run in Terminal:\n  sudo " << paths.checker()
        << " disable-sudo\n";
    return ok();
  }
  struct Removal {
    std::string path;
    bool folder;
  };
  std::vector<Removal> removals = {{paths.approversFile(), false},
                                   {paths.configDir, true},
                                   {paths.checker(), false},
                                   {paths.libexecDir, true}};
  if (!paths.moduleDir.empty()) removals.push_back({paths.module(), false});
  for (const Removal& r : removals) {
    if (Status s = removePath(r.path, r.folder); !s) return s;
  }
  out << "Done. sudo asks for your password as before.\n";
  return ok();
}

namespace {

// The module and pam-probe beside the running program: <prefix>/bin and
// <prefix>/lib/pam after `cmake --install`, or the build tree's pam folder.
void findPAMTools(SudoSystem& sys) {
  const std::string bin = dirOf(sys.program);
  const std::string up = dirOf(bin);
  const std::pair<std::string, std::string> places[] = {
      {up + "/lib/pam/" + std::string(kModuleName), bin + "/pam-probe"},
      {up + "/pam/" + std::string(kModuleName), up + "/pam/pam-probe"},
  };
  for (const auto& [module, probe] : places) {
    if (exists(module) && exists(probe)) {
      sys.module = module;
      sys.pamProbe = probe;
      return;
    }
  }
}

Result<SudoSystem> realSudoSystem() {
  SudoSystem sys;
#if defined(__APPLE__)
  sys.macOS = true;
  sys.paths.moduleDir = "/usr/local/lib/pam";
#else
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
  auto sys = realSudoSystem();
  if (!sys) return sys.error();
  auto program = executablePath();
  if (!program) return program.error();
  sys->program = *program;
  findPAMTools(*sys);
  sys->userName = sudoUser;
  const uid_t uid = pw.pw_uid;
  const std::string socket = defaultSocketPath(uid, pw.pw_dir);
  sys->approvers = [socket, uid] { return askApprovers(socket, uid); };
  return enableSudo(*options, *sys, std::cout);
}

Status cmdDisableSudo() {
  if (::geteuid() != 0) return Error::make("run it with sudo: sudo quillmoor-agent disable-sudo");
  auto sys = realSudoSystem();
  if (!sys) {
    // Without the module folder the PAM lines and our files still go.
    sys = SudoSystem{};
  }
  return disableSudo(*sys, std::cout);
}

}  // namespace qm
