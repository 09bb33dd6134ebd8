/*
 * Holds the Mac app's state and ties the relay connection, pairing, saved settings, power
 * assertion and log together on one event loop. The constructor loads identity and settings;
 * start() then opens the connection and the control socket and starts two periodic tasks, one
 * refreshing state and one checking dialogs and sending the card. Nothing may block the loop's
 * thread, so waiting is done by coroutines. The tasks written here carry a weak pointer to alive_
 * and test it before they go on using the model. Setters write their value to the defaults, from
 * which the next launch reads it.
 */
#include "Mac/App/app_model.h"

#include <algorithm>
#include <utility>

#include "AppCore/brand.h"
#include "base/unicode.h"
#include "core/state.h"
#include "core/wait.h"

namespace qm::mac {

const ErrorType requestError{"requestError"};

Error newRequestError(int status, std::string message) {
  return Error::typed(requestError, std::move(message), status);
}

void AppModel::LoopClock::sleep(Duration) const { fatal("the model never blocks its thread"); }

bool AppModel::LoopClock::waitUntil(std::unique_lock<std::mutex>&, std::condition_variable&, Time,
                                    const std::function<bool()>&) const {
  fatal("the model never blocks its thread");
}

namespace {

// What Foundation's URL(string:) refuses outright: nothing, spaces and
// control characters.
bool parsesAsURL(std::string_view s) {
  if (s.empty()) return false;
  // The bytes are taken as unsigned so that non-ASCII text passes: as a signed char, 0xC3 would be
  // -61 and count as a control character.
  return std::none_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
}

}  // namespace

AppModel::AppModel(Platform& platform)
    : p_(platform),
      clock_(platform.loop),
      items_(platform.keychain, platform.system),
      screen_(platform.loop, platform.session, platform.events),
      passwordDialog_(platform.loop, platform.accessibility) {
  machineName_ = p_.system.computerName();
  if (machineName_.empty()) machineName_ = p_.system.hostLocalizedName();
  if (machineName_.empty()) machineName_ = "Mac";
  hasPassword_ = items_.itemExists(kPasswordItem);
  trustedDeviceIds_ = loadTrustedIds();
  hasEventAccess_ = p_.events.postEventAccess();
  launchAtLogin_ = p_.loginItem.enabled();

  // The id is created once and then kept, because pairing invites carry it and the relay
  // connection is opened under it. An empty stored id counts as none.
  if (auto id = p_.defaults.string(defaultsKey::machineId); id && !id->empty()) {
    machineId_ = *id;
  } else {
    machineId_ = randomUUID();
    p_.defaults.setString(defaultsKey::machineId, machineId_);
  }
  auto relay = p_.defaults.string(defaultsKey::relayURL);
  // A stored address that doesn't parse is passed over for the built-in one, but stays in the
  // defaults as it is.
  relay_ = relay && parsesAsURL(*relay) ? *relay : Brand::relay();
  if (auto data = p_.defaults.data(defaultsKey::pairedDevices)) {
    if (auto decoded = decodeDevices(*data)) devices_ = std::move(*decoded);
  }
  // A setting that was never stored counts as on, here and for the password dialogs.
  keepAwakeOnPower_ = p_.defaults.boolean(defaultsKey::keepAwakeOnPower).value_or(true);
  fillsPasswordDialogs_ = p_.defaults.boolean(defaultsKey::fillsPasswordDialogs).value_or(true);
  auto wait = p_.defaults.integer(defaultsKey::approvalWait);
  approvalWait_ = wait && isApprovalWait(*wait) ? *wait : kDefaultApprovalWait;
  // Comes after the id has been settled above, since the authenticator is built with it.
  authenticator_ = std::make_unique<Authenticator>(machineId_, clock_, AuthProfile::kMac);
}

AppModel::~AppModel() {
  // Comes first, so that the weak pointers held by sleeping tasks expire and those tasks return
  // when they wake instead of touching the model.
  alive_.reset();
  // Conversations and approves still waiting are dropped, not resumed: they
  // would run on a model that is gone.
  for (auto& [id, pending] : approvals_) {
    pending->finished = true;
    pending->events.abandon();
    pending->verdict.abandon();
  }
}

void AppModel::start() {
  // A second run would start a second pair of periodic tasks.
  if (started_) return;
  started_ = true;
  connectRelay();
  startControlSocket();
  // The login item is switched on at the first launch only. Without the stored flag, each launch
  // would undo a user's choice to turn it off.
  if (!p_.defaults.boolean(defaultsKey::didSetUpLoginItem).value_or(false)) {
    p_.defaults.setBoolean(defaultsKey::didSetUpLoginItem, true);
    setLaunchAtLogin(true);
  }
  spawn(p_.loop, verifySavedPassword());
  refresh();
  // The model and the weak pointer are parameters, not captures. A coroutine copies its parameters
  // into its own frame, while captures stay in the lambda object, which is gone once this
  // statement ends and long before the first sleep is over.
  spawn(p_.loop, [](AppModel* self, std::weak_ptr<int> alive) -> Task<void> {
    for (;;) {
      co_await self->p_.loop.sleep(kRefreshInterval);
      if (alive.expired()) co_return;
      self->refresh();
    }
  }(this, alive_));
  spawn(p_.loop, [](AppModel* self, std::weak_ptr<int> alive) -> Task<void> {
    for (;;) {
      co_await self->p_.loop.sleep(kCardInterval);
      if (alive.expired()) co_return;
      self->checkDialogs();
      self->sendCard();
    }
  }(this, alive_));
}

void AppModel::onWake() {
  // Connects whatever the last known state says, unlike onNetworkSatisfied. The pointer is null
  // until connectRelay has obtained a secret.
  if (connection_) connection_->connect();
}

void AppModel::onNetworkSatisfied() {
  spawn(p_.loop, [](AppModel* self, std::weak_ptr<int> alive) -> Task<void> {
    if (alive.expired()) co_return;
    // The state is read when the task runs, not when the notice arrives, and a connection that is
    // up by then is left alone.
    if (self->connection_ && !self->connection_->state().isConnected()) {
      self->connection_->connect();
    }
  }(this, alive_));
}

void AppModel::connectRelay() {
  // Makes the call repeatable: a delayed retry that finds a connection already made does nothing.
  if (connection_) return;
  std::optional<std::string> secret = relaySecret();
  if (!secret) {
    relayState_ = RelayState::offline("couldn't read its relay secret from the keychain");
    spawn(p_.loop, [](AppModel* self, std::weak_ptr<int> alive) -> Task<void> {
      co_await self->p_.loop.sleep(kSecretRetry);
      if (alive.expired()) co_return;
      self->connectRelay();
    }(this, alive_));
    return;
  }
  // The handler outlives no request it starts: each runs as its own task
  // with copies of what it needs.
  auto answer = [](AppModel* self, std::weak_ptr<int> alive, std::string path,
                   std::string body) -> Task<RelayConnection::Answer> {
    // A request that arrives as the model goes away gets a 503 instead of reaching handleRequest.
    if (alive.expired()) co_return RelayConnection::Answer{503, {}};
    Answer a = co_await self->handleRequest(std::move(path), std::move(body));
    co_return RelayConnection::Answer{a.status, std::move(a.body)};
  };
  connection_ = std::make_unique<RelayConnection>(
      p_.loop, p_.webSockets, relay_, machineId_, std::move(*secret),
      [this, answer, alive = std::weak_ptr<int>(alive_)](std::string path, std::string body) {
        return answer(this, alive, std::move(path), std::move(body));
      });
  // Set before connect(), so that the first change of state is not missed.
  connection_->onStateChange = [this](const RelayState& state) { onStateChange(state); };
  connection_->connect();
}

void AppModel::onStateChange(const RelayState& state) {
  relayState_ = state;
  // Cleared on every change and before sendCard, so a new connection starts with no card counted
  // as sent.
  sentCard_.reset();
  if (state.isConnected()) sendCard();
}

// Returns the stored secret, or creates one only when the keychain says there is none. A read
// error must not lead there, since writing a new secret could replace one that is merely
// unreadable for now. On nullopt, connectRelay tries again after kSecretRetry.
std::optional<std::string> AppModel::relaySecret() {
  ReadItem item = items_.readItem(kSecretItem);
  switch (item.kind) {
    case ReadItem::Kind::kFound:
      if (!unicode::validUTF8(item.value)) return std::nullopt;
      return std::move(item.value);
    case ReadItem::Kind::kError:
      appendLog("Couldn't read the relay secret from the keychain (error " +
                    std::to_string(item.status) + "). Trying again.",
                true);
      return std::nullopt;
    case ReadItem::Kind::kNotFound:
      break;
  }
  std::string secret = randomToken(32);
  // The secret is used only once it is saved; otherwise the next launch would find none and come
  // up with a different one.
  if (Status s = items_.writeItem(secret, kSecretItem, std::string(Brand::name) + ": relay secret");
      !s) {
    appendLog("Couldn't save the relay secret in the keychain: " + s.error().message(), true);
    return std::nullopt;
  }
  return secret;
}

void AppModel::refresh() {
  if (bool access = p_.events.postEventAccess(); access != hasEventAccess_) {
    hasEventAccess_ = access;
  }
  if (bool enabled = p_.loginItem.enabled(); enabled != launchAtLogin_) launchAtLogin_ = enabled;
  // Expiry is noticed by polling, so the invite is withdrawn at the first refresh after its time,
  // not at the exact moment.
  if (pairingExpiresAt_ && *pairingExpiresAt_ < p_.loop.now()) stopPairing();
  updateSleepAssertion();
  // Called last, so that the listener sees the values updated above.
  if (onRefresh) onRefresh();
}

void AppModel::appendLog(std::string text, bool isError) {
  log_.push_front(LogEntry{randomUUID(), p_.loop.now(), std::move(text), isError});
  while (log_.size() > kMaxLog) log_.pop_back();
  // The newest entry is at the front and trimming takes from the back, so front() is the entry
  // just added as long as kMaxLog is at least 1.
  if (onLog) onLog(log_.front());
}

void AppModel::startPairing() {
  Authenticator::Pairing pairing = authenticator_->startPairing();
  PairingInvite invite;
  invite.v = 2;
  invite.machineId = machineId_;
  invite.machineName = machineName_;
  invite.platform = "macOS";
  invite.relay = relay_;
  invite.token = pairing.token;
  invite_ = std::move(invite);
  // Set together with invite_ and cleared together with it in stopPairing; refresh relies on this
  // time to end the pairing.
  pairingExpiresAt_ = pairing.expires;
}

void AppModel::stopPairing() {
  authenticator_->cancelPairing();
  invite_.reset();
  pairingExpiresAt_.reset();
}

void AppModel::saveDevices() {
  std::optional<std::string> encoded = encodeDevices(devices_);
  if (!encoded) {
    // Clearing the key would lose every pairing at the next launch; the
    // stored list stays as it was.
    appendLog("Couldn't save the list of paired iPhones", true);
    return;
  }
  p_.defaults.setData(defaultsKey::pairedDevices, *encoded);
}

void AppModel::touchDevice(std::string_view deviceId) {
  bool found = false;
  for (MacDevice& d : devices_) {
    if (d.id == deviceId) {
      d.lastUsedAt = p_.loop.now();
      found = true;
      break;
    }
  }
  // An unknown id changes nothing, so the list isn't encoded and stored again.
  if (found) saveDevices();
}

bool AppModel::needsAttention() const {
  return !(hasPassword_ && hasEventAccess_ && !devices_.empty() && relayState_.isConnected());
}

void AppModel::setKeepAwakeOnPower(bool on) {
  keepAwakeOnPower_ = on;
  p_.defaults.setBoolean(defaultsKey::keepAwakeOnPower, on);
  updateSleepAssertion();
}

void AppModel::setFillsPasswordDialogs(bool on) {
  fillsPasswordDialogs_ = on;
  p_.defaults.setBoolean(defaultsKey::fillsPasswordDialogs, on);
}

// Expects a value that isApprovalWait accepts; the constructor replaces any other with the default
// at the next launch.
void AppModel::setApprovalWait(int64_t seconds) {
  approvalWait_ = seconds;
  p_.defaults.setInteger(defaultsKey::approvalWait, seconds);
}

bool AppModel::onACPower() const {
  // A Mac that reports no power source at all is a desktop on mains.
  return p_.power.providingSourceType().value_or("AC Power") == "AC Power";
}

// Brings the assertion in line with the setting and the power source. It can be called at any
// time, from refresh or the setter, because it holds at most one assertion and releases it when
// either condition ends.
void AppModel::updateSleepAssertion() {
  if (!keepAwakeOnPower_ || !onACPower()) {
    if (sleepAssertion_) {
      p_.power.releaseAssertion(*sleepAssertion_);
      sleepAssertion_.reset();
    }
    return;
  }
  if (sleepAssertion_) return;
  Power::Created created = p_.power.createAssertion(
      kAssertionType, kAssertionOn,
      std::string(Brand::name) + " keeps this Mac reachable so your iPhone can unlock it");
  // The id is kept only on success. After a failure sleepAssertion_ stays empty, so the next
  // refresh tries again.
  if (created.result == 0) sleepAssertion_ = created.id;
}

void AppModel::setLaunchAtLogin(bool enable) {
  if (Status s = p_.loginItem.setRegistered(enable); !s) {
    appendLog("Couldn't change the login item: " + s.error().message(), true);
  }
  // Read back from the system instead of taken from the argument, so a failed change leaves the
  // real state on show.
  launchAtLogin_ = p_.loginItem.enabled();
}

std::vector<std::string> AppModel::allDeviceIds() const {
  std::vector<std::string> ids;
  for (const MacDevice& d : devices_) ids.push_back(d.id);
  return ids;
}

}  // namespace qm::mac
