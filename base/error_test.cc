/*
 * Pins the rules callers of Error and Result rely on. Errors match by identity through wrappings
 * and never by text, and a family tag is found below an outer error. Result gives back the side it
 * holds, and reading the other side kills the process, which the death tests observe.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

const Error errShared = Error::make("shared failure");
const ErrorType kFamily{"family"};
const ErrorType kOtherFamily{"other"};

TEST(ErrorTest, IdentitySeesThroughWrapping) {
  Error wrapped = Error::wrap("reading /x", errShared);
  Error twice = Error::withCause("agent failed: " + wrapped.message(), wrapped);
  EXPECT_EQ(wrapped.message(), "reading /x: shared failure");
  EXPECT_EQ(twice.message(), "agent failed: reading /x: shared failure");
  EXPECT_TRUE(twice.is(errShared));
  EXPECT_TRUE(twice.is(wrapped));
  EXPECT_TRUE(errShared.is(errShared));
}

TEST(ErrorTest, EqualTextIsNotTheSameError) {
  Error lookalike = Error::make("shared failure");
  EXPECT_FALSE(lookalike.is(errShared));
  EXPECT_FALSE(Error::wrap("x", lookalike).is(errShared));
  // The search runs only from a wrapping down to its cause, so the shared error does not match
  // something that wraps it.
  EXPECT_FALSE(errShared.is(Error::wrap("x", errShared)));
}

TEST(ErrorTest, FindReturnsTheFirstOfAFamily) {
  // The tag sits one level down, so find() must step past the untagged wrapping and still return
  // this error's own message and code.
  Error typed = Error::typed(kFamily, "Try again.", 409);
  Error outer = Error::wrap("handling", typed);
  auto found = outer.find(kFamily);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->message(), "Try again.");
  EXPECT_EQ(found->code(), 409);
  EXPECT_FALSE(outer.find(kOtherFamily).has_value());
  EXPECT_FALSE(errShared.find(kFamily).has_value());
}

Result<int> half(int n) {
  // Both returns rely on Result's implicit constructors, one taking an Error and one a value.
  if (n % 2 != 0) return Error::make("odd");
  return n / 2;
}

Status check(bool good) {
  if (!good) return Error::make("not ok");
  return ok();
}

TEST(ResultTest, HoldsValueOrError) {
  auto good = half(8);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, 4);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "odd");
  EXPECT_EQ(bad.value_or(-1), -1);
  EXPECT_TRUE(check(true));
  EXPECT_EQ(check(false).error().message(), "not ok");
}

TEST(ResultDeathTest, MisuseAborts) {
  EXPECT_DEATH((void)half(3).value(), "odd");
  // The expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH((void)half(2).error(), "error\\(\\) called on a value");
  EXPECT_DEATH(check(false).value(), "not ok");
}

}  // namespace
}  // namespace qm
