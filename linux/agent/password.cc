/*
 * Holds one login password as sealed copies in state_, one per device with a password key, and as
 * a plain keyring copy until allOpened is true. An unlock gets the password from savedPassword,
 * and afterUnlock then renews the copy just opened, seals for devices that lack one and may drop
 * the plain copy. setPassword and forgetPassword change both stores and raise passwordGeneration_,
 * which lets sealing work begun with an earlier password notice that it is stale. Where both
 * mutexes are held, passwordMu_ is taken first; mu_ guards state_ and is released before keyring
 * calls and logging.
 */
#include "linux/agent/password.h"

#include <mutex>
#include <utility>

#include "base/brand.h"
#include "core/seal.h"
#include "core/signing.h"

namespace qm {

const Error errNoPassword = Error::make("no password saved");

namespace {

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

// No devices gives false, so an agent with nothing paired keeps its plain copy. A device counts
// when it has opened some copy and holds one now: of two devices with copies, one unopened is
// enough for false.
bool allOpened(const State& state) {
  if (state.devices.empty()) return false;
  for (const PairedDevice& d : state.devices) {
    if (!d.openedSealed || !state.sealedPasswords.contains(d.id)) return false;
  }
  return true;
}

// The sealed copy serves when it exists and the request brings a wrapped key; otherwise the
// keyring does. A sealed copy that fails to open ends the request, without falling back to the
// keyring.
Result<SavedPassword> Agent::savedPassword(const std::optional<EcKey>& session,
                                           const PairedDevice& device,
                                           const CommandRequest& request) {
  std::optional<SealedPassword> sealed;
  std::string machineId;
  std::string machineName;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = state_.sealedPasswords.find(device.id); it != state_.sealedPasswords.end()) {
      sealed = it->second;
    }
    machineId = state_.machineId;
    machineName = state_.machineName;
    // Read under the same lock as the sealed copy, so the two belong together when resealOpened
    // compares generations later.
    generation = passwordGeneration_;
  }

  if (sealed && request.wrappedKey) {
    auto opened =
        openPassword(sealed->key, sealed->box, session ? &*session : nullptr, machineId,
                     request.wrappedKey->key, request.wrappedKey->box, device.id, request.nonce);
    if (!opened) {
      return newRequestError(409, "This iPhone couldn't open the password saved on " + machineName +
                                      ". Try again; if it keeps happening, run `" +
                                      std::string(Brand::programName) + " set-password` there.");
    }
    return SavedPassword{std::move(*opened), generation, true};
  }

  auto plain = passwords_.load();
  if (plain) return SavedPassword{std::move(*plain), generation, false};
  // From here the keyring has given nothing. Without a sealed copy its error is the answer; with
  // one, the request lacked the wrapped key, and the session tells which message fits.
  if (!sealed) {
    if (plain.error().is(errNoPassword)) {
      return newRequestError(409, "No password saved on " + machineName +
                                      " for this iPhone. Run `" + std::string(Brand::programName) +
                                      " set-password` there.");
    }
    return newRequestError(409, "Couldn't read the saved password: " + plain.error().message());
  }
  if (!session) {
    // The nonce was issued before the sealed copy existed.
    return newRequestError(409, "The request was out of date. Try again.");
  }
  return newRequestError(
      409, "Update " + std::string(Brand::name) + " on your iPhone to unlock " + machineName + ".");
}

// Resealing comes first because it sets openedSealed, which sealMissing then reads through
// allOpened. In the other order, the last device's first unlock would leave the plain copy in
// place.
void Agent::afterUnlock(const SavedPassword& saved, const PairedDevice& device) {
  std::lock_guard<std::mutex> passwordLock(passwordMu_);
  if (saved.fromSealed) resealOpened(device.id, saved.password, saved.generation);
  sealMissing(saved.password, saved.generation);
}

