/*
 * Carries out what a phone asks for and turns each outcome into a status and a JSON body. A
 * request is routed by path and parsed; a lock, unlock, status or wait command is then verified
 * against a copy of the device list, admitted one at a time, and acted on. Locking and unlocking
 * poll the screen until the change shows or time runs out. State is changed and saved under mu_,
 * while screen calls and most logging wait until it is released. Slow sealing after a pairing runs
 * on a background thread, which the destructor joins.
 */
#include "linux/agent/agent.h"

#include <cstdio>
#include <utility>

#include "base/encoding.h"
#include "base/user.h"
#include "core/wait.h"

namespace qm {

const ErrorType requestError{"requestError"};

Error newRequestError(int status, std::string message) {
  return Error::typed(requestError, std::move(message), status);
}

namespace {

// The two id checks below differ in `upperToo`: "AB" can be part of a push token but not of a card
// id.
bool isHex(char c, bool upperToo) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (upperToo && c >= 'A' && c <= 'F');
}

constexpr std::string_view kNotFound = "Not found.";
constexpr std::string_view kBadRequest = "Bad request.";
constexpr std::string_view kBusy = "Your computer is still busy with the previous request.";
constexpr std::string_view kPasswordOutOfDate =
    "The saved password is out of date. Run `quillmoor-agent set-password` again.";
constexpr Duration kLockWait = std::chrono::seconds(4);
constexpr Duration kUnlockWait = std::chrono::seconds(6);
constexpr Duration kPollInterval = std::chrono::milliseconds(250);

std::string errorBody(std::string_view text) { return ErrorResponse{std::string(text)}.toJSON(); }

// Brings the handlers' different record types to one form, so that answerFor can treat them alike.
// An error passes through unchanged.
template <typename T>
Result<std::string> encode(const Result<T>& r) {
  if (!r) return r.error();
  return r->toJSON();
}

}  // namespace

// An odd number of digits passes too: 65 are accepted, 63 and 201 are not. The empty string fails
// here, so hello tests for it separately.
bool pushTokenValid(std::string_view token) {
  if (token.size() < 64 || token.size() > 200) return false;
  for (char c : token) {
    if (!isHex(c, true)) return false;
  }
  return true;
}

bool cardIdValid(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!isHex(c, false)) return false;
  }
  return true;
}

// --- WakeSignal -----------------------------------------------------------

void WakeSignal::notify() {
  {
    // The flag is set under the lock so that a reader cannot miss it between testing it and going
    // to sleep. The lock is released before notify_one, so the woken thread need not wait for it.
    std::lock_guard<std::mutex> lock(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool WakeSignal::tryTake() {
  std::lock_guard<std::mutex> lock(mu_);
  // Reads and clears in one step under the lock. Three notifies before this call give one true,
  // then false.
  return std::exchange(pending_, false);
}

bool WakeSignal::waitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return pending_; });
  // The flag decides the answer, not the outcome of the wait: a wake-up that arrives just as the
  // time runs out is still taken rather than left for the next call.
  return std::exchange(pending_, false);
}

bool WakeSignal::waitUntil(const Clock& clock, Time deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  clock.waitUntil(lock, cv_, deadline, [this] { return pending_; });
  return std::exchange(pending_, false);
}

// --- Agent ------------------------------------------------------------------

Agent::Agent(State state, Screen& screen, PasswordStore& passwords, Options options)
    : clock_(options.clock != nullptr ? *options.clock : SystemClock::instance()),
      fs_(options.fs != nullptr ? *options.fs : RealFileSystem::instance()),
      log_(options.log ? std::move(options.log) : LogSink(logToStderr)),
      userName_(options.userName.empty() ? username() : std::move(options.userName)),
      screen_(screen),
      passwords_(passwords),
      auth_(state.machineId, clock_),
      state_(std::move(state)),
      approvalTimes_(options.approvalTimes) {}

// Background tasks use this object, so they must end before its members are destroyed. Destroying
// a std::thread that is still joinable would also terminate the program.
Agent::~Agent() { waitBackground(); }

