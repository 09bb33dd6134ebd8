// Tests of pam-probe, and of pam_quillmoor.so.2 as libpam loads it from a
// service file: both programs run under pam_wrapper, which points libpam at
// this test's own service folder, so the machine's PAM configuration is
// never read or changed. pamtester, another PAM application, runs the same
// stack for comparison and for PAM_SILENT.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pam/pam_test_util.h"

namespace qm::pamtest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Must match the text in usage() of pam_probe.c to the byte, since standard error is compared as a
// whole.
const char kUsage[] =
    "usage: pam-probe <service> <user>\n"
    "       pam-probe --direct <module> [args...]\n";

// The line finish() prints for a failed result: the text comes from libpam itself, so the tests do
// not depend on its wording, and the newline is the one puts() adds.
std::string resultLine(int result) { return std::string(pam_strerror(nullptr, result)) + "\n"; }

// Each test gets fresh folders: `services_` holds the service files that pam_wrapper shows to
// libpam, and `out_` receives what the fake checker records about its run, such as its arguments
// ("argv") and environment ("env").
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // libpam always reads "other" besides the service; without it
    // pam_wrapper reports the missing file on standard error.
    writeFile(services_.file("other"), "# no default stack\n");
    // The service name pam-probe's direct form starts PAM with.
    writeFile(services_.file("pam-probe"), "# the module is called directly\n");
  }

  // Writes service `name` whose auth stack is the module with `args`.
  void moduleService(const std::string& name, const std::vector<std::string>& args) {
    // The arguments go into the line as they stand, so a caller has to escape a space that belongs
    // inside one of them.
    writeFile(services_.file(name), "auth required " QM_PAM_MODULE " " + join(args) + "\n");
  }

  // Runs pam-probe with `args` under pam_wrapper.
  RunResult probe(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QM_PAM_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, pamWrapperEnv(services_.path(), /*check_leaks=*/true));
  }

  // Runs pamtester with `args` under pam_wrapper.
  RunResult pamtester(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QM_PAMTESTER};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, pamWrapperEnv(services_.path(), /*check_leaks=*/false));
  }

  std::vector<std::string> argsWith(const std::string& status,
                                    const std::vector<std::string>& pieces = {}) {
    return checkerArgs(out_.path(), status, pieces);
  }

  TempDir services_;
  TempDir out_;
};

