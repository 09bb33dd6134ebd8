/*
 * Drives runMain with argument lists and checks the exit status, the command called and the text
 * on both streams. Most tests use a fake command table that logs each call as text and answers
 * with a result the test sets beforehand, so no real command runs. The tests on defaultCommands go
 * through the real table, but only with arguments or an environment that make the command refuse
 * early.
 */
#include "linux/cli/cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/brand.h"
#include "linux/cli/usage.h"

namespace qm {
namespace {

// Puts commas between arguments, so {"--yes", "--approvers=f"} becomes "--yes,--approvers=f" and
// an empty list becomes "". It serves both the call log and the trace messages.
std::string join(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += (s.empty() ? "" : ",") + a;
  return s;
}

// A command table that records each call as "name(arguments)" and answers
// with `result` (or `checkerStatus` for the checker).
class FakeCommandsTest : public testing::Test {
 protected:
  // The lambdas capture the fixture itself, so they read result_ and checkerStatus_ at the time of
  // the call; a test may change either between runs.
  FakeCommandsTest() {
    // The checker answers with a plain exit status where the other commands return a Status, so it
    // logs its call without going through record.
    commands_.checker = [this](const std::vector<std::string>& args) {
      calls_.push_back("checker(" + join(args) + ")");
      return checkerStatus_;
    };
    commands_.run = [this] { return record("run"); };
    commands_.pair = [this] { return record("pair"); };
    commands_.status = [this] { return record("status"); };
    commands_.unpair = [this](const std::string& name) { return record("unpair(" + name + ")"); };
    // The flag is spelt out in the log, so a case shows which source of the password the arguments
    // selected.
    commands_.setPassword = [this](bool fromStdin) {
      return record(fromStdin ? "setPassword(stdin)" : "setPassword(terminal)");
    };
    commands_.forgetPassword = [this] { return record("forgetPassword"); };
    commands_.setWait = [this](const std::string& wait) { return record("setWait(" + wait + ")"); };
    commands_.setRelay = [this](const std::string& url) { return record("setRelay(" + url + ")"); };
    commands_.installService = [this] { return record("installService"); };
    commands_.enableSudo = [this](const std::vector<std::string>& args) {
      return record("enableSudo(" + join(args) + ")");
    };
    commands_.disableSudo = [this] { return record("disableSudo"); };
  }

  // Logs the call before answering, so a command that fails still shows up as having run.
  Status record(std::string call) {
    calls_.push_back(std::move(call));
    return result_;
  }

  // Clears the streams and the log first, so the checks after it see this run alone. result_ and
  // checkerStatus_ keep what the test set.
  int run(const std::vector<std::string>& args) {
    out_.str("");
    err_.str("");
    calls_.clear();
    return runMain(args, out_, err_, commands_);
  }

