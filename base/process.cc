#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/fd.h"

extern char** environ;

namespace qm {

const ErrorType exitError{"exitError"};

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view trimSpace(std::string_view s) {
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

std::string formatTimeout(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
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

// Writes to a pipe whose reader may have gone, without letting SIGPIPE end
// the agent: the signal is blocked for this thread during the write and a
// SIGPIPE the write raised is consumed before it is unblocked.
ssize_t writeNoSigpipe(int fd, const char* data, size_t size) {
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

Status setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return Error::make(std::string("fcntl: ") + std::strerror(errno));
  }
  return ok();
}

Status makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) return Error::make(std::string("pipe: ") + std::strerror(errno));
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return ok();
}

// Starts the child with its three standard descriptors in place and every
// other descriptor closed, in its own process group, with the signal
// dispositions and mask a fresh program expects (the agent ignores SIGPIPE
// and may block signals in the calling thread).
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, int in,
                    int out, int err) {
  FileActions fa;
  SpawnAttr sa;
  int rc = posix_spawn_file_actions_adddup2(&fa.actions, in, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa.actions, out, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa.actions, err, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);

  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc == 0) rc = posix_spawnattr_setpgroup(&sa.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&sa.attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  if (rc != 0) return Error::make(std::string("start: ") + std::strerror(rc));

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawnp(&pid, program.c_str(), &fa.actions, &sa.attr, argv.data(), environ);
  if (rc != 0) return Error::make(std::string("start: ") + std::strerror(rc));
  return pid;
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

RunOutput SystemProcessRunner::run(Duration timeout, std::string_view input,
                                   const std::string& program,
                                   const std::vector<std::string>& args) {
  using Steady = std::chrono::steady_clock;
  // A year stands for "no limit" without overflowing the clock.
  const Steady::time_point deadline =
      Steady::now() + std::min<Duration>(timeout, std::chrono::hours(24 * 365));
  RunOutput result;
  std::string stderrText;

  UniqueFd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  Status setup = ok();
  if (input.empty()) {
    inRead.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!inRead) setup = Error::make(std::string("open /dev/null: ") + std::strerror(errno));
  } else {
    setup = makePipe(inRead, inWrite);
    if (setup) setup = setNonBlocking(inWrite.get());
  }
  if (setup) setup = makePipe(outRead, outWrite);
  if (setup) setup = makePipe(errRead, errWrite);
  if (setup) setup = setNonBlocking(outRead.get());
  if (setup) setup = setNonBlocking(errRead.get());
  if (!setup) {
    result.status = runError(program, setup.error(), {});
    result.cause = setup.error();
    return result;
  }

  Result<pid_t> spawned = spawn(program, args, inRead.get(), outWrite.get(), errWrite.get());
  // The child holds its own copies; ours would keep the pipes from ever
  // reporting end of file.
  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  if (!spawned) {
    result.status = runError(program, spawned.error(), {});
    result.cause = spawned.error();
    return result;
  }
  const pid_t pid = *spawned;

  // Feed standard input and drain both outputs together: a child that
  // fills one pipe while we wait on another would otherwise never finish.
  size_t written = 0;
  bool timedOut = false;
  std::optional<Error> pollFailure;
  char buf[16384];
  while (inWrite || outRead || errRead) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    int inIdx = -1, outIdx = -1, errIdx = -1;
    if (inWrite) {
      inIdx = n;
      fds[n++] = {inWrite.get(), POLLOUT, 0};
    }
    if (outRead) {
      outIdx = n;
      fds[n++] = {outRead.get(), POLLIN, 0};
    }
    if (errRead) {
      errIdx = n;
      fds[n++] = {errRead.get(), POLLIN, 0};
    }
    int ms = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    int ready = ::poll(fds, static_cast<nfds_t>(n), ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Without poll the child could block on a full pipe for ever; end it
      // rather than wait on it.
      pollFailure = Error::make(std::string("poll: ") + std::strerror(errno));
      break;
    }
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      ssize_t w = writeNoSigpipe(inWrite.get(), input.data() + written, input.size() - written);
      if (w > 0) {
        written += static_cast<size_t>(w);
        if (written == input.size()) inWrite.reset();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // The child closed its input early; what it did with it shows in
        // its exit status.
        inWrite.reset();
      }
    }
    for (int idx : {outIdx, errIdx}) {
      if (idx < 0 || fds[idx].revents == 0) continue;
      UniqueFd& fd = idx == outIdx ? outRead : errRead;
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0) {
        if (idx == outIdx) {
          appendSecret(result.output.mutableStr(), buf, static_cast<size_t>(r));
        } else {
          stderrText.append(buf, static_cast<size_t>(r));
        }
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd.reset();
      }
    }
  }
  secureClear(buf, sizeof buf);
  inWrite.reset();

  if (timedOut || pollFailure) kill(-pid, SIGKILL);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }

  std::string& out = result.output.mutableStr();
  if (!out.empty() && out.back() == '\n') out.pop_back();

  auto fail = [&](Error err) {
    result.status = runError(program, err, stderrText);
    result.cause = std::move(err);
  };
  if (pollFailure) {
    fail(*pollFailure);
  } else if (timedOut) {
    fail(Error::make("timed out after " + formatTimeout(timeout) + ", killed"));
  } else if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 0) {
    int code = WEXITSTATUS(wstatus);
    fail(Error::typed(exitError, "exit status " + std::to_string(code), code));
  } else if (WIFSIGNALED(wstatus)) {
    const char* name = sigdescr_np(WTERMSIG(wstatus));
    fail(Error::make("signal: " +
                     (name != nullptr ? lowerFirst(name) : std::to_string(WTERMSIG(wstatus)))));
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

}  // namespace qm