Agent::Answer Agent::handle(std::string_view path, std::string_view body) {
  if (path == "/v1/pair") return answerFor(encode(pair(body)));
  if (path == "/v1/hello") return answerFor(encode(hello(body)));
  if (path == "/v1/command") return answerFor(encode(command(body)));
  return {404, errorBody(kNotFound)};
}

// An empty result sends the caller to handle with the same body. That includes a command that
// doesn't parse, so its 400 comes from there.
std::optional<Agent::Answer> Agent::answerAtOnce(std::string_view path, std::string_view body) {
  if (path == "/v1/hello") return answerFor(encode(hello(body)));
  if (path != "/v1/command") return std::nullopt;
  // Read before anything is checked, so that a command declined here keeps
  // its nonce for the worker that carries it out. A status that hands over
  // a password key seals the password with the keyring's help, which can
  // take seconds.
  auto request = CommandRequest::fromJSON(body);
  if (!request || request->action != action::status || !request->passwordKey.empty()) {
    return std::nullopt;
  }
  // The request is already parsed, so it goes in as it is. It still passes carryOut's busy check:
  // a status that arrives during an unlock is answered 409.
  return answerFor(encode(command(*request)));
}

// Tries the two known error families in turn; an error in neither gets a fixed sentence and is not
// logged. For example, newRequestError(409, kBusy) becomes status 409 with the busy sentence as
// its body, while an authError becomes 403.
Agent::Answer Agent::answerFor(Result<std::string> answer) {
  if (answer) return {200, std::move(*answer)};
  const Error& err = answer.error();
  if (auto rejected = err.find(authError)) {
    log("Rejected a request: " + rejected->message());
    return {403, errorBody(rejected->message())};
  }
  if (auto refused = err.find(requestError)) {
    log(refused->message());
    return {refused->code(), errorBody(refused->message())};
  }
  // Unparsable bodies and the like: the phone learns nothing more, and a
  // peer sending garbage cannot fill the log.
  return {400, errorBody(kBadRequest)};
}

// Completes the pairing first, then puts the device into the state and saves it. The phone gets a
// success only once the save has worked.
Result<PairResponse> Agent::pair(std::string_view body) {
  auto request = PairRequest::fromJSON(body);
  if (!request) return request.error();
  auto device = auth_.completePairing(request->deviceId, request->deviceName, request->publicKey,
                                      request->proof, request->passwordKey);
  if (!device) return device.error();

  PairResponse answer;
  {
    // Sealed copies change below, so password work must be kept out as well. This lock has to come
    // before mu_; the opposite order could deadlock with a thread that holds passwordMu_ and waits
    // for mu_.
    std::lock_guard<std::mutex> passwordLock(passwordMu_);
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<PairedDevice> old = state_.devices;
    std::vector<PairedDevice> next;
    next.reserve(old.size() + 1);
    // Leaves out an entry with the same id, so pairing again replaces the phone instead of listing
    // it twice. With A and B paired, a new pairing of A gives B, A.
    for (const PairedDevice& d : old) {
      if (d.id != device->id) next.push_back(d);
    }
    next.push_back(*device);
    state_.devices = std::move(next);
    // A re-paired phone has a new key: its old sealed copy is useless.
    std::optional<SealedPassword> removed;
    if (auto it = state_.sealedPasswords.find(device->id); it != state_.sealedPasswords.end()) {
      removed = std::move(it->second);
      state_.sealedPasswords.erase(it);
    }
    if (Status s = saveLocked(); !s) {
      // Puts back both the list and the sealed copy, so that a pairing reported as failed leaves
      // nothing behind in memory for a later save to write.
      state_.devices = std::move(old);
      if (removed) state_.sealedPasswords[device->id] = std::move(*removed);
      return newRequestError(500, "Couldn't save the pairing: " + s.error().message());
    }
    answer.machineId = state_.machineId;
    answer.machineName = state_.machineName;
  }
  log("Paired " + device->name);
  if (!device->passwordKey.empty()) {
    // Sealing reads the keyring, which can be slow, so the answer doesn't wait for it. Both locks
    // taken above are free by now, and the task takes passwordMu_ itself because sealFromKeyring
    // requires it.
    startBackground([this] {
      std::lock_guard<std::mutex> passwordLock(passwordMu_);
      sealFromKeyring();
    });
  }
  return answer;
}

