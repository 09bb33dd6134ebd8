/*
 * Checks parseCheckerOptions on literal argument lists, with no environment or files involved.
 * Accepted lists are compared field by field, so an option that disturbs another field fails too;
 * refused lists need only give an error, whatever its text.
 */
#include "linux/checker/checker_options.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

TEST(CheckerOptionsTest, Defaults) {
  auto o = parseCheckerOptions({});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->approvers, "/etc/quillmoor/approvers.json");
  EXPECT_EQ(o->socket, "");
  EXPECT_EQ(o->timeout, 30s);
  EXPECT_FALSE(o->allowRemote);
  EXPECT_FALSE(o->check);
}

TEST(CheckerOptionsTest, Accepted) {
  // The initial values repeat the parser's defaults as literals, so a row names only the fields
  // its arguments change, and the rest are checked to have stayed at their defaults.
  struct Case {
    std::vector<std::string> args;
    std::string approvers = "/etc/quillmoor/approvers.json";
    std::string socket;
    nanoseconds timeout = 30s;
    bool allowRemote = false;
    bool check = false;
  };
  // Rows with "--timeout=0s" or "--bogus" after the end of the options prove that the rest is not
  // even parsed, since either would be refused if read. In "--check --check=false" the later one
  // wins.
  const Case cases[] = {
      {.args = {"--approvers", "/a.json"}, .approvers = "/a.json"},
      {.args = {"-approvers=/a.json"}, .approvers = "/a.json"},
      {.args = {"--socket=/s.sock", "-timeout", "1m30s"}, .socket = "/s.sock", .timeout = 90s},
      {.args = {"--socket="}, .socket = ""},
      // A value taken as the next argument may itself start with a dash.
      {.args = {"--socket", "--check"}, .socket = "--check"},
      {.args = {"--timeout=1s"}, .timeout = 1s},
      {.args = {"--timeout=24h"}, .timeout = 24h},
      {.args = {"--timeout", "1.5h"}, .timeout = 90min},
      {.args = {"--timeout=1000ms"}, .timeout = 1s},
      {.args = {"--check"}, .check = true},
      {.args = {"-check=true", "--allow-remote"}, .allowRemote = true, .check = true},
      {.args = {"--check", "--check=false"}, .check = false},
      {.args = {"--allow-remote=1", "--check=F"}, .allowRemote = true},
      // Options end at "--" or at the first argument that is not one; the
      // rest is ignored, flags included.
      {.args = {"--check", "--", "--timeout=0s"}, .check = true},
      {.args = {"extra", "--timeout=0s", "--bogus"}},
      {.args = {"--check", "-", "--bogus"}, .check = true},
      // A flag written without "=" does not take the next argument.
      {.args = {"--check", "false", "--bogus"}, .check = true},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    auto o = parseCheckerOptions(c.args);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->approvers, c.approvers);
    EXPECT_EQ(o->socket, c.socket);
    // Compared as durations, so the unit does not matter: 1.5h parses to 5400 s, equal to 90min.
    EXPECT_EQ(o->timeout, c.timeout);
    EXPECT_EQ(o->allowRemote, c.allowRemote);
    EXPECT_EQ(o->check, c.check);
  }
}

TEST(CheckerOptionsTest, Refused) {
  // 24h1ns is one nanosecond over the limit and would pass if it were cut to whole seconds. In the
  // last row, the valid --check before the bad timeout does not rescue the list.
  const std::vector<std::vector<std::string>> cases = {
      {"-h"},
      {"-help"},
      {"--help"},
      {"--bogus"},
      {"--approvers"},  // no value
      {"--timeout"},
      {"--timeout=0s"},
      {"--timeout", "0"},
      {"--timeout=999ms"},
      {"--timeout=25h"},
      {"--timeout=24h1ns"},
      {"--timeout=-30s"},
      {"--timeout=30"},  // no unit
      {"--timeout=30 s"},
      {"--timeout="},
      {"--check=yes"},
      {"--check="},
      {"---check"},
      {"-=x"},
      {"--=x"},
      {"--check", "--timeout", "0s"},
  };
  for (const auto& args : cases) {
    std::string trace;
    for (const auto& a : args) trace += a + " ";
    SCOPED_TRACE(trace);
    EXPECT_FALSE(parseCheckerOptions(args));
  }
}

}  // namespace
}  // namespace qm
