// The checker PAM runs for sudo (`quillmoor-agent pam`) as a real root
// process, started by a stand-in for sudo the way the PAM module starts it,
// against the real agent running as a test user and the phone simulator
// through the real relay.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "AppCore/phone.h"
#include "AppCore/relay_client.h"
#include "base/unix_socket.h"
#include "core/json.h"
#include "core/state.h"
#include "e2e/harness.h"
#include "linux/agent/control.h"

namespace qm::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Started through a link named "sudo", this test program plays sudo's part
// instead of running tests: its argument list and environment are what the
// checker reads as the requesting process's, and, like sudo with the PAM
// module, it starts the checker as its child, waits for it and exits with
// its status. The checker's command line is the script named by
// QM_E2E_CHECKER. On a terminal, the terminal passes output through as it
// is, so that tests compare the checker's lines byte for byte; the checker
// shares it only with QM_E2E_ENTER set, and otherwise runs in a session of
// its own, where it finds no terminal to read Enter from.
[[noreturn]] void playSudo() {
  const char* script = std::getenv("QM_E2E_CHECKER");
  if (script == nullptr) _exit(125);
  struct termios mode {};
  if (tcgetattr(STDIN_FILENO, &mode) == 0) {
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(STDIN_FILENO, TCSANOW, &mode);
  }
  pid_t pid = fork();
  if (pid < 0) _exit(125);
  if (pid == 0) {
    if (std::getenv("QM_E2E_ENTER") == nullptr) setsid();
    execl(script, script, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

[[maybe_unused]] const bool kPlaysSudo = [] {
  if (std::string_view(program_invocation_short_name) == "sudo") playSudo();
  return false;
}();

// The line the checker shows while it waits, without a terminal, with the
// agent's default wait.
const std::string kWaiting =
    "Quillmoor: approve on your iPhone, or wait 30 seconds to type your password.\n";

// Orphans of the test process come to it instead of to init, so that a
// checker whose sudo was killed can still be waited for.
class Subreaper {
 public:
  Subreaper() : set_(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
  ~Subreaper() {
    if (set_) prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;
  bool set() const { return set_; }

 private:
  bool set_;
};

// One sudo run as the checker sees it.
struct SudoRun {
  std::vector<std::string> args = {"true"};  // after "sudo"
  std::vector<std::string> env;              // more of sudo's environment
  bool underSshd = false;                    // started by a program named sshd
  bool pty = true;                           // on a terminal of its own
  bool enter = false;                        // the checker may read Enter on it
  std::string approvers;                     // else the fixture's file
};

class CheckerE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    if (buildDir().empty()) GTEST_SKIP() << "QM_BUILD_DIR is not set (CTest sets it)";
    if (geteuid() != 0) GTEST_SKIP() << "the checker runs as root";
    Result<TestUser> user = TestUser::create(dir_ / "home", "not used");
    ASSERT_TRUE(user) << user.error().message();
    user_.emplace(std::move(*user));
    ASSERT_TRUE(relay_.start());
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(pair(phone_));
    ASSERT_NO_FATAL_FAILURE(writeApprovers());

    fs::create_directory(dir_ / "bin");
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), sudo_);
    fs::create_symlink("/bin/sh", dir_ / "bin/sshd");
  }

  // What serves the user's socket: the agent, running as the user, as it
  // does in a login session; the checker trusts only a socket that user
  // owns.
  virtual void startServer() {
    const std::string config = dir_ / "agent";
    ASSERT_TRUE(fs::create_directory(config));
    ASSERT_EQ(chown(config.c_str(), user_->uid(), user_->gid()), 0);
    ASSERT_EQ(chmod(config.c_str(), 0700), 0);
    agent_.emplace(config, relay_.url());
    agent_->runAs(user_->uid(), user_->gid());
    Status started = agent_->start();
    ASSERT_TRUE(started) << started.error().message();
  }
  virtual std::string socketPath() const { return agent_->socketPath(); }
  virtual Result<std::string> invite() const { return agent_->invite(); }

  void pair(const Phone& phone) {
    Result<std::string> link = invite();
    ASSERT_TRUE(link) << link.error().message();
    ASSERT_TRUE(phone.pair(*link));
  }

  // The root-owned approvers file, written as enable-sudo writes it from
  // the server's list of the phones paired now.
  void writeApprovers() {
    Result<ControlResponse> answer = callAgentAt(socketPath(), "approvers");
    ASSERT_TRUE(answer) << answer.error().message();
    ASSERT_TRUE(answer->approvers);
    approvers_ = answer->approvers->hashed();
    fs::create_directories(dir_ / "etc");
    ASSERT_EQ(chmod((dir_ / "etc").c_str(), 0755), 0);
    std::ofstream(approversPath_) << approvers_.toIndentedJSON();
    ASSERT_EQ(chmod(approversPath_.c_str(), 0644), 0);
  }

  // Starts sudo for `run`; its child is the checker with the environment
  // the PAM module gives it and its errors in checker.err.
  Result<Process> startSudo(const SudoRun& run) {
    const std::string n = std::to_string(runs_++);
    const std::string script = dir_ / ("checker" + n + ".sh");
    pidFile_ = dir_ / ("checker" + n + ".pid");
    const std::string& name = user_->name();
    {
      std::ofstream out(script);
      out << "#!/bin/sh\necho $$ >'" << pidFile_ << "'\n"
          << "exec /usr/bin/env -i PAM_TYPE=auth PAM_USER=" << name
          << " PAM_SERVICE=sudo PAM_TTY=/dev/pts/7 PAM_RHOST= PAM_RUSER=" << name
          << " PATH=/usr/bin:/bin '" << agentProgram() << "' pam --approvers '"
          << (run.approvers.empty() ? approversPath_ : run.approvers) << "' --socket '"
          << socketPath() << "' </dev/null 2>>'" << (dir_ / "checker.err") << "'\n";
    }
    chmod(script.c_str(), 0755);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + user_->home(),
                                    "QM_E2E_CHECKER=" + script};
    if (run.enter) env.push_back("QM_E2E_ENTER=1");
    env.insert(env.end(), run.env.begin(), run.env.end());
    Spawn spawn{sudo_, run.args, env};
    if (run.underSshd) {
      // The shell stays the parent of sudo: it runs one more command after it.
      spawn = Spawn{dir_ / "bin/sshd", {"-c", "\"$@\"; exit $?", "sshd", sudo_}, env};
      spawn.args.insert(spawn.args.end(), run.args.begin(), run.args.end());
    }
    spawn.pty = run.pty;
    return Process::start(spawn);
  }

  // The checker's pid, once the run has started it.
  pid_t checkerPid() const { return std::atoi(readFile(pidFile_).c_str()); }

  std::string errors() const { return "checker's errors: " + readFile(dir_ / "checker.err"); }

  // Polls the phone's list until an approval with `title` shows; its
  // fields (id, title, detail, wait) or none after `limit`.
  static std::vector<std::string> waitForApproval(const Phone& phone, const std::string& title,
                                                  Millis limit = 20s) {
    auto deadline = Clock::now() + limit;
    do {
      std::istringstream lines(phone.run({"approvals"}).output);
      for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string f; std::getline(parts, f, '\t');) fields.push_back(f);
        if (fields.size() == 4 && fields[1] == title) return fields;
      }
      std::this_thread::sleep_for(50ms);
    } while (Clock::now() < deadline);
    return {};
  }

  TempDir dir_;
  Relay relay_{dir_.path()};
  std::optional<TestUser> user_;
  std::optional<Agent> agent_;
  Phone phone_{dir_ / "phone"};
  Approvers approvers_;
  std::string approversPath_ = dir_ / "etc/approvers.json";
  std::string sudo_ = dir_ / "bin/sudo";
  std::string pidFile_;
  int runs_ = 0;
};

