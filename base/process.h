// Starting a helper program and collecting what it printed, behind a small
// interface so that code driving secret-tool or unix_chkpwd can be tested
// against a scripted runner.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"

namespace qm {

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
  // ("exit status 1", "signal: killed", ...) without the program's name or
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

}  // namespace qm