  Commands commands_;
  std::vector<std::string> calls_;
  // Left at its default it counts as success: the Dispatch cases that reach a command expect
  // status 0 without setting it.
  Status result_;
  int checkerStatus_ = 0;
  std::ostringstream out_, err_;
};

TEST_F(FakeCommandsTest, Dispatch) {
  // onlyArgument builds the text from the tool's own name and usage, and runMain puts "error: "
  // before it. A wrong argument count therefore ends with 1, not with the 64 of an unknown
  // command.
  const std::string unpairUsage = "error: usage: quillmoor-agent unpair <name-or-id>\n";
  const std::string waitUsage =
      "error: usage: quillmoor-agent set-wait 30s|1m|5m|15m|until-answered\n";
  // An empty calls list states that no command ran, which matters for the usage errors as much as
  // for the help texts.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> calls;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, 64, {}, "", usage()},
      {{"foo"}, 64, {}, "", usage()},
      {{""}, 64, {}, "", usage()},
      {{"Pair"}, 64, {}, "", usage()},
      {{"PAM"}, 64, {}, "", usage()},
      {{"help"}, 0, {}, usage(), ""},
      {{"--help"}, 0, {}, usage(), ""},
      {{"-h", "pair"}, 0, {}, usage(), ""},
      {{"version"}, 0, {}, std::string(Brand::version) + "\n", ""},
      {{"--version"}, 0, {}, std::string(Brand::version) + "\n", ""},
      {{"run", "ignored"}, 0, {"run"}, "", ""},
      {{"pair"}, 0, {"pair"}, "", ""},
      {{"status"}, 0, {"status"}, "", ""},
      {{"devices"}, 0, {"status"}, "", ""},
      {{"unpair", "Ana's iPhone"}, 0, {"unpair(Ana's iPhone)"}, "", ""},
      {{"unpair"}, 1, {}, "", unpairUsage},
      {{"unpair", "a", "b"}, 1, {}, "", unpairUsage},
      {{"set-wait", "5m"}, 0, {"setWait(5m)"}, "", ""},
      {{"set-wait"}, 1, {}, "", waitUsage},
      {{"set-wait", "5m", "1m"}, 1, {}, "", waitUsage},
      {{"set-password"}, 0, {"setPassword(terminal)"}, "", ""},
      {{"set-password", "--stdin"}, 0, {"setPassword(stdin)"}, "", ""},
      {{"set-password", "--stdin", "more"}, 0, {"setPassword(stdin)"}, "", ""},
      {{"set-password", "-stdin"}, 0, {"setPassword(terminal)"}, "", ""},
      {{"set-password", "--stdin=true"}, 0, {"setPassword(terminal)"}, "", ""},
      {{"set-password", "x", "--stdin"}, 0, {"setPassword(terminal)"}, "", ""},
      {{"forget-password"}, 0, {"forgetPassword"}, "", ""},
      {{"set-relay", "https://r.example"}, 0, {"setRelay(https://r.example)"}, "", ""},
      {{"set-relay"}, 1, {}, "", "error: usage: quillmoor-agent set-relay <url>\n"},
      {{"install-service"}, 0, {"installService"}, "", ""},
      {{"enable-sudo"}, 0, {"enableSudo()"}, "", ""},
      {{"enable-sudo", "--yes", "--approvers=f"}, 0, {"enableSudo(--yes,--approvers=f)"}, "", ""},
      {{"disable-sudo"}, 0, {"disableSudo"}, "", ""},
  };
  // The stream checks compare the full text, so stray output on the wrong stream fails a case even
  // when the status is right.
  for (const Case& c : cases) {
    SCOPED_TRACE("args: " + join(c.args));
    EXPECT_EQ(run(c.args), c.status);
    EXPECT_EQ(calls_, c.calls);
    EXPECT_EQ(out_.str(), c.out);
    EXPECT_EQ(err_.str(), c.err);
  }
}

// --help or -h anywhere after a command explains that command and runs
// nothing.
TEST_F(FakeCommandsTest, HelpAfterACommandRunsNothing) {
  // Each command here needs a help text of its own: runMain looks for --help and -h only when
  // commandUsage returns something for the name.
  const std::vector<std::string> commands = {"run",
                                             "pair",
                                             "status",
                                             "devices",
                                             "unpair",
                                             "set-password",
                                             "forget-password",
                                             "set-wait",
                                             "set-relay",
                                             "install-service",
                                             "enable-sudo",
                                             "disable-sudo",
                                             "version"};
  for (const std::string& command : commands) {
    // The second form puts the flag behind another argument. For unpair that makes two arguments,
    // normally a usage error with status 1; the expected 0 shows that help is looked for before
    // the command counts its arguments.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{command, "--help"}, {command, "x", "-h"}}) {
      SCOPED_TRACE("args: " + join(args));
      EXPECT_EQ(run(args), 0);
      EXPECT_TRUE(calls_.empty()) << join(calls_);
      // Searching backwards from position 0 can match only at the very start, so this tests the
      // prefix.
      EXPECT_EQ(out_.str().rfind("usage: ", 0), 0u) << out_.str();
      EXPECT_EQ(err_.str(), "");
    }
  }
  run({"disable-sudo", "--help"});
  EXPECT_EQ(out_.str(), "usage: sudo quillmoor-agent disable-sudo\nUndo that.\n");
  run({"unpair", "-h"});
  EXPECT_EQ(out_.str(), "usage: quillmoor-agent unpair <name-or-id>\nRemove a paired iPhone.\n");
  run({"enable-sudo", "--help"});
  // The option list follows the command's own help text, so this looks for the place where the two
  // meet and leaves the rest of the list free to change.
  EXPECT_NE(out_.str().find("enable-sudo takes these options:\n  --module PATH"), std::string::npos)
      << out_.str();
  // The checker is not a command of this table: its options are its own.
  run({"pam", "--help"});
  // runMain hands over to the checker before it looks for help flags, so --help arrives as an
  // ordinary argument.
  EXPECT_EQ(calls_, std::vector<std::string>{"checker(--help)"});
}

