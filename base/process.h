// Starting other programs: the one way a child is spawned (spawnProcess),
// a detached start for a program that outlives the request (startDetached),
// and running a helper program to collect what it printed, behind a small
// interface so that code driving secret-tool or unix_chkpwd can be tested
// against a scripted runner.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"

namespace qm {

// How spawnProcess starts a child.
struct SpawnOptions {
  // The child's standard input, output and error: descriptors of ours that
  // it gets copies of, or -1 for /dev/null.
  int in = -1;
  int out = -1;
  int err = -1;
  // Which process group the child joins.
  enum class Group {
    // The caller's: for a program that works on the caller's terminal (a
    // process outside the terminal's foreground group that changes its
    // settings is stopped).
    caller,
    // A new group of its own, so that killProcessGroup ends it together
    // with everything it started.
    own,
    // A new session, detached from the caller's terminal and signals.
    session,
  };
  Group group = Group::own;
};

// Starts `program` (found on PATH when it has no slash) with `args`, no
// shell, the caller's environment, the standard streams of `options` and no
// other descriptor, and the signal dispositions and mask a fresh program
// expects (whatever the calling thread blocks or the caller ignores). The
// child is the caller's to wait for. Error: "start: <reason>".
Result<pid_t> spawnProcess(const std::string& program, const std::vector<std::string>& args,
                           const SpawnOptions& options = {});

// Waits until `pid` has ended and returns its wait status.
int waitForExit(pid_t pid);

// Kills the process group `pid` leads (SIGKILL).
void killProcessGroup(pid_t pid);

// Starts `program` detached: in a session of its own, with its standard
// streams on /dev/null. It is not waited for; a background thread reaps it
// when it ends so that no zombie is left.
Result<pid_t> startDetached(const std::string& program, const std::vector<std::string>& args);

// The family of the error a child's non-zero exit produces; code() is the
// exit status. Read it through exitStatus() rather than directly.
extern const ErrorType exitError;

// What a finished run left behind. `output` is the child's standard output
// with one trailing line feed removed, kept even when the run failed; it is
// held as a secret because a keyring lookup prints a password. `status` is
// the failure, if any (see ProcessRunner::run for its two forms).
struct RunOutput {
  SecretString output;
  Status status;
  // The child's standard error as it printed it, and the failure alone
  // ("exit status 1", "ended by signal 9 (killed)", ...) without the program's name or
  // standard error, for callers that compose their own message.
  std::string errors;
  std::optional<Error> cause;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  // Starts `program` (found on PATH when it has no slash) with `args`, no
  // shell, the caller's environment and default signal handling, in a
  // process group of its own. `input` is written to its standard input,
  // which is empty when `input` is; standard output and error are captured
  // separately. When `timeout` passes first, the whole process group is
  // killed and the run fails.
  //
  // A failure (start failure, non-zero exit, death by a signal, time-out)
  // reads "<program>: <error>: <standard error trimmed of white space>" when
  // that trimmed text is non-empty, and "<program>: <error>" otherwise. Only
  // the second form keeps the error attached, so only there does
  // exitStatus() find the status.
  //
  // Neither `input` nor the output ever reaches an error text. Safe to call
  // from several threads at once; each call starts its own child.
  virtual RunOutput run(Duration timeout, std::string_view input, const std::string& program,
                        const std::vector<std::string>& args) = 0;
};

// The runner that starts real processes. Stateless.
class SystemProcessRunner : public ProcessRunner {
 public:
  RunOutput run(Duration timeout, std::string_view input, const std::string& program,
                const std::vector<std::string>& args) override;
};

// The process-wide SystemProcessRunner.
ProcessRunner& systemRunner();

// systemRunner().Run(...).
RunOutput run(Duration timeout, std::string_view input, const std::string& program,
              const std::vector<std::string>& args);

// The child's exit status when `err` is a run failure of the second form
// caused by a non-zero exit; nullopt for every other error.
std::optional<int> exitStatus(const Error& err);

// Raises this process's soft limit on open descriptors to its hard limit
// (a server holding many connections needs more than the usual 1,024) and
// returns the soft limit now in force.
uint64_t raiseDescriptorLimit();

}  // namespace qm
