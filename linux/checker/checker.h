// The checker PAM runs as root (`quillmoor-agent pam`): it refuses what it
// cannot put safely before the user's phone, hands the request to the user's
// agent over the control socket, waits for the phone's signed answer,
// verifies the signature itself against the root-owned approvers file, and
// reports the verdict through its exit status and the lines PAM shows.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/protocol.h"
#include "linux/checker/checker_watch.h"
#include "linux/checker/procinfo.h"
#include "linux/checker/session.h"

namespace qm {

// Exit statuses of runChecker.
inline constexpr int kCheckerApproved = 0;
inline constexpr int kCheckerNotApproved = 1;
inline constexpr int kCheckerBadOptions = 2;
// Ctrl-C during the wait: the user gave up the request itself, so the PAM
// module ends the stack instead of going on to the password.
inline constexpr int kCheckerCancelled = 3;

// Where the checker's log lines go. The real one is the system log; tests
// capture the lines.
class CheckerLog {
 public:
  virtual ~CheckerLog() = default;
  // One line, without a prefix of its own.
  virtual void log(std::string_view line) = 0;
};

// checkerLog: the system log with facility auth, severity notice and the tag
// "quillmoor", connected when constructed. Lines are dropped when the system
// log cannot be reached.
class SyslogCheckerLog : public CheckerLog {
 public:
  SyslogCheckerLog();
  ~SyslogCheckerLog() override;
  void log(std::string_view line) override;
};

// The PAM user as the user database knows them.
struct CheckerUser {
  uid_t uid = 0;
  std::string home;
};

// Everything the checker reads from or does to the world outside its
// arguments, so that tests can run the whole flow in-process.
// realCheckerSystem fills every member.
struct CheckerSystem {
  // The checker's environment variable, or "" when unset.
  std::function<std::string(const char* name)> getenv;
  // Writes to standard output (the PAM module shows each line).
  std::function<void(std::string_view)> write;
  std::function<std::unique_ptr<CheckerLog>()> openLog;
  std::function<std::optional<CheckerUser>(const std::string& name)> lookupUser;
  // The checker's parent process id now; the parent watcher calls it every
  // 250 ms.
  std::function<pid_t()> parentPid;
  // Ends the process with status 1 at once; called by the parent watcher.
  std::function<void()> parentGone;
  // Ctrl-C: `holdInterrupts` runs first, before any task starts, so that
  // an interrupt waits to be taken; `watchInterrupts` calls its argument at
  // the first one until the returned watcher goes (nullptr: Ctrl-C unusable).
  // Unset in tests that need no terminal.
  std::function<void()> holdInterrupts;
  std::function<std::unique_ptr<InterruptWatcher>(std::function<void()>)> watchInterrupts;
  std::function<Result<ProcessInfo>(pid_t)> requesterInfo;
  std::function<Result<std::string>(pid_t)> executableOf;
  std::function<Result<ParentInfo>(pid_t)> parentOf;
  // The controlling terminal, read for Enter.
  std::string ttyPath = "/dev/tty";
  // Where login sessions and their records are read.
  SessionSources sessions;
  // The owner the approvers file must have: the effective user.
  uid_t approversOwner = 0;
  // Where login sessions' runtime folders live (defaultSocketPath).
  std::string runtimeRoot = "/run/user";
  // How long after the wait the agent may still report that nobody
  // answered; tests shorten it.
  std::chrono::milliseconds answerMargin = std::chrono::seconds(5);
};

// The system itself: the process's environment, standard output, syslog,
// the password database, getppid, _exit(1), /proc, /dev/tty and geteuid.
CheckerSystem realCheckerSystem();

// Runs the checker on the arguments after `pam` and returns the exit status:
// 0 approved (or --check passed), 1 not approved for any reason, 2 bad
// options (nothing printed or logged), 3 cancelled with Ctrl-C.
int runChecker(const std::vector<std::string>& args);
int runChecker(const std::vector<std::string>& args, const CheckerSystem& sys);

// The checker's verdict on a phone's approve.
struct ApprovalVerdict {
  bool accepted = false;
  std::string reason;  // empty when accepted; a sentence for the user
};

// Accepts `answer` when its device is in `approvers` and its signature
// verifies with that approver's key over the approval text built from the
// file's machine id, the answer's device id and `approval` exactly as the
// checker sent it.
ApprovalVerdict verifyApproval(const Approvers& approvers, const Approval& approval,
                               const CheckerMessage& answer);

// "<product name>: <text>\n", the form of every line the checker prints.
std::string tellLine(std::string_view text);

}  // namespace qm