TEST_F(CheckerE2ETest, AnswersFromThePhones) {
  // Paired after the approvers file was written: the agent knows it, the
  // checker does not.
  Phone stranger{dir_ / "stranger"};
  ASSERT_NO_FATAL_FAILURE(pair(stranger));
  ASSERT_EQ(approvers_.devices.size(), 1u);
  const std::string name = approvers_.devices[0].name;
  const std::string notAllowed =
      "this iPhone isn't allowed to approve here yet. Run sudo quillmoor-agent enable-sudo "
      "again.";
  struct Case {
    std::string word;  // what sudo runs echo with, to tell the approvals apart
    const Phone* phone;
    std::string command;
    int status;
    std::string line;
    int phoneStatus;
    std::string phoneSays;
  };
  const Case cases[] = {
      {"approve", &phone_, "approve", 0, "Quillmoor: approved on " + name + ".\n", 0, "Approved\n"},
      {"deny", &phone_, "deny", 1, "Quillmoor: denied on your iPhone.\n", 0,
       "Denied. It asks for the password instead.\n"},
      {"stranger", &stranger, "approve", 1, "Quillmoor: " + notAllowed + "\n", 1,
       "quillmoor-phone: " + notAllowed + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    Result<Process> sudo = startSudo({.args = {"echo", c.word}});
    ASSERT_TRUE(sudo) << sudo.error().message();
    ASSERT_TRUE(sudo->waitFor(kWaiting)) << sudo->output() << errors();
    std::vector<std::string> shown = waitForApproval(*c.phone, "sudo echo " + c.word);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[2], user_->name() + " on pts/7");
    Ran answered = c.phone->run({c.command, shown[0]});
    EXPECT_EQ(answered.status, c.phoneStatus) << answered.output;
    EXPECT_EQ(answered.output, c.phoneSays);
    EXPECT_EQ(sudo->wait(), c.status) << errors();
    EXPECT_EQ(sudo->output(), kWaiting + c.line);
  }
}

