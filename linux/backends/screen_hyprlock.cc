/*
 * Treats the lock screen as an ordinary process: the session counts as locked while a matching one
 * shows up in the process table, and nothing about that is cached. findProcesses does the scan,
 * and isLocked, lock and both unlock methods act on its answer. Locking starts the program
 * detached; unlocking either signals each match or types the password. hyprctl and wtype run
 * through the runner in the options, each under a timeout.
 */
#include "linux/backends/screen_hyprlock.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "base/fd.h"

namespace qm {

namespace {

// wtype and hyprctl answer at once; a hung one must not hold up the
// request that called it.
constexpr Duration kTypingTimeout = 5s;
constexpr Duration kWakeTimeout = 2s;

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// The whole name has to be a positive number. "101" gives 101; "12a" parses as 12 but stops short
// of the end, "self" has no digits, and "0" is not a pid, so these give nullopt, as does a number
// too large for pid_t.
std::optional<pid_t> parsePid(std::string_view name) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

// The text after "<key>:" and the tab on the line of /proc/<pid>/status
// that starts with that key, or nullopt.
std::optional<std::string_view> statusField(std::string_view status, std::string_view key) {
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    // The size test keeps the index in range, and the colon test stops a key from matching a
    // longer one that begins with it.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      std::string_view value = line.substr(key.size() + 1);
      while (!value.empty() && (value.front() == '\t' || value.front() == ' '))
        value.remove_prefix(1);
      return value;
    }
    at = end + 1;
  }
  return std::nullopt;
}

// Whether the status text describes a live process named `name` whose real
// user is `uid`.
bool matches(std::string_view status, uid_t uid, std::string_view name) {
  std::optional<std::string_view> n = statusField(status, "Name");
  if (!n || *n != name) return false;
  std::optional<std::string_view> state = statusField(status, "State");
  // The value reads like "S (sleeping)", so the first letter is enough. Z has exited but is not
  // reaped, X is dead.
  if (!state || state->empty() || (*state)[0] == 'Z' || (*state)[0] == 'X') return false;
  std::optional<std::string_view> uids = statusField(status, "Uid");
  if (!uids) return false;
  uid_t real = 0;
  // The line lists the real, effective, saved and filesystem uid. Parsing stops at the tab after
  // the first, which is the real one.
  auto [end, ec] = std::from_chars(uids->data(), uids->data() + uids->size(), real);
  return ec == std::errc() && real == uid;
}

// Reads a small file under `dir` whole; nullopt when it cannot be read.
std::optional<std::string> readSmall(int dir, const std::string& path) {
  UniqueFd fd(openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[4096];
  // Files under /proc report a size of zero, so this reads to the end of the file instead of
  // asking for a length. The cap bounds the loop.
  while (text.size() < 64 * 1024) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

Result<std::vector<pid_t>> findProcesses(const std::string& procRoot, uid_t uid,
                                         std::string_view name) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(procRoot.c_str()));
  if (!dir) return Error::make("reading " + procRoot + ": " + std::strerror(errno));
  // Borrowed from dir, which closes it; it must not be closed here.
  const int dirFd = dirfd(dir.get());
  std::vector<pid_t> pids;
  while (dirent* entry = readdir(dir.get())) {
    std::optional<pid_t> pid = parsePid(entry->d_name);
    if (!pid) continue;
    // The directory's owner is the process's effective user: a cheap first
    // cut before reading the status of every process on the machine.
    struct stat st {};
    if (fstatat(dirFd, entry->d_name, &st, 0) != 0 || st.st_uid != uid) continue;
    // A process that has ended by now, or a plain file with a numeric name, fails to open here and
    // is passed over.
    std::optional<std::string> status = readSmall(dirFd, std::string(entry->d_name) + "/status");
    if (status && matches(*status, uid, name)) pids.push_back(*pid);
  }
  return pids;
}

HyprlockScreen::HyprlockScreen(HyprlockOptions options) : options_(std::move(options)) {}

Result<bool> HyprlockScreen::isLocked() {
  Result<std::vector<pid_t>> pids =
      findProcesses(options_.procRoot, options_.uid, options_.program);
  if (!pids) return pids.error();
  return !pids->empty();
}

Status HyprlockScreen::lock() {
  // Held over the check as well as the start: otherwise two callers could both find nothing
  // running and both start one. isLocked does not take this mutex, so calling it here cannot
  // deadlock.
  std::lock_guard lock(startMu_);
  Result<bool> locked = isLocked();
  if (!locked) return locked.error();
  if (*locked) return ok();
  Result<pid_t> started = startDetached(options_.program, {});
  if (!started) return Error::wrap("starting " + options_.program, started.error());
  return ok();
}

// Returns once the signals are sent, not once the processes are gone; a caller that needs the
// result has to poll isLocked.
Status HyprlockScreen::unlock(const SecretString&) {
  Result<std::vector<pid_t>> pids =
      findProcesses(options_.procRoot, options_.uid, options_.program);
  if (!pids) return pids.error();
  for (pid_t pid : *pids) {
    // ESRCH: it ended meanwhile, which is what we asked for.
    if (kill(pid, SIGUSR1) != 0 && errno != ESRCH) {
      return Error::make("signalling " + options_.program + ": " + std::strerror(errno));
    }
  }
  return ok();
}

void HyprlockScreen::wake() {
  RunOutput out = options_.runner->run(kWakeTimeout, "", "hyprctl", {"dispatch", "dpms", "on"});
  (void)out;
}

Status OmarchyScreen::unlock(const SecretString& password) {
  if (password.empty()) return Error::make("no login password given");
  Result<std::vector<pid_t>> pids =
      findProcesses(options().procRoot, options().uid, options().program);
  if (!pids) return pids.error();
  if (pids->empty()) {
    return Error::make("the lock screen (" + options().program +
                       ") is not running, so the password was not typed");
  }
  RunOutput typed = options().runner->run(kTypingTimeout, password.str(), "wtype", {"-"});
  if (!typed.status) return Error::wrap("typing the password", typed.status.error());
  // Pressed only after the typing succeeded, since Return after a failure could submit half a
  // password. Success means that the keys were sent, not that the password was accepted.
  RunOutput enter = options().runner->run(kTypingTimeout, "", "wtype", {"-k", "Return"});
  if (!enter.status) return Error::wrap("pressing Return", enter.status.error());
  return ok();
}

}  // namespace qm