TEST_F(ProbeTest, UsageErrors) {
  // With the program's name counted, argc is 1, 2, 4 and 2. The first, second and last stop at the
  // check for fewer than 3; the third passes it but is not exactly 3, as the service form needs.
  const std::vector<std::string> cases[] = {
      {},
      {"sudo"},
      {"sudo", "alice", "extra"},
      {"--direct"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(join(args));
    RunResult run = probe(args);
    EXPECT_EQ(run.status, 64);
    EXPECT_EQ(run.err, kUsage);
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(ProbeTest, DirectReportsModulesItCannotUse) {
  RunResult missing = probe({"--direct", "/nonexistent/pam_quillmoor.so.2"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_THAT(missing.err, StartsWith("dlopen: /nonexistent/pam_quillmoor.so.2: "));
  EXPECT_EQ(missing.out, "");

  // The file exists but is a shell script, not a shared object, so the loader refuses it.
  RunResult notAModule = probe({"--direct", QM_PAM_TESTDATA "/fake-checker.sh"});
  EXPECT_EQ(notAModule.status, 2);
  EXPECT_THAT(notAModule.err, StartsWith("dlopen: "));

  // A real library that loads but lacks the entry point: it gets past dlopen() and fails at
  // dlsym(). The name has no slash, so the loader looks it up on its search path.
  RunResult noEntry = probe({"--direct", "libm.so.6"});
  EXPECT_EQ(noEntry.status, 2);
  EXPECT_EQ(noEntry.err, "no pam_sm_authenticate\n");
  EXPECT_EQ(noEntry.out, "");
}

TEST_F(ProbeTest, DirectNeedsTheUserInTheUserDatabase) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user with no entry";
  uid_t nobodyKnown = 64123;
  ASSERT_EQ(getpwuid(nobodyKnown), nullptr);
  // Runs without pam_wrapper's environment: runDirect() gives up when getpwuid() finds no entry,
  // before pam_start(), and prints nothing on that path.
  RunResult run = runProgram({QM_PAM_PROBE, "--direct", QM_PAM_MODULE},
                             {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"}, nobodyKnown);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "");
}

TEST_F(ProbeTest, DirectCallsTheModule) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // pam-probe exits with 1 for every result but PAM_SUCCESS, so only the printed line tells
  // PAM_AUTH_ERR from PAM_IGNORE. A checker that cannot be run is a denial, while a relative path
  // or no path at all makes the module step aside. converse() adds a newline to each message, so
  // the single one expected after the checker's text shows that the module passes the line without
  // its ending.
  const Case cases[] = {
      {"approved", argsWith("0", {"approved on Phone.\n"}), 0,
       "approved on Phone.\nauthenticated\n"},
      {"denied", argsWith("1", {"denied on your iPhone.\n"}), 1,
       "denied on your iPhone.\n" + resultLine(PAM_AUTH_ERR)},
      {"missing checker", {"/nonexistent/quillmoor-agent"}, 1, resultLine(PAM_AUTH_ERR)},
      {"relative checker", {"quillmoor-agent"}, 1, resultLine(PAM_IGNORE)},
      {"no checker", {}, 1, resultLine(PAM_IGNORE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--direct", QM_PAM_MODULE};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult run = probe(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
  // Standard input is not a terminal here, so PAM_TTY stays unset.
  EXPECT_THAT(readLines(out_.file("env")),
              ElementsAre("PAM_USER=" + currentUserName(), "PAM_SERVICE=pam-probe",
                          "PAM_TTY=", "PAM_RHOST=", "PAM_RUSER=", "PAM_TYPE=auth",
                          "PATH=/usr/bin:/bin:/usr/sbin:/sbin"));
}

TEST_F(ProbeTest, ServiceRunsTheStack) {
  struct Case {
    const char* status;
    int want;
    std::string out;
  };
  // The "kill" case expects the same as a plain refusal: lines already written are still shown,
  // and the result is PAM_AUTH_ERR.
  const Case cases[] = {
      {"0", 0, "line one\nline two\nauthenticated\n"},
      {"1", 1, "line one\nline two\n" + resultLine(PAM_AUTH_ERR)},
      {"kill", 1, "line one\nline two\n" + resultLine(PAM_AUTH_ERR)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A backslash escape keeps the space inside one module argument.
    moduleService("qm-svc", argsWith(c.status, {"line\\040one\\r\\nline\\040two\\n"}));
    RunResult run = probe({"qm-svc", "alice"});
    EXPECT_EQ(run.status, c.want);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
  EXPECT_THAT(readLines(out_.file("env")),
              ElementsAre("PAM_USER=alice", "PAM_SERVICE=qm-svc", "PAM_TTY=", "PAM_RHOST=",
                          "PAM_RUSER=", "PAM_TYPE=auth", "PATH=/usr/bin:/bin:/usr/sbin:/sbin"));
}

TEST_F(ProbeTest, ServiceLinePassesAtMostSixteenArguments) {
  std::vector<std::string> args = argsWith("0");
  // Adds 18 arguments, a3 to a20, so the line holds more than the module passes on.
  for (int i = 3; i <= 20; i++) args.push_back("a" + std::to_string(i));
  moduleService("qm-svc", args);
  RunResult run = probe({"qm-svc", "alice"});
  EXPECT_EQ(run.status, 0);

  std::vector<std::string> want = {fakeChecker(), "pam"};
  // args[0] is the checker's path, which the first line of `want` already covers. The range takes
  // args[1] to args[16], sixteen arguments; the rest are dropped without an error, as the status 0
  // above shows.
  want.insert(want.end(), args.begin() + 1, args.begin() + 17);
  EXPECT_THAT(readLines(out_.file("argv")), ElementsAreArray(want));
}

TEST_F(ProbeTest, RefusesToAnswerPrompts) {
  // The entry matches the user and the service, so a refusal does not come from an unknown user.
  // pam_matrix has to ask for the password, and converse() answers such a prompt with
  // PAM_CONV_ERR.
  writeFile(out_.file("passdb"), "alice:secret:qm-prompt\n");
  writeFile(services_.file("qm-prompt"),
            "auth required " QM_PAM_MATRIX " passdb=" + out_.file("passdb") + "\n");
  RunResult run = probe({"qm-prompt", "alice"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, Not(HasSubstr("authenticated")));
  // One newline means that only the result line was printed, without the prompt's text. The
  // wording is left open, as it depends on the error the module returns.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  EXPECT_EQ(run.err, "");
}

TEST_F(ProbeTest, PamtesterSeesTheSameStack) {
  moduleService("qm-ok", argsWith("0", {"approved\\040on\\040Phone.\\n"}));
  moduleService("qm-no", argsWith("1", {"denied\\040on\\040your\\040iPhone.\\n"}));
  struct Case {
    const char* service;
    const char* operation;
    int status;
    bool shown;
  };
  const Case cases[] = {
      {"qm-ok", "authenticate", 0, true},
      // The checker's lines are shown whatever PAM_SILENT says.
      {"qm-ok", "authenticate(PAM_SILENT)", 0, true},
      {"qm-no", "authenticate", 1, true},
      {"qm-no", "authenticate(PAM_SILENT)", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.operation);
    RunResult run = pamtester({c.service, "alice", c.operation});
    EXPECT_EQ(run.status, c.status) << run.err;
    // Looks for the end of the checker's messages anywhere in the output, since pamtester prints
    // lines of its own around them.
    bool shown = run.out.find("on Phone.") != std::string::npos ||
                 run.out.find("on your iPhone.") != std::string::npos;
    EXPECT_EQ(shown, c.shown) << run.out;
    // The checker ran, silent or not.
    EXPECT_THAT(readLines(out_.file("env")),
                ::testing::Contains("PAM_SERVICE=" + std::string(c.service)));
  }
}

}  // namespace
}  // namespace qm::pamtest