Result<HelloResponse> Agent::hello(std::string_view body) {
  auto request = HelloRequest::fromJSON(body);
  if (!request) return request.error();

  HelloResponse answer;
  // These carry what was found out of the locked block, because logging, screen calls and nonces
  // come after mu_ is released. `device` points into state_.devices and must not be used beyond
  // the block.
  bool known = false;
  bool hasPasswordKey = false;
  bool cardIdChanged = false;
  std::optional<SealedPassword> sealed;
  std::optional<Error> saveError;
  {
    std::lock_guard<std::mutex> lock(mu_);
    PairedDevice* device = nullptr;
    for (PairedDevice& d : state_.devices) {
      if (d.id == request->deviceId) {
        device = &d;
        break;
      }
    }
    if (device != nullptr) {
      known = true;
      bool changed = false;
      // An absent token keeps the stored one, an empty token clears it, and a malformed one is
      // ignored without an error. An unchanged token causes no save.
      if (request->pushToken && *request->pushToken != device->pushToken &&
          (request->pushToken->empty() || pushTokenValid(*request->pushToken))) {
        device->pushToken = *request->pushToken;
        changed = true;
      }
      // Follows the push token's rules, but a change must also wake the card task, which is done
      // once mu_ is free.
      if (request->cardId && *request->cardId != device->cardId &&
          (request->cardId->empty() || cardIdValid(*request->cardId))) {
        device->cardId = *request->cardId;
        changed = cardIdChanged = true;
      }
      if (changed) {
        // The change stays in memory; the next save writes it.
        if (Status s = saveLocked(); !s) saveError = s.error();
      }
      hasPasswordKey = !device->passwordKey.empty();
      if (auto it = state_.sealedPasswords.find(device->id); it != state_.sealedPasswords.end()) {
        sealed = it->second;
      }
    }
    answer.machineId = state_.machineId;
    answer.machineName = state_.machineName;
  }
  if (saveError) log("Couldn't save state: " + saveError->message());
  if (!known) return authErrors::unknownDevice;
  if (cardIdChanged) cardChanged();

  answer.approvals = waitingApprovals();
  // A key is asked for only when it would be of use: the phone has none stored and this screen
  // can't be unlocked without a password.
  answer.wantsPasswordKey = !hasPasswordKey && screen_.needsPassword();
  answer.approvalWait = approvalWait();
  // A phone with a sealed copy gets a session key along with its nonce. When the command comes
  // back, verify returns the private session key, and unlock passes it to savedPassword to open
  // the copy.
  if (sealed) {
    auto issued = auth_.issueNonceWithSession(request->deviceId);
    if (!issued) return issued.error();
    answer.nonce = std::move(issued->nonce);
    answer.sealedPassword =
        SealedPasswordChallenge{base64Encode(sealed->key), base64Encode(issued->sessionKey)};
  } else {
    answer.nonce = auth_.issueNonce(request->deviceId);
  }
  // A lock state that can't be read doesn't fail the hello; the field just keeps its initial
  // value.
  if (auto locked = screen_.isLocked()) answer.locked = *locked;
  return answer;
}

Result<CommandResponse> Agent::command(std::string_view body) {
  auto request = CommandRequest::fromJSON(body);
  if (!request) return request.error();
  return command(*request);
}

Result<CommandResponse> Agent::command(const CommandRequest& request) {
  // Approvals leave here, before carryOut, so its busy check does not refuse them while an unlock
  // is still polling.
  if (request.action == action::approve || request.action == action::deny) {
    return answerApproval(request);
  }

  std::vector<PairedDevice> devices;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Verification works on a copy, so mu_ isn't held during it. The phone may therefore be
    // unpaired in the meantime, which markUsed allows for.
    devices = state_.devices;
  }
  auto verified = auth_.verify(devices, request);
  if (!verified) return verified.error();

  Result<CommandResponse> result = carryOut(*verified, request);
  // Whatever became of the command, busy refusals included: the phone may
  // not get another chance soon to hand over its key.
  if (!request.passwordKey.empty() && request.action != action::setWait) {
    registerPasswordKey(request.passwordKey, verified->device);
  }
  return result;
}

