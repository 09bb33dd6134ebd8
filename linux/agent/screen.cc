#include "linux/agent/screen.h"

namespace qm {

Result<bool> fakeScreen::IsLocked() {
  std::lock_guard lock(mu_);
  return locked_;
}

Status fakeScreen::Lock() {
  std::lock_guard lock(mu_);
  locked_ = true;
  return Ok();
}

Status fakeScreen::Unlock(const SecretString&) {
  std::lock_guard lock(mu_);
  locked_ = false;
  return Ok();
}

Status fakePasswordScreen::Unlock(const SecretString& password) {
  if (password.empty()) return Error::New("no login password given");
  return fakeScreen::Unlock(password);
}

}  // namespace qm