// Swaps the device's copy for a fresh seal of the same password and marks it opened. Takes mu_
// itself, so the caller must not hold it.
void Agent::resealOpened(const std::string& deviceId, const SecretString& password,
                         uint64_t generation) {
  std::optional<std::string> failure;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The password was replaced or forgotten since it was read; going on would bring the old one
    // back.
    if (generation != passwordGeneration_) return;
    PairedDevice* device = nullptr;
    for (PairedDevice& d : state_.devices) {
      if (d.id == deviceId && !d.passwordKey.empty()) {
        device = &d;
        break;
      }
    }
    if (device == nullptr) return;
    auto fresh = sealPassword(password.str(), device->passwordKey, state_.machineId, device->id);
    if (!fresh) {
      failure =
          "Couldn't seal the password again for " + device->name + ": " + fresh.error().message();
    } else {
      // Kept for the rollback: if saving fails, the copy and the flag both return to what they
      // were, and an empty oldCopy means the entry is erased.
      std::optional<SealedPassword> oldCopy;
      if (auto it = state_.sealedPasswords.find(deviceId); it != state_.sealedPasswords.end()) {
        oldCopy = it->second;
      }
      bool oldOpened = device->openedSealed;
      state_.sealedPasswords[deviceId] = std::move(*fresh);
      device->openedSealed = true;
      if (Status s = saveLocked(); !s) {
        failure = "Couldn't save state: " + s.error().message();
        if (oldCopy) {
          state_.sealedPasswords[deviceId] = std::move(*oldCopy);
        } else {
          state_.sealedPasswords.erase(deviceId);
        }
        device->openedSealed = oldOpened;
      }
    }
  }
  if (failure) log(*failure);
}

// Seals to devices that have a key but no copy, saves once for the whole batch, and then decides
// whether the plain copy can go.
void Agent::sealMissing(const SecretString& password, uint64_t generation) {
  std::vector<std::string> lines;
  bool drop = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (generation != passwordGeneration_) return;
    std::vector<std::string> added;
    std::vector<std::string> addedNames;
    for (const PairedDevice& d : state_.devices) {
      if (d.passwordKey.empty() || state_.sealedPasswords.contains(d.id)) continue;
      auto sealed = sealPassword(password.str(), d.passwordKey, state_.machineId, d.id);
      if (!sealed) {
        lines.push_back("Couldn't seal the password for " + d.name + ": " +
                        sealed.error().message());
        // One unusable key must not keep the other devices from getting their copies.
        continue;
      }
      state_.sealedPasswords[d.id] = std::move(*sealed);
      added.push_back(d.id);
      addedNames.push_back(d.name);
    }
    // Starts true so that a run with nothing to add can still drop the plain copy, as when the
    // last device has just opened its own.
    bool saved = true;
    if (!added.empty()) {
      if (Status s = saveLocked(); !s) {
        lines.push_back("Couldn't save state: " + s.error().message());
        // Erases just the copies added in this run; earlier ones are already on disk.
        for (const std::string& id : added) state_.sealedPasswords.erase(id);
        saved = false;
      } else {
        lines.push_back("Sealed the password to " + join(addedNames));
      }
    }
    drop = saved && allOpened(state_);
  }
  for (const std::string& line : lines) log(line);
  if (drop) dropPlainCopy();
}

void Agent::dropPlainCopy() {
  // Nothing readable means nothing to remove, so later unlocks don't log the removal again.
  if (!passwords_.load()) return;
  if (Status s = passwords_.clear(); !s) {
    log("Couldn't remove the plain password from the keyring: " + s.error().message());
    return;
  }
  log(passwordText::kDroppedPlainCopy);
}

void Agent::sealFromKeyring() {
  uint64_t generation = passwordGeneration();
  auto plain = passwords_.load();
  if (!plain) return;
  // An unknown verdict still seals; just a definite mismatch stops it.
  if (passwords_.check(*plain) == passwordCheck::wrong) return;
  sealMissing(*plain, generation);
}

