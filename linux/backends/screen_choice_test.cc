/*
 * Tests the choice of a lock screen first on made-up desktops and then on the machine that runs
 * the tests. Desktop turns plain sets of variables, programs and paths into a ScreenProbe, so a
 * case lists just what its desktop has, and it counts lookups to show when detection was skipped.
 * The last test goes through the real environment, with ScreenEnv changing QUILLMOOR_SCREEN for
 * the length of one case.
 */
#include "linux/backends/screen_choice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm {
namespace {

// A described desktop; counts how often the costlier probes were asked.
struct Desktop {
  std::map<std::string, std::string> env = {};
  std::set<std::string> installed = {};
  std::set<std::string> paths = {};
  bool logind = false;
  // Counts lookups of programs, paths and logind. Reading a variable isn't counted, since even a
  // forced choice has to read one.
  int probed = 0;

  // The functions capture `this`, so the Desktop must outlive the probe and must not be moved
  // while the probe is in use.
  ScreenProbe probe() {
    return {
        .env = [this](const std::string& name) -> std::optional<std::string> {
          // Uses find, as indexing would add an empty entry, and an unset variable must stay
          // distinct from an empty one.
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        .installed =
            [this](const std::string& program) {
              ++probed;
              return installed.count(program) > 0;
            },
        .exists =
            [this](const std::string& path) {
              ++probed;
              return paths.count(path) > 0;
            },
        .logindSession =
            [this] {
              ++probed;
              return logind;
            },
    };
  }
};

TEST(ChooseScreenTest, QuillmoorScreenForcesABackend) {
  struct Case {
    std::string value;
    std::string wantName;  // empty: an error
    std::string wantError;
  };
  const std::string accepted =
      " in QUILLMOOR_SCREEN (accepted: omarchy, hyprlock, logind, fake, fake-password)";
  const Case cases[] = {
      {"omarchy", "omarchy", ""},
      {"hyprlock", "hyprlock", ""},
      {"logind", "logind", ""},
      {"fake", "fake (testing only)", ""},
      {"fake-password", "fake with password (testing only)", ""},
      {"none", "", "unknown screen backend \"none\"" + accepted},
      {"Fake", "", "unknown screen backend \"Fake\"" + accepted},
      {"fake ", "", "unknown screen backend \"fake \"" + accepted},
      {"a\"b\n", "", "unknown screen backend \"a\\\"b\\n\"" + accepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.value + "\"");
    // A desktop where detection would pick something else entirely.
    Desktop d{.env = {{"QUILLMOOR_SCREEN", c.value}, {"HYPRLAND_INSTANCE_SIGNATURE", "x"}},
              .installed = {"hyprlock"},
              .logind = true};
    Result<ScreenChoice> chosen = chooseScreen(d.probe());
    EXPECT_EQ(d.probed, 0) << "a forced choice looks at nothing else";
    if (c.wantName.empty()) {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error().message(), c.wantError);
    } else {
      ASSERT_TRUE(chosen) << chosen.error().message();
      EXPECT_EQ(chosen->screen->name(), c.wantName);
      EXPECT_EQ(chosen->reason, "set by QUILLMOOR_SCREEN");
    }
  }
}

TEST(ChooseScreenTest, DetectsTheDesktopInOrder) {
  // Matches the HOME of /home/u used in the cases, so it is the path the choice must build and
  // look up.
  const std::string marker = "/home/u/.local/share/omarchy";
  struct Case {
    const char* name;
    Desktop desktop;
    std::string wantName;
    std::string wantReason;
  };
  const std::map<std::string, std::string> hyprland = {{"HYPRLAND_INSTANCE_SIGNATURE", "abc_1_2"},
                                                       {"HOME", "/home/u"}};
  // The cases take away one condition after another. The first three leave logind available to
  // show that hyprlock and Omarchy come before it. The case without HOME also lists
  // "/.local/share/omarchy", the path an empty HOME would give, and still expects hyprlock. An
  // empty Hyprland signature counts as not running.
  Case cases[] = {
      {"omarchy",
       {.env = hyprland, .installed = {"hyprlock", "wtype"}, .paths = {marker}, .logind = true},
       "omarchy",
       "Hyprland is running and Omarchy is installed"},
      {"omarchy without wtype",
       {.env = hyprland, .installed = {"hyprlock"}, .paths = {marker}, .logind = true},
       "hyprlock",
       "Hyprland is running with Omarchy, but wtype is not installed to type the password, so "
       "hyprlock is unlocked without it"},
      {"hyprlock without Omarchy",
       {.env = hyprland, .installed = {"hyprlock", "wtype"}, .logind = true},
       "hyprlock",
       "Hyprland is running and hyprlock is installed"},
      {"Omarchy's marker but no HOME",
       {.env = {{"HYPRLAND_INSTANCE_SIGNATURE", "abc"}},
        .installed = {"hyprlock", "wtype"},
        .paths = {marker, "/.local/share/omarchy"}},
       "hyprlock",
       "Hyprland is running and hyprlock is installed"},
      {"Hyprland without hyprlock",
       {.env = hyprland, .installed = {"wtype"}, .paths = {marker}, .logind = true},
       "logind",
       "logind has a graphical session for this user"},
      {"hyprlock installed outside Hyprland",
       {.env = {{"HOME", "/home/u"}},
        .installed = {"hyprlock", "wtype"},
        .paths = {marker},
        .logind = true},
       "logind",
       "logind has a graphical session for this user"},
      {"empty Hyprland signature",
       {.env = {{"HYPRLAND_INSTANCE_SIGNATURE", ""}, {"QUILLMOOR_SCREEN", ""}},
        .installed = {"hyprlock"},
        .logind = true},
       "logind",
       "logind has a graphical session for this user"},
      {"Hyprland without hyprlock or logind",
       {.env = hyprland, .paths = {marker}},
       "none (no supported lock screen found)",
       "Hyprland is running but hyprlock is not installed, and logind has no graphical session "
       "for this user"},
      {"nothing at all",
       {},
       "none (no supported lock screen found)",
       "not Hyprland, and logind has no graphical session for this user"},
  };
  // Not const, because the probe counts its lookups in the Desktop itself.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ScreenChoice> chosen = chooseScreen(c.desktop.probe());
    ASSERT_TRUE(chosen) << chosen.error().message();
    EXPECT_EQ(chosen->screen->name(), c.wantName);
    EXPECT_EQ(chosen->reason, c.wantReason);
    // The reason goes into a single log line, so it must not contain a line feed.
    EXPECT_EQ(chosen->reason.find('\n'), std::string::npos);
  }
}