// A trusted phone's valid signature over another title than the one shown
// never gets to the checker: the agent refuses it, and the request stays
// open for the real answer.
TEST_F(CheckerE2ETest, SignatureOverAnotherTitle) {
  Result<std::string> link = agent_->invite();
  ASSERT_TRUE(link) << link.error().message();
  Result<PairingInvite> invite = phone::readInvite(*link);
  ASSERT_TRUE(invite) << invite.error().message();
  Result<phone::Phone> forger = phone::Phone::create("forger-phone", "Forger's iPhone", false);
  ASSERT_TRUE(forger);
  phone::RelayClient client(*invite);
  ASSERT_TRUE(client.pair(*invite, forger->deviceId(), forger->deviceName(), forger->publicKey(),
                          std::nullopt));
  ASSERT_NO_FATAL_FAILURE(writeApprovers());  // trusted like the simulator

  Result<Process> sudo = startSudo({});
  ASSERT_TRUE(sudo) << sudo.error().message();
  ASSERT_TRUE(sudo->waitFor(kWaiting)) << sudo->output() << errors();
  Result<HelloResponse> hello = client.hello(forger->deviceId(), std::nullopt, std::nullopt);
  ASSERT_TRUE(hello) << hello.error().message();
  ASSERT_EQ(hello->approvals.size(), 1u);
  const Approval& shown = hello->approvals[0];
  EXPECT_EQ(shown.title, "sudo true");

  Approval other = shown;
  other.title = "sudo rm -rf /";
  Result<CommandRequest> forged = forger->approve(client.machineId(), other);
  ASSERT_TRUE(forged);
  Result<CommandResponse> refused = client.send(*forged, client.commandTimeout);
  ASSERT_FALSE(refused);
  std::optional<phone::ClientError> e = phone::ClientError::from(refused.error());
  ASSERT_TRUE(e) << refused.error().message();
  EXPECT_EQ(e->status, 403);
  EXPECT_EQ(e->message, "The computer rejected this iPhone's signature.");

  Result<CommandRequest> genuine = forger->approve(client.machineId(), shown);
  ASSERT_TRUE(genuine);
  Result<CommandResponse> approved = client.send(*genuine, client.commandTimeout);
  ASSERT_TRUE(approved) << approved.error().message();
  EXPECT_TRUE(approved->ok) << approved->message;
  EXPECT_EQ(sudo->wait(), 0) << errors();
  EXPECT_EQ(sudo->output(), kWaiting + "Quillmoor: approved on Forger's iPhone.\n");
}

TEST_F(CheckerE2ETest, NoAnswerInTime) {
  // The agent takes any wait from 1 s to a day from its state file; the
  // shortest keeps the test short (the offered waits start at 30 s).
  ASSERT_EQ(agent_->stop(), 0);
  const std::string path = agent_->configDir() + "/agent.json";
  Result<State> state = State::fromJSON(readFile(path));
  ASSERT_TRUE(state) << state.error().message();
  state->approvalWait = 1;
  std::ofstream(path, std::ios::trunc) << state->toJSON();
  Status started = agent_->start();
  ASSERT_TRUE(started) << started.error().message();

  Result<Process> sudo = startSudo({});
  ASSERT_TRUE(sudo) << sudo.error().message();
  EXPECT_EQ(sudo->wait(), 1) << errors();
  EXPECT_EQ(sudo->output(),
            "Quillmoor: approve on your iPhone, or wait 1 seconds to type your password.\n"
            "Quillmoor: no answer from your iPhone.\n");
  EXPECT_TRUE(agent_->process().waitFor("No answer from your iPhone: sudo true\n", 10s))
      << agent_->process().output();
}

