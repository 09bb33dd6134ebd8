#include "linux/agent/approvals.h"

#include <set>
#include <thread>
#include <utility>

#include "core/auth.h"
#include "core/signing.h"
#include "core/wait.h"
#include "linux/agent/control.h"

namespace qm {

namespace {

constexpr size_t kMaxTokenBytes = 100;
constexpr size_t kMaxTextCodePoints = 300;

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

Status validateApproval(const std::optional<Approval>& approval) {
  using namespace approvalText;
  if (!approval || approval->id.empty() || approval->nonce.empty() || approval->title.empty()) {
    return Error::make(std::string(kIncomplete));
  }
  if (approval->id.size() > kMaxTokenBytes || approval->nonce.size() > kMaxTokenBytes ||
      codePoints(approval->title) > kMaxTextCodePoints ||
      codePoints(approval->detail) > kMaxTextCodePoints) {
    return Error::make(std::string(kTooLong));
  }
  if (hasLineBreak(approval->title) || hasLineBreak(approval->detail)) {
    return Error::make(std::string(kLineBreaks));
  }
  if (approval->expiresIn < 1 || approval->expiresIn > kUntilAnswered) {
    return Error::make(std::string(kBadTimeout));
  }
  return ok();
}

// --- pendingApproval --------------------------------------------------------

bool pendingApproval::putAnswer(ApprovalAnswer answer) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (answers_) return false;
    answers_ = std::move(answer);
  }
  cv_.notify_all();
  return true;
}

bool pendingApproval::putVerdict(CheckerMessage verdict) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (verdicts_) return false;
    verdicts_ = std::move(verdict);
  }
  cv_.notify_all();
  return true;
}

std::optional<CheckerMessage> pendingApproval::takeVerdict(Duration limit) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, limit, [this] { return verdicts_.has_value() || ended_; });
  return std::exchange(verdicts_, std::nullopt);
}

bool pendingApproval::handOver(CheckerEvent event) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return !fromChecker_.has_value() || ended_; });
  if (ended_) return false;
  fromChecker_ = std::move(event);
  lock.unlock();
  cv_.notify_all();
  return true;
}

void pendingApproval::end() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

pendingApproval::Wakeup pendingApproval::takeNext(Duration limit) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, limit, [this] { return fromChecker_.has_value() || answers_.has_value(); });
  Wakeup w;
  if (fromChecker_) {
    w.checker = std::exchange(fromChecker_, std::nullopt);
  } else if (answers_) {
    w.answer = std::exchange(answers_, std::nullopt);
  }
  lock.unlock();
  // The reader may be waiting for the slot to empty.
  if (w.checker) cv_.notify_all();
  return w;
}

std::optional<CheckerEvent> pendingApproval::takeChecker(Duration limit) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, limit, [this] { return fromChecker_.has_value(); });
  auto taken = std::exchange(fromChecker_, std::nullopt);
  lock.unlock();
  if (taken) cv_.notify_all();
  return taken;
}

// --- The agent's side -------------------------------------------------------

Status Agent::phoneReachable() {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_.devices.empty()) return Error::make(std::string(approvalText::kNoPhone));
  if (relayStatus_ != "connected") return Error::make(std::string(approvalText::kNoRelay));
  return ok();
}

std::vector<Approval> Agent::waitingApprovals() {
  std::vector<Approval> waiting;
  std::lock_guard<std::mutex> lock(mu_);
  const Time now = clock_.now();
  for (const auto& [id, entry] : approvals_) {
    if (entry->answered || !(now < entry->deadline)) continue;
    Approval a = entry->approval;
    a.expiresIn = secondsLeft(now, entry->deadline);
    waiting.push_back(std::move(a));
  }
  return waiting;
}

void Agent::removeApproval(const std::string& id, const std::shared_ptr<pendingApproval>& entry) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = approvals_.find(id); it != approvals_.end() && it->second == entry) {
      approvals_.erase(it);
    }
  }
  cardChanged();
}