// Admits one command at a time and refuses a second with 409 instead of queueing it. A flag does
// this rather than mu_, because an action can poll for seconds and mu_ must stay free for hellos
// and state reads.
Result<CommandResponse> Agent::carryOut(const Authenticator::Verified& verified,
                                        const CommandRequest& request) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (busy_) return newRequestError(409, std::string(kBusy));
    busy_ = true;
  }
  Result<CommandResponse> result = carryOutAction(verified, request);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Each return in carryOutAction leads back here. An early return between setting and clearing
    // the flag would leave every later command refused as busy.
    busy_ = false;
  }
  return result;
}

Result<CommandResponse> Agent::carryOutAction(const Authenticator::Verified& verified,
                                              const CommandRequest& request) {
  const PairedDevice& device = verified.device;
  Result<CommandResponse> outcome = CommandResponse{};
  if (request.action == action::lock) {
    outcome = lock();
  } else if (request.action == action::unlock) {
    outcome = unlock(verified.session, device, request);
  } else if (request.action == action::status) {
    // Status returns from its own branch: it marks the device as used, but writes no log line and
    // doesn't wake the card task, since nothing has changed.
    auto locked = screen_.isLocked();
    if (!locked) {
      return newRequestError(500, "Couldn't read the lock state: " + locked.error().message());
    }
    markUsed(device.id);
    return CommandResponse{true, *locked, *locked ? "Locked" : "Unlocked"};
  } else if (request.action == action::setWait) {
    if (Status s = setApprovalWait(request.wait); !s) return s.error();
    std::string words = describeApprovalWait(request.wait);
    log(device.name + " set approvals to wait " + words);
    outcome = CommandResponse{true, false, "Approvals wait " + words};
  } else {
    return newRequestError(400, "Unknown action.");
  }
  // Only an error stops here. An answer with ok false, such as a screen that didn't lock in time,
  // still counts as use, is logged and wakes the card task.
  if (!outcome) return outcome;
  markUsed(device.id);
  log(device.name + ": " + outcome->message);
  cardChanged();
  return outcome;
}

CommandResponse Agent::lock() {
  // Takes the short cut only when the state was read and is locked. If reading fails, the lock is
  // attempted anyway.
  if (auto locked = screen_.isLocked(); locked && *locked) {
    return {true, true, "Already locked"};
  }
  if (Status s = screen_.lock(); !s) return {false, false, "Couldn't lock: " + s.error().message()};
  // Success from lock() means only that the screen was asked, so the state is polled to learn
  // whether it really locked. A failed read counts as not yet.
  bool seen = waitFor(kLockWait, [this] {
    auto locked = screen_.isLocked();
    return locked && *locked;
  });
  if (seen) return {true, true, "Locked"};
  return {false, false, "Asked to lock, but the screen didn't lock"};
}

// Reads the lock state, obtains and checks the password if the backend needs one, then asks for
// the unlock and polls for it. Problems before the attempt are errors with a status; a failed
// attempt is an ordinary answer with ok false.
Result<CommandResponse> Agent::unlock(const std::optional<EcKey>& session,
                                      const PairedDevice& device, const CommandRequest& request) {
  auto locked = screen_.isLocked();
  if (!locked) {
    return newRequestError(500, "Couldn't read the lock state: " + locked.error().message());
  }
  if (!*locked) {
    screen_.wake();
    return CommandResponse{true, false, "Already unlocked"};
  }

  std::optional<SavedPassword> saved;
  if (screen_.needsPassword()) {
    auto got = savedPassword(session, device, request);
    if (!got) return got.error();
    // Only a definite "wrong" stops the unlock, before the screen is given the password. Any other
    // result of the check goes ahead.
    if (passwords_.check(got->password) == passwordCheck::wrong) {
      return newRequestError(409, std::string(kPasswordOutOfDate));
    }
    saved = std::move(*got);
  }
  // An lvalue to stand in for the missing password: both arms of the conditional below are then
  // lvalues, and the saved secret is passed by reference without a temporary copy.
  static const SecretString kNoPassword;
  Status asked = screen_.unlock(saved ? saved->password : kNoPassword);
  if (!asked) {
    // The password wasn't found wrong, so sealing it to the phones is still worthwhile although
    // the unlock failed.
    if (saved) afterUnlock(*saved, device);
    return CommandResponse{false, true, "Couldn't unlock: " + asked.error().message()};
  }
  bool seen = waitFor(kUnlockWait, [this] {
    auto isLocked = screen_.isLocked();
    return isLocked && !*isLocked;
  });
  // Runs after the polling, whether or not the unlock was seen, so that its work takes nothing
  // from the 6 s.
  if (saved) afterUnlock(*saved, device);
  if (seen) return CommandResponse{true, false, "Unlocked"};
  return CommandResponse{false, true, "Tried to unlock, but the screen is still locked"};
}