TEST_F(CheckerE2ETest, AgentStopsWhileWaiting) {
  Result<Process> sudo = startSudo({});
  ASSERT_TRUE(sudo) << sudo.error().message();
  ASSERT_TRUE(sudo->waitFor(kWaiting)) << sudo->output() << errors();
  EXPECT_EQ(agent_->stop(), 0) << agent_->process().output();
  EXPECT_EQ(sudo->wait(), 1) << errors();
  EXPECT_EQ(sudo->output(), kWaiting + "Quillmoor: no answer from your iPhone.\n");
}

TEST_F(CheckerE2ETest, EnterOnTheTerminal) {
  Result<Process> sudo = startSudo({.enter = true});
  ASSERT_TRUE(sudo) << sudo.error().message();
  const std::string waiting =
      "Quillmoor: approve on your iPhone, or press Enter to type your password (it waits 30 "
      "seconds).\n";
  ASSERT_TRUE(sudo->waitFor(waiting)) << sudo->output() << errors();
  const size_t shown = sudo->output().size();
  ASSERT_TRUE(sudo->write("\r"));  // what the Enter key sends
  EXPECT_EQ(sudo->wait(), 1) << errors();
  EXPECT_EQ(sudo->output().find("Quillmoor: ", shown), std::string::npos) << sudo->output();
  EXPECT_TRUE(agent_->process().waitFor("The request was cancelled: sudo true\n", 10s))
      << agent_->process().output();
}

