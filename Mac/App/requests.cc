// The model's answers to the phone: pair, hello and command, the unlock and
// lock procedures, and the lock-screen card.
#include <algorithm>
#include <utility>

#include "AppCore/brand.h"
#include "AppCore/phone.h"
#include "Mac/App/app_model.h"
#include "core/json.h"
#include "core/wait.h"

namespace qm::mac {

namespace {

// Turns a path and a JSON body into a status and a JSON body. handleRequest() passes both to
// route(), which picks pair(), hello() or command() and maps the kind of error that comes back to
// a status. Commands other than approvals are verified first and then run one at a time under
// isBusy_. Pairing and hello change devices_, and a new card id there leads on to sendCard(),
// which remembers the last card in sentCard_ so that an unchanged one is not sent again.
std::string errorBody(std::string text) { return ErrorResponse{std::move(text)}.toJSON(); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Sets a flag for the life of a scope, whatever way the scope ends.
class BusyScope {
 public:
  // Sets the flag without looking at its old value, so the caller must have found it false: a
  // nested scope would clear it while the outer one still runs.
  explicit BusyScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~BusyScope() { flag_ = false; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  bool& flag_;
};

// The Mac's hello always writes locked, approvals ([] when none) and
// approvalWait, where the shared record leaves an empty list out.
std::string helloJSON(const HelloResponse& response) {
  Result<json::value> v = json::parse(response.toJSON());
  if (!v || !v->is_object()) fatal("a hello answer encodes as an object");
  json::object out;
  for (const auto& [key, value] : v->get_object()) {
    // If approvals has not been copied by now, an empty list goes in; should the record hold it
    // further on, the assignment below overwrites the placeholder. The list depends on
    // approvalWait being present.
    if (key == "approvalWait" && !out.contains("approvals")) out["approvals"] = json::array();
    out[key] = value;
  }
  return json::compact(out);
}

}  // namespace

// Takes both strings by value so that the coroutine frame owns them: route(), pair() and command()
// hold references to them across their suspensions.
Task<AppModel::Answer> AppModel::handleRequest(std::string path, std::string body) {
  Answer a = co_await route(path, body);
  co_return a;
}

Task<AppModel::Answer> AppModel::route(const std::string& path, const std::string& body) {
  Result<std::string> answer = Error::make("no route");
  // Paths must match exactly, so "/v1/hello/" with its trailing slash ends in the 404 below.
  if (path == "/v1/pair") {
    answer = co_await pair(body);
  } else if (path == "/v1/hello") {
    answer = hello(body);
  } else if (path == "/v1/command") {
    answer = co_await command(body);
  } else {
    co_return Answer{404, errorBody("Not found.")};
  }
  if (answer) co_return Answer{200, std::move(*answer)};
  const Error& e = answer.error();
  // Authentication errors become 403 and request errors carry their own code, both with a log
  // entry. What is left, such as a body that does not parse or an unknown action, gets a plain 400
  // and no log entry.
  if (auto auth = e.find(authError)) {
    appendLog("Rejected a request: " + auth->message(), true);
    co_return Answer{403, errorBody(auth->message())};
  }
  if (auto request = e.find(requestError)) {
    appendLog(request->message(), true);
    co_return Answer{request->code(), errorBody(request->message())};
  }
  co_return Answer{400, errorBody("Bad request.")};
}

void AppModel::trustInKeychain(const MacDevice& device) {
  std::optional<Contents> contents = loadContents(items_);
  // With no saved contents there is no password to keep a trust list beside, so the phone is
  // paired without being trusted.
  if (!contents) return;
  std::vector<TrustedDevice> trusted = contents->trusted.value_or(std::vector<TrustedDevice>{});
  // The old entry goes before the new one is added, so a phone paired again is trusted under its
  // new key alone.
  std::erase_if(trusted, [&](const TrustedDevice& t) { return t.id == device.id; });
  trusted.push_back(TrustedDevice{device.id, device.publicKey});
  if (Status s = saveContents(items_, contents->password.str(), trusted); !s) {
    appendLog("Couldn't update the keychain: " + s.error().message(), true);
  }
  reloadTrusted();
}

Task<Result<std::string>> AppModel::pair(const std::string& body) {
  Result<PairRequest> request = PairRequest::fromJSON(body);
  if (!request) co_return request.error();
  // Nothing is stored until this succeeds; on failure the early return leaves devices_ and invite_
  // as they were.
  Result<PairedDevice> device = authenticator_->completePairing(
      request->deviceId, request->deviceName, request->publicKey, request->proof, "");
  if (!device) co_return device.error();
  trustInKeychain(*device);
  // A phone paired again replaces its record, and the new one moves to the end of the list.
  std::erase_if(devices_, [&](const MacDevice& d) { return d.id == device->id; });
  devices_.push_back(*device);
  saveDevices();
  invite_.reset();
  pairingExpiresAt_.reset();
  appendLog("Paired " + device->name, false);
  co_return PairResponse{machineId_, machineName_}.toJSON();
}

Result<std::string> AppModel::hello(const std::string& body) {
  Result<HelloRequest> request = HelloRequest::fromJSON(body);
  if (!request) return request.error();
  auto it = std::find_if(devices_.begin(), devices_.end(),
                         [&](const MacDevice& d) { return d.id == request->deviceId; });
  if (it == devices_.end()) return authErrors::unknownDevice;
  bool changed = false;
  bool cardChanged = false;
  // An absent token leaves the stored one alone, an empty one clears it, and one that fails the
  // check is ignored while the hello still succeeds. The card id below follows the same rule.
  if (request->pushToken && *request->pushToken != it->pushToken) {
    if (request->pushToken->empty() || phone::validPushToken(*request->pushToken)) {
      it->pushToken = *request->pushToken;
      changed = true;
    }
  }
  if (request->cardId && *request->cardId != it->cardId) {
    if (request->cardId->empty() || phone::validCardId(*request->cardId)) {
      it->cardId = *request->cardId;
      changed = cardChanged = true;
    }
  }
  // Copied while the iterator is fresh, so nothing after saveDevices() and sendCard() relies on
  // it.
  std::string deviceId = it->id;
  if (changed) saveDevices();
  if (cardChanged) sendCard();

  HelloResponse response;
  response.machineId = machineId_;
  response.machineName = machineName_;
  // Each hello issues a nonce for this phone, which its next command must carry.
  response.nonce = authenticator_->issueNonce(deviceId);
  response.locked = screen_.isLocked();
  response.approvals = waitingApprovals();
  response.approvalWait = approvalWait_;
  return helloJSON(response);
}

Task<Result<std::string>> AppModel::command(const std::string& body) {
  Result<CommandRequest> request = CommandRequest::fromJSON(body);
  if (!request) co_return request.error();
  // Approvals carry no nonce and need no free hands: they are answered by
  // what offered them.
  if (request->action == action::approve || request->action == action::deny) {
    // Moving the request out is possible because this branch returns in either case and never
    // reaches verify().
    Result<CommandResponse> answered = co_await answerApproval(std::move(*request));
    if (!answered) co_return answered.error();
    co_return answered->toJSON();
  }
  Result<Authenticator::Verified> verified = authenticator_->verify(devices_, *request);
  if (!verified) co_return verified.error();
  // Nothing suspends between this test and BusyScope setting the flag, so on the main thread two
  // commands cannot both pass.
  if (isBusy_) co_return newRequestError(409, std::string(kBusyText));
  Result<CommandResponse> response = Error::make("unset");
  {
    BusyScope busy(isBusy_);
    response = co_await carryOut(*request, verified->device);
  }
  if (!response) co_return response.error();
  // Reached for any command that was carried out, even one whose response has ok false. Refusals
  // return above, and route() logs them instead.
  touchDevice(verified->device.id);
  if (request->action != action::status) {
    appendLog(verified->device.name + ": " + response->message, !response->ok);
  }
  co_return response->toJSON();
}

// An Error means the command was refused and becomes an error status. A CommandResponse with ok
// false means it was tried and did not work; that still travels with status 200.
Task<Result<CommandResponse>> AppModel::carryOut(const CommandRequest& request,
                                                 const MacDevice& device) {
  if (request.action == action::unlock) co_return co_await unlock(device);
  if (request.action == action::lock) {
    if (screen_.isLocked()) co_return CommandResponse{true, true, "Already locked"};
    co_return co_await lock();
  }
  if (request.action == action::status) {
    // Read once, so that the flag and the text in the answer agree.
    bool locked = screen_.isLocked();
    co_return CommandResponse{true, locked, locked ? "Locked" : "Unlocked"};
  }
  if (request.action == action::setWait) {
    // Checked before anything changes: 45 is refused and the old wait stays, while 300 is stored.
    if (!isApprovalWait(request.wait)) {
      co_return newRequestError(400, "Choose one of the offered waits.");
    }
    setApprovalWait(request.wait);
    co_return CommandResponse{true, screen_.isLocked(),
                              "Approvals wait " + lower(approvalWaitName(request.wait))};
  }
  co_return Error::make("unknown action");
}

Task<Result<CommandResponse>> AppModel::unlock(const MacDevice& device) {
  if (!screen_.isLocked()) {
    screen_.wakeDisplay();
    co_return CommandResponse{true, false, "Already unlocked"};
  }
  // Asked before the password is fetched, so a missing permission ends the request without reading
  // it.
  if (!p_.events.postEventAccess()) {
    co_return newRequestError(
        409, std::string(Brand::name) + " on your Mac needs Accessibility permission.");
  }
  Result<SecretString> password = co_await passwordFor(device);
  if (!password) co_return password.error();
  // The password lives in this coroutine's frame, so the string passed on stays valid while the
  // typing is awaited.
  bool unlocked = co_await screen_.typePassword(password->str());
  if (unlocked) co_return CommandResponse{true, false, "Unlocked"};
  co_return CommandResponse{false, true, "Typed the password, but the Mac is still locked"};
}

Task<CommandResponse> AppModel::lock() {
  bool locked = co_await screen_.lockScreen();
  if (locked) co_return CommandResponse{true, true, "Locked"};
  co_return CommandResponse{false, false, "Couldn't lock the Mac"};
}

std::vector<Approval> AppModel::waitingApprovals() const {
  const Time now = p_.loop.now();
  std::vector<Approval> waiting;
  for (const auto& [id, pending] : approvals_) {
    // Entries that are answered or past their deadline can still be in approvals_, so they are
    // skipped here. The deadline itself no longer counts as waiting.
    if (pending->answered || !(now < pending->deadline)) continue;
    Approval a = pending->approval;
    a.expiresIn = secondsLeft(now, pending->deadline);
    waiting.push_back(std::move(a));
  }
  // The dialog's offer last.
  if (dialogRequest_ && !dialogRequest_->answered && now < dialogRequest_->deadline) {
    Approval a = dialogRequest_->approval;
    a.expiresIn = secondsLeft(now, dialogRequest_->deadline);
    waiting.push_back(std::move(a));
  }
  return waiting;
}

void AppModel::sendCard() {
  std::vector<std::string> cards;
  for (const MacDevice& d : devices_) {
    // Two phones with the same card id give one entry, and a record without a valid id gives none.
    if (phone::validCardId(d.cardId) &&
        std::find(cards.begin(), cards.end(), d.cardId) == cards.end()) {
      cards.push_back(d.cardId);
    }
  }
  if (cards.empty()) {
    // Forgotten, so that the first card after a phone registers again is sent even if it equals
    // the last one.
    sentCard_.reset();
    return;
  }
  if (!relayState_.isConnected()) return;
  // Cards and approvals are sorted so that a mere change of order does not look like a new card.
  std::sort(cards.begin(), cards.end());
  std::vector<Approval> waiting = waitingApprovals();
  std::sort(waiting.begin(), waiting.end(),
            [](const Approval& a, const Approval& b) { return a.id < b.id; });
  RelayCard card;
  card.card.cards = std::move(cards);
  card.card.locked = screen_.isLocked();
  for (const Approval& a : waiting) {
    card.card.approvals.push_back(CardWaiting{a.detail, a.expiresIn, a.id, a.title});
  }
  // Works on copies with the countdown zeroed: a wait falling from 30 to 29 s is no reason to
  // send, but the card that does go out keeps the real seconds.
  auto withoutCountdown = [](RelayCard c) {
    for (CardWaiting& w : c.card.approvals) w.expiresIn = 0;
    return c;
  };
  if (sentCard_ && withoutCountdown(*sentCard_) == withoutCountdown(card)) return;
  // Recorded before the send finishes, so that another call in the meantime does not send the same
  // card twice.
  sentCard_ = card;
  // Everything comes in as a parameter because parameters are copied into the coroutine frame,
  // while captures would vanish with the temporary lambda.
  spawn(p_.loop, [](AppModel* self, std::weak_ptr<int> alive, RelayCard sending) -> Task<void> {
    bool sent = false;
    if (self->connection_) sent = co_await self->connection_->send(sending.toJSON());
    // The model may have gone during the send, so self must not be touched before this check.
    if (alive.expired()) co_return;
    // A failed card is forgotten so that the next call tries again, unless a newer card has taken
    // its place meanwhile.
    if (!sent && self->sentCard_ == sending) self->sentCard_.reset();
  }(this, alive_, std::move(card)));
}

}  // namespace qm::mac