TEST(NoScreenTest, EveryUseSaysHowToChooseOne) {
  NoScreen s;
  const std::string want =
      "no supported lock screen was found; choose one with QUILLMOOR_SCREEN=omarchy, hyprlock or "
      "logind";
  Result<bool> locked = s.isLocked();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), want);
  Status lock = s.lock();
  ASSERT_FALSE(lock);
  // Checks the error's identity rather than its text, which is how a caller can tell this case
  // from a lock screen that failed.
  EXPECT_TRUE(lock.error().is(errNoScreen));
  Status unlock = s.unlock(SecretString("pw"));
  ASSERT_FALSE(unlock);
  EXPECT_EQ(unlock.error().message(), want);
  EXPECT_FALSE(s.needsPassword());
  // There is no result to check; the call only has to return.
  s.wake();
}

// Sets QUILLMOOR_SCREEN (or unsets it for nullopt) and puts the old value
// back.
class ScreenEnv {
 public:
  explicit ScreenEnv(std::optional<std::string> value) {
    // The old value is copied before the variable changes, as setenv may invalidate the pointer
    // from getenv.
    if (const char* old = std::getenv("QUILLMOOR_SCREEN")) old_ = old;
    if (value) {
      setenv("QUILLMOOR_SCREEN", value->c_str(), 1);
    } else {
      unsetenv("QUILLMOOR_SCREEN");
    }
  }
  // Restores the difference between unset and empty: a variable that was unset is removed again,
  // not set to "".
  ~ScreenEnv() {
    if (old_) {
      setenv("QUILLMOOR_SCREEN", old_->c_str(), 1);
    } else {
      unsetenv("QUILLMOOR_SCREEN");
    }
  }

 private:
  // nullopt means that the variable was unset before.
  std::optional<std::string> old_;
};

TEST(NewScreenTest, ReadsQuillmoorScreen) {
  struct Case {
    std::optional<std::string> value;
    std::string wantName;  // empty: an error; "*": any backend but a testing one
    std::string wantError;
  };
  const std::string accepted =
      " in QUILLMOOR_SCREEN (accepted: omarchy, hyprlock, logind, fake, fake-password)";
  // "hyprlock" must work even where it isn't installed, since a forced name isn't checked against
  // the machine. For the empty and unset values the result depends on the machine, so those cases
  // name no particular backend.
  const Case cases[] = {
      {"fake", "fake (testing only)", ""},
      {"fake-password", "fake with password (testing only)", ""},
      {"hyprlock", "hyprlock", ""},
      {"", "*", ""},
      {std::nullopt, "*", ""},
      {"Fake", "", "unknown screen backend \"Fake\"" + accepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "unset");
    // Must exist before newScreen runs, which reads the variable from the process environment.
    ScreenEnv env(c.value);
    // Both ways in are held to the same expectations. The results own their screens through
    // unique_ptr and can't be copied, so they are pushed one by one rather than listed in braces.
    std::vector<Result<std::unique_ptr<Screen>>> got;
    got.push_back(newScreen());
    // An unset variable is passed as "", which asks for detection just the same.
    got.push_back(screenFor(c.value.value_or("")));
    for (Result<std::unique_ptr<Screen>>& s : got) {
      if (c.wantName.empty()) {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), c.wantError);
      } else if (c.wantName == "*") {
        ASSERT_TRUE(s) << s.error().message();
        // Both testing backends have "testing" in their names, so this shows that detection picked
        // neither.
        EXPECT_EQ((*s)->name().find("testing"), std::string::npos) << (*s)->name();
      } else {
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ((*s)->name(), c.wantName);
      }
    }
  }
}

}  // namespace
}  // namespace qm
