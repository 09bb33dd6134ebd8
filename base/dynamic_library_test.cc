/*
 * Opens the C library, calls a function bound from it, and checks that a missing symbol and a
 * missing library are both reported by name.
 */
#include "base/dynamic_library.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qm {
namespace {

TEST(DynamicLibraryTest, BindsFunctionsAndNamesWhatIsMissing) {
  Result<DynamicLibrary> libc = DynamicLibrary::open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().message();
  // bind takes the function's type from this pointer, so the declaration must match the real
  // signature.
  decltype(&std::strlen) length = nullptr;
  ASSERT_TRUE(libc->bind(length, "strlen"));
  EXPECT_EQ(length("four"), 4u);

  // Starts as null so that the last check on it shows a failed bind leaves the pointer alone.
  decltype(&std::strlen) missing = nullptr;
  Status s = libc->bind(missing, "qm_no_such_function");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("libc.so.6 has no function qm_no_such_function"),
            std::string::npos)
      << s.error().message();
  EXPECT_EQ(missing, nullptr);

  Result<DynamicLibrary> absent = DynamicLibrary::open("libqm-not-installed.so.1");
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().message().find("couldn't load libqm-not-installed.so.1"),
            std::string::npos)
      << absent.error().message();
}

}  // namespace
}  // namespace qm
