// Tests of pam-probe, and of pam_quillmoor.so.2 as libpam loads it from a
// service file: both programs run under pam_wrapper, which points libpam at
// this test's own service folder, so the machine's PAM configuration is
// never read or changed. pamtester, another PAM application, runs the same
// stack for comparison and for PAM_SILENT.
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pam/pam_test_util.h"

namespace qm::pamtest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const char kUsage[] =
    "usage: pam-probe <service> <user>\n"
    "       pam-probe --direct <module> [args...]\n";

std::string ResultLine(int result) { return std::string(pam_strerror(nullptr, result)) + "\n"; }

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // libpam always reads "other" besides the service; without it
    // pam_wrapper reports the missing file on standard error.
    WriteFile(services_.File("other"), "# no default stack\n");
    // The service name pam-probe's direct form starts PAM with.
    WriteFile(services_.File("pam-probe"), "# the module is called directly\n");
  }

  // Writes service `name` whose auth stack is the module with `args`.
  void ModuleService(const std::string& name, const std::vector<std::string>& args) {
    WriteFile(services_.File(name), "auth required " QM_PAM_MODULE " " + Join(args) + "\n");
  }

  // Runs pam-probe with `args` under pam_wrapper.
  RunResult Probe(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QM_PAM_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, PamWrapperEnv(services_.path(), /*check_leaks=*/true));
  }

  // Runs pamtester with `args` under pam_wrapper.
  RunResult Pamtester(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QM_PAMTESTER};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, PamWrapperEnv(services_.path(), /*check_leaks=*/false));
  }

  std::vector<std::string> Args(const std::string& status,
                                const std::vector<std::string>& pieces = {}) {
    return CheckerArgs(out_.path(), status, pieces);
  }

  TempDir services_;
  TempDir out_;
};

