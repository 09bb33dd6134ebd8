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

const std::string kNotAllowed =
    "this iPhone isn't allowed to approve here yet. Run scripts/enable-mac-sudo.sh on the Mac "
    "again.";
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

class Checker {
 public:
  Checker(const CheckerSystem& sys, CheckerOptions options)
      : sys_(sys), options_(std::move(options)) {}

  int run();

 private:
  // Texts can carry what the requesting user chose (a program path, the
  // agent's error), so a line break in them must not start a line of its
  // own that PAM would show as the checker's.
  void tell(std::string_view text) { sys_.write(tellLine(oneLine(text, kLineLimit))); }
  void log(std::string_view text) { log_->log(oneLine(text, kLineLimit)); }

  const CheckerSystem& sys_;
  CheckerOptions options_;
  std::unique_ptr<CheckerLog> log_;
};

int Checker::run() {
  log_ = sys_.openLog();

  auto approvers = loadApprovers(options_.approvers, sys_.approversOwner);
  if (!approvers) {
    log("not set up: " + approvers.error().message());
    if (options_.check) tell(approvers.error().message());
    return kCheckerNotApproved;
  }
  if (options_.check) {
    tell(std::to_string(approvers->devices.size()) + " iPhone(s) can approve on " +
         approvers->machineName + ".");
    return kCheckerApproved;
  }

  std::string pamType = sys_.getenv("PAM_TYPE");
  if (!pamType.empty() && pamType != "auth") return kCheckerNotApproved;
  std::string userName = sys_.getenv("PAM_USER");
  std::string service = sys_.getenv("PAM_SERVICE");
  if (userName.empty()) return kCheckerNotApproved;
  std::optional<CheckerUser> user = sys_.lookupUser(userName);
  if (!user) return kCheckerNotApproved;

  // Whatever happens below, the requesting process going away ends the
  // checker: nobody would see or use the verdict.
  pid_t parent = sys_.parentPid();
  ParentWatcher parentWatcher(parent, sys_.parentPid, sys_.parentGone);

  std::vector<std::string> args;
  std::optional<Environment> env;
  if (auto info = sys_.requesterInfo(parent); info) {
    args = std::move(info->args);
    env = std::move(info->env);
  } else {
    log("couldn't read the requesting process: " + info.error().message());
  }
  // An emulator's argument list is its own, not the program's.
  if (auto exe = sys_.executableOf(parent); exe && underEmulator(*exe)) args.clear();

  if (!options_.allowRemote) {
    if (env) {
      for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"}) {
        auto it = env->find(name);
        if (it != env->end() && !it->second.empty()) return kCheckerNotApproved;
      }
    }
    if (remoteAncestor(parent, sys_.parentOf)) return kCheckerNotApproved;
  }

  const bool isSudo = service.starts_with("sudo");
  if (isSudo && parseSudo(args).nonInteractive) return kCheckerNotApproved;

  auto description = describeRequest(service, userName, sys_.getenv("PAM_TTY"), args);
  if (!description) {
    tell(description.error().message());
    return kCheckerNotApproved;
  }
  if (isSudo) {
    if (Status s = checkSudoProgram(args, env); !s) {
      tell(s.error().message() + "; type your password.");
      return kCheckerNotApproved;
    }
  }

  const Approval approval{
      .id = randomToken(12),
      .title = description->title,
      .detail = description->detail,
      .nonce = randomToken(32),
      .expiresIn = std::chrono::duration_cast<seconds>(options_.timeout).count(),
  };

  std::string socketPath = options_.socket.empty()
                               ? defaultSocketPath(user->uid, user->home, sys_.runtimeRoot)
                               : options_.socket;
  if (Status s = checkSocket(socketPath, user->uid); !s) {
    log(s.error().message());
    return kCheckerNotApproved;
  }
  auto conn = AgentConnection::connect(
      socketPath, std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout),
      user->uid);
  if (!conn) {
    log("couldn't reach " + product() + ": " + conn.error().message());
    return kCheckerNotApproved;
  }

  Deadline deadline = steady_clock::now() + kExchangeTimeout;
  ControlRequest request{.command = "approval", .approval = approval};
  CheckerMessage first;
  if (Status sent = conn->send(request.toJSON(), deadline); sent) {
    if (auto m = conn->receive(deadline); m) first = std::move(*m);
  }
  if (!first.waiting) {
    log(product() + " can't ask the iPhone: " + first.error);
    return kCheckerNotApproved;
  }

  const int64_t wait = first.expiresIn >= 1 && first.expiresIn <= kMaxWait
                           ? first.expiresIn
                           : std::chrono::duration_cast<seconds>(options_.timeout).count();
  const bool finite = wait < kMaxWait;

  WaitSlot slot;
  std::unique_ptr<EnterWatcher> enter =
      EnterWatcher::start(sys_.ttyPath, [&slot] { slot.pressEnter(); });
  if (enter) {
    tell(finite ? "approve on your iPhone, or press Enter to type your password (it waits " +
                      describeWait(wait) + ")."
                : "approve on your iPhone, or press Enter to type your password.");
  } else {
    tell(finite
             ? "approve on your iPhone, or wait " + describeWait(wait) + " to type your password."
             : "approve on your iPhone.");
  }

  Deadline answerDeadline = steady_clock::now() + seconds(wait) + sys_.answerMargin;
  {
    StoppableTask reader;
    reader.start([&conn, &slot, answerDeadline, stopFd = reader.stopFd()] {
      auto m = conn->receive(answerDeadline, stopFd);
      CheckerMessage message = m ? std::move(*m) : CheckerMessage{};
      if (!m && message.error.empty()) message.error = "no answer";
      slot.deliver(std::move(message));
    });

    std::unique_lock<std::mutex> lock(slot.mu);
    slot.cv.wait(lock, [&slot] { return slot.enter || slot.message.has_value(); });
    if (slot.enter) return kCheckerNotApproved;
  }
  // The reader has finished; the Enter reader stops with `enter` below.
  enter.reset();
  const CheckerMessage& answer = *slot.message;
  if (!answer.error.empty()) {
    tell("no answer from your iPhone.");
    return kCheckerNotApproved;
  }
  if (answer.decision == "deny") {
    tell("denied on your iPhone.");
    return kCheckerNotApproved;
  }
  if (answer.decision != "approve") return kCheckerNotApproved;

  ApprovalVerdict verdict = verifyApproval(*approvers, approval, answer);
  CheckerMessage reply{.accepted = verdict.accepted, .error = verdict.reason};
  (void)conn->send(reply.toJSON(), steady_clock::now() + kExchangeTimeout);

  if (verdict.accepted) {
    const Approver* who = approvers->find(answer.deviceId);
    std::string name = oneLine(who != nullptr ? who->name : answer.deviceId, 100);
    tell("approved on " + name + ".");
    log(name + " approved " + service + " for " + userName);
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
