/*
 * Runs both fake backends through the Screen interface to show that they share one lock cycle,
 * then directly to show that they differ on an empty password.
 */
#include "linux/agent/screen.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace qm {
namespace {

TEST(FakeScreenTest, LockAndUnlockFlipOneFlag) {
  struct Case {
    const char* name;
    // A factory, because Screen is abstract and the fakes hold a mutex, so the table can't store
    // them by value.
    std::function<std::unique_ptr<Screen>()> make;
    std::string wantName;
    bool wantNeedsPassword;
  };
  const Case cases[] = {
      {"fake", [] { return std::make_unique<FakeScreen>(); }, "fake (testing only)", false},
      {"fake-password", [] { return std::make_unique<FakePasswordScreen>(); },
       "fake with password (testing only)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Screen> s = c.make();
    EXPECT_EQ(s->name(), c.wantName);
    EXPECT_EQ(s->needsPassword(), c.wantNeedsPassword);
    // Tests that the query succeeded, not that the session is locked; the dereference below needs
    // a value.
    ASSERT_TRUE(s->isLocked());
    EXPECT_FALSE(*s->isLocked()) << "starts unlocked";
    s->wake();
    EXPECT_FALSE(*s->isLocked()) << "waking does not lock";
    ASSERT_TRUE(s->lock());
    EXPECT_TRUE(*s->isLocked());
    ASSERT_TRUE(s->lock());
    EXPECT_TRUE(*s->isLocked()) << "locking twice";
    // Not empty, so the password backend accepts it too and one sequence serves both rows.
    ASSERT_TRUE(s->unlock(SecretString("any password")));
    EXPECT_FALSE(*s->isLocked());
  }
}

TEST(FakeScreenTest, OnlyThePasswordBackendRefusesAnEmptyPassword) {
  FakeScreen plain;
  ASSERT_TRUE(plain.lock());
  EXPECT_TRUE(plain.unlock(SecretString()));
  EXPECT_FALSE(*plain.isLocked());

  FakePasswordScreen withPassword;
  ASSERT_TRUE(withPassword.lock());
  Status s = withPassword.unlock(SecretString());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no login password given");
  EXPECT_TRUE(*withPassword.isLocked()) << "a refused unlock leaves the session locked";
}

}  // namespace
}  // namespace qm
