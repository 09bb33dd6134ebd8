/*
 * Starts the real programs of an end-to-end test as child processes, feeds them input, gathers
 * their output and ends them again. Process does the forking and owns one child, while its
 * Collector thread appends the child's output to a string that waiting callers watch under a
 * mutex. The relay and agent wrappers keep a long-running Process and learn that it is ready from
 * text it prints; the phone wrapper and the system tools go through runProgram, which runs one
 * command to its end. Temporary directories, users and daemons are released by destructors, so a
 * test that returns early still cleans up.
 */
#include "e2e/harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "linux/agent/control.h"

namespace qm::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Less than a whole millisecond left counts as 0, as does a deadline already past.
int millisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The pointers lead into the given strings, which must outlive the exec and stay unchanged until
// then. The closing null is how execve finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// In the child, after fork: becomes the user, moves, and starts the program.
// Only async-signal-safe calls until execve.
[[noreturn]] void execChild(const Spawn& spawn, char** argv, char** envp, const gid_t* groups,
                            int ngroups, pid_t parent) {
  // Ignored signals and the signal mask survive exec, so both are reset here; otherwise the
  // program would inherit whatever the test had ignored or blocked.
  signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Groups come before the user: after setuid to an ordinary user the process may no longer change
  // them.
  if (spawn.gid &&
      (setgroups(static_cast<size_t>(ngroups), groups) != 0 || setgid(*spawn.gid) != 0)) {
    _exit(126);
  }
  if (spawn.uid && setuid(*spawn.uid) != 0) _exit(126);
  // A test that dies must not leave relays and agents behind. (A set-user-id
  // program such as sudo drops this at exec; the test waits for those.)
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
  // Moving after the change of user means the directory is entered with that user's rights, not
  // the test's.
  if (!spawn.cwd.empty() && chdir(spawn.cwd.c_str()) != 0) _exit(126);
  execve(spawn.program.c_str(), argv, envp);
  // Reached only when execve fails. 127 thus means the program could not be started, and 126 that
  // a step before it failed.
  _exit(127);
}

}  // namespace

// Empty when the variable is unset, which lets a test skip itself instead of failing.
std::string buildDir() {
  const char* dir = std::getenv("QM_BUILD_DIR");
  return dir != nullptr ? dir : "";
}
std::string agentProgram() { return buildDir() + "/linux/quillmoor-agent"; }
std::string relayProgram() { return buildDir() + "/relay/quillmoor-relay"; }
std::string phoneProgram() { return buildDir() + "/phone/quillmoor-phone"; }
std::string macSimProgram() { return buildDir() + "/Mac/Sim/quillmoor-mac-sim"; }

// A file that cannot be opened gives the same empty string as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// --- TempDir ------------------------------------------------------------------------

TempDir::TempDir() {
  // mkdtemp writes the final name over the X's in this very string, so tmpl is the real path
  // afterwards.
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/qm-e2e-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) fatal("mkdtemp failed");
  // mkdtemp makes the directory with mode 0700. Programs started under another uid must be able to
  // pass through it, hence 0755.
  chmod(tmpl.c_str(), 0755);
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports a failed removal there instead of throwing out of a
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// --- Process ------------------------------------------------------------------------

