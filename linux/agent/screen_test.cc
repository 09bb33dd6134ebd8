#include "linux/agent/screen.h"

#include <functional>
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

}  // namespace
}  // namespace qm
