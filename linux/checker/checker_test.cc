/*
 * Tests the checker at three levels: the signature check by itself, the whole flow in-process with
 * a faked system, and the built program started by fork and exec. FakeAgent plays the far end of
 * the socket on its own thread: it takes one connection, reads the request, answers as its Script
 * says and records what came back. TestPhone signs with a real key, and the fixture lists that key
 * in an approvers file before the test body runs, so approvals go through real verification. Tests
 * read the agent's plain fields after join(), which is what makes them visible to the test's
 * thread.
 */
#include "linux/checker/checker.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/encoding.h"
#include "core/signing.h"
#include "linux/checker/checker_watch.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A paired phone that signs approvals the way the app does.
struct TestPhone {
  std::string id;
  std::string name;
  EcKey key;

  static TestPhone make(std::string id, std::string name) {
    auto key = EcKey::generate();
    if (!key) fatal("key generation failed");
    return {std::move(id), std::move(name), std::move(*key)};
  }
  // The signed message is built from the machine id, this phone's id and the approval. The tests
  // change one of these at a time and expect the signature to stop matching.
  std::string sign(std::string_view machineId, const Approval& a) const {
    auto rs = key.sign(approvalMessage(machineId, id, a));
    if (!rs) fatal("signing failed");
    return base64Encode(*rs);
  }
  // Puts the phone's own id next to its signature; cases that need the two to disagree build the
  // message by hand.
  CheckerMessage approve(std::string_view machineId, const Approval& a) const {
    return {.decision = "approve", .deviceId = id, .signature = sign(machineId, a)};
  }
};

