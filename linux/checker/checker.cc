#include "linux/checker/checker.h"

#include <pwd.h>
#include <syslog.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/brand.h"
#include "core/signing.h"
#include "core/state.h"
#include "linux/checker/checker_approvers.h"
#include "linux/checker/checker_options.h"
#include "linux/checker/checker_socket.h"
#include "linux/checker/checker_watch.h"
#include "linux/checker/describe.h"
#include "linux/checker/session.h"

namespace qm {

namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::seconds(2);
constexpr auto kExchangeTimeout = std::chrono::seconds(5);
// An expiresIn from the agent is taken when it lies in 1 s to a day; a day
// counts as waiting until the phone answers.
constexpr int64_t kMaxWait = 86400;
// Longest line told or logged, in characters; longer ones end in "…".
constexpr size_t kLineLimit = 1000;

// The phone is missing from the approvers file: the command that writes the
// file again, on this system.
#if defined(__APPLE__)
const std::string kNotAllowed =
    "this iPhone isn't allowed to approve here yet. Run scripts/enable-mac-sudo.sh on the Mac "
    "again.";
#else
const std::string kNotAllowed = "this iPhone isn't allowed to approve here yet. Run sudo " +
                                std::string(Brand::programName) + " enable-sudo again.";
#endif
const std::string kBadSignature = "the computer rejected this iPhone's signature.";

std::string product() { return std::string(Brand::name); }

// The wait as the agent's messages write it: "30 seconds", "1 minute",
// "5 minutes", "until you answer".
std::string describeWait(int64_t secs) {
  if (secs >= kMaxWait) return "until you answer";
  if (secs < 60) return std::to_string(secs) + " seconds";
  if (secs == 60) return "1 minute";
  return std::to_string(secs / 60) + " minutes";
}

std::optional<CheckerUser> lookupUser(const std::string& name) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc;
  while ((rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || found == nullptr) return std::nullopt;
  return CheckerUser{found->pw_uid, found->pw_dir != nullptr ? found->pw_dir : ""};
}

void writeStdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads; the exit status still tells
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Where the answer reader and the Enter reader hand over to the main flow;
// the first to arrive decides.
struct WaitSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<CheckerMessage> message;
  bool enter = false;
  bool interrupted = false;

  void deliver(CheckerMessage m) {
    std::lock_guard<std::mutex> lock(mu);
    if (!message) message = std::move(m);
    cv.notify_all();
  }
  void pressEnter() {
    std::lock_guard<std::mutex> lock(mu);
    enter = true;
    cv.notify_all();
  }
  void interrupt() {
    std::lock_guard<std::mutex> lock(mu);
    interrupted = true;
    cv.notify_all();
  }
  bool decided() const { return enter || interrupted || message.has_value(); }
};

// A task that ends when the stop signal is raised and is joined on the way
// out, before what it uses goes away.
class StoppableTask {
 public:
  StoppableTask() = default;
  StoppableTask(const StoppableTask&) = delete;
  StoppableTask& operator=(const StoppableTask&) = delete;
  ~StoppableTask() {
    stop_.raise();
    if (task_.joinable()) task_.join();
  }
  int stopFd() const { return stop_.fd(); }
  void start(std::function<void()> body) { task_ = std::thread(std::move(body)); }

 private:
  StopSignal stop_;
  std::thread task_;
};

// One run of the checker, as named steps in the order they run. A step that
// ends the run has already told and logged what its case calls for; run()
// then exits with kCheckerNotApproved and adds nothing.
class Checker {
 public:
  Checker(const CheckerSystem& sys, CheckerOptions options)
      : sys_(sys), options_(std::move(options)) {}

  int run();