// The condition is tested before the clock, so even a zero limit gets one try, and a change during
// the last sleep is still seen. With a 4 s limit and a clock that moves only in the sleeps, it is
// tested at 0, 0.25 and so on up to 4.25 s, 18 times: at exactly 4 s the deadline has not yet
// passed.
bool Agent::waitFor(Duration limit, const std::function<bool()>& condition) {
  const Time deadline = clock_.now() + limit;
  for (;;) {
    if (condition()) return true;
    if (clock_.now() > deadline) return false;
    clock_.sleep(kPollInterval);
  }
}

void Agent::markUsed(const std::string& deviceId) {
  std::optional<Error> failed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Time now = clock_.now();
    bool found = false;
    for (PairedDevice& d : state_.devices) {
      if (d.id == deviceId) {
        d.lastUsedAt = now;
        found = true;
      }
    }
    // The phone may have been unpaired while its command ran; then there is nothing to mark and
    // nothing to save.
    if (found) {
      if (Status s = saveLocked(); !s) failed = s.error();
    }
  }
  if (failed) log("Couldn't save state: " + failed->message());
}

void Agent::setRelayStatus(std::string status) {
  std::lock_guard<std::mutex> lock(mu_);
  relayStatus_ = std::move(status);
}

std::string Agent::relayStatus() const {
  std::lock_guard<std::mutex> lock(mu_);
  return relayStatus_;
}

void Agent::setRelaySender(RelaySender sender) {
  std::lock_guard<std::mutex> lock(mu_);
  toRelay_ = std::move(sender);
}

void Agent::setRelayPoster(RelayPoster poster) {
  std::lock_guard<std::mutex> lock(mu_);
  postToRelay_ = std::move(poster);
}

// Hands out a copy, so the caller can write to the relay without holding mu_. The copy may be out
// of date by the time it is called.
RelaySender Agent::relaySender() const {
  std::lock_guard<std::mutex> lock(mu_);
  return toRelay_;
}

void Agent::cardChanged() { cardSignal_.notify(); }

// Takes the threads out under the lock but joins them without it, because a running task may
// itself call startBackground and would otherwise block forever. The loop repeats until a pass
// finds none, which catches tasks started meanwhile. A background task must not call this, as it
// could try to join itself.
void Agent::waitBackground() {
  for (;;) {
    std::vector<std::thread> running;
    {
      std::lock_guard<std::mutex> lock(backgroundMu_);
      running.swap(background_);
    }
    if (running.empty()) return;
    for (std::thread& t : running) t.join();
  }
}

// A finished thread stays in the list until waitBackground joins it.
void Agent::startBackground(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(backgroundMu_);
  background_.emplace_back(std::move(task));
}

State Agent::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

uint64_t Agent::passwordGeneration() const {
  std::lock_guard<std::mutex> lock(mu_);
  return passwordGeneration_;
}

// Writes the state with mu_ already held by the caller, so no other thread can change it halfway.
// It must not lock mu_ itself: the mutex isn't recursive.
Status Agent::saveLocked() { return state_.save(fs_); }

}  // namespace qm
