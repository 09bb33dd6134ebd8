/*
 * Keeps the pretend session's lock state in one mutex-guarded flag, which both fakes share; the
 * password variant turns away an empty password before touching it.
 */
#include "linux/agent/screen.h"

namespace qm {

Result<bool> FakeScreen::isLocked() {
  std::lock_guard lock(mu_);
  return locked_;
}

Status FakeScreen::lock() {
  std::lock_guard lock(mu_);
  locked_ = true;
  return ok();
}

Status FakeScreen::unlock(const SecretString&) {
  std::lock_guard lock(mu_);
  locked_ = false;
  return ok();
}

Status FakePasswordScreen::unlock(const SecretString& password) {
  if (password.empty()) return Error::make("no login password given");
  return FakeScreen::unlock(password);
}

}  // namespace qm