 private:
  // Loads the approvers file into approvers_. On failure logs "not set up"
  // and, with --check, tells the reason.
  bool loadTrustedPhones();
  // With --check: tells how many phones may approve, and passes.
  int reportSetUp();
  // Reads the PAM items: only an "auth" request (or one without a type) for
  // a user the user database knows goes on. Nothing is told or logged.
  bool readPamRequest();
  // Reads the argument list and environment of `parent`, the process that
  // runs PAM. An unreadable process is logged and leaves both empty; under
  // an emulator the argument list is dropped, since it is the emulator's.
  void readRequester(pid_t parent);
  // True, unless --allow-remote, when the requester's login session, its
  // environment or one of its ancestors shows a remote login, or leaves it
  // in doubt: such a request never reaches the phone.
  bool fromRemoteSession(pid_t parent) const;
  // True when sudo was asked not to prompt on the terminal (-n, -S), or
  // has no controlling terminal to prompt on.
  bool sudoWontPrompt(pid_t parent) const;
  // The title and detail for the phone, and for sudo a check that nobody
  // but root can change the program it will run. Tells why not on failure.
  std::optional<RequestDescription> describeForPhone();
  // A fresh approval with random id and nonce for `description`.
  Approval newApproval(const RequestDescription& description) const;
  // The PAM user's control socket, checked and connected. Logs why not on
  // failure.
  std::optional<AgentConnection> reachAgent();
  // Sends the approval and reads the agent's first answer. Returns the wait
  // in seconds when the agent is waiting for the phone (its own wait when it
  // names a valid one, else --timeout); logs why not otherwise.
  std::optional<int64_t> handOver(AgentConnection& conn, const Approval& approval);
  // Tells the user how to answer, then waits for the agent's next message
  // (the phone's answer or an error, "no answer" once the wait and its
  // margin have passed), for Enter or for Ctrl-C. None when Enter came
  // first (the user types the password) or Ctrl-C (cancelled_ is set).
  std::optional<CheckerMessage> awaitAnswer(AgentConnection& conn, int64_t wait);
  // The line that says how the user can answer, by whether Enter can be
  // used and whether the wait is finite.
  void tellHowToAnswer(bool enterUsable, int64_t wait);
  // Turns the phone's answer into the exit status: tells a missing answer or
  // a deny; for an approve verifies the signature, tells the agent the
  // verdict, and tells and logs it.
  int conclude(AgentConnection& conn, const Approval& approval, const CheckerMessage& answer);

  // Texts can carry what the requesting user chose (a program path, the
  // agent's error), so a line break in them must not start a line of its
  // own that PAM would show as the checker's.
  void tell(std::string_view text) { sys_.write(tellLine(oneLine(text, kLineLimit))); }
  void log(std::string_view text) { log_->log(oneLine(text, kLineLimit)); }

  const CheckerSystem& sys_;
  CheckerOptions options_;
  std::unique_ptr<CheckerLog> log_;
  // Filled by the steps in order; each is read only by the steps after the
  // one that fills it.
  std::optional<Approvers> approvers_;
  std::string userName_;
  std::string service_;
  CheckerUser user_;
  std::vector<std::string> args_;
  std::optional<Environment> env_;
  bool cancelled_ = false;
};

int Checker::run() {
  if (sys_.holdInterrupts) sys_.holdInterrupts();
  log_ = sys_.openLog();
  if (!loadTrustedPhones()) return kCheckerNotApproved;
  if (options_.check) return reportSetUp();
  if (!readPamRequest()) return kCheckerNotApproved;

  // Whatever happens below, the requesting process going away ends the
  // checker: nobody would see or use the verdict.
  const pid_t parent = sys_.parentPid();
  ParentWatcher parentWatcher(parent, sys_.parentPid, sys_.parentGone);
  readRequester(parent);
  if (fromRemoteSession(parent) || sudoWontPrompt(parent)) return kCheckerNotApproved;
  std::optional<RequestDescription> description = describeForPhone();
  if (!description) return kCheckerNotApproved;

  const Approval approval = newApproval(*description);
  std::optional<AgentConnection> conn = reachAgent();
  if (!conn) return kCheckerNotApproved;
  std::optional<int64_t> wait = handOver(*conn, approval);
  if (!wait) return kCheckerNotApproved;
  std::optional<CheckerMessage> answer = awaitAnswer(*conn, *wait);
  // Leaving closes the connection, and the agent takes the request back
  // from the phone.
  if (cancelled_) return kCheckerCancelled;
  if (!answer) return kCheckerNotApproved;
  return conclude(*conn, approval, *answer);
}

bool Checker::loadTrustedPhones() {
  auto approvers = loadApprovers(options_.approvers, sys_.approversOwner);
  if (!approvers) {
    log("not set up: " + approvers.error().message());
    if (options_.check) tell(approvers.error().message());
    return false;
  }
  approvers_ = std::move(*approvers);
  return true;
}

int Checker::reportSetUp() {
  tell(std::to_string(approvers_->devices.size()) + " iPhone(s) can approve on " +
       approvers_->machineName + ".");
  return kCheckerApproved;
}

bool Checker::readPamRequest() {
  std::string pamType = sys_.getenv("PAM_TYPE");
  if (!pamType.empty() && pamType != "auth") return false;
  userName_ = sys_.getenv("PAM_USER");
  service_ = sys_.getenv("PAM_SERVICE");
  if (userName_.empty()) return false;
  std::optional<CheckerUser> user = sys_.lookupUser(userName_);
  if (!user) return false;
  user_ = std::move(*user);
  return true;
}

