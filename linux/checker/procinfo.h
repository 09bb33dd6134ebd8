// What the kernel says about another process: its argument list and
// environment as they were at exec, its executable, its short command name and
// its parent. On Linux the source is /proc; on macOS the kern.procargs2 and
// kern.proc.pid queries (procinfo_darwin.h).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "linux/checker/describe.h"

namespace qm {

struct ProcessInfo {
  std::vector<std::string> args;
  Environment env;
};

struct ParentInfo {
  pid_t ppid = 0;
  std::string command;       // the kernel's short command name
  bool hasTerminal = false;  // it has a controlling terminal
};

// The environment from NAME=value entries, up to the first empty one. An
// entry without "=" is skipped; a later duplicate name replaces an earlier
// one.
Environment parseEnvironment(const std::vector<std::string_view>& entries);

#if defined(__linux__)

inline constexpr const char* kProcRoot = "/proc";

// The argument list and environment of `pid` from <procRoot>/<pid>/cmdline and
// environ. The environment ends at its first empty entry; an entry without "="
// is skipped and a later duplicate name replaces an earlier one. A file that
// cannot be read gives its error; an empty argument list (a kernel thread or a
// zombie) gives "short <procRoot>/<pid>/cmdline".
Result<ProcessInfo> processInfo(pid_t pid, const std::string& procRoot = kProcRoot);
// The path of the executable of `pid`, from the <procRoot>/<pid>/exe link.
Result<std::string> executableOf(pid_t pid, const std::string& procRoot = kProcRoot);
// The short command name, parent pid and whether it has a controlling
// terminal of `pid`, from <procRoot>/<pid>/stat;
// a record that does not have the expected form gives
// "unexpected <procRoot>/<pid>/stat".
Result<ParentInfo> parentOf(pid_t pid, const std::string& procRoot = kProcRoot);

#elif defined(__APPLE__)

Result<ProcessInfo> processInfo(pid_t pid);
Result<std::string> executableOf(pid_t pid);
Result<ParentInfo> parentOf(pid_t pid);

#endif

// The source of the requesting process's arguments and environment; the
// checker calls this, and tests replace it. Initially processInfo.
extern std::function<Result<ProcessInfo>(pid_t)> requesterInfo;

}  // namespace qm