TEST_F(ProbeTest, UsageErrors) {
  const std::vector<std::string> cases[] = {
      {},
      {"sudo"},
      {"sudo", "alice", "extra"},
      {"--direct"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(Join(args));
    RunResult run = Probe(args);
    EXPECT_EQ(run.status, 64);
    EXPECT_EQ(run.err, kUsage);
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(ProbeTest, DirectReportsModulesItCannotUse) {
  RunResult missing = Probe({"--direct", "/nonexistent/pam_quillmoor.so.2"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_THAT(missing.err, StartsWith("dlopen: /nonexistent/pam_quillmoor.so.2: "));
  EXPECT_EQ(missing.out, "");

  RunResult not_a_module = Probe({"--direct", QM_PAM_TESTDATA "/fake-checker.sh"});
  EXPECT_EQ(not_a_module.status, 2);
  EXPECT_THAT(not_a_module.err, StartsWith("dlopen: "));

  RunResult no_entry = Probe({"--direct", "libm.so.6"});
  EXPECT_EQ(no_entry.status, 2);
  EXPECT_EQ(no_entry.err, "no pam_sm_authenticate\n");
  EXPECT_EQ(no_entry.out, "");
}

TEST_F(ProbeTest, DirectNeedsTheUserInTheUserDatabase) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user with no entry";
  uid_t nobody_known = 64123;
  ASSERT_EQ(getpwuid(nobody_known), nullptr);
  RunResult run = RunProgram({QM_PAM_PROBE, "--direct", QM_PAM_MODULE},
                             {"PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"}, nobody_known);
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
  const Case cases[] = {
      {"approved", Args("0", {"approved on Phone.\n"}), 0, "approved on Phone.\nauthenticated\n"},
      {"denied", Args("1", {"denied on your iPhone.\n"}), 1,
       "denied on your iPhone.\n" + ResultLine(PAM_AUTH_ERR)},
      {"missing checker", {"/nonexistent/quillmoor-agent"}, 1, ResultLine(PAM_AUTH_ERR)},
      {"relative checker", {"quillmoor-agent"}, 1, ResultLine(PAM_IGNORE)},
      {"no checker", {}, 1, ResultLine(PAM_IGNORE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--direct", QM_PAM_MODULE};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult run = Probe(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
  // Standard input is not a terminal here, so PAM_TTY stays unset.
  EXPECT_THAT(ReadLines(out_.File("env")),
              ElementsAre("PAM_USER=" + CurrentUserName(), "PAM_SERVICE=pam-probe",
                          "PAM_TTY=", "PAM_RHOST=", "PAM_RUSER=", "PAM_TYPE=auth",
                          "PATH=/usr/bin:/bin:/usr/sbin:/sbin"));
}

TEST_F(ProbeTest, ServiceRunsTheStack) {
  struct Case {
    const char* status;
    int want;
    std::string out;
  };
  const Case cases[] = {
      {"0", 0, "line one\nline two\nauthenticated\n"},
      {"1", 1, "line one\nline two\n" + ResultLine(PAM_AUTH_ERR)},
      {"kill", 1, "line one\nline two\n" + ResultLine(PAM_AUTH_ERR)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A backslash escape keeps the space inside one module argument.
    ModuleService("qm-svc", Args(c.status, {"line\\040one\\r\\nline\\040two\\n"}));
    RunResult run = Probe({"qm-svc", "alice"});
    EXPECT_EQ(run.status, c.want);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
  EXPECT_THAT(ReadLines(out_.File("env")),
              ElementsAre("PAM_USER=alice", "PAM_SERVICE=qm-svc", "PAM_TTY=", "PAM_RHOST=",
                          "PAM_RUSER=", "PAM_TYPE=auth", "PATH=/usr/bin:/bin:/usr/sbin:/sbin"));
}

TEST_F(ProbeTest, ServiceLinePassesAtMostSixteenArguments) {
  std::vector<std::string> args = Args("0");
  for (int i = 3; i <= 20; i++) args.push_back("a" + std::to_string(i));
  ModuleService("qm-svc", args);
  RunResult run = Probe({"qm-svc", "alice"});
  EXPECT_EQ(run.status, 0);

  std::vector<std::string> want = {FakeChecker(), "pam"};
  want.insert(want.end(), args.begin() + 1, args.begin() + 17);
  EXPECT_THAT(ReadLines(out_.File("argv")), ElementsAreArray(want));
}

TEST_F(ProbeTest, RefusesToAnswerPrompts) {
  WriteFile(out_.File("passdb"), "alice:secret:qm-prompt\n");
  WriteFile(services_.File("qm-prompt"),
            "auth required " QM_PAM_MATRIX " passdb=" + out_.File("passdb") + "\n");
  RunResult run = Probe({"qm-prompt", "alice"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out, Not(HasSubstr("authenticated")));
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  EXPECT_EQ(run.err, "");
}

TEST_F(ProbeTest, PamtesterSeesTheSameStack) {
  ModuleService("qm-ok", Args("0", {"approved\\040on\\040Phone.\\n"}));
  ModuleService("qm-no", Args("1", {"denied\\040on\\040your\\040iPhone.\\n"}));
  struct Case {
    const char* service;
    const char* operation;
    int status;
    bool shown;
  };
  const Case cases[] = {
      {"qm-ok", "authenticate", 0, true},
      {"qm-ok", "authenticate(PAM_SILENT)", 0, false},
      {"qm-no", "authenticate", 1, true},
      {"qm-no", "authenticate(PAM_SILENT)", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.operation);
    RunResult run = Pamtester({c.service, "alice", c.operation});
    EXPECT_EQ(run.status, c.status) << run.err;
    bool shown = run.out.find("on Phone.") != std::string::npos ||
                 run.out.find("on your iPhone.") != std::string::npos;
    EXPECT_EQ(shown, c.shown) << run.out;
    // The checker ran, silent or not.
    EXPECT_THAT(ReadLines(out_.File("env")),
                ::testing::Contains("PAM_SERVICE=" + std::string(c.service)));
  }
}

}  // namespace
}  // namespace qm::pamtest
