// The Mac's approvals: the conversation with the checker over the control
// socket, the phone's approve and deny, the push notification, and the
// control socket's two commands.
#include <algorithm>
#include <utility>

#include "AppCore/brand.h"
#include "AppCore/phone.h"
#include "Mac/App/app_model.h"
#include "base/grapheme.h"
#include "base/unicode.h"
#include "core/json.h"
#include "core/signing.h"
#include "core/state.h"
#include "core/wait.h"

namespace qm::mac {

namespace {

using Event = PendingApproval::Event;

// Carries a request for approval to the paired phones and brings the answer back. A checker enters
// through serveControl; serveApprovalRequest then registers a PendingApproval and takes phone
// answers, checker lines and the timeout in order from one event stream. answerApproval runs
// inside the phone's own request, posts to that stream and, for an approve, waits for the
// checker's verdict. Password dialogs take a separate path: checkDialogs offers them and
// answerDialog settles them. Other work runs during each co_await, so code that goes on to use the
// model first checks alive_ through a weak pointer.
bool isLineBreak(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// A user-perceived character that begins with a line break holds one, and
// a line break always begins its character (only CR LF joins, and CR
// begins it), so looking at every code point finds the same ones.
bool hasLineBreak(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unicode::Decoded d = unicode::decodeRune(s, i);
    if (isLineBreak(d.rune)) return true;
    // Steps by whole code points, because single bytes would mislead: U+0085 is C2 85 in UTF-8,
    // but the byte 85 also ends the letter U+00C5, which is C3 85.
    i += d.width;
  }
  return false;
}

// The limit counts user-perceived characters, so an emoji made of several code points counts once.
// An empty text fits, which is why validApproval tests the title for emptiness itself and lets an
// empty detail pass.
bool fitsText(std::string_view s) {
  return unicode::graphemeCount(s) <= kMaxApprovalText && !hasLineBreak(s);
}

// The socket carries one JSON object per line. The compact form keeps the record on one line,
// since JSON escapes line breaks inside strings.
void write(Connection& connection, const json::object& record) {
  connection.writeLine(json::compact(record));
}

void writeError(Connection& connection, std::string_view text) {
  json::object o;
  o["error"] = text;
  write(connection, o);
}

// The checker's line, parsed, and whether it has an "error" key at all.
struct CheckerLine {
  std::optional<CheckerMessage> message;
  bool hasError = false;
};

// The line is parsed twice: the typed message gives the fields, and the raw object tells a missing
// "error" key from an empty one. The flag is set last, so a line that is not a valid message comes
// back with no message and hasError false.
CheckerLine parseCheckerLine(const std::string& line) {
  CheckerLine out;
  Result<json::value> v = json::parse(line);
  if (!v || !v->is_object()) return out;
  Result<CheckerMessage> m = CheckerMessage::fromJSON(line);
  if (!m) return out;
  out.message = std::move(*m);
  out.hasError = v->get_object().contains("error");
  return out;
}

}  // namespace

// An absent approval, as when the command came without one, is invalid too. The expiresIn checked
// here is the asker's; serveApprovalRequest later replaces it with the Mac's own wait.
bool validApproval(const std::optional<Approval>& approval) {
  if (!approval) return false;
  const Approval& a = *approval;
  if (a.id.empty() || a.nonce.empty() || a.title.empty()) return false;
  if (!fitsText(a.title) || !fitsText(a.detail)) return false;
  return a.expiresIn >= 1 && a.expiresIn <= kUntilAnswered;
}

Task<void> AppModel::serveApprovalRequest(std::optional<Approval> request,
                                          std::shared_ptr<Connection> connection) {
  using namespace approvalText;
  // The refusals come before anything is registered or spawned, so each can simply write its error
  // and return with nothing to undo.
  if (!validApproval(request)) co_return writeError(*connection, kInvalid);
  if (devices_.empty()) co_return writeError(*connection, kNoPhone);
  if (!relayState_.isConnected()) co_return writeError(*connection, kNoRelay);

  // This copy lives in the coroutine's frame, so it can be tested after a wait without touching a
  // model that may be gone.
  const std::weak_ptr<int> alive = alive_;
  auto pending = std::make_shared<PendingApproval>(p_.loop.executor());
  pending->approval = std::move(*request);
  // Must happen before the approval is shown to a phone: answerApproval builds the message whose
  // signature it checks from this stored copy. The checker learns the changed wait from the
  // "waiting" line.
  pending->approval.expiresIn = approvalWait_;
  pending->deadline = p_.loop.now() + std::chrono::seconds(approvalWait_);
  // An entry with the same id is replaced. The older conversation runs on through its own shared
  // pointer, but phones can no longer reach it through the map.
  approvals_[pending->approval.id] = pending;
  const std::string title = pending->approval.title;

  json::object waiting;
  waiting["waiting"] = true;
  waiting["expiresIn"] = approvalWait_;
  // Written before the phones are told, so the checker reads "waiting" ahead of any decision.
  write(*connection, waiting);
  appendLog("Waiting for your iPhone: " + title, false);
  notifyPhones();
  sendCard();

  // The companions hold the approval weakly or wait on the connection, never
  // on the model, so that they end quietly whenever the conversation does.
  spawn(p_.loop,
        [](MainLoop& loop, std::weak_ptr<PendingApproval> weak, Duration wait) -> Task<void> {
          // The values arrive as parameters, not captures: a coroutine copies its parameters into
          // its frame, while captures would die with the temporary lambda. The approval is locked
          // only after the sleep, so the timer does not keep it alive.
          co_await loop.sleep(wait);
          auto p = weak.lock();
          if (p && !p->finished) p->events.post(Event{.kind = Event::Kind::kTimeout});
        }(p_.loop, pending, std::chrono::seconds(approvalWait_)));
  spawn(p_.loop,
        [](std::shared_ptr<Connection> c, std::weak_ptr<PendingApproval> weak) -> Task<void> {
          for (;;) {
            std::optional<std::string> line = co_await c->lines().next();
            auto p = weak.lock();
            if (!p || p->finished) co_return;
            // An event with an empty `checker` stands both for a line that does not parse and for
            // the end of the lines. The conversation treats the two alike.
            Event e{.kind = Event::Kind::kChecker};
            if (line) {
              CheckerLine parsed = parseCheckerLine(*line);
              e.checker = std::move(parsed.message);
              e.checkerHasError = parsed.hasError;
            }
            p->events.post(std::move(e));
            if (!line) co_return;
          }
        }(connection, pending));

  for (;;) {
    std::optional<Event> e = co_await pending->events.next();
    if (alive.expired()) co_return;
    if (!e) break;
    // The decision goes to the checker with the phone's id and signature. A deny ends the
    // conversation here; after an approve the loop goes on, because the next checker event is to
    // be the verdict.
    if (e->kind == Event::Kind::kAnswer) {
      json::object decision;
      decision["decision"] = e->action;
      decision["deviceId"] = e->device.id;
      decision["signature"] = e->signature;
      write(*connection, decision);
      if (e->action == action::deny) break;
      continue;
    }
    if (e->kind == Event::Kind::kChecker) {
      // After an answer, the checker's next event ends the conversation whatever it holds. Only a
      // message with an `accepted` value becomes a verdict; a closed connection resumes
      // answerApproval with nothing, so the phone is told kNotConfirmed without waiting out
      // kVerdictWait.
      if (pending->answered) {
        std::optional<CheckerMessage> verdict;
        if (e->checker && e->checker->accepted.has_value()) verdict = std::move(e->checker);
        if (verdict && !e->checkerHasError) verdict->error.clear();
        // Set before the verdict is posted, because answerApproval reads it on resuming. With
        // accepted false and "error" set to "", the phone gets that empty text; without the key it
        // gets kNotConfirmed.
        pending->verdictHasError = e->checkerHasError;
        pending->resumeVerdict(std::move(verdict));
      } else {
        appendLog("Cancelled: " + title, false);
      }
      break;
    }
    // The timeout.
    if (pending->answered) continue;
    // Reached only while no phone has answered. With a wait of 30, an approve at second 29
    // outlives the timeout event, since its verdict is still to come.
    writeError(*connection, kNoAnswer);
    appendLog("No answer from your iPhone: " + title, true);
    break;
  }

  // Set before the last steps, so that a companion waking later sees it and posts nothing more.
  pending->finished = true;
  // Only this conversation's own entry: a newer approval may have taken the
  // same id meanwhile.
  if (auto it = approvals_.find(pending->approval.id);
      it != approvals_.end() && it->second == pending) {
    approvals_.erase(it);
  }
  // Frees an approve that may still be waiting when the conversation ends; it does nothing if the
  // verdict was already given.
  pending->resumeVerdict(std::nullopt);
  sendCard();
}

Task<Result<CommandResponse>> AppModel::answerApproval(CommandRequest request) {
  using namespace approvalText;
  const std::weak_ptr<int> alive = alive_;
  auto device = std::find_if(devices_.begin(), devices_.end(),
                             [&](const MacDevice& d) { return d.id == request.deviceId; });
  if (device == devices_.end()) co_return authErrors::unknownDevice;
  // A copy, because devices_ may change during the waits below and leave the iterator dangling.
  const MacDevice phone = *device;
  // Dialog offers are not kept in approvals_, so they have to be recognised before the lookup
  // there.
  if (dialogRequest_ && dialogRequest_->approval.id == request.approvalId) {
    co_return co_await answerDialog(std::move(request), phone);
  }

  auto it = approvals_.find(request.approvalId);
  // An unknown id, an approval already answered and one past its time all get the same reply. The
  // deadline itself is already too late: only a strictly earlier time passes.
  if (it == approvals_.end() || it->second->answered || !(p_.loop.now() < it->second->deadline)) {
    co_return authErrors::approvalGone;
  }
  // Sharing ownership keeps the approval and its verdict stream alive after the conversation
  // erases the map entry.
  std::shared_ptr<PendingApproval> pending = it->second;
  const std::string title = pending->approval.title;

  if (request.action == action::deny) {
    pending->answered = true;
    pending->events.post(
        Event{.kind = Event::Kind::kAnswer, .action = std::string(action::deny), .device = phone});
    appendLog(phone.name + " denied: " + title, false);
    co_return CommandResponse{true, false, std::string(kDenied)};
  }

  // A signature that does not match leaves `answered` false, so the approval can still be answered
  // until its deadline.
  if (!phone.validSignature(approvalMessage(machineId_, phone.id, pending->approval),
                            request.signature)) {
    co_return authErrors::badSignature;
  }
  // Nothing suspends between the test of `answered` above and this line, so when two phones
  // approve, only the first gets through.
  pending->answered = true;
  pending->events.post(Event{.kind = Event::Kind::kAnswer,
                             .action = std::string(action::approve),
                             .device = phone,
                             .signature = request.signature});
  // The checker answers at once when it is still there; a checker that
  // says nothing must not hold the phone's request.
  spawn(p_.loop, [](MainLoop& loop, std::weak_ptr<PendingApproval> weak) -> Task<void> {
    co_await loop.sleep(kVerdictWait);
    if (auto p = weak.lock()) p->resumeVerdict(std::nullopt);
  }(p_.loop, pending));
  std::optional<CheckerMessage> verdict = co_await pending->verdict.next();
  if (alive.expired()) co_return Error::make("the app is quitting");

  // `accepted` is optional, and a missing value does not equal true. Only an explicit yes from the
  // checker updates the phone's last use and reports success.
  if (verdict && verdict->accepted == true) {
    touchDevice(phone.id);
    appendLog(phone.name + " approved: " + title, false);
    co_return CommandResponse{true, false, std::string(kApproved)};
  }
  if (verdict && pending->verdictHasError) co_return newRequestError(403, verdict->error);
  co_return newRequestError(403, std::string(kNotConfirmed));
}

Task<Result<CommandResponse>> AppModel::answerDialog(CommandRequest request, MacDevice phone) {
  using namespace approvalText;
  const std::weak_ptr<int> alive = alive_;
  if (!dialogRequest_ || dialogRequest_->answered || !(p_.loop.now() < dialogRequest_->deadline)) {
    co_return authErrors::approvalGone;
  }
  const std::string title = dialogRequest_->approval.title;
  if (request.action == action::deny) {
    FoundDialog dialog = dialogRequest_->dialog;
    // askedDialog_ stays set, so checkDialogs does not offer the same window again if it is still
    // there at the next tick.
    dialogRequest_.reset();
    passwordDialog_.cancel(dialog);
    appendLog(phone.name + " denied: " + title, false);
    co_return CommandResponse{true, false, std::string(kDialogDenied)};
  }
  if (!phone.validSignature(approvalMessage(machineId_, phone.id, dialogRequest_->approval),
                            request.signature)) {
    co_return authErrors::badSignature;
  }
  // Tested before `answered` is set, so a phone told that the Mac is busy can approve the same
  // offer again until it expires.
  if (isBusy_) co_return newRequestError(409, std::string(kBusyText));
  isBusy_ = true;
  // From here checkDialogs neither drops nor replaces the offer, even if the deadline passes while
  // the password is being read and typed.
  dialogRequest_->answered = true;
  const FoundDialog dialog = dialogRequest_->dialog;

  Result<SecretString> password = co_await passwordFor(phone);
  if (alive.expired()) co_return Error::make("the app is quitting");
  // Every way out from here, except when the model is gone, must go through dialogDone; otherwise
  // isBusy_ would stay true and block later fills.
  if (!password) {
    dialogDone();
    co_return password.error();
  }
  touchDevice(phone.id);
  FillResult outcome = co_await passwordDialog_.fill(dialog, std::move(*password));
  if (alive.expired()) co_return Error::make("the app is quitting");
  dialogDone();
  switch (outcome.kind) {
    case FillResult::Kind::kFilled:
      appendLog(phone.name + " approved: " + title, false);
      co_return CommandResponse{true, false, std::string(kFilled)};
    case FillResult::Kind::kGone:
      co_return newRequestError(
          409, "The dialog closed before " + std::string(Brand::name) + " could fill it in.");
    case FillResult::Kind::kFailed:
      break;
  }
  co_return newRequestError(409, outcome.message);
}

void AppModel::dialogDone() {
  isBusy_ = false;
  dialogRequest_.reset();
  askedDialog_.reset();
  // A failed fill can leave its window open. Noting it as asked keeps the next tick from bringing
  // the same window to the phones again.
  if (std::optional<FoundDialog> now = passwordDialog_.find()) askedDialog_ = now->window;
}

void AppModel::checkDialogs() {
  std::optional<FoundDialog> found;
  // Losing any of these conditions leaves `found` empty, which also withdraws an unanswered offer
  // below, for instance when the setting is switched off.
  if (fillsPasswordDialogs_ && hasPassword_ && hasEventAccess_ && !devices_.empty()) {
    found = passwordDialog_.find();
  }
  if (dialogRequest_ && !dialogRequest_->answered) {
    const bool keep = p_.loop.now() < dialogRequest_->deadline && found &&
                      PasswordDialog::isSame(*found, dialogRequest_->dialog);
    if (!keep) dialogRequest_.reset();
  }
  if (!found) {
    // Forgetting the window once no dialog is seen lets a later dialog be offered, even in the
    // same window.
    askedDialog_.reset();
    return;
  }
  if (dialogRequest_) return;
  if (askedDialog_ == found->window) return;
  // Offered once the relay is back.
  if (!relayState_.isConnected()) return;
  // Marked only after the relay test, so a dialog found while offline is still new at a later
  // tick. Marked before the branch below, so its warning is logged once per window and not every
  // second.
  askedDialog_ = found->window;
  if (found->asksForAppSecret) {
    appendLog("A program asked the keychain for " + std::string(Brand::name) +
                  "'s saved password. Deny it unless you started that.",
              true);
    return;
  }
  // Each offer gets a new random id, so a late answer to an earlier offer no longer matches and
  // ends as approvalGone.
  DialogRequest request{.dialog = *found,
                        .approval = Approval{.id = randomToken(16),
                                             .title = found->title,
                                             .detail = found->detail,
                                             .nonce = randomToken(32),
                                             .expiresIn = approvalWait_},
                        .deadline = p_.loop.now() + std::chrono::seconds(approvalWait_)};
  dialogRequest_ = std::move(request);
  appendLog("Waiting for your iPhone: " + found->title, false);
  notifyPhones();
}

void AppModel::notifyPhones() {
  std::vector<std::string> tokens;
  for (const MacDevice& d : devices_) {
    if (phone::validCardId(d.cardId) || !phone::validPushToken(d.pushToken)) continue;
    // Two paired entries can hold the same push token; it is sent once.
    if (std::find(tokens.begin(), tokens.end(), d.pushToken) == tokens.end()) {
      tokens.push_back(d.pushToken);
    }
  }
  if (tokens.empty()) return;
  RelayNotification n;
  n.notify.machineName = machineName_;
  n.notify.pushTokens = std::move(tokens);
  n.notify.expiresIn = approvalWait_;
  spawn(p_.loop, [](AppModel* self, std::weak_ptr<int> alive, std::string json) -> Task<void> {
    bool sent = false;
    if (self->connection_) sent = co_await self->connection_->send(std::move(json));
    // The model may have gone during the send, so this test must come before `self` is used again.
    // With no connection at all, `sent` stays false and the failure is logged the same way.
    if (alive.expired()) co_return;
    if (!sent) self->appendLog("Couldn't send the notification to your iPhone", true);
  }(this, alive_, n.toJSON()));
}

Task<Result<Approvers>> AppModel::approversList() {
  const std::weak_ptr<int> alive = alive_;
  Result<Contents> contents = co_await verifiedContents();
  if (alive.expired()) co_return Error::make("the app is quitting");
  if (!contents) co_return contents.error();
  Approvers out;
  out.machineId = machineId_;
  out.machineName = machineName_;
  for (const MacDevice& d : devices_) {
    // Id and public key must both match, so a phone that has a new key under its old id is left
    // out until the trusted list holds that key.
    bool trusted = std::any_of(
        contents->trusted->begin(), contents->trusted->end(),
        [&](const TrustedDevice& t) { return t.id == d.id && t.publicKey == d.publicKey; });
    if (!trusted) continue;
    out.devices.push_back(Approver{.id = d.id,
                                   .name = d.name,
                                   .publicKey = d.publicKey,
                                   .pairedAt = Time::fromUnix(d.pairedAt.unixSeconds())});
  }
  if (out.devices.empty()) {
    co_return newRequestError(409, "No paired iPhone is confirmed on this Mac yet.");
  }
  co_return out;
}

namespace {

// The key's raw bytes become base64, since JSON strings hold text, and an unknown pairing time
// becomes an empty string instead of a missing key.
json::object approversJSON(const Approvers& a) {
  json::array devices;
  for (const Approver& d : a.devices) {
    json::object o;
    o["id"] = d.id;
    o["name"] = d.name;
    o["publicKey"] = base64Encode(d.publicKey);
    o["pairedAt"] = d.pairedAt ? d.pairedAt->format() : std::string();
    devices.push_back(std::move(o));
  }
  json::object o;
  o["machineId"] = a.machineId;
  o["machineName"] = a.machineName;
  o["devices"] = std::move(devices);
  return o;
}

}  // namespace

Task<void> AppModel::serveControl(std::shared_ptr<Connection> connection) {
  const std::weak_ptr<int> alive = alive_;
  std::optional<std::string> line = co_await connection->lines().next();
  // Input that cannot be read gets no reply: this return and the ones below just let go of the
  // connection.
  if (!line || alive.expired()) co_return;
  Result<json::value> parsed = json::parse(*line);
  if (!parsed || !parsed->is_object()) co_return;
  // Only `command` and `approval` are read; other keys may hold anything.
  const json::object& o = parsed->get_object();
  const json::value* command = o.if_contains("command");
  if (command == nullptr || !command->is_string()) co_return;
  ControlRequest request{.command = std::string(command->get_string())};
  // A null approval counts as absent and is later answered with kInvalid, while one that fails to
  // parse ends the request without a reply.
  if (const json::value* a = o.if_contains("approval"); a != nullptr && !a->is_null()) {
    Result<Approval> approval = Approval::fromJSON(json::compact(*a));
    if (!approval) co_return;
    request.approval = std::move(*approval);
  }

  if (request.command == "approvers") {
    Result<Approvers> list = co_await approversList();
    if (alive.expired()) co_return;
    json::object answer;
    if (list) {
      answer["approvers"] = approversJSON(*list);
    } else if (auto e = list.error().find(requestError)) {
      answer["error"] = e->message();
    } else {
      answer["error"] = list.error().message();
    }
    co_return write(*connection, answer);
  }
  if (request.command == "approval") {
    co_await serveApprovalRequest(std::move(request.approval), connection);
    co_return;
  }
  writeError(*connection, "unknown command " + request.command);
}

void AppModel::startControlSocket() {
  auto socket = std::make_unique<ControlSocket>(
      p_.loop, p_.unixSockets, controlSocketPath(p_.system.homeDirectory()),
      [this, alive = std::weak_ptr<int>(alive_)](std::shared_ptr<Connection> connection) {
        return [](AppModel* self, std::weak_ptr<int> model,
                  std::shared_ptr<Connection> c) -> Task<void> {
          // The handler can outlive the model, so `self` may be used only after this test.
          if (model.expired()) co_return;
          co_await self->serveControl(std::move(c));
        }(this, alive, std::move(connection));
      });
  // The socket is stored only once it listens. On failure it is destroyed here, controlSocket_
  // stays null, and the app runs on without sudo approvals.
  if (Status s = socket->listen(); !s) {
    appendLog("Couldn't open the socket for sudo approvals: " + s.error().message(), true);
    return;
  }
  controlSocket_ = std::move(socket);
}

}  // namespace qm::mac
