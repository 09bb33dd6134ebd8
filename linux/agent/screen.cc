#include "linux/agent/screen.h"

#include <optional>
#include <utility>

#include "linux/agent/screen_choice.h"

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

Result<std::unique_ptr<Screen>> screenFor(std::string_view choice) {
  ScreenProbe probe = systemScreenProbe();
  probe.env = [choice, real = probe.env](const std::string& name) -> std::optional<std::string> {
    if (name == "QUILLMOOR_SCREEN") return std::string(choice);
    return real(name);
  };
  Result<ScreenChoice> chosen = chooseScreen(probe);
  if (!chosen) return chosen.error();
  return std::move(chosen->screen);
}

Result<std::unique_ptr<Screen>> newScreen() {
  Result<ScreenChoice> chosen = chooseScreen(systemScreenProbe());
  if (!chosen) return chosen.error();
  return std::move(chosen->screen);
}

}  // namespace qm