// Reads one line (without its newline) before `deadline`; nullopt at the
// end of the stream or on time-out.
std::optional<std::string> readLine(int fd, std::string& buffer, Clock::time_point deadline) {
  // Bytes after the newline stay in `buffer` for the next call, so a stream must be read with the
  // same buffer throughout. With "a\nb\nc" in one chunk the calls return "a", then "b" without
  // reading, and "c" waits for its newline.
  for (;;) {
    if (size_t nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    struct pollfd p {
      fd, POLLIN, 0
    };
    // Worked out anew on each pass, so data that trickles in can't stretch the deadline. The test
    // for zero must come before poll, which takes a negative time as no limit; less than a
    // millisecond left rounds to zero and counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// The user's agent as far as the checker sees it: a control socket that
// takes one approval conversation.
class FakeAgent {
 public:
  // A default Script says it is waiting for 30 seconds and then stays silent, because `decide` is
  // empty. The process tests pass {} to get a phone that doesn't answer.
  struct Script {
    // False: close the connection after reading the request, without a word.
    bool answer = true;
    CheckerMessage first{.waiting = true, .expiresIn = 30};
    // The phone's answer to the approval, or nullopt to stay silent until
    // the checker hangs up.
    std::function<std::optional<CheckerMessage>(const Approval&)> decide;
    // Close the connection right after `first`.
    bool closeAfterFirst = false;
  };

  // Binding and listening happen here and not on the thread, so a checker can connect as soon as
  // the constructor returns.
  FakeAgent(const std::string& path, Script script) : script_(std::move(script)) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path.c_str());  // left by the previous conversation
    if (::bind(listener_.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 4) != 0) {
      fatal("fake agent can't listen on " + path);
    }
    // Started last, because serve() uses the script and the listener at once.
    task_ = std::thread([this] { serve(); });
  }
  // The thread uses this object's members, so it has to end before they are destroyed; a joinable
  // std::thread would also terminate the process in its destructor.
  ~FakeAgent() { join(); }

  // Waits for the conversation to end (or, when nobody connected, stops
  // listening). The fields below are valid afterwards.
  void join() {
    // The stop is watched only while serve() waits for a connection, so a conversation under way
    // runs to its end. Calling join() again, as the destructor does, finds nothing left to join.
    stop_.raise();
    if (task_.joinable()) task_.join();
  }

  bool contacted = false;
  // Atomic because ParentKilledWhileWaiting reads it while the conversation is still going on,
  // before join().
  std::atomic<pid_t> peerPid{0};
  std::optional<ControlRequest> request;
  std::optional<CheckerMessage> verdict;
  bool hungUp = false;  // the checker closed the connection
  std::atomic<bool> waitingSent{false};

 private:
  void serve() {
    struct pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    // A connection already queued wins over the stop signal, since the listener's own event
    // decides. With the stop alone, `contacted` stays false, which is what the refusal tests look
    // for.
    if (::poll(p, 2, 60'000) <= 0 || p[0].revents == 0) return;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    contacted = true;
    struct ucred cred {};
    socklen_t len = sizeof cred;
    // Stored before the request is read, so it is set by the time the checker has had an answer
    // and prints its waiting line.
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) peerPid = cred.pid;

    auto deadline = Clock::now() + 60s;
    std::string buffer;
    auto line = readLine(conn.get(), buffer, deadline);
    if (!line) return;
    // A request that doesn't parse leaves `request` empty, and the next line then ends the
    // conversation.
    if (auto r = ControlRequest::fromJSON(*line); r) request = std::move(*r);
    if (!script_.answer || !request || !request->approval) return;
    send(conn.get(), script_.first);
    waitingSent = true;
    if (script_.closeAfterFirst) return;
    if (script_.decide) {
      // An empty result means the phone stays silent: nothing is sent, and the loop below waits
      // for the checker to hang up.
      if (auto m = script_.decide(*request->approval); m) {
        send(conn.get(), *m);
        // The verdict is read after an approval alone. After another answer `verdict` stays empty
        // and the loop below swallows whatever the checker still writes.
        if (m->decision == "approve") {
          if (auto v = readLine(conn.get(), buffer, deadline); v) {
            if (auto parsed = CheckerMessage::fromJSON(*v); parsed) verdict = std::move(*parsed);
          }
        }
      }
    }
    // Anything more from the checker, or its end of the stream.
    while (readLine(conn.get(), buffer, deadline)) {
    }
    // readLine returns nullopt both at the end of the stream and on time-out, so the clock tells
    // them apart. The early returns above leave this false.
    hungUp = Clock::now() < deadline;
  }

  // The checker may have closed its end already. MSG_NOSIGNAL then turns the SIGPIPE that would
  // kill the test into an error, which is ignored.
  static void send(int fd, const CheckerMessage& m) {
    std::string text = m.toJSON() + "\n";
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }

  Script script_;
  UniqueFd listener_;
  StopSignal stop_;
  std::thread task_;
};

// Writes into the test's vector by reference, because the checker is handed the log object through
// a unique_ptr and the lines must outlive it.
class CapturedLog : public CheckerLog {
 public:
  explicit CapturedLog(std::vector<std::string>& lines) : lines_(lines) {}
  void log(std::string_view line) override { lines_.emplace_back(line); }

 private:
  std::vector<std::string>& lines_;
};

// Test files in a folder under /tmp that only the test's user can change.
class CheckerFixture : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-checker-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // mkdtemp makes the folder 0700; this opens it for reading while its owner stays the only one
    // who can write.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    // The phone is listed by the hash of its id. VerifyApprovalTest covers an entry that carries
    // the plain id as well.
    approvers_ = {.machineId = "MACHINE-1",
                  .machineName = "desk",
                  .devices = {{.idHash = deviceIDHash(phone_.id),
                               .name = phone_.name,
                               .publicKey = phone_.key.publicBytes()}}};
    writeApprovers(approvers_);
    socket_ = dir_ + "/agent.sock";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void writeApprovers(const Approvers& a, mode_t mode = 0644) {
    // Also sets approversPath_, inside the constructor's argument. The temporary stream closes at
    // the end of the statement, so the file is complete before its mode changes.
    std::ofstream(approversPath_ = dir_ + "/approvers.json") << a.hashed().toIndentedJSON();
    // Set explicitly because the mode of a newly created file is cut down by the umask of whoever
    // runs the tests.
    ASSERT_EQ(::chmod(approversPath_.c_str(), mode), 0);
  }

  // Approves with the paired phone.
  FakeAgent::Script approving() {
    // Runs on the agent's thread and signs the approval that arrived in the request, so the
    // signature covers the random id and nonce the checker made up.
    return {.decide = [this](const Approval& a) {
      return std::optional(phone_.approve(approvers_.machineId, a));
    }};
  }

  std::string dir_;
  std::string approversPath_;
  std::string socket_;
  TestPhone phone_ = TestPhone::make("PHONE-1", "Ana's iPhone");
  Approvers approvers_;
};

// The line printed when the checker has no terminal to read Enter from; EnterOnTheTerminal shows
// the other wording. The default matches the 30 seconds a default Script names.
std::string noTerminalLine(std::string_view wait = "30 seconds") {
  return "Quillmoor: approve on your iPhone, or wait " + std::string(wait) +
         " to type your password.\n";
}

TEST(VerifyApprovalTest, Cases) {
  TestPhone phone = TestPhone::make("PHONE-1", "Ana's iPhone");
  TestPhone stranger = TestPhone::make("PHONE-9", "Someone's iPhone");
  // Lists one phone by hash and the other by plain id, so both ways of finding a device are used.
  Approvers approvers{.machineId = "MACHINE-1",
                      .devices = {{.idHash = deviceIDHash("PHONE-0"), .publicKey = Bytes(65, 1)},
                                  {.id = "PHONE-1", .publicKey = phone.key.publicBytes()}}};
  const Approval sent{
      .id = "ID", .title = "sudo ls", .detail = "ana", .nonce = "N", .expiresIn = 30};
  // Signed by the right phone but for another command. It is checked against `sent`, so an
  // approval of one title must not pass for another.
  Approval otherTitle = sent;
  otherTitle.title = "sudo rm -rf /";

  // The two reasons separate the two stages: this one when no entry matches the answer's device
  // id, the other when an entry is found but the signature doesn't verify with its key.
  const std::string notAllowed =
      "this iPhone isn't allowed to approve here yet. Run sudo quillmoor-agent enable-sudo "
      "again.";
  const std::string bad = "the computer rejected this iPhone's signature.";
  struct Case {
    std::string name;
    CheckerMessage answer;
    bool accepted;
    std::string reason;
  };
  const Case cases[] = {
      {"good", phone.approve("MACHINE-1", sent), true, ""},
      {"not in the file", stranger.approve("MACHINE-1", sent), false, notAllowed},
      {"no device id",
       {.decision = "approve", .signature = phone.sign("MACHINE-1", sent)},
       false,
       notAllowed},
      {"another title", phone.approve("MACHINE-1", otherTitle), false, bad},
      {"another machine", phone.approve("MACHINE-2", sent), false, bad},
      {"another device id",
       {.decision = "approve", .deviceId = "PHONE-0", .signature = phone.sign("MACHINE-1", sent)},
       false,
       bad},  // PHONE-0's key in the file is no key at all
      {"signed by another key",
       {.decision = "approve",
        .deviceId = "PHONE-1",
        .signature = stranger.sign("MACHINE-1", sent)},
       false,
       bad},
      {"garbage signature",
       {.decision = "approve", .deviceId = "PHONE-1", .signature = "!!"},
       false,
       bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApprovalVerdict v = verifyApproval(approvers, sent, c.answer);
    EXPECT_EQ(v.accepted, c.accepted);
    EXPECT_EQ(v.reason, c.reason);
  }
}

// The whole flow in-process, with the requesting process and the user
// database faked.
class CheckerFlowTest : public CheckerFixture {
 public:
  // The functions read the fixture's members when they are called, so a test changes the faked
  // world by assigning to env_, requester_ or tree_, even after this returns. The paths are copied
  // when it is built.
  CheckerSystem system() {
    CheckerSystem sys;
    sys.getenv = [this](const char* name) -> std::string {
      envReads_.push_back(name);
      auto it = env_.find(name);
      // A variable that isn't set reads as an empty string, so the checker can't tell the two
      // apart here.
      return it == env_.end() ? "" : it->second;
    };
    sys.write = [this](std::string_view text) { out_ += text; };
    sys.openLog = [this] { return std::make_unique<CapturedLog>(log_); };
    // Gives "ana" the uid of the test's own user, because that user owns the socket the checker is
    // about to examine.
    sys.lookupUser = [](const std::string& name) -> std::optional<CheckerUser> {
      if (name != "ana") return std::nullopt;
      return CheckerUser{geteuid(), "/home/ana"};
    };
    sys.parentPid = [] { return pid_t{4242}; };
    // Just records the call; Approved expects that it doesn't happen while the parent is still
    // there.
    sys.parentGone = [this] { parentGone_ = true; };
    sys.requesterInfo = [this](pid_t pid) -> Result<ProcessInfo> {
      // Fails for a pid other than the faked parent's, so a checker that looked at the wrong
      // process would be refused.
      if (pid != 4242) return Error::make("asked for the wrong process");
      return requester_;
    };
    sys.executableOf = [this](pid_t) -> Result<std::string> { return executable_; };
    sys.parentOf = [this](pid_t pid) -> Result<ParentInfo> {
      auto it = tree_.find(pid);
      if (it == tree_.end()) return Error::make("no such process");
      return it->second;
    };
    // Nothing creates this path, so there is no terminal to open and the output uses the wording
    // of noTerminalLine().
    sys.ttyPath = dir_ + "/no-tty";
    // The same folders that writeFile() fills with "/proc/..." and "/sessions/...", so a case can
    // plant session records.
    sys.sessions = {dir_ + "/proc", dir_ + "/sessions", dir_ + "/users"};
    // The approvers file is written by the test's user, who must therefore count as its proper
    // owner.
    sys.approversOwner = geteuid();
    sys.runtimeRoot = dir_ + "/run";
    sys.answerMargin = 0s;
    return sys;
  }

  // Runs the checker with the test's approvers file and socket and `args`
  // after them, against an agent that follows `script`.
  int run(FakeAgent::Script script, std::vector<std::string> args = {}) {
    FakeAgent agent(socket_, std::move(script));
    // The common options go in front, so the caller's own come last on the command line.
    args.insert(args.begin(), {"--approvers", approversPath_, "--socket", socket_});
    int status = runChecker(args, system());
    // The thread must have ended before its results are copied, and they are copied because the
    // agent is destroyed on return.
    agent.join();
    contacted_ = agent.contacted;
    request_ = agent.request;
    verdict_ = agent.verdict;
    hungUp_ = agent.hungUp;
    return status;
  }

  std::map<std::string, std::string> env_ = {{"PAM_TYPE", "auth"},
                                             {"PAM_USER", "ana"},
                                             {"PAM_SERVICE", "sudo"},
                                             {"PAM_TTY", "/dev/pts/3"}};
  // Names of the variables the checker asked for, in order; CheckOnly uses it to show that none
  // was read.
  std::vector<std::string> envReads_;
  ProcessInfo requester_{.args = {"sudo", "ls", "-l"}, .env = {{"PATH", "/usr/bin:/bin"}}};
  Result<std::string> executable_ = std::string("/usr/bin/sudo");
  // Each pid maps to its parent's pid, its name and whether it has a controlling terminal: sudo at
  // 4242 under bash at 4000 under process 1. A walk up the ancestors follows these links.
  std::map<pid_t, ParentInfo> tree_ = {{4242, {4000, "sudo", true}}, {4000, {1, "bash"}}};
  std::string out_;
  std::vector<std::string> log_;
  bool parentGone_ = false;
  // system() doesn't look at this; the loop in Refusals swaps in a failing requesterInfo when a
  // case has set it.
  bool sysRequesterFails_ = false;

  // Writes `text` at `path` below the test's folder, making its folders.
  void writeFile(const std::string& path, const std::string& text) {
    // Joined as text because `path` starts with a slash; the / operator of std::filesystem would
    // let such a path replace the folder.
    std::filesystem::path full(dir_ + path);
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full) << text;
  }

  bool contacted_ = false;
  std::optional<ControlRequest> request_;
  std::optional<CheckerMessage> verdict_;
  bool hungUp_ = false;
};

TEST_F(CheckerFlowTest, Approved) {
  ASSERT_EQ(run(approving()), 0);
  EXPECT_EQ(out_, noTerminalLine() + "Quillmoor: approved on Ana's iPhone.\n");
  EXPECT_EQ(log_, std::vector<std::string>{"Ana's iPhone approved sudo for ana"});
  ASSERT_TRUE(verdict_);
  EXPECT_EQ(verdict_->accepted, true);
  EXPECT_EQ(verdict_->toJSON(), R"({"accepted":true})");
  EXPECT_TRUE(hungUp_);
  EXPECT_FALSE(parentGone_);

  ASSERT_TRUE(request_);
  EXPECT_EQ(request_->command, "approval");
  ASSERT_TRUE(request_->approval);
  const Approval& a = *request_->approval;
  EXPECT_EQ(a.title, "sudo ls -l");
  // Made from PAM_USER and PAM_TTY, with the leading /dev/ dropped from the terminal's name.
  EXPECT_EQ(a.detail, "ana on pts/3");
  EXPECT_EQ(a.id.size(), 16u);
  EXPECT_EQ(a.nonce.size(), 43u);
  // No --timeout was given, so this is the checker's default wait in seconds.
  EXPECT_EQ(a.expiresIn, 30);
}

// The request carries the checker's own --timeout in seconds, while the printed line follows the
// wait the agent names in its first answer. When the agent names none, or one out of range, the
// line falls back to the checker's own.
TEST_F(CheckerFlowTest, WaitsAsTheAgentSays) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int64_t agentWait;  // 0: none named
    int64_t sentWait;
    std::string line;
  };
  // For example, --timeout 2m sends 120, but the agent answers 60 and the line says 1 minute. An
  // answer of 86401 is one second over a day and is passed over, so --timeout=15m gives 15
  // minutes. A wait of exactly 86400 prints no time at all.
  const Case cases[] = {
      {"agent's wait", {}, 300, 30, noTerminalLine("5 minutes")},
      {"a minute", {"--timeout", "2m"}, 60, 120, noTerminalLine("1 minute")},
      {"none named", {"--timeout=90s"}, 0, 90, noTerminalLine("1 minutes")},
      {"out of range", {"--timeout=15m"}, 86401, 900, noTerminalLine("15 minutes")},
      {"until answered", {}, 86400, 30, "Quillmoor: approve on your iPhone.\n"},
      {"a day of our own", {"--timeout=24h"}, 0, 86400, "Quillmoor: approve on your iPhone.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.clear();
    FakeAgent::Script script = approving();
    script.first.expiresIn = c.agentWait;
    ASSERT_EQ(run(script, c.args), 0);
    EXPECT_EQ(out_, c.line + "Quillmoor: approved on Ana's iPhone.\n");
    ASSERT_TRUE(request_ && request_->approval);
    EXPECT_EQ(request_->approval->expiresIn, c.sentWait);
  }
}