TEST_F(CheckerE2ETest, SudoKilledWhileWaiting) {
  Subreaper adopt;
  ASSERT_TRUE(adopt.set());
  Result<Process> sudo = startSudo({});
  ASSERT_TRUE(sudo) << sudo.error().message();
  ASSERT_TRUE(sudo->waitFor(kWaiting)) << sudo->output() << errors();
  const pid_t checker = checkerPid();
  ASSERT_GT(checker, 1);

  sudo->signal(SIGKILL);
  const auto killed = Clock::now();
  int status = -1;
  while (Clock::now() - killed < 20s) {
    int wstatus = 0;
    // Fails until the checker has been handed to this process.
    if (waitpid(checker, &wstatus, WNOHANG) == checker) {
      status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // The parent watcher looks every 250 ms; the bound leaves room for a
  // loaded machine and is far below the 30 s the checker would wait.
  EXPECT_LT(Clock::now() - killed, 2s);
  EXPECT_EQ(status, 1) << errors();
  EXPECT_EQ(sudo->wait(), 128 + SIGKILL);
  EXPECT_EQ(sudo->output(), kWaiting);
  EXPECT_TRUE(agent_->process().waitFor("The request was cancelled: sudo true\n", 10s))
      << agent_->process().output();
}

// Requests the checker must leave to the password without asking the
// agent. Had it asked, it would have shown its waiting line.
TEST_F(CheckerE2ETest, RefusedBeforeAsking) {
  const std::string loose = dir_ / "etc/loose.json";
  fs::copy_file(approversPath_, loose);
  ASSERT_EQ(chmod(loose.c_str(), 0664), 0);
  struct Case {
    std::string name;
    SudoRun run;
  };
  const Case cases[] = {
      {"SSH_CONNECTION", {.env = {"SSH_CONNECTION=192.0.2.1 50000 192.0.2.2 22"}}},
      {"sshd ancestor", {.underSshd = true}},
      {"sudo -n", {.args = {"-n", "true"}}},
      // A script or a remote command: sudo could not prompt either.
      {"sudo without a terminal", {.pty = false}},
      {"group-writable approvers file", {.approvers = loose}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Process> sudo = startSudo(c.run);
    ASSERT_TRUE(sudo) << sudo.error().message();
    EXPECT_EQ(sudo->wait(), 1) << errors();
    EXPECT_EQ(sudo->output(), "");
  }

  // What the setup's check says about either file.
  Ran good = runProgram(Spawn{agentProgram(), {"pam", "--approvers", approversPath_, "--check"}});
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(good.output, "Quillmoor: 1 iPhone(s) can approve on " + approvers_.machineName + ".\n");
  Ran bad = runProgram(Spawn{agentProgram(), {"pam", "--approvers", loose, "--check"}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.output, "Quillmoor: " + loose + " must not be writable by others\n");
}

// The same checker against the simulated Mac (quillmoor-mac-sim) in the
// agent's place, running as the user with the user's home as its own.
class MacCheckerE2ETest : public CheckerE2ETest {
 protected:
  static constexpr char kAccountPassword[] = "mac login p\xc3\xa4ss";

  void startServer() override {
    Spawn spawn{macSimProgram(),
                {"--home", user_->home(), "--relay", relay_.url(), "--user", user_->name(),
                 "--account-password", kAccountPassword, "--computer-name", "Ada's Mac"}};
    spawn.env = {"PATH=/usr/bin:/bin", "HOME=" + user_->home()};
    spawn.uid = user_->uid();
    spawn.gid = user_->gid();
    Result<Process> started = Process::start(spawn);
    ASSERT_TRUE(started) << started.error().message();
    mac_.emplace(std::move(*started));
    ASSERT_TRUE(mac_->waitFor("driver socket: ")) << mac_->output();
    auto until = Clock::now() + 20s;
    while (drive(R"({"do":"state"})").at("relayState") != json::value("connected")) {
      ASSERT_LT(Clock::now(), until) << mac_->output();
      std::this_thread::sleep_for(100ms);
    }
    // Saved first, so that the phones paired next are trusted with it.
    json::object saved =
        drive(std::string(R"({"do":"savePassword","password":")") + kAccountPassword + "\"}");
    ASSERT_TRUE(saved.contains("ok")) << json::compact(saved);
  }
  std::string socketPath() const override {
    return user_->home() + "/Library/Application Support/quillmoor/agent.sock";
  }
  Result<std::string> invite() const override {
    json::object answer = drive(R"({"do":"startPairing"})");
    if (!answer.contains("invite")) return Error::make("no invite: " + json::compact(answer));
    return std::string(answer.at("invite").as_string());
  }

  // One line to the simulator's driver and its answer.
  json::object drive(const std::string& line) const {
    auto c = UnixConnection::connect(user_->home() + "/driver.sock", 5s);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return {};
    c->setDeadline(20s);
    EXPECT_TRUE(c->writeLine(line));
    Result<std::string> answer = c->readValue(1 << 20);
    if (!answer) return {};
    auto v = json::parse(*answer);
    return v && v->is_object() ? v->get_object() : json::object{};
  }

  std::optional<Process> mac_;
};

TEST_F(MacCheckerE2ETest, AnswersFromThePhone) {
  // One phone takes notifications, the other shows the lock-screen card.
  const std::string token(64, 'c');
  Ran hello = phone_.run({"--push-token", token, "hello"});
  ASSERT_EQ(hello.status, 0) << hello.output;
  Phone carded{dir_ / "carded"};
  ASSERT_NO_FATAL_FAILURE(pair(carded));
  hello = carded.run({"--card-secret", "card secret", "hello"});
  ASSERT_EQ(hello.status, 0) << hello.output;

  const std::string name = approvers_.devices.at(0).name;
  struct Case {
    std::string word;
    std::string command;
    int status;
    std::string line;
    std::string phoneSays;
    std::string log;
  };
  const Case cases[] = {
      {"approve", "approve", 0, "Quillmoor: approved on " + name + ".\n", "Approved\n",
       name + " approved: sudo echo approve"},
      {"deny", "deny", 1, "Quillmoor: denied on your iPhone.\n",
       "Denied. It asks for the password instead.\n", name + " denied: sudo echo deny"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const size_t relaySaid = relay_.process().output().size();
    Result<Process> sudo = startSudo({.args = {"echo", c.word}});
    ASSERT_TRUE(sudo) << sudo.error().message();
    ASSERT_TRUE(sudo->waitFor(kWaiting)) << sudo->output() << errors() << mac_->output();
    EXPECT_TRUE(relay_.process().waitFor("event=push_notify ", 10s, relaySaid))
        << relay_.process().output();
    EXPECT_TRUE(relay_.process().waitFor("event=push_card ", 10s, relaySaid))
        << relay_.process().output();
    std::vector<std::string> shown = waitForApproval(phone_, "sudo echo " + c.word);
    ASSERT_FALSE(shown.empty()) << mac_->output();
    EXPECT_EQ(shown[2], user_->name() + " on pts/7");
    Ran answered = phone_.run({c.command, shown[0]});
    EXPECT_EQ(answered.status, 0) << answered.output;
    EXPECT_EQ(answered.output, c.phoneSays);
    EXPECT_EQ(sudo->wait(), c.status) << errors();
    EXPECT_EQ(sudo->output(), kWaiting + c.line);
    EXPECT_TRUE(mac_->waitFor(c.log + "\n", 10s)) << mac_->output();
  }
}

}  // namespace
}  // namespace qm::e2e
