// A simulated Mac for the core: user defaults in a typed JSON file, an
// in-memory keychain (persisted 0600 when given a file) with injectable
// statuses, an account whose password the directory check and the lock
// screen share, a lock screen that records every posted event and reacts
// to them as the real one does, power and a login item with injectable
// failures. Every method runs on the main thread except
// SimAccount::verifyPassword, which the core calls from its pool.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Mac/App/platform.h"
#include "base/error.h"

namespace qm::mac {

// Each value is a JSON string, boolean or integer, or {"data": base64} for
// data. Tests put any JSON under a key (setRaw) to try wrong types. With a
// path, every change is written there atomically and the file is read at
// creation.
class SimDefaults : public Defaults {
 public:
  SimDefaults() = default;
  // Loads `path` when it exists; an unreadable file is an error.
  static Result<std::unique_ptr<SimDefaults>> open(std::string path);

  std::optional<std::string> string(std::string_view key) const override;
  std::optional<bool> boolean(std::string_view key) const override;
  std::optional<int64_t> integer(std::string_view key) const override;
  std::optional<std::string> data(std::string_view key) const override;
  void setString(std::string_view key, std::string_view value) override;
  void setBoolean(std::string_view key, bool value) override;
  void setInteger(std::string_view key, int64_t value) override;
  void setData(std::string_view key, std::string_view value) override;
  void remove(std::string_view key) override;

  void setRaw(std::string_view key, boost::json::value value);
  const boost::json::value* raw(std::string_view key) const;

 private:
  void save();
  boost::json::object values_;
  std::string path_;
};

// Generic-password items by (service, account). `failNext` makes the next
// call of an operation answer a status instead of acting.
class SimKeychain : public Keychain {
 public:
  enum class Op { kCopyAttributes, kCopyData, kAdd, kUpdate, kRemove };
  struct Item {
    std::string label;
    std::string value;
    bool notData = false;  // copyData gives a result that is not data
  };

  SimKeychain() = default;
  // Loads `path` when it exists and writes every change to it (0600).
  static Result<std::unique_ptr<SimKeychain>> open(std::string path);

  int32_t copyAttributes(std::string_view service, std::string_view account) override;
  Copied copyData(std::string_view service, std::string_view account) override;
  int32_t add(std::string_view service, std::string_view account, std::string_view label,
              std::string_view value) override;
  int32_t update(std::string_view service, std::string_view account, std::string_view label,
                 std::string_view value) override;
  int32_t remove(std::string_view service, std::string_view account) override;
  std::string describe(int32_t status) const override;

  std::map<Op, int32_t> failNext;
  std::map<Op, int> calls;
  std::map<std::pair<std::string, std::string>, Item> items;

 private:
  std::optional<int32_t> injected(Op op);
  void save();
  std::string path_;
};

// The user's account: its password, checked by the directory service and
// typed on the lock screen.
class SimAccount : public Directory {
 public:
  explicit SimAccount(std::string user, std::string password)
      : user_(std::move(user)), password_(std::move(password)) {}
  Check verifyPassword(std::string_view user, std::string_view password) override;
  void setPassword(std::string password);
  std::string password() const;
  // The directory service cannot be reached: every check is unknown.
  void setReachable(bool reachable);
  int checks() const;

 private:
  mutable std::mutex mu_;
  std::string user_;
  std::string password_;   // guarded by mu_
  bool reachable_ = true;  // guarded by mu_
  int checks_ = 0;         // guarded by mu_
};

class SimSystem : public SystemInfo {
 public:
  std::string computer = "Ada's Mac";
  std::string hostName = "ada-mac";
  std::string user = "ada";
  std::string home = "/Users/ada";
  std::string temp = "/tmp";
  std::string version = "1.0";
  std::string helpers = "/Applications/Quillmoor.app/Contents/Helpers";

  std::string computerName() const override { return computer; }
  std::string hostLocalizedName() const override { return hostName; }
  std::string userName() const override { return user; }
  std::string homeDirectory() const override { return home; }
  std::string temporaryDirectory() const override { return temp; }
  std::string appVersion() const override { return version; }
  std::string helpersDirectory() const override { return helpers; }
};

// The lock screen and the event system. It shows its password field after a
// mouse move or a key, appends the text of key 49 events to it, clears it on
// Command-A followed by Delete, and on Return unlocks after `unlockDelay`
// when the field holds the account's password, or empties the field.
class SimScreen : public Events, public Session {
 public:
  struct Posted {
    enum class Type { kMouseMoved, kKeyDown, kKeyUp } type;
    uint16_t keyCode = 0;
    uint64_t flags = 0;
    std::u16string text;
    int targetPid = 0;  // the posting process
    Point at;
  };

  SimScreen(MainLoop& loop, SimAccount& account) : loop_(loop), account_(account) {}

  bool postEventAccess() const override { return eventAccess; }
  std::optional<Point> pointerLocation() const override { return pointer; }
  void postMouseMoved(Point at) override;
  void postKey(const KeyEvent& event) override;

  std::optional<bool> screenIsLocked() const override;
  bool lockImmediately() override;
  std::optional<uint32_t> declareUserActivity(std::string_view name) override;
  void releaseAssertion(uint32_t id) override;

  // Locks or unlocks by hand (the user at the Mac).
  void setLocked(bool locked);
  bool locked() const { return locked_; }
  const std::vector<Posted>& posted() const { return posted_; }
  void clearPosted() { posted_.clear(); }
  const std::u16string& field() const { return field_; }
  bool fieldShown() const { return fieldShown_; }
  // User-activity assertions held now.
  const std::set<uint32_t>& activity() const { return activity_; }

  bool eventAccess = true;
  std::optional<Point> pointer = Point{100, 200};
  bool hasLockFunction = true;
  bool hasLockState = true;  // the session dictionary has its lock entry
  Duration lockDelay{};      // a lock takes effect after this
  Duration unlockDelay = std::chrono::milliseconds(300);
  bool activityFails = false;

 private:
  void lockAfterDelay();
  MainLoop& loop_;
  SimAccount& account_;
  bool locked_ = false;
  bool fieldShown_ = false;
  bool selectedAll_ = false;
  std::u16string field_;
  std::vector<Posted> posted_;
  std::set<uint32_t> activity_;
  uint32_t nextActivity_ = 1;
};

class SimPower : public Power {
 public:
  std::optional<std::string> providingSourceType() const override { return source; }
  Created createAssertion(std::string_view type, uint32_t level, std::string_view name) override;
  void releaseAssertion(uint32_t id) override;

  struct Assertion {
    std::string type;
    uint32_t level = 0;
    std::string name;
  };
  std::optional<std::string> source = "AC Power";
  int32_t createResult = 0;  // a non-zero IOReturn makes creation fail
  std::map<uint32_t, Assertion> held;
  uint32_t nextId = 7;
};

class SimLoginItem : public LoginItem {
 public:
  Status setRegistered(bool registered) override;
  bool enabled() const override { return registered; }
  bool registered = false;
  // Makes changes fail with this description.
  std::optional<std::string> failure;
  int changes = 0;
};

}  // namespace qm::mac