void Agent::notifyPhones(int64_t expiresIn) {
  RelayPoster post;
  RelayNotification notification;
  {
    std::lock_guard<std::mutex> lock(mu_);
    post = postToRelay_;
    notification.notify.machineName = state_.machineName;
    std::set<std::string> taken;
    for (const PairedDevice& d : state_.devices) {
      // Phones that show the lock-screen card learn of it there.
      if (!pushTokenValid(d.pushToken) || cardIdValid(d.cardId)) continue;
      if (taken.insert(d.pushToken).second) notification.notify.pushTokens.push_back(d.pushToken);
    }
  }
  notification.notify.expiresIn = expiresIn;
  if (!post || notification.notify.pushTokens.empty()) return;
  post(notification.toJSON(), [this](Status s) {
    if (!s) log("Couldn't send the notification: " + s.error().message());
  });
}

namespace {

// Writes one message to the checker, giving the write `limit` to finish.
Status tellChecker(ControlConnection& conn, Duration limit, const CheckerMessage& m) {
  conn.setWriteDeadline(limit);
  return conn.writeLine(m.toJSON());
}

}  // namespace

// The conversation with the checker about one registered approval, from the
// "waiting" answer to the verdict, as the steps serveApproval takes in turn.
// It owns the connection and the approval's entry while it lasts; every way
// out ends in the destructor, which stops the reader, forgets the entry and
// wakes the card task.
class ApprovalConversation {
 public:
  ApprovalConversation(Agent& agent, ControlConnection& conn,
                       std::shared_ptr<pendingApproval> entry)
      : agent_(agent), conn_(conn), entry_(std::move(entry)) {}
  ApprovalConversation(const ApprovalConversation&) = delete;
  ApprovalConversation& operator=(const ApprovalConversation&) = delete;
  ~ApprovalConversation();

  // Asks the relay to notify the phones, without waiting for the write.
  void notifyPhones();
  // Lifts the control server's deadline and tells the checker the wait in
  // force. False when that write failed: the conversation is over.
  bool announceWaiting();
  // Logs the wait and starts the task that hands every message from the
  // checker (and the end of its stream) to the conversation.
  void startReading();
  // Waits for the phone's answer. None when the approval's deadline passed
  // first (the checker is told there was no answer) or the checker spoke or
  // hung up first (the user is typing the password); both are logged.
  std::optional<ApprovalAnswer> awaitPhone();
  // Hands the phone's decision, device id and signature to the checker.
  void forwardAnswer(const ApprovalAnswer& answer);
  // For an approve: waits for the checker's verdict and gives it to the
  // waiting phone; anything but a message with `accepted` counts as not
  // confirmed.
  void relayVerdict();

 private:
  Status tell(const CheckerMessage& m) {
    return tellChecker(conn_, agent_.approvalTimes_.write, m);
  }
  const Approval& approval() const { return entry_->approval; }

  Agent& agent_;
  ControlConnection& conn_;
  const std::shared_ptr<pendingApproval> entry_;
  std::jthread reader_;
};

ApprovalConversation::~ApprovalConversation() {
  // The phone that may be waiting for a verdict learns there will be none.
  entry_->end();
  conn_.interrupt();
  if (reader_.joinable()) reader_.join();
  agent_.removeApproval(approval().id, entry_);
}

bool ApprovalConversation::announceWaiting() {
  conn_.clearDeadline();
  CheckerMessage waiting;
  waiting.waiting = true;
  waiting.expiresIn = approval().expiresIn;
  return static_cast<bool>(tell(waiting));
}

void ApprovalConversation::notifyPhones() { agent_.notifyPhones(approval().expiresIn); }

void ApprovalConversation::startReading() {
  agent_.log("Waiting for your iPhone to approve: " + approval().title);
  reader_ = std::jthread([&conn = conn_, entry = entry_] {
    for (;;) {
      auto message = conn.read<CheckerMessage>();
      CheckerEvent event;
      if (message) event = std::move(*message);
      if (!entry->handOver(std::move(event)) || !message) return;
    }
  });
}

std::optional<ApprovalAnswer> ApprovalConversation::awaitPhone() {
  for (;;) {
    const Time now = agent_.clock_.now();
    if (!(now < entry_->deadline)) {
      CheckerMessage m;
      m.error = approvalText::kNoAnswer;
      (void)tell(m);
      agent_.log("No answer from your iPhone: " + approval().title);
      return std::nullopt;
    }
    Duration slice = std::min<Duration>(entry_->deadline - now, agent_.approvalTimes_.deadlinePoll);
    pendingApproval::Wakeup w = entry_->takeNext(slice);
    if (w.checker) {
      agent_.log("The request was cancelled: " + approval().title);
      return std::nullopt;
    }
    if (w.answer) return std::move(w.answer);
  }
}

