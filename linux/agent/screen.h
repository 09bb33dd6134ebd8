// The lock screen of the user's session, behind a small interface so that
// the agent can drive real desktops and tests can drive a fake.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace qm {

class Screen {
 public:
  virtual ~Screen() = default;
  // Whether the session is locked now. Cheap: called every 250 ms while the
  // agent waits for a change. An error means "unknown".
  virtual Result<bool> isLocked() = 0;
  // Starts locking; may return before the lock is visible.
  virtual Status lock() = 0;
  // Short human name, shown in status and logged at start.
  virtual std::string name() const = 0;
  // True when Unlock must be given the login password. Fixed for the
  // backend's life.
  virtual bool needsPassword() const = 0;
  // Starts unlocking; may return before the session is visibly unlocked.
  // `password` is the login password when needsPassword(), else empty.
  virtual Status unlock(const SecretString& password) = 0;
  // Wakes the display; never fails.
  virtual void wake() = 0;
};

// The testing backend: one flag, initially unlocked.
class FakeScreen : public Screen {
 public:
  Result<bool> isLocked() override;
  Status lock() override;
  std::string name() const override { return "fake (testing only)"; }
  bool needsPassword() const override { return false; }
  Status unlock(const SecretString& password) override;
  void wake() override {}

 private:
  std::mutex mu_;
  bool locked_ = false;  // guarded by mu_
};

// A testing backend for the paths that need the login password: like
// fakeScreen, but needsPassword() is true and Unlock refuses an empty
// password (leaving the session locked).
class FakePasswordScreen : public FakeScreen {
 public:
  std::string name() const override { return "fake with password (testing only)"; }
  bool needsPassword() const override { return true; }
  Status unlock(const SecretString& password) override;
};

}  // namespace qm
