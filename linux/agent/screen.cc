#include "linux/agent/screen.h"

#include <cstdio>
#include <cstdlib>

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

namespace {

// The value in double quotes with backslash escapes, so that stray spaces or
// control characters in the environment show in the message.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

Result<std::unique_ptr<Screen>> screenFor(std::string_view choice) {
  if (choice == "fake") return std::unique_ptr<Screen>(std::make_unique<fakeScreen>());
  if (choice == "fake-password") {
    return std::unique_ptr<Screen>(std::make_unique<fakePasswordScreen>());
  }
  // The desktop backends (omarchy, hyprlock, logind) will be chosen here,
  // and the default picked from the running session; until they exist the
  // default is the fake.
  if (choice.empty()) return std::unique_ptr<Screen>(std::make_unique<fakeScreen>());
  return Error::New("unknown screen backend " + Quote(choice) +
                    " in QUILLMOOR_SCREEN (accepted: fake, fake-password)");
}

Result<std::unique_ptr<Screen>> newScreen() {
  const char* choice = std::getenv("QUILLMOOR_SCREEN");
  return screenFor(choice != nullptr ? choice : "");
}

}  // namespace qm
