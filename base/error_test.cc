#include "base/error.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

const Error errShared = Error::New("shared failure");
const ErrorType kFamily{"family"};
const ErrorType kOtherFamily{"other"};

TEST(ErrorTest, IdentitySeesThroughWrapping) {
  Error wrapped = Error::Wrap("reading /x", errShared);
  Error twice = Error::WithCause("agent failed: " + wrapped.message(), wrapped);
  EXPECT_EQ(wrapped.message(), "reading /x: shared failure");
  EXPECT_EQ(twice.message(), "agent failed: reading /x: shared failure");
  EXPECT_TRUE(twice.Is(errShared));
  EXPECT_TRUE(twice.Is(wrapped));
  EXPECT_TRUE(errShared.Is(errShared));
}

TEST(ErrorTest, EqualTextIsNotTheSameError) {
  Error lookalike = Error::New("shared failure");
  EXPECT_FALSE(lookalike.Is(errShared));
  EXPECT_FALSE(Error::Wrap("x", lookalike).Is(errShared));
  EXPECT_FALSE(errShared.Is(Error::Wrap("x", errShared)));
}

TEST(ErrorTest, FindReturnsTheFirstOfAFamily) {
  Error typed = Error::Typed(kFamily, "Try again.", 409);
  Error outer = Error::Wrap("handling", typed);
  auto found = outer.Find(kFamily);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->message(), "Try again.");
  EXPECT_EQ(found->code(), 409);
  EXPECT_FALSE(outer.Find(kOtherFamily).has_value());
  EXPECT_FALSE(errShared.Find(kFamily).has_value());
}

Result<int> Half(int n) {
  if (n % 2 != 0) return Error::New("odd");
  return n / 2;
}

Status Check(bool ok) {
  if (!ok) return Error::New("not ok");
  return Ok();
}

TEST(ResultTest, HoldsValueOrError) {
  auto good = Half(8);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, 4);
  auto bad = Half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "odd");
  EXPECT_EQ(bad.value_or(-1), -1);
  EXPECT_TRUE(Check(true));
  EXPECT_EQ(Check(false).error().message(), "not ok");
}

TEST(ResultDeathTest, MisuseAborts) {
  EXPECT_DEATH((void)Half(3).value(), "odd");
  EXPECT_DEATH((void)Half(2).error(), "error\\(\\) called on a value");
  EXPECT_DEATH(Check(false).value(), "not ok");
}

}  // namespace
}  // namespace qm
