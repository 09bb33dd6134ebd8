#include "linux/agent/screen.h"

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(FakeScreenTest, LockAndUnlockFlipOneFlag) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Screen>()> make;
    std::string wantName;
    bool wantNeedsPassword;
  };
  const Case cases[] = {
      {"fake", [] { return std::make_unique<fakeScreen>(); }, "fake (testing only)", false},
      {"fake-password", [] { return std::make_unique<fakePasswordScreen>(); },
       "fake with password (testing only)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Screen> s = c.make();
    EXPECT_EQ(s->Name(), c.wantName);
    EXPECT_EQ(s->NeedsPassword(), c.wantNeedsPassword);
    ASSERT_TRUE(s->IsLocked());
    EXPECT_FALSE(*s->IsLocked()) << "starts unlocked";
    s->Wake();
    EXPECT_FALSE(*s->IsLocked()) << "waking does not lock";
    ASSERT_TRUE(s->Lock());
    EXPECT_TRUE(*s->IsLocked());
    ASSERT_TRUE(s->Lock());
    EXPECT_TRUE(*s->IsLocked()) << "locking twice";
    ASSERT_TRUE(s->Unlock(SecretString("any password")));
    EXPECT_FALSE(*s->IsLocked());
  }
}

TEST(FakeScreenTest, OnlyThePasswordBackendRefusesAnEmptyPassword) {
  fakeScreen plain;
  ASSERT_TRUE(plain.Lock());
  EXPECT_TRUE(plain.Unlock(SecretString()));
  EXPECT_FALSE(*plain.IsLocked());

  fakePasswordScreen withPassword;
  ASSERT_TRUE(withPassword.Lock());
  Status s = withPassword.Unlock(SecretString());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no login password given");
  EXPECT_TRUE(*withPassword.IsLocked()) << "a refused unlock leaves the session locked";
}

// Sets QUILLMOOR_SCREEN (or unsets it for nullopt) and puts the old value
// back.
class ScreenEnv {
 public:
  explicit ScreenEnv(std::optional<std::string> value) {
    if (const char* old = std::getenv("QUILLMOOR_SCREEN")) old_ = old;
    if (value) {
      setenv("QUILLMOOR_SCREEN", value->c_str(), 1);
    } else {
      unsetenv("QUILLMOOR_SCREEN");
    }
  }
  ~ScreenEnv() {
    if (old_) {
      setenv("QUILLMOOR_SCREEN", old_->c_str(), 1);
    } else {
      unsetenv("QUILLMOOR_SCREEN");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(NewScreenTest, ChoosesByEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::string wantName;   // empty: an error
    std::string wantError;
  };
  const std::string accepted = " in QUILLMOOR_SCREEN (accepted: fake, fake-password)";
  const Case cases[] = {
      {"fake", "fake (testing only)", ""},
      {"fake-password", "fake with password (testing only)", ""},
      {"", "fake (testing only)", ""},
      {std::nullopt, "fake (testing only)", ""},
      {"hyprlock", "", "unknown screen backend \"hyprlock\"" + accepted},
      {"Fake", "", "unknown screen backend \"Fake\"" + accepted},
      {"fake ", "", "unknown screen backend \"fake \"" + accepted},
      {"a\"b\n", "", "unknown screen backend \"a\\\"b\\x0a\"" + accepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "unset");
    ScreenEnv env(c.value);
    Result<std::unique_ptr<Screen>> s = newScreen();
    if (c.wantName.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.wantError);
    } else {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ((*s)->Name(), c.wantName);
    }
  }
}

}  // namespace
}  // namespace qm
