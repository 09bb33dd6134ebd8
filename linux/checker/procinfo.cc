#include "linux/checker/procinfo.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "base/fs.h"
#include "base/text.h"

namespace qm {

Environment parseEnvironment(const std::vector<std::string_view>& entries) {
  Environment env;
  for (std::string_view e : entries) {
    if (e.empty()) break;
    size_t eq = e.find('=');
    if (eq == std::string_view::npos) continue;
    env.insert_or_assign(std::string(e.substr(0, eq)), std::string(e.substr(eq + 1)));
  }
  return env;
}

#if defined(__linux__)

namespace {

std::string procDir(pid_t pid, const std::string& procRoot) {
  return procRoot + "/" + std::to_string(pid);
}

}  // namespace

Result<ProcessInfo> processInfo(pid_t pid, const std::string& procRoot) {
  const std::string dir = procDir(pid, procRoot);
  Result<std::string> cmdline = RealFileSystem::instance().readFile(dir + "/cmdline");
  if (!cmdline) return cmdline.error();
  if (cmdline->empty()) return Error::make("short " + dir + "/cmdline");
  Result<std::string> environment = RealFileSystem::instance().readFile(dir + "/environ");
  if (!environment) return environment.error();

  ProcessInfo info;
  std::vector<std::string_view> args = splitText(*cmdline, '\0');
  // Every argument ends in NUL; the piece after the last one is not an
  // argument. A process that rewrote its arguments may leave no final NUL,
  // and then the text after the last NUL is its last argument.
  if (cmdline->back() == '\0') args.pop_back();
  info.args.assign(args.begin(), args.end());
  info.env = parseEnvironment(splitText(*environment, '\0'));
  return info;
}

Result<std::string> executableOf(pid_t pid, const std::string& procRoot) {
  const std::string link = procDir(pid, procRoot) + "/exe";
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return pathError("readlink", link, errno);
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

Result<ParentInfo> parentOf(pid_t pid, const std::string& procRoot) {
  const std::string path = procDir(pid, procRoot) + "/stat";
  Result<std::string> stat = RealFileSystem::instance().readFile(path);
  if (!stat) return stat.error();
  const Error unexpected = Error::make("unexpected " + path);

  // "<pid> (<comm>) <state> <ppid> ...": the name may itself hold ") ", so
  // it ends at the last ")".
  std::string_view s = *stat;
  size_t open = s.find(" (");
  size_t close = s.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) {
    return unexpected;
  }
  ParentInfo info;
  info.command = std::string(s.substr(open + 2, close - open - 2));
  std::string_view rest = s.substr(close + 1);
  // " <state> <ppid> "
  if (rest.size() < 5 || rest[0] != ' ' || rest[2] != ' ') return unexpected;
  rest.remove_prefix(3);
  size_t digits = 0;
  int64_t ppid = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
    ppid = ppid * 10 + (rest[digits] - '0');
    if (ppid > INT32_MAX) return unexpected;
    ++digits;
  }
  if (digits == 0 || digits >= rest.size() || rest[digits] != ' ') return unexpected;
  info.ppid = static_cast<pid_t>(ppid);
  // "<pgrp> <session> <tty_nr> ": tty_nr is the terminal's device number,
  // 0 when there is none. A record cut short has no terminal to show.
  std::vector<std::string_view> more = splitText(rest.substr(digits + 1), ' ');
  info.hasTerminal = more.size() > 3 && !more[2].empty() && more[2] != "0";
  return info;
}

std::function<Result<ProcessInfo>(pid_t)> requesterInfo = [](pid_t pid) {
  return processInfo(pid);
};

#endif  // __linux__

}  // namespace qm
