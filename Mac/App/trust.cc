// The saved password and the phones trusted with it: saving, confirming,
// removing, the start-up conversion of an old item, and the password a
// trusted phone may use.
#include <algorithm>
#include <utility>

#include "AppCore/brand.h"
#include "Mac/App/app_model.h"

namespace qm::mac {

// An old-format item has no trust list and gives nullopt, just as a missing item does. An empty
// set says something else: a list exists and trusts nobody.
std::optional<std::set<std::string>> AppModel::loadTrustedIds() {
  std::optional<Contents> contents = loadContents(items_);
  if (!contents || !contents->trusted) return std::nullopt;
  std::set<std::string> ids;
  for (const TrustedDevice& d : *contents->trusted) ids.insert(d.id);
  return ids;
}

Task<Check> AppModel::check(const SecretString& password) {
  Check c = co_await checkPassword(p_.loop, p_.directory, p_.system.userName(), password);
  co_return c;
}

// Returns the message to show, or nullopt once saved. Of the check's results only kWrong refuses;
// a password that can't be checked is saved.
Task<std::optional<std::string>> AppModel::savePassword(std::string typed) {
  SecretString password(std::move(typed));
  if (password.empty()) co_return "Enter your password.";
  if (co_await check(password) == Check::kWrong) {
    co_return "That isn't the login password for " + p_.system.userName() + ".";
  }
  std::vector<TrustedDevice> trusted;
  // Stays true with nothing saved, with an old-format item, and when the stored password differs
  // and isn't confirmed as correct. For example, with "old" stored and the right password typed,
  // the check on "old" gives kWrong, so its list is dropped.
  bool everyoneConfirms = true;
  if (std::optional<Contents> old = loadContents(items_); old && old->trusted) {
    if (old->password == password) {
      trusted = *old->trusted;
      everyoneConfirms = false;
    } else if (co_await check(old->password) == Check::kCorrect) {
      // The wait let other work run: take the list as it is now.
      if (std::optional<Contents> now = loadContents(items_); now && now->trusted) {
        trusted = *now->trusted;
      }
      everyoneConfirms = false;
    }
  }
  if (Status s = saveContents(items_, password.str(), trusted); !s) {
    // The old item is untouched by a failed write; the menu shows what the
    // keychain holds.
    hasPassword_ = items_.itemExists(kPasswordItem);
    reloadTrusted();
    co_return "Couldn't save it to the keychain (" + s.error().message() + ").";
  }
  hasPassword_ = true;
  reloadTrusted();
  if (everyoneConfirms) {
    devicesToConfirm_.clear();
    for (const std::string& id : allDeviceIds()) devicesToConfirm_.insert(id);
  } else {
    // Phones still waiting for the user's confirmation keep waiting: saving
    // the same password again confirms nobody.
    std::set<std::string> pending;
    // Drops phones that are no longer paired or are now on the list: with ADA and BOB paired and
    // waiting and ADA on the list, BOB alone remains. The loop reads trustedDeviceIds_, so
    // reloadTrusted() has to run first.
    for (const std::string& id : devicesToConfirm_) {
      bool paired = std::any_of(devices_.begin(), devices_.end(),
                                [&](const MacDevice& d) { return d.id == id; });
      bool isTrusted = trustedDeviceIds_ && trustedDeviceIds_->contains(id);
      if (paired && !isTrusted) pending.insert(id);
    }
    devicesToConfirm_ = std::move(pending);
  }
  appendLog(devicesToConfirm_.empty()
                ? "Saved your Mac password"
                : "Saved your Mac password. Confirm your iPhones in the menu.",
            false);
  co_return std::nullopt;
}

// Does nothing, and says nothing, unless the phone is waiting, an item loads and the saved
// password checks as correct; kUnknown isn't enough. deviceId is a copy because it is used after
// the wait, when the caller's string may be gone.
Task<void> AppModel::confirmDevice(std::string deviceId) {
  if (!devicesToConfirm_.contains(deviceId)) co_return;
  std::optional<Contents> contents = loadContents(items_);
  if (!contents) co_return;
  if (co_await check(contents->password) != Check::kCorrect) co_return;
  // Searched for after the wait, since removeDevice() may have run meanwhile and an iterator taken
  // earlier could dangle.
  auto device = std::find_if(devices_.begin(), devices_.end(),
                             [&](const MacDevice& d) { return d.id == deviceId; });
  if (device == devices_.end()) co_return;
  MacDevice confirmed = *device;
  trustInKeychain(confirmed);
  devicesToConfirm_.erase(deviceId);
  appendLog("Confirmed " + confirmed.name, false);
}

void AppModel::removeDevice(std::string_view deviceId) {
  std::string name;
  for (const MacDevice& d : devices_) {
    if (d.id == deviceId) {
      name = d.name;
      break;
    }
  }
  if (std::optional<Contents> contents = loadContents(items_)) {
    std::vector<TrustedDevice> trusted = contents->trusted.value_or(std::vector<TrustedDevice>{});
    // Matches the id alone, so the entry goes whatever key it holds.
    std::erase_if(trusted, [&](const TrustedDevice& t) { return t.id == deviceId; });
    if (Status s = saveContents(items_, contents->password.str(), trusted); !s) {
      appendLog("Couldn't update the keychain: " + s.error().message(), true);
    }
    reloadTrusted();
  }
  std::erase_if(devices_, [&](const MacDevice& d) { return d.id == deviceId; });
  saveDevices();
  appendLog("Removed " + name, false);
}

// Password and trust list share one item, so both go together. devices_ is left alone: the phones
// stay paired, and a later savePassword() makes them wait for confirmation.
void AppModel::removePassword() {
  deleteContents(items_);
  hasPassword_ = false;
  trustedDeviceIds_.reset();
  devicesToConfirm_.clear();
  appendLog("Removed the saved Mac password", false);
}

// Gives a still valid old-format item an empty trust list. Once a list exists, later calls return
// at once; if the password isn't confirmed, the item stays as it was and a later call can try
// again.
Task<void> AppModel::verifySavedPassword() {
  std::optional<Contents> contents = loadContents(items_);
  if (!contents || contents->trusted) co_return;
  if (co_await check(contents->password) != Check::kCorrect) co_return;
  if (std::optional<Contents> now = loadContents(items_)) {
    if (Status s = saveContents(items_, now->password.str(), {}); !s) {
      appendLog("Couldn't update the keychain: " + s.error().message(), true);
    }
    reloadTrusted();
  }
  devicesToConfirm_.clear();
  for (const std::string& id : allDeviceIds()) devicesToConfirm_.insert(id);
}

// Checks the password on each call, so one that was changed in macOS after saving is refused. Here
// kUnknown is refused too, unlike in savePassword().
Task<Result<Contents>> AppModel::verifiedContents() {
  std::optional<Contents> contents = loadContents(items_);
  if (!contents) {
    co_return newRequestError(
        409, "Save your Mac password in " + std::string(Brand::name) + " on the Mac first.");
  }
  switch (co_await check(contents->password)) {
    case Check::kCorrect:
      break;
    case Check::kWrong:
      co_return newRequestError(409, "The password saved in " + std::string(Brand::name) +
                                         " is out of date. Update it on your Mac.");
    case Check::kUnknown:
      co_return newRequestError(409, "Couldn't check the password saved in " +
                                         std::string(Brand::name) + " with macOS. Try again.");
  }
  // Treats an old-format item as trusting nobody, and lets passwordFor() dereference trusted
  // without a test.
  if (!contents->trusted) contents->trusted.emplace();
  co_return std::move(*contents);
}

Task<Result<SecretString>> AppModel::passwordFor(MacDevice device) {
  Result<Contents> contents = co_await verifiedContents();
  if (!contents) co_return contents.error();
  for (const TrustedDevice& t : *contents->trusted) {
    // Id and key must both match: a phone that comes back under a known id with a new key gets the
    // 403 until the list holds that key.
    if (t.id == device.id && t.publicKey == device.publicKey) co_return contents->password;
  }
  co_return newRequestError(403, device.name + " isn't confirmed on this Mac. Remove it in " +
                                     std::string(Brand::name) + " on the Mac and pair again.");
}

}  // namespace qm::mac
