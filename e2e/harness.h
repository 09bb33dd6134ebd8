// The whole system as processes on loopback, for end-to-end tests: the
// built quillmoor-relay, `quillmoor-agent run` and quillmoor-phone started
// as real programs, each with state of its own in a temporary folder.
// For tests only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "core/protocol.h"

namespace qm::e2e {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// $QM_BUILD_DIR, which CTest sets; empty when unset (tests then skip).
std::string buildDir();
std::string agentProgram();   // <build>/linux/quillmoor-agent
std::string relayProgram();   // <build>/relay/quillmoor-relay
std::string phoneProgram();   // <build>/phone/quillmoor-phone
std::string macSimProgram();  // <build>/Mac/Sim/quillmoor-mac-sim

// The whole of a file's bytes; empty when it can't be read.
std::string readFile(const std::string& path);

// A fresh folder (0755, so that a test user can be given a part of it),
// removed with everything in it when the value goes away.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// How to start a program. Without `env` the child gets a small environment
// of its own (PATH and HOME), never the test's.
struct Spawn {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  // Run as this user (with its groups) instead of the test's.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  // Give the child a pseudo-terminal as its controlling terminal and as
  // standard input, output and error; Write then types into it.
  bool pty = false;
  std::string cwd;
};

// A running child. What it prints (standard output and error together, or
// the terminal's output) is collected by a thread of its own as the child
// writes it, so a chatty child never blocks on a full pipe. The child is
// killed and reaped when the value goes away.
class Process {
 public:
  // Starts the child; a failure to exec shows as exit status 127.
  static Result<Process> start(const Spawn& spawn);
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t pid() const { return pid_; }
  bool running() const { return status_ < 0; }

  // Waits until `text` has appeared in the output after position `from`,
  // the child's output ends, or `limit` passes.
  bool waitFor(const std::string& text, Millis limit = 20s, size_t from = 0);
  // Waits for the child to exit and collects the rest of its output: the
  // exit status, 128 + the signal, or -1 when `limit` passed first.
  int wait(Millis limit = 20s);
  void signal(int sig);
  // Writes to the child's terminal (pty) or standard input.
  bool write(const std::string& text);
  // With a pty: waits until the terminal no longer echoes what is typed, as
  // a program does once it reads a password (typing sooner may be thrown
  // away when it sets the terminal up), or `limit` passes.
  bool waitForNoEcho(Millis limit = 20s);
  // Closes the child's standard input (not for a pty).
  void closeInput();
  // What the child has written so far.
  std::string output() const;

 private:
  struct Collector;
  Process() = default;
  void reap(int wstatus);

  pid_t pid_ = -1;
  int status_ = -1;
  UniqueFd in_;   // standard input, or -1 with a pty
  int tty_ = -1;  // the pty's master, owned by the collector
  std::unique_ptr<Collector> out_;
};

// Runs a program to its end. `status` as Process::wait.
struct Ran {
  int status = -1;
  std::string output;
};
Ran runProgram(const Spawn& spawn, const std::string& input = {}, Millis limit = 60s);

// quillmoor-relay on 127.0.0.1 with its database in `dir`. The first start
// takes a free port; restarts keep it, so agents find the relay again.
class Relay {
 public:
  explicit Relay(std::string dir, std::vector<std::string> extraArgs = {});
  Status start();
  // SIGTERM, and waits for the exit.
  int stop();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  Process& process() { return *process_; }

 private:
  std::string dir_;
  std::vector<std::string> extraArgs_;
  int port_ = 0;
  std::optional<Process> process_;
};

// `quillmoor-agent run` with its configuration folder `configDir`, talking
// to `relayURL`, with the fake lock screen unless `extraEnv` says
// otherwise (later entries win over the defaults).
class Agent {
 public:
  Agent(std::string configDir, std::string relayURL, std::vector<std::string> extraEnv = {});
  // Starts the agent and waits until it has connected to the relay.
  Status start();
  // Starts the agent without waiting for the relay.
  Status launch();
  // SIGTERM, and waits for the exit.
  int stop();
  // Runs as this user (the configuration folder must be theirs).
  void runAs(uid_t uid, gid_t gid) {
    uid_ = uid;
    gid_ = gid;
  }

  const std::string& configDir() const { return configDir_; }
  std::string socketPath() const { return configDir_ + "/agent.sock"; }
  std::vector<std::string> env() const;
  Process& process() { return *process_; }

  // One control-socket command, as the client commands send it.
  Result<ControlResponse> control(const std::string& command,
                                  const std::string& argument = {}) const;
  // A fresh pairing invite link, from the "pair" command.
  Result<std::string> invite() const;
  // Runs a short command of the agent program (status, set-wait ...) with
  // the agent's environment.
  Ran command(const std::vector<std::string>& args, const std::string& input = {}) const;

 private:
  std::string configDir_;
  std::string relayURL_;
  std::vector<std::string> extraEnv_;
  std::optional<uid_t> uid_;
  std::optional<gid_t> gid_;
  std::optional<Process> process_;
};

// A user made for the test with useradd (the test must be root), with
// `password` and its home folder at `home` (made, and given to the user),
// in `groups`. Removed with userdel when the value goes away.
class TestUser {
 public:
  static Result<TestUser> create(const std::string& home, const std::string& password,
                                 const std::vector<std::string>& groups = {});
  TestUser(TestUser&&) noexcept;
  TestUser& operator=(TestUser&&) = delete;
  ~TestUser();

  const std::string& name() const { return name_; }
  const std::string& home() const { return home_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  TestUser() = default;
  std::string name_;
  std::string home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// A private D-Bus session bus and an unlocked gnome-keyring on it, running
// as `uid`, with their files in `dir` (which must be that user's). Stopped
// when the value goes away.
class SessionKeyring {
 public:
  static Result<SessionKeyring> start(const std::string& dir, uid_t uid, gid_t gid);
  SessionKeyring(SessionKeyring&&) noexcept;
  SessionKeyring& operator=(SessionKeyring&&) = delete;
  ~SessionKeyring();
  // DBUS_SESSION_BUS_ADDRESS, XDG_DATA_HOME and XDG_RUNTIME_DIR for a
  // program that should use this keyring.
  const std::vector<std::string>& env() const { return env_; }

 private:
  SessionKeyring() = default;
  std::vector<std::string> env_;
  pid_t busPid_ = -1;
  pid_t keyringPid_ = -1;
};

// The phone simulator with its keys and pairing in `dir`.
class Phone {
 public:
  explicit Phone(std::string dir) : dir_(std::move(dir)) {}
  Ran run(const std::vector<std::string>& args, const std::string& input = {}) const;
  // Pairs with the computer that gave `invite`; true when it printed
  // "Paired with".
  bool pair(const std::string& invite) const;
  // The id of the first waiting approval, polling hello until one appears or
  // `limit` passes.
  std::optional<std::string> waitForApproval(Millis limit = 20s) const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace qm::e2e