// Stores a device's first key, then seals the keyring password to it. An unparsable key is logged
// and changes nothing.
void Agent::registerPasswordKey(const std::string& keyText, const PairedDevice& device) {
  auto key = parsePasswordKey(keyText);
  if (!key) {
    log(device.name + " sent an invalid password key");
    return;
  }
  std::lock_guard<std::mutex> passwordLock(passwordMu_);
  bool registered = false;
  std::optional<Error> saveError;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (PairedDevice& d : state_.devices) {
      // A key is never replaced: re-pairing is the way to change it.
      if (d.id != device.id || !d.passwordKey.empty()) continue;
      d.passwordKey = *key;
      if (Status s = saveLocked(); !s) {
        saveError = s.error();
        // The key was empty before, so clearing it is the full rollback.
        d.passwordKey.clear();
      } else {
        registered = true;
      }
      break;
    }
  }
  if (saveError) log("Couldn't save state: " + saveError->message());
  if (!registered) return;
  log(device.name + " registered its password key");
  // Runs after the inner block because sealMissing locks mu_ again.
  sealFromKeyring();
}

Result<std::string> Agent::setPassword(const SecretString& password) {
  std::string prefix;
  switch (passwords_.check(password)) {
    case passwordCheck::wrong:
      return Error::make("that isn't the login password for " + userName_);
    case passwordCheck::unknown:
      prefix = passwordText::kUnverifiedPrefix;
      break;
    case passwordCheck::correct:
      break;
  }

  std::lock_guard<std::mutex> passwordLock(passwordMu_);
  std::vector<std::string> withoutKey;
  bool opened = false;
  bool anyPaired = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Built aside so that a failed seal returns with state_ untouched: if the second of two
    // devices fails, the first keeps its old copy too.
    std::map<std::string, SealedPassword> sealed;
    for (const PairedDevice& d : state_.devices) {
      if (d.passwordKey.empty()) {
        withoutKey.push_back(d.name);
        continue;
      }
      auto copy = sealPassword(password.str(), d.passwordKey, state_.machineId, d.id);
      if (!copy) return copy.error();
      sealed[d.id] = std::move(*copy);
    }
    // Replaces the whole map, so a device without a key loses its copy of the previous password.
    std::map<std::string, SealedPassword> old = std::exchange(state_.sealedPasswords, sealed);
    if (Status s = saveLocked(); !s) {
      state_.sealedPasswords = std::move(old);
      return s.error();
    }
    // Raised once the new copies are saved; a failed save leaves the generation as it was.
    ++passwordGeneration_;
    // openedSealed carries over from earlier passwords, so devices that have opened a copy before
    // need no plain copy of the new one.
    opened = allOpened(state_);
    anyPaired = !state_.devices.empty();
  }

  if (opened) {
    if (passwords_.load()) {
      if (Status s = passwords_.clear(); !s) {
        return Error::withCause(
            "couldn't remove the old copy from the keyring: " + s.error().message(), s.error());
      }
    }
    return prefix + std::string(passwordText::kSealedOnly);
  }
  if (Status s = passwords_.save(password); !s) {
    return Error::withCause("saving to the keyring: " + s.error().message(), s.error());
  }
  if (!withoutKey.empty()) {
    return prefix + "Saved. It also stays in your keyring until " + join(withoutKey) +
           " has the latest " + std::string(Brand::name) + " app and has unlocked once.";
  }
  if (anyPaired) return prefix + std::string(passwordText::kSealedAndKeyring);
  return prefix + std::string(passwordText::kKeyringOnly);
}

// Clears the sealed copies first; if that can't be saved, they are put back and the keyring is not
// touched.
Status Agent::forgetPassword() {
  std::lock_guard<std::mutex> passwordLock(passwordMu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::map<std::string, SealedPassword> old = std::exchange(state_.sealedPasswords, {});
    if (Status s = saveLocked(); !s) {
      state_.sealedPasswords = std::move(old);
      return s;
    }
    ++passwordGeneration_;
  }
  auto plain = passwords_.load();
  // Just the "no password" error counts as done. After any other load error the removal is still
  // tried, and its result is returned.
  if (!plain && plain.error().is(errNoPassword)) return ok();
  return passwords_.clear();
}

}  // namespace qm