void ApprovalConversation::forwardAnswer(const ApprovalAnswer& answer) {
  CheckerMessage decision;
  decision.decision = answer.decision;
  decision.deviceId = answer.device.id;
  decision.signature = answer.signature;
  (void)tell(decision);
}

void ApprovalConversation::relayVerdict() {
  CheckerMessage verdict;
  std::optional<CheckerEvent> got = entry_->takeChecker(agent_.approvalTimes_.verdict);
  if (got && *got && (*got)->accepted.has_value()) {
    verdict = std::move(**got);
  } else {
    verdict.error = approvalText::kNotConfirmed;
  }
  entry_->putVerdict(std::move(verdict));
}

std::shared_ptr<pendingApproval> Agent::registerApproval(const Approval& approval) {
  auto entry = std::make_shared<pendingApproval>();
  entry->approval = approval;
  {
    std::lock_guard<std::mutex> lock(mu_);
    entry->approval.expiresIn = approvalWaitLocked();
    entry->deadline = clock_.now() + std::chrono::seconds(entry->approval.expiresIn);
    approvals_[entry->approval.id] = entry;
  }
  cardChanged();
  return entry;
}

void Agent::serveApproval(ControlConnection& conn, const std::optional<Approval>& request) {
  const auto refuse = [&](const Error& e) {
    CheckerMessage m;
    m.error = e.message();
    (void)tellChecker(conn, approvalTimes_.write, m);
  };
  if (Status s = validateApproval(request); !s) return refuse(s.error());
  if (Status s = phoneReachable(); !s) return refuse(s.error());

  ApprovalConversation conversation(*this, conn, registerApproval(*request));
  // The notification's write goes on the relay link's thread while the
  // checker learns that it may wait: the first thing the user waits for is
  // the phone.
  conversation.notifyPhones();
  if (!conversation.announceWaiting()) return;
  conversation.startReading();
  std::optional<ApprovalAnswer> answer = conversation.awaitPhone();
  if (!answer) return;
  conversation.forwardAnswer(*answer);
  if (answer->decision == action::approve) conversation.relayVerdict();
}

Result<CommandResponse> Agent::answerApproval(const CommandRequest& request) {
  std::shared_ptr<pendingApproval> entry;
  std::optional<PairedDevice> device;
  std::string machineId;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = approvals_.find(request.approvalId); it != approvals_.end()) entry = it->second;
    for (const PairedDevice& d : state_.devices) {
      if (d.id == request.deviceId) device = d;
    }
    machineId = state_.machineId;
    if (entry && !(clock_.now() < entry->deadline)) entry.reset();
  }
  if (!device) return authErrors::unknownDevice;
  if (!entry) return authErrors::approvalGone;

  const bool approve = request.action == action::approve;
  if (approve && !device->validSignature(approvalMessage(machineId, device->id, entry->approval),
                                         request.signature)) {
    return authErrors::badSignature;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (entry->answered) return authErrors::approvalGone;
    entry->answered = true;
  }
  cardChanged();
  entry->putAnswer(ApprovalAnswer{request.action, *device, request.signature});

  const std::string& title = entry->approval.title;
  if (!approve) {
    log(device->name + " denied: " + title);
    return CommandResponse{true, false, std::string(approvalText::kDenied)};
  }
  std::optional<CheckerMessage> verdict = entry->takeVerdict(approvalTimes_.answer);
  if (!verdict) return authErrors::approvalGone;
  if (!verdict->accepted.value_or(false)) {
    std::string reason =
        verdict->error.empty() ? std::string(approvalText::kRejected) : verdict->error;
    log("Approval from " + device->name + " rejected: " + reason);
    return Error::typed(authError, reason, 403);
  }
  markUsed(device->id);
  log(device->name + " approved: " + title);
  return CommandResponse{true, false, std::string(approvalText::kApproved)};
}

}  // namespace qm