// Reads the child's output on a thread until the output ends or Stop.
struct Process::Collector {
  explicit Collector(UniqueFd out) : fd(std::move(out)) {
    // A second pipe lets stop() wake the thread while it sleeps in poll with no time limit.
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) fatal("pipe2 failed");
    stopRead.reset(pipeFds[0]);
    stopWrite.reset(pipeFds[1]);
    // Started last, when the descriptors that run() uses are in place.
    thread = std::thread([this] { run(); });
  }
  // The thread uses the members, so it must be joined before they are destroyed.
  ~Collector() {
    stop();
    thread.join();
  }

  void run() {
    char buf[4096];
    for (;;) {
      pollfd p[2] = {{fd.get(), POLLIN, 0}, {stopRead.get(), POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Stop is looked at before the output, so a child that keeps writing cannot hold up the
      // join. Output not yet read at that moment is dropped.
      if (p[1].revents != 0) break;
      // Also reached when poll reports just a hang-up: read then returns what is still buffered,
      // and after that 0 or an error, which ends the loop.
      ssize_t n = read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // A pty reads EIO once the child and its descendants have closed it.
      if (n <= 0) break;
      std::lock_guard lock(mu);
      text.append(buf, static_cast<size_t>(n));
      changed.notify_all();
    }
    // Every way out of the loop comes here. Without the wake-up, a waiter would sleep until its
    // deadline after the child had closed its output.
    std::lock_guard lock(mu);
    ended = true;
    changed.notify_all();
  }
  // The byte is never read, so the pipe stays readable and the stop cannot be missed, even if it
  // comes while the thread is busy with a read.
  void stop() { (void)!::write(stopWrite.get(), "x", 1); }

  // Waits until `done` holds for the text, the output ends, or `deadline`.
  template <typename Pred>
  bool waitUntil(Clock::time_point deadline, Pred done) {
    std::unique_lock lock(mu);
    // The predicate is tested again after the wait because the output may have ended without it.
    // Text that came just before the end still counts as success.
    return changed.wait_until(lock, deadline, [&] { return done(text) || ended; }) && done(text);
  }
  bool waitForEnd(Clock::time_point deadline) {
    std::unique_lock lock(mu);
    return changed.wait_until(lock, deadline, [&] { return ended; });
  }

  // For a pty this is the master, the same descriptor as Process::tty_; it is owned and closed
  // here.
  UniqueFd fd;
  UniqueFd stopRead, stopWrite;
  std::mutex mu;
  std::condition_variable changed;
  std::string text;    // GUARDED_BY(mu)
  bool ended = false;  // GUARDED_BY(mu)
  std::thread thread;
};

// Everything that allocates or looks something up happens before the fork, since the child of a
// threaded process may make only async-signal-safe calls. A child that fails before or at exec
// still counts as started here; it shows up later as exit status 126 or 127.
Result<Process> Process::start(const Spawn& spawn) {
  std::vector<std::string> args{spawn.program};
  args.insert(args.end(), spawn.args.begin(), spawn.args.end());
  std::vector<std::string> env = spawn.env;
  // The test's own environment is not passed on: an empty list means this small fixed one.
  if (env.empty()) env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/nonexistent"};
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);

  // The user's groups are looked up before fork: the lookup is not safe in
  // the child.
  std::vector<gid_t> groups;
  if (spawn.uid && spawn.gid) {
    if (passwd* pw = getpwuid(*spawn.uid)) {
      int n = 64;
      groups.resize(static_cast<size_t>(n));
      // When 64 entries are too few, getgrouplist returns -1 and sets n to the number needed, so
      // the second call has room. On success n is the real count, and the resize below cuts off
      // the unused entries.
      if (getgrouplist(pw->pw_name, *spawn.gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<size_t>(n));
        getgrouplist(pw->pw_name, *spawn.gid, groups.data(), &n);
      }
      groups.resize(static_cast<size_t>(n));
    }
    // A uid without an entry in the user database still gets its primary group.
    if (groups.empty()) groups.push_back(*spawn.gid);
  }

  Process p;
  if (spawn.pty) {
    int master = -1;
    pid_t parent = getpid();
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return Error::make("forkpty failed");
    if (pid == 0) {
      execChild(spawn, argv.data(), envp.data(), groups.data(), static_cast<int>(groups.size()),
                parent);
    }
    // Without this flag, programs started later would inherit the master and could keep the
    // terminal open.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    p.pid_ = pid;
    // tty_ is a plain copy for writing and for reading the terminal settings; the Collector owns
    // the descriptor.
    p.tty_ = master;
    p.out_ = std::make_unique<Collector>(UniqueFd(master));
    return p;
  }

  int outPipe[2], inPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return Error::make("pipe2 failed");
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (pipe2(inPipe, O_CLOEXEC) != 0) return Error::make("pipe2 failed");
  UniqueFd inRead(inPipe[0]), inWrite(inPipe[1]);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return Error::make("fork failed");
  if (pid == 0) {
    // The copies made by dup2 lack the close-on-exec flag, so 0, 1 and 2 stay open in the program
    // while the original pipe ends close at exec. Standard output and error share one pipe and so
    // arrive as one text.
    if (dup2(inRead.get(), 0) < 0 || dup2(outWrite.get(), 1) < 0 || dup2(outWrite.get(), 2) < 0) {
      _exit(126);
    }
    // In a process group of its own, the child is not hit by a Ctrl-C typed at the test's
    // terminal. The pty branch needs no such call, as forkpty starts a new session.
    setpgid(0, 0);
    execChild(spawn, argv.data(), envp.data(), groups.data(), static_cast<int>(groups.size()),
              parent);
  }
  // The parent's copies of the child's pipe ends close when this function returns. If it kept the
  // write end, the Collector would never see the output end.
  p.pid_ = pid;
  p.in_ = std::move(inWrite);
  p.out_ = std::make_unique<Collector>(std::move(outRead));
  return p;
}

