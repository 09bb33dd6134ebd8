#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/fd.h"
#include "base/text.h"

extern char** environ;

namespace qm {

const ErrorType exitError{"exitError"};

namespace {

using Steady = std::chrono::steady_clock;

Error sysError(std::string_view op, int err) {
  return Error::make(std::string(op) + ": " + std::strerror(err));
}

std::string formatTimeout(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// "ended by signal 9 (killed)".
std::string signalText(int sig) {
#if defined(__linux__)
  const char* description = sigdescr_np(sig);
#else
  const char* description = strsignal(sig);
#endif
  std::string text = "ended by signal " + std::to_string(sig);
  if (description == nullptr || *description == '\0') return text;
  std::string lower = description;
  if (lower[0] >= 'A' && lower[0] <= 'Z') lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
  return text + " (" + lower + ")";
}

// Appends to a string that may hold a secret without leaving a copy behind
// in a buffer the string outgrew.
void appendSecret(std::string& dst, const char* data, size_t size) {
  if (dst.size() + size > dst.capacity()) {
    std::string bigger;
    bigger.reserve(std::max(dst.capacity() * 2, dst.size() + size));
    bigger.append(dst);
    secureClear(dst);
    dst.swap(bigger);
  }
  dst.append(data, size);
}

Status setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return sysError("fcntl", errno);
  return ok();
}

Status makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
#if defined(__linux__)
  if (pipe2(fds, O_CLOEXEC) < 0) return sysError("pipe", errno);
#else
  if (pipe(fds) < 0) return sysError("pipe", errno);
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return ok();
}

// Writes to a pipe whose reader may have gone without letting SIGPIPE end
// the agent. Where the pipe itself can be told not to raise it, it was told
// so when made; otherwise the signal is blocked for this thread during the
// write and a SIGPIPE the write raised is consumed before it is unblocked.
ssize_t writeNoSigpipe(int fd, const char* data, size_t size) {
#if defined(F_SETNOSIGPIPE)
  return ::write(fd, data, size);
#else
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE && !wasPending) {
    struct timespec zero {};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
#endif
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// Puts `fd` (or /dev/null when it is -1) at `target` in the child.
int addStream(posix_spawn_file_actions_t* fa, int fd, int target, int nullFlags) {
  if (fd < 0) return posix_spawn_file_actions_addopen(fa, target, "/dev/null", nullFlags, 0);
  return posix_spawn_file_actions_adddup2(fa, fd, target);
}

// The three standard streams in place, and no other descriptor: ours are
// close-on-exec, but a library's may not be.
int setStreams(FileActions& fa, const SpawnOptions& o, [[maybe_unused]] short& flags) {
  int rc = addStream(&fa.actions, o.in, 0, O_RDONLY);
  if (rc == 0) rc = addStream(&fa.actions, o.out, 1, O_WRONLY);
  if (rc == 0) rc = addStream(&fa.actions, o.err, 2, O_WRONLY);
#if defined(__linux__)
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
#elif defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  return rc;
}

// The signal dispositions and mask a fresh program expects: the agent
// ignores SIGPIPE and may block signals in the calling thread.
int setSignals(SpawnAttr& sa, short& flags) {
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  int rc = posix_spawnattr_setsigmask(&sa.attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  return rc;
}

int setGroup(SpawnAttr& sa, SpawnOptions::Group group, short& flags) {
  switch (group) {
    case SpawnOptions::Group::caller:
      return 0;
    case SpawnOptions::Group::own:
      flags |= POSIX_SPAWN_SETPGROUP;
      return posix_spawnattr_setpgroup(&sa.attr, 0);
    case SpawnOptions::Group::session:
#if defined(POSIX_SPAWN_SETSID)
      flags |= POSIX_SPAWN_SETSID;
      return 0;
#else
      // Without a new session, a group of its own at least keeps the
      // terminal's signals away from it.
      flags |= POSIX_SPAWN_SETPGROUP;
      return posix_spawnattr_setpgroup(&sa.attr, 0);
#endif
  }
  return EINVAL;
}

// The pipes between a run and its child. The child's ends are closed as
// soon as it holds its own copies; ours would keep the pipes from ever
// reporting end of file.
struct RunPipes {
  UniqueFd inRead, inWrite, outRead, outWrite, errRead, errWrite;

  // Standard input is /dev/null when there is no input to give.
  Status open(bool withInput) {
    if (withInput) {
      if (Status s = makePipe(inRead, inWrite); !s) return s;
      if (Status s = setNonBlocking(inWrite.get()); !s) return s;
#if defined(F_SETNOSIGPIPE)
      fcntl(inWrite.get(), F_SETNOSIGPIPE, 1);
#endif
    }
    if (Status s = makePipe(outRead, outWrite); !s) return s;
    if (Status s = makePipe(errRead, errWrite); !s) return s;
    if (Status s = setNonBlocking(outRead.get()); !s) return s;
    return setNonBlocking(errRead.get());
  }
  SpawnOptions childEnds() const {
    return {.in = inRead.get(), .out = outWrite.get(), .err = errWrite.get()};
  }
  void closeChildEnds() {
    inRead.reset();
    outWrite.reset();
    errWrite.reset();
  }
};

// How feeding and draining a child ended, besides its outputs.
struct Exchange {
  bool timedOut = false;
  std::optional<Error> pollFailure;
};

// Feeds standard input and drains both outputs together until all three
// pipes are done or `deadline` passes: a child that fills one pipe while we
// wait on another would otherwise never finish.
Exchange exchange(RunPipes& p, std::string_view input, Steady::time_point deadline,
                  std::string& output, std::string& errors) {
  Exchange result;
  size_t written = 0;
  char buf[16384];
  while (p.inWrite || p.outRead || p.errRead) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    int inIdx = -1, outIdx = -1, errIdx = -1;
    if (p.inWrite) {
      inIdx = n;
      fds[n++] = {p.inWrite.get(), POLLOUT, 0};
    }
    if (p.outRead) {
      outIdx = n;
      fds[n++] = {p.outRead.get(), POLLIN, 0};
    }
    if (p.errRead) {
      errIdx = n;
      fds[n++] = {p.errRead.get(), POLLIN, 0};
    }
    int ms = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    int ready = ::poll(fds, static_cast<nfds_t>(n), ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Without poll the child could block on a full pipe for ever; end it
      // rather than wait on it.
      result.pollFailure = sysError("poll", errno);
      break;
    }
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      ssize_t w = writeNoSigpipe(p.inWrite.get(), input.data() + written, input.size() - written);
      if (w > 0) {
        written += static_cast<size_t>(w);
        if (written == input.size()) p.inWrite.reset();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // The child closed its input early; what it did with it shows in
        // its exit status.
        p.inWrite.reset();
      }
    }
    for (int idx : {outIdx, errIdx}) {
      if (idx < 0 || fds[idx].revents == 0) continue;
      UniqueFd& fd = idx == outIdx ? p.outRead : p.errRead;
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0) {
        if (idx == outIdx) {
          appendSecret(output, buf, static_cast<size_t>(r));
        } else {
          errors.append(buf, static_cast<size_t>(r));
        }
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd.reset();
      }
    }
  }
  secureClear(buf, sizeof buf);
  p.inWrite.reset();
  return result;
}

