#include "linux/backends/screen_choice.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "linux/backends/screen_hyprlock.h"
#include "linux/backends/screen_logind.h"

namespace qm {

const Error errNoScreen = Error::make(
    "no supported lock screen was found; choose one with QUILLMOOR_SCREEN=omarchy, hyprlock or "
    "logind");

Result<bool> NoScreen::isLocked() { return errNoScreen; }
Status NoScreen::lock() { return errNoScreen; }
Status NoScreen::unlock(const SecretString&) { return errNoScreen; }

namespace {

// An empty PATH entry means the current directory. "/usr/bin:" therefore tries "/usr/bin" and then
// ".", and the `<=` in the loop is what reaches that empty last entry.
bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    std::string dir(dirs.substr(start, end - start));
    if (dir.empty()) dir = ".";
    if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Names must match exactly, case included; nullptr means unknown. A name added here also belongs
// in the list of accepted names in chooseScreen's error.
std::unique_ptr<Screen> byName(std::string_view name) {
  if (name == "omarchy") return std::make_unique<OmarchyScreen>();
  if (name == "hyprlock") return std::make_unique<HyprlockScreen>();
  if (name == "logind") return std::make_unique<LogindScreen>();
  if (name == "fake") return std::make_unique<FakeScreen>();
  if (name == "fake-password") return std::make_unique<FakePasswordScreen>();
  return nullptr;
}

}  // namespace

ScreenProbe systemScreenProbe() {
  return {
      .env = [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (v == nullptr) return std::nullopt;
        // Copied, because a later change to the environment may invalidate the pointer from
        // getenv.
        return std::string(v);
      },
      .installed = onPath,
      .exists =
          [](const std::string& path) {
            // With an error code the check doesn't throw; a path that can't be examined counts as
            // absent.
            std::error_code ec;
            return std::filesystem::exists(path, ec);
          },
      .logindSession = [] { return LogindScreen().session().has_value(); },
  };
}

Result<ScreenChoice> chooseScreen(const ScreenProbe& probe) {
  const std::string forced = probe.env("QUILLMOOR_SCREEN").value_or("");
  if (!forced.empty()) {
    std::unique_ptr<Screen> screen = byName(forced);
    // A misspelt name is an error and doesn't fall back to detection, which could quietly drive
    // another lock screen.
    if (!screen) {
      return Error::make("unknown screen backend " + escapeQuoted(forced) +
                         " in QUILLMOOR_SCREEN (accepted: omarchy, hyprlock, logind, fake, "
                         "fake-password)");
    }
    return ScreenChoice{std::move(screen), "set by QUILLMOOR_SCREEN"};
  }

  const bool hyprland = !probe.env("HYPRLAND_INSTANCE_SIGNATURE").value_or("").empty();
  // Outside Hyprland the `&&` stops here, so PATH isn't searched.
  const bool hyprlock = hyprland && probe.installed("hyprlock");
  const std::string home = probe.env("HOME").value_or("");
  // With an empty HOME the path would become "/.local/share/omarchy", which belongs to no user.
  const bool omarchy = hyprlock && !home.empty() && probe.exists(home + "/.local/share/omarchy");
  if (omarchy && probe.installed("wtype")) {
    return ScreenChoice{std::make_unique<OmarchyScreen>(),
                        "Hyprland is running and Omarchy is installed"};
  }
  if (hyprlock) {
    return ScreenChoice{std::make_unique<HyprlockScreen>(),
                        omarchy ? "Hyprland is running with Omarchy, but wtype is not installed to "
                                  "type the password, so hyprlock is unlocked without it"
                                : "Hyprland is running and hyprlock is installed"};
  }
  // Asked last, so logind isn't consulted when hyprlock already fits.
  if (probe.logindSession()) {
    return ScreenChoice{std::make_unique<LogindScreen>(),
                        "logind has a graphical session for this user"};
  }
  return ScreenChoice{std::make_unique<NoScreen>(),
                      hyprland ? "Hyprland is running but hyprlock is not installed, and logind "
                                 "has no graphical session for this user"
                               : "not Hyprland, and logind has no graphical session for this user"};
}

Result<std::unique_ptr<Screen>> screenFor(std::string_view choice) {
  ScreenProbe probe = systemScreenProbe();
  // `real` takes a copy of the old lookup before the assignment replaces it; calling probe.env
  // inside would make the function call itself. The view in `choice` is only read during this
  // call.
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