// The old object is left with pid -1, so its destructor does not kill the child. The Collector
// stays at its heap address, which the running thread relies on.
Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      status_(std::exchange(o.status_, -1)),
      in_(std::move(o.in_)),
      tty_(std::exchange(o.tty_, -1)),
      out_(std::move(o.out_)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // Destroying the old value kills and reaps a child that has not been waited for, and joins its
    // reader, before the new one is taken over.
    this->~Process();
    new (this) Process(std::move(o));
  }
  return *this;
}

// A status of 0 or more means the child was already reaped and its pid may belong to another
// process by now. Otherwise the kill is followed by waitpid so that no zombie remains.
Process::~Process() {
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string Process::output() const {
  if (!out_) return {};
  std::lock_guard lock(out_->mu);
  return out_->text;
}

// The search begins at byte `from`, so older matches can be passed over. With 500 bytes collected
// before a relay is stopped, from = 500 finds just a "Connected to " printed after them.
bool Process::waitFor(const std::string& text, Millis limit, size_t from) {
  if (!out_) return false;
  return out_->waitUntil(Clock::now() + limit, [&](const std::string& all) {
    return all.find(text, std::min(from, all.size())) != std::string::npos;
  });
}

void Process::reap(int wstatus) {
  // A normal exit gives its own code, and death by a signal gives 128 plus its number, as in a
  // shell: SIGKILL (9) becomes 137. Both are never negative, which leaves -1 for "not reaped yet".
  status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// Returns -1 when the limit passes; the child then keeps running and may be waited for again. Once
// reaped, the stored status is returned at once on every later call.
int Process::wait(Millis limit) {
  if (status_ >= 0) return status_;
  auto deadline = Clock::now() + limit;
  for (;;) {
    int wstatus = 0;
    pid_t r = waitpid(pid_, &wstatus, WNOHANG);
    if (r == pid_) {
      reap(wstatus);
      // The rest of the output; a descendant holding it open must not keep
      // us here.
      if (out_) out_->waitForEnd(Clock::now() + 2s);
      return status_;
    }
    if (millisLeft(deadline) == 0) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

void Process::signal(int sig) {
  // After reaping, the pid may have been given to some other process, so nothing is sent.
  if (pid_ > 0 && status_ < 0) kill(pid_, sig);
}

bool Process::write(const std::string& text) {
  // A child on pipes is written through in_, a child on a pty through the master. After closeInput
  // a piped child has neither, and the write fails.
  int fd = in_ ? in_.get() : tty_;
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A pipe or terminal may take just part of the text, so the rest is sent in further rounds.
    done += static_cast<size_t>(n);
  }
  return true;
}

// Lets a test hold back a password until the program has turned echo off. The settings are read at
// least once, even with a limit of 0, and a child on pipes gives false immediately.
bool Process::waitForNoEcho(Millis limit) {
  if (tty_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    // On the master side these are the terminal's own settings.
    struct termios mode {};
    if (::tcgetattr(tty_, &mode) == 0 && (mode.c_lflag & ECHO) == 0) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

void Process::closeInput() { in_.reset(); }

// The input is written in full before the wait. The Collector drains the output meanwhile, so a
// child that prints a lot while reading does not block. If the limit passes, the status is -1, and
// the child is killed when p goes out of scope.
Ran runProgram(const Spawn& spawn, const std::string& input, Millis limit) {
  Ran ran;
  Result<Process> p = Process::start(spawn);
  if (!p) {
    ran.output = p.error().message();
    return ran;
  }
  if (!input.empty()) p->write(input);
  // Programs that read their input to its end would otherwise wait for more.
  p->closeInput();
  ran.status = p->wait(limit);
  ran.output = p->output();
  return ran;
}

// --- Relay --------------------------------------------------------------------------

Relay::Relay(std::string dir, std::vector<std::string> extraArgs)
    : dir_(std::move(dir)), extraArgs_(std::move(extraArgs)) {}

Status Relay::start() {
  // While port_ is 0 the kernel picks a free port. Later starts ask for the port found the first
  // time, so agents and phones keep a valid address.
  Spawn spawn{relayProgram(),
              {"--listen", "127.0.0.1:" + std::to_string(port_), "--db", dir_ + "/relay.db"}};
  spawn.args.insert(spawn.args.end(), extraArgs_.begin(), extraArgs_.end());
  // A restart may find the old port still held for a moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    Result<Process> p = Process::start(spawn);
    if (!p) return p.error();
    process_.emplace(std::move(*p));
    if (process_->waitFor("event=listening ", 10s)) break;
    process_->wait(5s);
    // With no earlier port there is nothing to wait for, so the first failure is final. On a
    // restart the next round's emplace replaces this process, killing it if it still runs.
    if (port_ == 0) return Error::make("the relay did not start: " + process_->output());
    std::this_thread::sleep_for(100ms);
  }
  const std::string out = process_->output();
  size_t at = out.find("event=listening ");
  if (at == std::string::npos) return Error::make("the relay did not start: " + out);
  size_t portAt = out.find(" port=", at);
  if (portAt == std::string::npos) return Error::make("no port in: " + out);
  // The 6 is the length of " port=", and atoi stops at the first character that is no digit: "
  // port=41873 x" gives 41873.
  port_ = std::atoi(out.c_str() + portAt + 6);
  return ok();
}

// Returns the exit status, or -1 when the relay was never started or outlasts the 20 seconds. The
// process object is kept, so its output can still be read and start() can be called again.
int Relay::stop() {
  if (!process_) return -1;
  process_->signal(SIGTERM);
  return process_->wait(20s);
}

// --- Agent --------------------------------------------------------------------------

Agent::Agent(std::string configDir, std::string relayURL, std::vector<std::string> extraEnv)
    : configDir_(std::move(configDir)),
      relayURL_(std::move(relayURL)),
      extraEnv_(std::move(extraEnv)) {}

std::vector<std::string> Agent::env() const {
  std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + configDir_,
                               "QUILLMOOR_CONFIG_DIR=" + configDir_, "QUILLMOOR_RELAY=" + relayURL_,
                               "QUILLMOOR_SCREEN=fake"};
  for (const std::string& extra : extraEnv_) {
    // The name keeps its "=", so HOME= replaces HOME and leaves a variable such as HOMEDIR alone.
    // An extra QUILLMOOR_SCREEN=x thus takes the place of the fake default.
    std::string name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(extra);
  }
  return env;
}

// Returns as soon as the process exists; start() adds the wait for the connection.
Status Agent::launch() {
  Spawn spawn{agentProgram(), {"run"}, env()};
  spawn.uid = uid_;
  spawn.gid = gid_;
  Result<Process> p = Process::start(spawn);
  if (!p) return p.error();
  process_.emplace(std::move(*p));
  return ok();
}

Status Agent::start() {
  if (Status s = launch(); !s) return s;
  if (!process_->waitFor("Connected to ", 30s)) {
    return Error::make("the agent did not connect: " + process_->output());
  }
  return ok();
}

int Agent::stop() {
  if (!process_) return -1;
  process_->signal(SIGTERM);
  return process_->wait(20s);
}

Result<ControlResponse> Agent::control(const std::string& command,
                                       const std::string& argument) const {
  return callAgentAt(socketPath(), command, argument);
}

Result<std::string> Agent::invite() const {
  Result<ControlResponse> r = control("pair");
  if (!r) return r.error();
  if (r->invite.empty()) return Error::make("the agent gave no invite");
  return r->invite;
}

// Runs the agent program a second time with the same user and configuration directory as the
// long-running one, and waits for it to finish.
Ran Agent::command(const std::vector<std::string>& args, const std::string& input) const {
  Spawn spawn{agentProgram(), args, env()};
  spawn.uid = uid_;
  spawn.gid = gid_;
  return runProgram(spawn, input);
}

// --- TestUser -----------------------------------------------------------------------

namespace {

// Runs a user-database tool as root, retrying while another test holds the
// database's lock (the tools give up at once when they find it locked).
Ran runUserTool(const std::vector<std::string>& command, const std::string& input = {}) {
  Ran ran;
  for (int attempt = 0; attempt < 100; ++attempt) {
    Spawn spawn{command[0], {command.begin() + 1, command.end()}};
    ran = runProgram(spawn, input);
    // Only a failure whose output mentions a lock is tried again, with the same input; any other
    // result goes straight back to the caller.
    if (ran.status == 0 || ran.output.find("lock") == std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  return ran;
}

}  // namespace

Result<TestUser> TestUser::create(const std::string& home, const std::string& password,
                                  const std::vector<std::string>& groups) {
  if (geteuid() != 0) return Error::make("only root can make a test user");
  static int serial = 0;
  TestUser user;
  // The pid keeps test programs running side by side apart, and the serial keeps users within one
  // program apart: pid 4120 gives qme2e4120x0, then qme2e4120x1. The name is set before useradd
  // runs, so each later error return removes the account through the destructor.
  user.name_ = "qme2e" + std::to_string(getpid()) + "x" + std::to_string(serial++);
  user.home_ = home;
  std::vector<std::string> add{"/usr/sbin/useradd", "--create-home", "--home-dir", home,
                               "--shell",           "/bin/sh"};
  if (!groups.empty()) {
    std::string list;
    for (const std::string& g : groups) list += (list.empty() ? "" : ",") + g;
    add.insert(add.end(), {"--groups", list});
  }
  add.push_back(user.name_);
  Ran added = runUserTool(add);
  if (added.status != 0) return Error::make("useradd failed: " + added.output);
  passwd* pw = getpwnam(user.name_.c_str());
  if (pw == nullptr)
    return Error::make("the new user " + user.name_ + " is not in the user database");
  user.uid_ = pw->pw_uid;
  user.gid_ = pw->pw_gid;
  // chpasswd reads name:password lines from its input, which keeps the password out of the process
  // list.
  Ran set = runUserTool({"/usr/sbin/chpasswd"}, user.name_ + ":" + password + "\n");
  if (set.status != 0) return Error::make("chpasswd failed: " + set.output);
  return user;
}

// An empty name marks an object that owns no account, so the moved-from one deletes nothing.
TestUser::TestUser(TestUser&& o) noexcept
    : name_(std::exchange(o.name_, "")), home_(std::move(o.home_)), uid_(o.uid_), gid_(o.gid_) {}

TestUser::~TestUser() {
  if (name_.empty()) return;
  // Whatever the test left running as the user goes first, or userdel
  // refuses.
  runProgram(Spawn{"/usr/bin/pkill", {"-KILL", "-u", name_}});
  runUserTool({"/usr/sbin/userdel", "--force", name_});
}

// --- SessionKeyring -----------------------------------------------------------------

Result<SessionKeyring> SessionKeyring::start(const std::string& dir, uid_t uid, gid_t gid) {
  // The pids are stored in k as soon as they are known, so an error return further down stops the
  // daemons already started. The directory itself must exist, as mkdir makes just the last level.
  SessionKeyring k;
  for (const char* sub : {"/data", "/run"}) {
    std::string path = dir + sub;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Error::make("mkdir " + path);
    if (chown(path.c_str(), uid, gid) != 0) return Error::make("chown " + path);
  }
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + dir,
                               "XDG_DATA_HOME=" + dir + "/data", "XDG_RUNTIME_DIR=" + dir + "/run"};
  Spawn bus{
      "/usr/bin/dbus-daemon",
      {"--config-file=" QM_SOURCE_DIR "/linux/backends/testdata/session.conf",
       "--address=unix:path=" + dir + "/run/bus", "--print-address=1", "--print-pid=1", "--fork"},
      env};
  bus.uid = uid;
  bus.gid = gid;
  // With --fork the first process exits once the bus is up, so this returns while the daemon goes
  // on running.
  Ran started = runProgram(bus);
  size_t nl = started.output.find('\n');
  if (started.status != 0 || nl == std::string::npos) {
    return Error::make("dbus-daemon failed: " + started.output);
  }
  // The address is on the first line and the pid on the second: for "unix:path=/d/run/bus\n4242\n"
  // the number is read from just after the first line break.
  k.busPid_ = std::atoi(started.output.c_str() + nl + 1);
  std::string address = "DBUS_SESSION_BUS_ADDRESS=" + started.output.substr(0, nl);
  // From here on the programs started below find this private bus instead of one belonging to the
  // real session.
  env.push_back(address);

  Spawn keyring{
      "/usr/bin/gnome-keyring-daemon", {"--daemonize", "--unlock", "--components=secrets"}, env};
  keyring.uid = uid;
  keyring.gid = gid;
  // --unlock takes the password from standard input up to its end, which runProgram provides by
  // closing it.
  Ran unlocked = runProgram(keyring, "keyring password");
  if (unlocked.status != 0) return Error::make("gnome-keyring-daemon failed: " + unlocked.output);
  // The daemon's parent returns before it owns its bus name.
  for (int i = 0; i < 500 && k.keyringPid_ <= 0; ++i) {
    Spawn ask{"/usr/bin/dbus-send",
              {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
               "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"},
              env};
    ask.uid = uid;
    ask.gid = gid;
    Ran owner = runProgram(ask);
    size_t at = owner.output.find("uint32 ");
    if (owner.status == 0 && at != std::string::npos) {
      // A successful answer proves that the name is owned and also tells by whom: "uint32 4711"
      // gives 4711, 7 being the length of "uint32 ". Until then the bus replies with an error and
      // the loop asks again.
      k.keyringPid_ = std::atoi(owner.output.c_str() + at + 7);
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  if (k.keyringPid_ <= 0) return Error::make("the keyring daemon never appeared on the bus");
  // PATH and HOME are left out, so adding these to another program's environment does not change
  // them.
  k.env_ = {address, "XDG_DATA_HOME=" + dir + "/data", "XDG_RUNTIME_DIR=" + dir + "/run"};
  return k;
}

SessionKeyring::SessionKeyring(SessionKeyring&& o) noexcept
    : env_(std::move(o.env_)),
      busPid_(std::exchange(o.busPid_, -1)),
      keyringPid_(std::exchange(o.keyringPid_, -1)) {}

// Both daemons have detached and are no children of the test, so they are signalled by pid and not
// waited for. The keyring goes first, while its bus still exists.
SessionKeyring::~SessionKeyring() {
  if (keyringPid_ > 0) kill(keyringPid_, SIGTERM);
  if (busPid_ > 0) kill(busPid_, SIGTERM);
}

// --- Phone --------------------------------------------------------------------------

Ran Phone::run(const std::vector<std::string>& args, const std::string& input) const {
  // Each call is a new process; what the phone remembers between calls, such as its pairing, has
  // to come from dir_.
  Spawn spawn{phoneProgram(), {"--dir", dir_}};
  spawn.args.insert(spawn.args.end(), args.begin(), args.end());
  spawn.env = {"PATH=/usr/bin:/bin", "HOME=" + dir_};
  return runProgram(spawn, input);
}

bool Phone::pair(const std::string& invite) const {
  Ran r = run({"pair", invite});
  return r.status == 0 && r.output.find("Paired with ") != std::string::npos;
}

std::optional<std::string> Phone::waitForApproval(Millis limit) const {
  auto deadline = Clock::now() + limit;
  do {
    Ran r = run({"approvals"});
    if (r.status == 0 && !r.output.starts_with("No approvals waiting.")) {
      size_t tab = r.output.find('\t');
      // The text before the first tab is returned, so with several approvals listed it is that of
      // the first: "a1\tls" gives "a1".
      if (tab != std::string::npos) return r.output.substr(0, tab);
    }
    std::this_thread::sleep_for(50ms);
  } while (Clock::now() < deadline);
  return std::nullopt;
}

}  // namespace qm::e2e