// The checker's status is the process's, whatever it is, and nothing of the
// dispatch prints: PAM shows the checker's lines and nothing else.
TEST_F(FakeCommandsTest, PamRunsOnlyTheChecker) {
  // The status 2 is the telling one: runMain turns any failure of the other commands into 1, so a
  // 2 can come out only if the checker's value is passed on unchanged.
  struct Case {
    std::vector<std::string> args;
    int checkerStatus;
    std::string call;
  } cases[] = {
      {{"pam"}, 0, "checker()"},
      {{"pam", "--timeout", "30s"}, 1, "checker(--timeout,30s)"},
      {{"pam", "--help"}, 2, "checker(--help)"},
      {{"pam", "help"}, 2, "checker(help)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("args: " + join(c.args));
    // Must be set before the run, because the fake checker reads it when called.
    checkerStatus_ = c.checkerStatus;
    EXPECT_EQ(run(c.args), c.checkerStatus);
    EXPECT_EQ(calls_, std::vector<std::string>{c.call});
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "");
  }
}

TEST_F(FakeCommandsTest, CommandErrorIsPrintedOnce) {
  Error cause = Error::make("connection refused");
  // Wrapping puts the outer text first and the cause after a colon, which gives the single line
  // expected below.
  result_ = Error::wrap("agent not reachable", cause);
  // unpair and set-wait carry an argument because without one they would fail on the count, and
  // the log would stay empty instead of holding one call.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"run"},
                                                                             {"pair"},
                                                                             {"status"},
                                                                             {"devices"},
                                                                             {"unpair", "x"},
                                                                             {"set-password"},
                                                                             {"forget-password"},
                                                                             {"set-wait", "1m"},
                                                                             {"install-service"},
                                                                             {"enable-sudo"},
                                                                             {"disable-sudo"}}) {
    SCOPED_TRACE("args: " + join(args));
    EXPECT_EQ(run(args), 1);
    // One logged call shows that the error came from the command itself and that a failure is not
    // tried again.
    EXPECT_EQ(calls_.size(), 1u);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "error: agent not reachable: connection refused\n");
  }
}

// `pam` runs the real checker: bad options end it with 2, a missing
// approvers file with 1, and neither prints anything.
TEST(DefaultCommandsTest, PamRunsTheChecker) {
  Commands commands = defaultCommands();
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"pam", "--timeout", "0s"}, 2},
      {{"pam", "--approvers", "/nonexistent/approvers.json"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("args: " + join(c.args));
    // Output can leave by two routes, the streams given to runMain and the process's own stdout
    // and stderr, so both are collected.
    std::ostringstream out, err;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = runMain(c.args, out, err, commands);
    // Both captures end before the first check; otherwise the report of a failed check would land
    // in the captured text instead of on the terminal.
    std::string stderrText = testing::internal::GetCapturedStderr();
    std::string stdoutText = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, c.status);
    // Joining the four texts lets one comparison cover every route, and a failure shows whatever
    // was printed.
    EXPECT_EQ(out.str() + err.str() + stdoutText + stderrText, "");
  }
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// enable-sudo refuses before it touches anything unless sudo ran it from
// a user's own account; disable-sudo is not run here, since as root it
// would change the real system.
TEST(DefaultCommandsTest, EnableSudoNeedsSudoFromAnAccount) {
  const char* saved = std::getenv("SUDO_USER");
  // The value is copied because the pointer from getenv may no longer be valid once the variable
  // is removed.
  std::string savedValue = saved ? saved : "";
  ::unsetenv("SUDO_USER");
  std::ostringstream out, err;
  // Without SUDO_USER the command refuses whether or not the tests run as root; --yes does not get
  // it past that check.
  EXPECT_EQ(runMain({"enable-sudo", "--yes"}, out, err, defaultCommands()), 1);
  EXPECT_EQ(out.str(), "");
  // Only the advice depends on the effective user: root is told to come from an account of its
  // own, anyone else to use sudo.
  EXPECT_EQ(err.str(), ::geteuid() == 0
                           ? "error: run it with sudo from your own account\n"
                           : "error: run it with sudo: sudo quillmoor-agent enable-sudo\n");
  // The old pointer serves only to tell whether the variable was set. If it was not, it stays
  // unset, so later tests see the environment as it was.
  if (saved) ::setenv("SUDO_USER", savedValue.c_str(), 1);
}

}  // namespace
}  // namespace qm