TEST_F(CheckerFlowTest, PolkitAndRemoteAllowed) {
  env_["PAM_SERVICE"] = "polkit-1";
  // With no terminal named, the detail below is the user's name alone.
  env_["PAM_TTY"] = "";
  // Not sudo: its arguments are neither parsed nor checked.
  requester_.args = {"/usr/lib/polkit-1/polkit-agent-helper-1", "ana"};
  // The same kind of variable ends the checker with status 1 in Refusals; --allow-remote is what
  // lets it through here.
  requester_.env["SSH_CONNECTION"] = "10.0.0.1 22 10.0.0.2 4000";
  ASSERT_EQ(run(approving(), {"--allow-remote"}), 0);
  ASSERT_TRUE(request_ && request_->approval);
  EXPECT_EQ(request_->approval->title, "Password dialog (check your screen for what it's for)");
  EXPECT_EQ(request_->approval->detail, "ana");
  EXPECT_EQ(log_, std::vector<std::string>{"Ana's iPhone approved polkit-1 for ana"});

  // Empty remote variables and an unreadable requester are not remote.
  log_.clear();
  env_["PAM_SERVICE"] = "sudo";
  requester_.args = {"sudo", "true"};
  requester_.env = {{"PATH", "/usr/bin:/bin"}, {"SSH_CONNECTION", ""}, {"SSH_TTY", ""}};
  EXPECT_EQ(run(approving()), 0);
}