void Checker::readRequester(pid_t parent) {
  if (auto info = sys_.requesterInfo(parent); info) {
    args_ = std::move(info->args);
    env_ = std::move(info->env);
  } else {
    log("couldn't read the requesting process: " + info.error().message());
  }
  if (auto exe = sys_.executableOf(parent); exe && underEmulator(*exe)) args_.clear();
}

bool Checker::fromRemoteSession(pid_t parent) const {
  if (options_.allowRemote) return false;
  // The environment is the user's to change, and so are the names of the
  // processes: the session is the fact, the rest extra signs.
  if (inRemoteSession(parent, user_.uid, sys_.sessions)) return true;
  if (env_) {
    for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"}) {
      auto it = env_->find(name);
      if (it != env_->end() && !it->second.empty()) return true;
    }
  }
  return remoteAncestor(parent, sys_.parentOf);
}

bool Checker::sudoWontPrompt(pid_t parent) const {
  if (!service_.starts_with("sudo")) return false;
  if (parseSudo(args_).nonInteractive) return true;
  // Without a terminal sudo could not ask for the password either, and the
  // request comes from a script or a remote command rather than from
  // someone at this computer.
  Result<ParentInfo> sudo = sys_.parentOf(parent);
  return !sudo || !sudo->hasTerminal;
}

std::optional<RequestDescription> Checker::describeForPhone() {
  auto description = describeRequest(service_, userName_, sys_.getenv("PAM_TTY"), args_);
  if (!description) {
    tell(description.error().message());
    return std::nullopt;
  }
  if (service_.starts_with("sudo")) {
    if (Status s = checkSudoProgram(args_, env_); !s) {
      tell(s.error().message() + "; type your password.");
      return std::nullopt;
    }
  }
  return std::move(*description);
}

Approval Checker::newApproval(const RequestDescription& description) const {
  return Approval{
      .id = randomToken(12),
      .title = description.title,
      .detail = description.detail,
      .nonce = randomToken(32),
      .expiresIn = std::chrono::duration_cast<seconds>(options_.timeout).count(),
  };
}

std::optional<AgentConnection> Checker::reachAgent() {
  std::string socketPath = options_.socket.empty()
                               ? defaultSocketPath(user_.uid, user_.home, sys_.runtimeRoot)
                               : options_.socket;
  if (Status s = checkSocket(socketPath, user_.uid); !s) {
    log(s.error().message());
    return std::nullopt;
  }
  auto conn = AgentConnection::connect(
      socketPath, std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout),
      user_.uid);
  if (!conn) {
    log("couldn't reach " + product() + ": " + conn.error().message());
    return std::nullopt;
  }
  return std::move(*conn);
}

std::optional<int64_t> Checker::handOver(AgentConnection& conn, const Approval& approval) {
  Deadline deadline = steady_clock::now() + kExchangeTimeout;
  ControlRequest request{.command = "approval", .approval = approval};
  CheckerMessage first;
  if (Status sent = conn.send(request.toJSON(), deadline); sent) {
    if (auto m = conn.receive(deadline); m) first = std::move(*m);
  }
  if (!first.waiting) {
    log(product() + " can't ask the iPhone: " + first.error);
    return std::nullopt;
  }
  return first.expiresIn >= 1 && first.expiresIn <= kMaxWait
             ? first.expiresIn
             : std::chrono::duration_cast<seconds>(options_.timeout).count();
}

std::optional<CheckerMessage> Checker::awaitAnswer(AgentConnection& conn, int64_t wait) {
  // Declared before the Enter reader, which delivers into it.
  WaitSlot slot;
  std::unique_ptr<EnterWatcher> enter =
      EnterWatcher::start(sys_.ttyPath, [&slot] { slot.pressEnter(); });
  // Watched during the wait alone: once an answer is in, Ctrl-C no longer
  // takes back what the phone was told.
  std::unique_ptr<InterruptWatcher> interrupts;
  if (sys_.watchInterrupts) interrupts = sys_.watchInterrupts([&slot] { slot.interrupt(); });
  tellHowToAnswer(enter != nullptr, wait);

  Deadline answerDeadline = steady_clock::now() + seconds(wait) + sys_.answerMargin;
  StoppableTask reader;
  reader.start([&conn, &slot, answerDeadline, stopFd = reader.stopFd()] {
    auto m = conn.receive(answerDeadline, stopFd);
    CheckerMessage message = m ? std::move(*m) : CheckerMessage{};
    if (!m && message.error.empty()) message.error = "no answer";
    slot.deliver(std::move(message));
  });

  std::unique_lock<std::mutex> lock(slot.mu);
  slot.cv.wait(lock, [&slot] { return slot.decided(); });
  // The user's keys win over an answer that came in the same instant.
  if (slot.interrupted) {
    cancelled_ = true;
    tell("cancelled.");
    log("cancelled at the terminal: " + service_ + " for " + userName_);
    return std::nullopt;
  }
  if (slot.enter) return std::nullopt;
  return std::move(*slot.message);
}