// Why a finished child counts as failed, or nullopt when it succeeded.
std::optional<Error> failureOf(const Exchange& e, int wstatus, Duration timeout) {
  if (e.pollFailure) return e.pollFailure;
  if (e.timedOut) return Error::make("timed out after " + formatTimeout(timeout) + ", killed");
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 0) {
    int code = WEXITSTATUS(wstatus);
    return Error::typed(exitError, "exit status " + std::to_string(code), code);
  }
  if (WIFSIGNALED(wstatus)) return Error::make(signalText(WTERMSIG(wstatus)));
  return std::nullopt;
}

// "<program>: <error>: <stderr>" or, with nothing on standard error,
// "<program>: <error>" keeping the error attached.
Error runError(const std::string& program, Error err, std::string_view stderrText) {
  std::string_view trimmed = trimSpace(stderrText);
  if (trimmed.empty()) return Error::wrap(program, std::move(err));
  std::string message = program;
  message += ": ";
  message += err.message();
  message += ": ";
  message += trimmed;
  return Error::make(std::move(message));
}

}  // namespace

Result<pid_t> spawnProcess(const std::string& program, const std::vector<std::string>& args,
                           const SpawnOptions& options) {
  FileActions fa;
  SpawnAttr sa;
  short flags = 0;
  int rc = setStreams(fa, options, flags);
  if (rc == 0) rc = setSignals(sa, flags);
  if (rc == 0) rc = setGroup(sa, options.group, flags);
  if (rc == 0) rc = posix_spawnattr_setflags(&sa.attr, flags);
  if (rc != 0) return sysError("start", rc);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawnp(&pid, program.c_str(), &fa.actions, &sa.attr, argv.data(), environ);
  if (rc != 0) return sysError("start", rc);
  return pid;
}

int waitForExit(pid_t pid) {
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return wstatus;
}

void killProcessGroup(pid_t pid) { kill(-pid, SIGKILL); }

Result<pid_t> startDetached(const std::string& program, const std::vector<std::string>& args) {
  auto pid = spawnProcess(program, args, {.group = SpawnOptions::Group::session});
  if (!pid) return pid.error();
  try {
    std::thread([pid = *pid] { (void)waitForExit(pid); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child stays a zombie once it exits, until this
    // process does; the program itself still runs.
  }
  return pid;
}

RunOutput SystemProcessRunner::run(Duration timeout, std::string_view input,
                                   const std::string& program,
                                   const std::vector<std::string>& args) {
  // A year stands for "no limit" without overflowing the clock.
  const Steady::time_point deadline =
      Steady::now() + std::min<Duration>(timeout, std::chrono::hours(24 * 365));
  RunOutput result;
  const auto fail = [&](Error err, std::string_view stderrText) {
    result.status = runError(program, err, stderrText);
    result.cause = std::move(err);
  };

  RunPipes pipes;
  if (Status s = pipes.open(!input.empty()); !s) {
    fail(s.error(), {});
    return result;
  }
  Result<pid_t> pid = spawnProcess(program, args, pipes.childEnds());
  pipes.closeChildEnds();
  if (!pid) {
    fail(pid.error(), {});
    return result;
  }

  std::string stderrText;
  const Exchange exchanged =
      exchange(pipes, input, deadline, result.output.mutableStr(), stderrText);
  if (exchanged.timedOut || exchanged.pollFailure) killProcessGroup(*pid);
  const int wstatus = waitForExit(*pid);

  std::string& out = result.output.mutableStr();
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (std::optional<Error> failure = failureOf(exchanged, wstatus, timeout)) {
    fail(*failure, stderrText);
  }
  result.errors = std::move(stderrText);
  return result;
}

ProcessRunner& systemRunner() {
  static SystemProcessRunner runner;
  return runner;
}

RunOutput run(Duration timeout, std::string_view input, const std::string& program,
              const std::vector<std::string>& args) {
  return systemRunner().run(timeout, input, program, args);
}

std::optional<int> exitStatus(const Error& err) {
  std::optional<Error> exit = err.find(exitError);
  if (!exit) return std::nullopt;
  return exit->code();
}

uint64_t raiseDescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? uint64_t{1} << 20 : limit.rlim_cur;
}

}  // namespace qm
