/*
 * Backs the core's platform interfaces with state that tests can steer and inspect. Defaults and
 * keychain items are loaded from a JSON file once, in open(), and the whole file is rewritten
 * after a change made through the methods; without a path they live in memory only. The lock
 * screen is a small state machine fed by posted events: a first event shows the field, later keys
 * edit it, and Return compares it with the password held by the shared account. Delayed locks and
 * unlocks are tasks on the main loop, so they take effect only as that loop runs.
 */
#include "Mac/Sim/sim_platform.h"

#include <unistd.h>

#include <utility>

#include "Mac/App/screen.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "core/json.h"

namespace qm::mac {

namespace {

// Both files are small; anything larger is not ours.
constexpr size_t kMaxFile = 4 * 1024 * 1024;

// Has three outcomes: an error, an empty optional when there is no file yet, or the parsed value.
// A file holding just `null` is a present value, so the callers refuse it instead of starting
// empty.
Result<std::optional<json::value>> readJSONFile(const std::string& path) {
  if (!pathExists(path)) return std::optional<json::value>();
  Result<std::string> text = readFileAtMost(path, kMaxFile);
  if (!text) return text.error();
  Result<json::value> v = json::parse(*text);
  if (!v) return Error::wrap("reading " + path, v.error());
  return std::optional<json::value>(std::move(*v));
}

// An empty path means memory only. A failed write ends the process, since the defaults' setters
// return nothing and could not report it.
void writeJSONFile(const std::string& path, const json::value& v) {
  if (path.empty()) return;
  Status s = writeFileAtomically(RealFileSystem::instance(), path, json::indented(v) + "\n", 0600,
                                 TempName::suffix);
  if (!s) fatal("the simulated Mac cannot write " + path + ": " + s.error().message());
}

}  // namespace

// --- SimDefaults ---------------------------------------------------------------

Result<std::unique_ptr<SimDefaults>> SimDefaults::open(std::string path) {
  auto d = std::make_unique<SimDefaults>();
  Result<std::optional<json::value>> v = readJSONFile(path);
  if (!v) return v.error();
  if (*v) {
    if (!(*v)->is_object()) return Error::make(path + " does not hold a JSON object");
    // Filled directly rather than through setRaw(), which would save after each key.
    d->values_ = (*v)->get_object();
  }
  // Moved last because the error messages above still need the path.
  d->path_ = std::move(path);
  return d;
}

const json::value* SimDefaults::raw(std::string_view key) const { return values_.if_contains(key); }

// The typed setters all end here, so a change and its save cannot come apart.
void SimDefaults::setRaw(std::string_view key, json::value value) {
  values_[key] = std::move(value);
  save();
}

std::optional<std::string> SimDefaults::string(std::string_view key) const {
  const json::value* v = raw(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<bool> SimDefaults::boolean(std::string_view key) const {
  const json::value* v = raw(key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

// Only a signed JSON integer counts: 300.0, or an unsigned 300 put there with setRaw(), reads as
// absent.
std::optional<int64_t> SimDefaults::integer(std::string_view key) const {
  const json::value* v = raw(key);
  if (v == nullptr || !v->is_int64()) return std::nullopt;
  return v->get_int64();
}

// A missing "data" member, one that is not a string and undecodable base64 all read as absent,
// just like a missing key.
std::optional<std::string> SimDefaults::data(std::string_view key) const {
  const json::value* v = raw(key);
  if (v == nullptr || !v->is_object()) return std::nullopt;
  const json::value* b64 = v->get_object().if_contains("data");
  if (b64 == nullptr || !b64->is_string()) return std::nullopt;
  Result<Bytes> bytes = base64Decode(b64->get_string());
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

void SimDefaults::setString(std::string_view key, std::string_view value) {
  setRaw(key, json::value(value));
}
void SimDefaults::setBoolean(std::string_view key, bool value) { setRaw(key, json::value(value)); }
void SimDefaults::setInteger(std::string_view key, int64_t value) {
  setRaw(key, json::value(value));
}
// Base64 because a JSON string holds text, while the value may be any bytes. The wrapping object
// lets data() tell it from a plain string.
void SimDefaults::setData(std::string_view key, std::string_view value) {
  json::object o;
  o["data"] = base64Encode(value);
  setRaw(key, std::move(o));
}
void SimDefaults::remove(std::string_view key) {
  values_.erase(key);
  save();
}

void SimDefaults::save() { writeJSONFile(path_, values_); }

// --- SimKeychain -------------------------------------------------------------------

Result<std::unique_ptr<SimKeychain>> SimKeychain::open(std::string path) {
  auto k = std::make_unique<SimKeychain>();
  Result<std::optional<json::value>> v = readJSONFile(path);
  if (!v) return v.error();
  if (*v) {
    const json::value* list = (*v)->is_object() ? (*v)->get_object().if_contains("items") : nullptr;
    if (list == nullptr || !list->is_array()) return Error::make(path + " holds no item list");
    // One bad item fails the whole load. If two items share service and account, the later one
    // wins.
    for (const json::value& item : list->get_array()) {
      std::string service, account, label;
      Bytes value;
      json::Reader r(item, "item");
      r.text("service", service)
          .text("account", account)
          .text("label", label)
          .bytes("value", value);
      if (!r.status()) return Error::wrap("reading " + path, r.status().error());
      k->items[{service, account}] = Item{label, std::string(value.begin(), value.end())};
    }
  }
  k->path_ = std::move(path);
  return k;
}

// Must follow each change to `items` made by a method; tests that edit the public map directly are
// not saved until the next such change. `notData` is not written.
void SimKeychain::save() {
  if (path_.empty()) return;
  json::array list;
  for (const auto& [key, item] : items) {
    json::object o;
    o["service"] = key.first;
    o["account"] = key.second;
    o["label"] = item.label;
    o["value"] = base64Encode(item.value);
    list.push_back(std::move(o));
  }
  json::object root;
  root["items"] = std::move(list);
  writeJSONFile(path_, root);
}

// Runs first in each operation, so `calls` also counts the calls that were made to fail. The entry
// is erased when used, so one injection affects one call.
std::optional<int32_t> SimKeychain::injected(Op op) {
  ++calls[op];
  auto it = failNext.find(op);
  if (it == failNext.end()) return std::nullopt;
  int32_t status = it->second;
  failNext.erase(it);
  return status;
}

int32_t SimKeychain::copyAttributes(std::string_view service, std::string_view account) {
  // Tests whether a status was injected, not its value: an injected kErrSecSuccess reports success
  // while nothing is done.
  if (auto s = injected(Op::kCopyAttributes)) return *s;
  return items.contains({std::string(service), std::string(account)}) ? kErrSecSuccess
                                                                      : kErrSecItemNotFound;
}

Keychain::Copied SimKeychain::copyData(std::string_view service, std::string_view account) {
  if (auto s = injected(Op::kCopyData)) return {*s, std::nullopt};
  auto it = items.find({std::string(service), std::string(account)});
  if (it == items.end()) return {kErrSecItemNotFound, std::nullopt};
  // Success without data, so that callers can be tried on a result of the wrong type.
  if (it->second.notData) return {kErrSecSuccess, std::nullopt};
  return {kErrSecSuccess, it->second.value};
}

int32_t SimKeychain::add(std::string_view service, std::string_view account, std::string_view label,
                         std::string_view value) {
  if (auto s = injected(Op::kAdd)) return *s;
  auto key = std::make_pair(std::string(service), std::string(account));
  // A duplicate leaves the stored label and value as they were and writes nothing.
  if (items.contains(key)) return -25299;  // errSecDuplicateItem
  items[key] = Item{std::string(label), std::string(value)};
  save();
  return kErrSecSuccess;
}

int32_t SimKeychain::update(std::string_view service, std::string_view account,
                            std::string_view label, std::string_view value) {
  if (auto s = injected(Op::kUpdate)) return *s;
  auto it = items.find({std::string(service), std::string(account)});
  if (it == items.end()) return kErrSecItemNotFound;
  // Replaces the whole item, so `notData` falls back to false as well.
  it->second = Item{std::string(label), std::string(value)};
  save();
  return kErrSecSuccess;
}

int32_t SimKeychain::remove(std::string_view service, std::string_view account) {
  if (auto s = injected(Op::kRemove)) return *s;
  if (items.erase({std::string(service), std::string(account)}) == 0) return kErrSecItemNotFound;
  save();
  return kErrSecSuccess;
}

std::string SimKeychain::describe(int32_t status) const {
  switch (status) {
    case kErrSecItemNotFound:
      return "The specified item could not be found in the keychain.";
    case -25299:
      return "The specified item already exists in the keychain.";
    case -25308:
      return "User interaction is not allowed.";
    case -34:
      return "The disk is full.";
    case kErrSecDecode:
      return "Unable to decode the provided data.";
    default:
      return "OSStatus " + std::to_string(status);
  }
}

// --- SimAccount ---------------------------------------------------------------------

Check SimAccount::verifyPassword(std::string_view user, std::string_view password) {
  // The core calls this from its pool while the main thread may change the password. `user_` is
  // not changed after construction.
  std::lock_guard<std::mutex> lock(mu_);
  ++checks_;
  // Another user's name gives unknown, not wrong, whatever the password.
  if (!reachable_ || user != user_) return Check::kUnknown;
  return password == password_ ? Check::kCorrect : Check::kWrong;
}

void SimAccount::setPassword(std::string password) {
  std::lock_guard<std::mutex> lock(mu_);
  password_ = std::move(password);
}

// Returns a copy, made under the lock; a reference could be read while setPassword() changes the
// string.
std::string SimAccount::password() const {
  std::lock_guard<std::mutex> lock(mu_);
  return password_;
}

void SimAccount::setReachable(bool reachable) {
  std::lock_guard<std::mutex> lock(mu_);
  reachable_ = reachable;
}

int SimAccount::checks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return checks_;
}

// --- SimScreen ------------------------------------------------------------------------

void SimScreen::postMouseMoved(Point at) {
  posted_.push_back(Posted{Posted::Type::kMouseMoved, 0, 0, {}, ::getpid(), at});
  if (locked_) fieldShown_ = true;
}

void SimScreen::postKey(const KeyEvent& e) {
  // Recorded before any decision, so posted() also shows keys that the screen ignores.
  posted_.push_back(Posted{e.down ? Posted::Type::kKeyDown : Posted::Type::kKeyUp,
                           e.keyCode,
                           e.flags,
                           e.text,
                           ::getpid(),
                           {}});
  // The flags must match exactly: with Shift added this is no lock shortcut. It comes before the
  // locked check because it has to work on an unlocked screen.
  if (e.down && e.keyCode == keyCode::kQ &&
      e.flags == (eventFlag::kControl | eventFlag::kCommand)) {
    lockAfterDelay();
    return;
  }
  if (!locked_) return;
  // Tested before the press-or-release check, so a release can wake the field too.
  if (!fieldShown_) {
    fieldShown_ = true;  // the first key only wakes the field
    return;
  }
  if (!e.down) return;
  if (e.keyCode == keyCode::kA && (e.flags & eventFlag::kCommand) != 0) {
    selectedAll_ = true;
    return;
  }
  if (e.keyCode == keyCode::kDelete) {
    if (selectedAll_) {
      field_.clear();
    } else if (!field_.empty()) {
      field_.pop_back();
    }
    selectedAll_ = false;
    return;
  }
  // Any other press drops the selection, so Delete empties the field only when it comes next after
  // Command-A; otherwise it takes off one UTF-16 unit.
  selectedAll_ = false;
  if (e.keyCode == keyCode::kSpace) {
    // The text comes from the event, not the key code: "a" and then "b", both sent with this code,
    // make "ab".
    field_ += e.text;
    return;
  }
  if (e.keyCode == keyCode::kReturn) {
    // Compared before the field is cleared, and against the password as it is at this moment, not
    // when the delay ends.
    bool right = field_ == utf16(account_.password());
    field_.clear();
    if (!right) return;
    // The screen and delay are passed as arguments because a coroutine keeps its parameters in its
    // frame, while captures would die with the lambda. The screen must outlive the wait.
    spawn(loop_, [](SimScreen* self, Duration delay) -> Task<void> {
      co_await self->loop_.sleep(delay);
      self->setLocked(false);
    }(this, unlockDelay));
  }
}

std::optional<bool> SimScreen::screenIsLocked() const {
  if (!hasLockState) return std::nullopt;
  return locked_;
}

void SimScreen::lockAfterDelay() {
  // Without a delay the lock holds on return, with no turn of the loop needed.
  if (lockDelay == Duration{}) {
    setLocked(true);
    return;
  }
  spawn(loop_, [](SimScreen* self, Duration delay) -> Task<void> {
    co_await self->loop_.sleep(delay);
    self->setLocked(true);
  }(this, lockDelay));
}

bool SimScreen::lockImmediately() {
  if (!hasLockFunction) return false;
  lockAfterDelay();
  // True means the lock was requested; with a `lockDelay`, screenIsLocked() still answers false
  // here.
  return true;
}

std::optional<uint32_t> SimScreen::declareUserActivity(std::string_view) {
  if (activityFails) return std::nullopt;
  uint32_t id = nextActivity_++;
  activity_.insert(id);
  return id;
}

void SimScreen::releaseAssertion(uint32_t id) { activity_.erase(id); }

// Clears the typed text in both directions, so each lock starts with a hidden, empty field.
void SimScreen::setLocked(bool locked) {
  locked_ = locked;
  fieldShown_ = false;
  selectedAll_ = false;
  field_.clear();
}

// --- SimPower and SimLoginItem ------------------------------------------------------------

Power::Created SimPower::createAssertion(std::string_view type, uint32_t level,
                                         std::string_view name) {
  // A failure hands out id 0 and uses up no id; the first success gets 7, the next 8.
  if (createResult != 0) return {createResult, 0};
  uint32_t id = nextId++;
  held[id] = Assertion{std::string(type), level, std::string(name)};
  return {0, id};
}

void SimPower::releaseAssertion(uint32_t id) { held.erase(id); }

Status SimLoginItem::setRegistered(bool wanted) {
  // Counts failed attempts too; a failure leaves `registered` unchanged.
  ++changes;
  if (failure) return Error::make(*failure);
  registered = wanted;
  return ok();
}

}  // namespace qm::mac
