// What the checker watches beside its main flow: the user pressing Enter on
// the terminal, the requesting process going away, and where the request
// comes from (a remote login, an emulated program).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/fd.h"
#include "base/stop_signal.h"
#include "linux/checker/procinfo.h"

namespace qm {

// pressedEnter: reads the terminal at `ttyPath` one byte at a time on a task
// of its own and calls `onEnter` once at the first "\n" or "\r". A read
// error ends the task without a call. The task closes the terminal when it
// ends and is stopped by the destructor.
class EnterWatcher {
 public:
  // nullptr when the terminal cannot be opened: Enter is not usable.
  static std::unique_ptr<EnterWatcher> start(const std::string& ttyPath,
                                             std::function<void()> onEnter);
  ~EnterWatcher();
  EnterWatcher(const EnterWatcher&) = delete;
  EnterWatcher& operator=(const EnterWatcher&) = delete;

 private:
  EnterWatcher() = default;
  StopSignal stop_;
  std::thread task_;
};

// Ctrl-C at the terminal. The terminal sends SIGINT to its foreground
// process group, which holds the checker beside the program that runs PAM;
// sudo keeps SIGINT blocked while it authenticates, and the checker inherits
// that mask. So the signal is taken on purpose rather than left to end the
// process: holdInterrupts() blocks it before the first task starts (tasks
// inherit the mask), and a watcher takes it with sigwait.
class InterruptWatcher {
 public:
  // Blocks SIGINT in the calling thread. Call it before any thread starts.
  static void holdInterrupts();
  // Calls `onInterrupt` once, on a task of its own, at the first SIGINT (one
  // that arrived while held counts). nullptr when SIGINT is ignored: whoever
  // started the process chose that Ctrl-C does nothing. Stopped by the
  // destructor.
  static std::unique_ptr<InterruptWatcher> start(std::function<void()> onInterrupt);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

 private:
  InterruptWatcher() = default;
  std::atomic<bool> stopping_{false};
  std::thread task_;
};

// exitWithParent: every 250 ms compares `currentParent()` with `parent` and
// calls `onGone` (which ends the process) once they differ: the requesting
// process has gone and the checker was re-parented. Stopped by the
// destructor.
class ParentWatcher {
 public:
  static constexpr std::chrono::milliseconds kInterval{250};
  ParentWatcher(pid_t parent, std::function<pid_t()> currentParent, std::function<void()> onGone);
  ~ParentWatcher();
  ParentWatcher(const ParentWatcher&) = delete;
  ParentWatcher& operator=(const ParentWatcher&) = delete;

 private:
  StopSignal stop_;
  std::thread task_;
};

// The short command names of remote-login servers.
bool isRemoteLoginServer(std::string_view command);

// True when `pid` or one of its ancestors (at most 64, stopping at pid 1) is
// a remote-login server (the SSH servers, mosh, remote desktop and telnet
// servers, web terminals). A
// process that cannot be read ends the search with false.
bool remoteAncestor(pid_t pid, const std::function<Result<ParentInfo>(pid_t)>& parentOf);

// True when the executable's last path element is "rosetta" or begins with
// "qemu-": its argument list is the emulator's, not the program's.
bool underEmulator(std::string_view executable);

}  // namespace qm