TEST_F(CheckerFlowTest, AnswersThatDoNotApprove) {
  TestPhone stranger = TestPhone::make("PHONE-9", "Someone's iPhone");
  const std::string notAllowed =
      "this iPhone isn't allowed to approve here yet. Run sudo quillmoor-agent enable-sudo "
      "again.";
  const std::string bad = "the computer rejected this iPhone's signature.";
  // Wraps a function that returns a message into the shape Script::decide needs, for cases where
  // the phone does answer.
  auto answer = [](std::function<CheckerMessage(const Approval&)> f) {
    return [f](const Approval& a) { return std::optional(f(a)); };
  };
  struct Case {
    std::string name;
    FakeAgent::Script script;
    std::vector<std::string> args;
    std::string out;  // after the waiting line
    std::vector<std::string> log;
    std::optional<std::string> verdict;
  };
  const Case cases[] = {
      {"denied",
       {.decide = answer([](const Approval&) { return CheckerMessage{.decision = "deny"}; })},
       {},
       "Quillmoor: denied on your iPhone.\n"},
      {"agent reports no answer",
       {.decide = answer([](const Approval&) {
          return CheckerMessage{.error = "No answer from your iPhone."};
        })},
       {},
       "Quillmoor: no answer from your iPhone.\n"},
      {"nobody answers in time",
       {.decide = [](const Approval&) -> std::optional<CheckerMessage> { return std::nullopt; }},
       {"--timeout=1s"},
       "Quillmoor: no answer from your iPhone.\n"},
      {"agent closes", {.closeAfterFirst = true}, {}, "Quillmoor: no answer from your iPhone.\n"},
      {"unknown decision",
       {.decide = answer([](const Approval&) { return CheckerMessage{.decision = "maybe"}; })},
       {},
       ""},
      {"phone not in the file",
       {.decide = answer([this, &stranger](const Approval& a) {
          // A sound signature from a phone that isn't listed. The same reason must reach the user,
          // the log and, as the verdict, the agent.
          return stranger.approve(approvers_.machineId, a);
        })},
       {},
       "Quillmoor: " + notAllowed + "\n",
       {"rejected an approval: " + notAllowed},
       R"({"accepted":false,"error":")" + notAllowed + "\"}"},
      {"signature over another title",
       {.decide = answer([this](const Approval& a) {
          // The listed phone signs with its own key, but over a changed title, so the checker
          // finds the device and then rejects the signature.
          Approval other = a;
          other.title = "sudo true";
          return phone_.approve(approvers_.machineId, other);
        })},
       {},
       "Quillmoor: " + bad + "\n",
       {"rejected an approval: " + bad},
       R"({"accepted":false,"error":")" + bad + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.clear();
    log_.clear();
    FakeAgent::Script script = c.script;
    // A wait named by the agent would replace the checker's own, so this case has the agent name
    // none; otherwise it would take 30 seconds.
    const bool ownWait = c.name == "nobody answers in time";
    if (ownWait) script.first.expiresIn = 0;  // the --timeout of 1 s
    EXPECT_EQ(run(script, c.args), 1);
    EXPECT_EQ(out_, noTerminalLine(ownWait ? "1 seconds" : "30 seconds") + c.out);
    EXPECT_EQ(log_, c.log);
    // Compared as JSON text, with nullopt for the cases in which the phone didn't claim to approve
    // and no verdict was read.
    EXPECT_EQ(verdict_ ? std::optional(verdict_->toJSON()) : std::nullopt, c.verdict);
    // When the agent closes first, serve() returns before it sets hungUp, so that case is let off.
    EXPECT_TRUE(hungUp_ || c.script.closeAfterFirst);
  }
}