void Checker::tellHowToAnswer(bool enterUsable, int64_t wait) {
  const bool finite = wait < kMaxWait;
  if (enterUsable) {
    tell(finite ? "approve on your iPhone, or press Enter to type your password (it waits " +
                      describeWait(wait) + ")."
                : "approve on your iPhone, or press Enter to type your password.");
  } else {
    tell(finite
             ? "approve on your iPhone, or wait " + describeWait(wait) + " to type your password."
             : "approve on your iPhone.");
  }
}

int Checker::conclude(AgentConnection& conn, const Approval& approval,
                      const CheckerMessage& answer) {
  if (!answer.error.empty()) {
    tell("no answer from your iPhone.");
    return kCheckerNotApproved;
  }
  if (answer.decision == "deny") {
    tell("denied on your iPhone.");
    return kCheckerNotApproved;
  }
  if (answer.decision != "approve") return kCheckerNotApproved;

  ApprovalVerdict verdict = verifyApproval(*approvers_, approval, answer);
  CheckerMessage reply{.accepted = verdict.accepted, .error = verdict.reason};
  (void)conn.send(reply.toJSON(), steady_clock::now() + kExchangeTimeout);

  if (verdict.accepted) {
    const Approver* who = approvers_->find(answer.deviceId);
    std::string name = oneLine(who != nullptr ? who->name : answer.deviceId, 100);
    tell("approved on " + name + ".");
    log(name + " approved " + service_ + " for " + userName_);
    return kCheckerApproved;
  }
  tell(verdict.reason);
  log("rejected an approval: " + verdict.reason);
  return kCheckerNotApproved;
}

}  // namespace

SyslogCheckerLog::SyslogCheckerLog() { ::openlog("quillmoor", LOG_PID | LOG_NDELAY, LOG_AUTH); }

SyslogCheckerLog::~SyslogCheckerLog() { ::closelog(); }

void SyslogCheckerLog::log(std::string_view line) {
  std::string text(line);
  ::syslog(LOG_AUTH | LOG_NOTICE, "%s", text.c_str());
}

CheckerSystem realCheckerSystem() {
  CheckerSystem sys;
  sys.getenv = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
  };
  sys.write = writeStdout;
  sys.openLog = [] { return std::make_unique<SyslogCheckerLog>(); };
  sys.lookupUser = lookupUser;
  sys.parentPid = [] { return ::getppid(); };
  sys.parentGone = [] { ::_exit(kCheckerNotApproved); };
  sys.holdInterrupts = InterruptWatcher::holdInterrupts;
  sys.watchInterrupts = InterruptWatcher::start;
  sys.requesterInfo = [](pid_t pid) { return requesterInfo(pid); };
  sys.executableOf = [](pid_t pid) { return executableOf(pid); };
  sys.parentOf = [](pid_t pid) { return parentOf(pid); };
  sys.approversOwner = ::geteuid();
  return sys;
}

std::string tellLine(std::string_view text) {
  std::string line(Brand::name);
  line += ": ";
  line += text;
  line += '\n';
  return line;
}

ApprovalVerdict verifyApproval(const Approvers& approvers, const Approval& approval,
                               const CheckerMessage& answer) {
  const Approver* approver = approvers.find(answer.deviceId);
  if (approver == nullptr) return {false, kNotAllowed};
  auto key = parsePublicKey(approver->publicKey);
  if (!key) return {false, kBadSignature};
  std::string text = approvalMessage(approvers.machineId, answer.deviceId, approval);
  if (!validSignature(*key, text, answer.signature)) return {false, kBadSignature};
  return {true, ""};
}

int runChecker(const std::vector<std::string>& args) {
  return runChecker(args, realCheckerSystem());
}

int runChecker(const std::vector<std::string>& args, const CheckerSystem& sys) {
  auto options = parseCheckerOptions(args);
  if (!options) return kCheckerBadOptions;
  return Checker(sys, std::move(*options)).run();
}

}  // namespace qm