// The agent's first answer must say it is waiting. When it doesn't, the user sees nothing and the
// log gets one line that ends with the agent's error, or with nothing after the colon when it gave
// none.
TEST_F(CheckerFlowTest, AgentCannotAsk) {
  struct Case {
    std::string name;
    FakeAgent::Script script;
    std::string log;
  };
  const Case cases[] = {
      {"closes at once", {.answer = false}, "Quillmoor can't ask the iPhone: "},
      {"not connected",
       {.first = {.error = "not connected to the relay"}},
       "Quillmoor can't ask the iPhone: not connected to the relay"},
      {"not waiting", {.first = {.expiresIn = 30}}, "Quillmoor can't ask the iPhone: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    EXPECT_EQ(run(c.script), 1);
    EXPECT_EQ(out_, "");
    EXPECT_EQ(log_, std::vector<std::string>{c.log});
    EXPECT_TRUE(contacted_);
  }
}

// Each refusal ends the checker before it contacts the agent.
TEST_F(CheckerFlowTest, Refusals) {
  // `setUp` edits the faked world after the loop has reset it. In `log`, a "*" alone stands for a
  // line that begins with "not set up:", a "*" at the end means the text before it is a prefix,
  // and one at the start means the rest is a suffix.
  struct Case {
    std::string name;
    std::function<void(CheckerFlowTest&)> setUp;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::vector<std::string> log;
  };
  const std::string unknown =
      "Quillmoor: couldn't tell which command this is; type your password.\n";
  // Status 2 belongs to options the checker won't run with and to -h; the other refusals end with
  // 1.
  const Case cases[] = {
      {"bad option", nullptr, {"--timeout=0s"}, 2},
      {"help", nullptr, {"-h"}, 2},
      {"not auth", [](auto& t) { t.env_["PAM_TYPE"] = "account"; }, {}, 1},
      {"no user", [](auto& t) { t.env_.erase("PAM_USER"); }, {}, 1},
      {"unknown user", [](auto& t) { t.env_["PAM_USER"] = "bob"; }, {}, 1},
      {"SSH_CONNECTION", [](auto& t) { t.requester_.env["SSH_CONNECTION"] = "a b c d"; }, {}, 1},
      {"SSH_CLIENT", [](auto& t) { t.requester_.env["SSH_CLIENT"] = "a b c"; }, {}, 1},
      {"SSH_TTY", [](auto& t) { t.requester_.env["SSH_TTY"] = "/dev/pts/1"; }, {}, 1},
      {"sshd ancestor",
       [](auto& t) {
         // Puts sshd two levels above sudo (4242, then 4000, then 900), so looking at the direct
         // parent wouldn't find it.
         t.tree_[4000] = {900, "bash"};
         t.tree_[900] = {1, "sshd"};
       },
       {},
       1},
      {"session record says remote",
       [](auto& t) {
         // The cgroup path ends in session-7.scope, which leads to the record named 7, where
         // REMOTE=1 marks the session as remote.
         t.writeFile("/proc/4242/cgroup", "0::/user.slice/user-1000.slice/session-7.scope\n");
         t.writeFile("/sessions/7", "UID=1000\nREMOTE=1\nSERVICE=sshd\n");
       },
       {},
       1},
      {"audit session is remote",
       [](auto& t) {
         // There is no cgroup file in this case, so the session number comes from the audit id,
         // and the record has a remote host but no REMOTE line.
         t.writeFile("/proc/4242/sessionid", "12");
         t.writeFile("/sessions/12", "REMOTE_HOST=10.0.0.9\n");
       },
       {},
       1},
      {"dropbear ancestor",
       [](auto& t) {
         t.tree_[4000] = {1, "dropbear"};
       },
       {},
       1},
      {"sudo --std",
       [](auto& t) {
         // sudo accepts a long option cut short as long as one option fits, so --std means --stdin
         // and must be refused like it.
         t.requester_.args = {"sudo", "--std", "ls"};
       },
       {},
       1},
      {"sudo --non-int",
       [](auto& t) {
         t.requester_.args = {"sudo", "--non-int", "ls"};
       },
       {},
       1},
      {"sudo --preserve-e",
       [](auto& t) {
         // Short for --preserve-env, so the user gets the same explanation as for -E.
         t.requester_.args = {"sudo", "--preserve-e", "make"};
       },
       {},
       1,
       "Quillmoor: sudo -E passes your whole environment on, which can change what the command "
       "does; type your password.\n"},
      {"sudo --gr takes a value",
       [](auto& t) {
         // --gr stands for --group and takes "tty" as its value, so the command is the path after
         // it. Reading --gr as a plain flag would check "tty" in its place.
         t.requester_.args = {"sudo", "-u", "root", "--gr", "tty", "/nonexistent/evil.sh"};
       },
       {},
       1,
       "Quillmoor: sudo would run /nonexistent/evil.sh, which programs running as you can "
       "change; type your password.\n"},
      {"sudo --pr is ambiguous",
       [](auto& t) {
         // --pr fits both --preserve-env and --prompt. One reading makes x the command and the
         // other makes it the prompt, so the command can't be told.
         t.requester_.args = {"sudo", "--pr", "x", "ls"};
       },
       {},
       1,
       unknown},
      {"sudo -n",
       [](auto& t) {
         t.requester_.args = {"sudo", "-n", "ls"};
       },
       {},
       1},
      {"sudo -S",
       [](auto& t) {
         // The user is attached to -u as in -uroot, so -S is the next option and not the value of
         // -u.
         t.requester_.args = {"sudo", "-uroot", "-S", "ls"};
       },
       {},
       1},
      {"sudo --non-interactive",
       [](auto& t) {
         t.requester_.args = {"sudo", "--non-interactive", "ls"};
       },
       {},
       1},
      {"sudo --stdin",
       [](auto& t) {
         // The full path as the first argument still counts as sudo, and its options are checked
         // in the same way.
         t.requester_.args = {"/usr/bin/sudo", "--stdin", "ls"};
       },
       {},
       1},
      {"sudo without a controlling terminal",
       [](auto& t) { t.tree_[4242].hasTerminal = false; },
       {},
       1},
      {"sudo whose process can't be read", [](auto& t) { t.tree_.erase(4242); }, {}, 1},
      {"not sudo",
       [](auto& t) {
         // PAM_SERVICE still says sudo here, so it is the process's own arguments that don't fit.
         t.requester_.args = {"bash", "-c", "ls"};
       },
       {},
       1,
       unknown},
      {"unreadable requester",
       [](auto& t) { t.sysRequesterFails_ = true; },
       {},
       1,
       unknown,
       {"couldn't read the requesting process: no such process"}},
      {"under an emulator",
       [](auto& t) { t.executable_ = std::string("/usr/bin/qemu-x86_64"); },
       {},
       1,
       unknown},
      {"sudo -E",
       [](auto& t) {
         t.requester_.args = {"sudo", "-E", "make"};
       },
       {},
       1,
       "Quillmoor: sudo -E passes your whole environment on, which can change what the command "
       "does; type your password.\n"},
      {"relative program",
       [](auto& t) {
         // What a relative path names depends on a working directory, so the program behind it
         // can't be settled from the arguments.
         t.requester_.args = {"sudo", "./build.sh"};
       },
       {},
       1,
       "Quillmoor: couldn't tell which program ./build.sh is; type your password.\n"},
      {"line break in a refusal",
       [](auto& t) {
         // Printed as it stands, the line break would start a line that reads like a real
         // approval. The expected output has a space in its place, which keeps the refusal on one
         // line.
         t.requester_.args = {"sudo", "/nonexistent\nQuillmoor: approved on x."};
       },
       {},
       1,
       "Quillmoor: sudo would run /nonexistent Quillmoor: approved on x., which programs running "
       "as you can change; type your password.\n"},
      {"group-writable approvers",
       [](auto& t) { ASSERT_EQ(::chmod(t.approversPath_.c_str(), 0664), 0); },
       {},
       1,
       "",
       {"*"}},
      {"no socket",
       [](auto& t) { t.socket_ = t.dir_ + "/missing.sock"; },
       {},
       1,
       "",
       {"Quillmoor isn't running: lstat *"}},
      {"socket is a file",
       [](auto& t) { std::ofstream(t.socket_ = t.dir_ + "/file.sock") << ""; },
       {},
       1,
       "",
       {"* isn't the user's Quillmoor socket"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckerFlowTest& t = *this;
    // Everything a case may have edited is set again here, so no case depends on the ones before
    // it.
    t.env_ = {{"PAM_TYPE", "auth"}, {"PAM_USER", "ana"}, {"PAM_SERVICE", "sudo"}, {"PAM_TTY", ""}};
    t.requester_ = {.args = {"sudo", "ls"}, .env = {{"PATH", "/usr/bin:/bin"}}};
    t.executable_ = std::string("/usr/bin/sudo");
    t.tree_ = {{4242, {4000, "sudo", true}}, {4000, {1, "bash"}}};
    t.sysRequesterFails_ = false;
    // A session record left by an earlier case would make the following ones look remote and
    // refuse for the wrong reason.
    std::filesystem::remove_all(t.dir_ + "/proc");
    std::filesystem::remove_all(t.dir_ + "/sessions");
    ASSERT_EQ(::chmod(approversPath_.c_str(), 0644), 0);
    // Kept because two cases point socket_ elsewhere; the agent stays on the usual path, and
    // socket_ gets it back at the end of the pass.
    const std::string listenAt = socket_;
    out_.clear();
    log_.clear();
    if (c.setUp) c.setUp(t);

    // The agent listens where the checker would look by default; the
    // refusals must not get there.
    FakeAgent agent(listenAt, approving());
    CheckerSystem sys = system();
    if (sysRequesterFails_) {
      // Replaces the function after system() has built the set, so the failure lasts for this case
      // only.
      sys.requesterInfo = [](pid_t) -> Result<ProcessInfo> {
        return Error::make("no such process");
      };
    }
    std::vector<std::string> args = {"--approvers", approversPath_, "--socket", socket_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(runChecker(args, sys), c.status);
    // Nobody should have connected, so the stop signal ends the agent's wait here and `contacted`
    // is final for the check below.
    agent.join();
    EXPECT_FALSE(agent.contacted);
    EXPECT_EQ(out_, c.out);
    ASSERT_EQ(log_.size(), c.log.size());
    for (size_t i = 0; i < log_.size(); ++i) {
      // The lone "*" must be tested first. It also ends with a star, and the next branch would
      // then compare two empty strings and accept whatever was logged.
      if (c.log[i] == "*") {
        EXPECT_EQ(log_[i].substr(0, 11), "not set up:");
      } else if (c.log[i].ends_with("*")) {
        // Both sides are cut to the pattern's length without its star, so the path and error text
        // after it may vary.
        EXPECT_EQ(log_[i].substr(0, c.log[i].size() - 1), c.log[i].substr(0, c.log[i].size() - 1));
      } else if (c.log[i].starts_with("*")) {
        EXPECT_TRUE(log_[i].ends_with(c.log[i].substr(1))) << log_[i];
      } else {
        EXPECT_EQ(log_[i], c.log[i]);
      }
    }
    socket_ = listenAt;
  }
}

TEST_F(CheckerFlowTest, CheckOnly) {
  // PAM sets nothing for a check run by hand, so --check has to work without its variables.
  env_.clear();
  EXPECT_EQ(runChecker({"--approvers", approversPath_, "--check"}, system()), 0);
  EXPECT_EQ(out_, "Quillmoor: 1 iPhone(s) can approve on desk.\n");
  EXPECT_EQ(log_, std::vector<std::string>{});
  EXPECT_EQ(envReads_, std::vector<std::string>{});  // no PAM variable is read

  out_.clear();
  // Adds write permission for the group, which is enough for the file to be refused.
  ASSERT_EQ(::chmod(approversPath_.c_str(), 0664), 0);
  EXPECT_EQ(runChecker({"--approvers", approversPath_, "--check"}, system()), 1);
  const std::string err = approversPath_ + " must not be writable by others";
  // The same error goes to both places: to the user after the program's name, to the log after
  // "not set up: ".
  EXPECT_EQ(out_, "Quillmoor: " + err + "\n");
  EXPECT_EQ(log_, std::vector<std::string>{"not set up: " + err});
}

// The built program, run the way the PAM module runs it: "pam" and the
// options as arguments, the seven PAM entries as its whole environment,
// standard input and error on /dev/null, standard output a pipe.
class CheckerProcessTest : public CheckerFixture {
 public:
  void SetUp() override {
    const char* build = std::getenv("QM_BUILD_DIR");
    if (build == nullptr) GTEST_SKIP() << "QM_BUILD_DIR is not set (CTest sets it)";
    program_ = std::string(build) + "/linux/quillmoor-agent";
    // The real program looks PAM_USER up in the real user database, so the test needs a name that
    // exists there and belongs to its own uid.
    struct passwd* pw = ::getpwuid(geteuid());
    if (pw == nullptr) GTEST_SKIP() << "the test's user has no name in the user database";
    user_ = pw->pw_name;
    // Called last, so the folder and files are made only when the test is going to run.
    CheckerFixture::SetUp();
  }

  // Argument and environment vectors that stay valid across fork.
  struct Vector {
    // The pointers refer to the text inside `strings`, which must not change afterwards. Don't
    // copy a Vector: the copy's pointers would still lead into the original. The null at the end
    // is how execve finds the end of the list.
    explicit Vector(std::vector<std::string> s) : strings(std::move(s)) {
      for (auto& x : strings) pointers.push_back(x.data());
      pointers.push_back(nullptr);
    }
    std::vector<std::string> strings;
    std::vector<char*> pointers;
  };
  Vector checkerArgs(std::vector<std::string> extra = {}) {
    // --allow-remote: the requesting process is this test, which may itself
    // run under SSH.
    std::vector<std::string> a = {program_,   "pam",   "--approvers",   approversPath_,
                                  "--socket", socket_, "--allow-remote"};
    a.insert(a.end(), extra.begin(), extra.end());
    return Vector(a);
  }
  Vector checkerEnv() {
    // The process that asks is this test and not sudo, so a service other than sudo is named; for
    // that one the requester's arguments aren't checked.
    return Vector({"PAM_USER=" + user_, "PAM_SERVICE=polkit-1", "PAM_TTY=", "PAM_RHOST=",
                   "PAM_RUSER=", "PAM_TYPE=auth", "PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
  }

  // In a forked child only: sets up the descriptors and runs the checker.
  [[noreturn]] static void execChecker(Vector& args, Vector& env, int out, int devNull,
                                       bool stdinToo) {
    // dup2 clears the close-on-exec flag on the new descriptor, so the standard streams survive
    // execve while the originals, opened with O_CLOEXEC, close. The terminal tests pass false and
    // keep the terminal as standard input.
    if (stdinToo) ::dup2(devNull, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(devNull, STDERR_FILENO);
    ::execve(args.pointers[0], args.pointers.data(), env.pointers.data());
    ::_exit(127);
  }

  // Starts the checker in a session of its own, without a terminal.
  pid_t spawn(Vector& args, Vector& env, UniqueFd& out) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      execChecker(args, env, fds[1], devNull.get(), true);
    }
    ::close(fds[1]);
    // The parent has just closed its copy of the write end. Were it still open, readAll() would
    // see no end of stream after the checker exits.
    out.reset(fds[0]);
    return pid;
  }

  static int wait(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // A process killed by a signal gives 128 plus its number, as in a shell: SIGKILL is 9, so 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // `buffer` and everything after it up to the end of the stream.
  static std::string readAll(int fd, std::string buffer = {}) {
    auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      struct pollfd p {
        fd, POLLIN, 0
      };
      // Waits in slices of one second so that the loop's own deadline gets checked even when
      // nothing arrives.
      int ready = ::poll(&p, 1, 1000);
      if (ready < 0) break;
      if (ready == 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      // An interrupted or empty-handed read is tried again; the end of the stream and other errors
      // stop the loop and return what has been gathered.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    return buffer;
  }

  std::string program_;
  std::string user_;
};

TEST_F(CheckerProcessTest, ChecksAndApproves) {
  {
    // No agent is listening yet, so this also shows that --check doesn't need the socket.
    Vector args = checkerArgs({"--check"}), env = checkerEnv();
    UniqueFd out;
    pid_t pid = spawn(args, env, out);
    // The output is read to its end before the process is waited for, so a checker blocked on a
    // full pipe couldn't hang the test.
    EXPECT_EQ(readAll(out.get()), "Quillmoor: 1 iPhone(s) can approve on desk.\n");
    EXPECT_EQ(wait(pid), 0);
  }
  {
    // Created before the checker starts, because the socket has to be there when the checker looks
    // for it.
    FakeAgent agent(socket_, approving());
    Vector args = checkerArgs(), env = checkerEnv();
    UniqueFd out;
    pid_t pid = spawn(args, env, out);
    EXPECT_EQ(readAll(out.get()), noTerminalLine() + "Quillmoor: approved on Ana's iPhone.\n");
    EXPECT_EQ(wait(pid), 0);
    agent.join();
    ASSERT_TRUE(agent.verdict);
    EXPECT_EQ(agent.verdict->toJSON(), R"({"accepted":true})");
    ASSERT_TRUE(agent.request && agent.request->approval);
    EXPECT_EQ(agent.request->approval->title,
              "Password dialog (check your screen for what it's for)");
  }
  {
    // Bad options: status 2 and nothing at all.
    Vector args = checkerArgs({"--timeout=25h"}), env = checkerEnv();
    UniqueFd out;
    pid_t pid = spawn(args, env, out);
    // 25 hours is more than the 24 that WaitsAsTheAgentSays shows to be accepted.
    EXPECT_EQ(readAll(out.get()), "");
    EXPECT_EQ(wait(pid), 2);
  }
}

// Enter on the controlling terminal ends the wait at once, without a line.
TEST_F(CheckerProcessTest, EnterOnTheTerminal) {
  FakeAgent agent(socket_, {});  // the phone never answers
  Vector args = checkerArgs(), env = checkerEnv();
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  int master = -1;
  // forkpty gives the child a new session with the terminal as its controlling one and as its
  // standard streams, so setsid isn't called here and standard input is left alone.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) execChecker(args, env, fds[1], devNull.get(), false);
  UniqueFd terminal(master);
  ::close(fds[1]);
  UniqueFd out(fds[0]);

  std::string buffer;
  // Waiting for the line first makes sure the checker has reached its wait before Enter is sent.
  auto line = readLine(out.get(), buffer, Clock::now() + 30s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line + "\n",
            "Quillmoor: approve on your iPhone, or press Enter to type your password (it waits 30 "
            "seconds).\n");
  ASSERT_EQ(::write(terminal.get(), "\n", 1), 1);
  // Hands over what readLine had already taken from the pipe, so an unexpected second line
  // couldn't be missed.
  EXPECT_EQ(readAll(out.get(), buffer), "");
  EXPECT_EQ(wait(pid), 1);
  agent.join();
  EXPECT_TRUE(agent.hungUp);
  EXPECT_FALSE(agent.verdict);
}

// Ctrl-C on the terminal ends the wait with status 3 and hangs up on the
// agent, which takes the request back from the phone; whether or not the
// program that runs PAM left SIGINT blocked (sudo does).
TEST_F(CheckerProcessTest, CtrlCCancels) {
  for (bool blocked : {true, false}) {
    SCOPED_TRACE(blocked ? "SIGINT blocked" : "SIGINT open");
    FakeAgent agent(socket_, {});  // the phone never answers
    Vector args = checkerArgs(), env = checkerEnv();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The signal mask is inherited across fork and exec, so setting it in the child decides how
      // the checker starts. The other pass unblocks SIGINT explicitly, so the mask the test itself
      // was started with doesn't matter.
      sigset_t interrupt;
      sigemptyset(&interrupt);
      sigaddset(&interrupt, SIGINT);
      ::sigprocmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &interrupt, nullptr);
      execChecker(args, env, fds[1], devNull.get(), false);
    }
    UniqueFd terminal(master);
    ::close(fds[1]);
    UniqueFd out(fds[0]);

    std::string buffer;
    ASSERT_TRUE(readLine(out.get(), buffer, Clock::now() + 30s));
    // Byte 3 is Ctrl-C. The terminal turns it into SIGINT for the foreground process group, which
    // is the checker's.
    ASSERT_EQ(::write(terminal.get(), "\x03", 1), 1);
    EXPECT_EQ(readAll(out.get(), buffer), "Quillmoor: cancelled.\n");
    EXPECT_EQ(wait(pid), kCheckerCancelled);
    agent.join();
    EXPECT_TRUE(agent.hungUp);
    EXPECT_FALSE(agent.verdict);
  }
}

// When the process that asked goes away, the checker follows within a tick
// of its parent watcher instead of waiting for the phone.
TEST_F(CheckerProcessTest, ParentKilledWhileWaiting) {
  FakeAgent agent(socket_, {});
  Vector args = checkerArgs({"--timeout=5m"}), env = checkerEnv();
  // Orphans come to this process, so the checker's status can be read.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // Plays sudo: starts the checker and waits for it.
    pid_t child = ::fork();
    if (child == 0) {
      ::setsid();
      // The checker is a grandchild of the test: killing the process in between is what takes its
      // parent away.
      execChecker(args, env, fds[1], devNull.get(), true);
    }
    ::close(fds[1]);
    ::waitpid(child, nullptr, 0);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The process in between and this one have both closed their write ends, so the end of the
  // stream means the checker itself has let go of it.
  UniqueFd out(fds[0]);

  std::string buffer;
  ASSERT_TRUE(readLine(out.get(), buffer, Clock::now() + 30s));
  // The fork happened in another process, so the pid comes from the socket's peer credentials,
  // recorded before the line just read could be printed.
  pid_t checker = agent.peerPid.load();
  ASSERT_GT(checker, 0);
  ASSERT_EQ(::kill(parent, SIGKILL), 0);
  // Reaps the killed process, so the parent is really gone when the clock starts.
  EXPECT_EQ(wait(parent), 128 + SIGKILL);
  auto killed = Clock::now();
  EXPECT_EQ(readAll(out.get(), buffer), "");
  // One tick is 250 ms; the bound leaves room for a loaded machine, far
  // below the five minutes the checker would otherwise wait.
  EXPECT_LT(Clock::now() - killed, 3s);
  // Waiting for a grandchild works because the kernel has handed it to this process, the nearest
  // subreaper, once its parent died.
  EXPECT_EQ(wait(checker), 1);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  agent.join();
  EXPECT_TRUE(agent.hungUp);
}

}  // namespace
}  // namespace qm
