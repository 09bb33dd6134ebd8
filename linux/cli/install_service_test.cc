/*
 * Checks the unit's exact text and path, and runs installService on a real temporary home with a
 * fake systemctl. The fake goes in as the ProcessRunner, keeps the arguments of each call and can
 * fail one chosen call. The tests therefore need no user manager and can compare the calls in
 * order.
 */
#include "linux/cli/install_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace qm {
namespace {

// Records each systemctl call and answers with a scripted result.
class FakeSystemctl : public ProcessRunner {
 public:
  std::vector<std::vector<std::string>> calls;
  std::optional<size_t> failCall;  // index of the call that fails

  RunOutput run(Duration, std::string_view, const std::string& program,
                const std::vector<std::string>& args) override {
    EXPECT_EQ(program, "systemctl");
    calls.push_back(args);
    RunOutput r;
    // The call was pushed just above, so size() - 1 is its own index: 0 for the reload, 1 for the
    // enable. An unset `failCall` equals no index, so every call then succeeds.
    if (failCall == calls.size() - 1) {
      r.errors = "Failed to connect to bus: No medium found\n";
      r.cause = Error::make("exit status 1");
      r.status = Error::make("systemctl: exit status 1: Failed to connect to bus: No medium found");
    }
    return r;
  }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class InstallServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, which is why it gets the string's own writable buffer
    // and `tmpl` afterwards holds the real directory name.
    std::string tmpl = testing::TempDir() + "qm-home-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
  }
  std::string home_;
  FakeSystemctl systemctl_;
};

TEST(ServiceUnitTest, ExactText) {
  EXPECT_EQ(serviceUnit("/opt/q/quillmoor-agent"),
            "[Unit]\n"
            "Description=Quillmoor agent (unlock with Face ID on your iPhone)\n"
            "After=graphical-session.target\n"
            "PartOf=graphical-session.target\n"
            "\n"
            "[Service]\n"
            "ExecStart=/opt/q/quillmoor-agent run\n"
            "Restart=always\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=graphical-session.target\n");
  EXPECT_EQ(serviceUnitPath("/home/ada"), "/home/ada/.config/systemd/user/quillmoor-agent.service");
  // With no home the path has no leading slash.
  EXPECT_EQ(serviceUnitPath(""), ".config/systemd/user/quillmoor-agent.service");
}

// The user unit an install ships (the package's, for `systemctl --user
// enable`) is the one install-service writes for the installed program, so
// the two ways of starting the agent never differ.
TEST(ServiceUnitTest, ShippedUnitIsTheOneInstallServiceWrites) {
  std::ifstream in(QM_USER_UNIT);
  // Without this check an unreadable file would show up as an empty text in the comparison below.
  ASSERT_TRUE(in) << QM_USER_UNIT;
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), serviceUnit(QM_INSTALLED_AGENT));
}

TEST_F(InstallServiceTest, WritesTheUnitAndStartsItTwiceOver) {
  // The second round meets the unit and directories left by the first, so it proves that
  // installing again succeeds and leaves exactly one copy of the text.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::ostringstream out;
    ASSERT_TRUE(installService(systemctl_, home_, "/usr/bin/quillmoor-agent", out));
    EXPECT_EQ(out.str(), "Installed and started. Logs: journalctl --user -u quillmoor-agent -f\n");
    std::string path = serviceUnitPath(home_);
    EXPECT_EQ(readFile(path), serviceUnit("/usr/bin/quillmoor-agent"));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  const std::vector<std::string> reload = {"--user", "daemon-reload"};
  const std::vector<std::string> enable = {"--user", "enable", "--now", "quillmoor-agent.service"};
  // The fixture's fake lives through both rounds, so the four calls show that the second round
  // also reloads and enables.
  const std::vector<std::vector<std::string>> want = {reload, enable, reload, enable};
  EXPECT_EQ(systemctl_.calls, want);
}

TEST_F(InstallServiceTest, SystemctlFailureNamesTheCallAndItsOutput) {
  struct Case {
    // Index of the failing call, counted from 0 within one install.
    size_t failing;
    std::string want;
  } cases[] = {
      {0,
       "systemd couldn't load the unit (`systemctl --user daemon-reload`: exit status 1: Failed to "
       "connect to bus: No medium found)"},
      {1,
       "systemd couldn't start the agent's service (`systemctl --user enable --now "
       "quillmoor-agent.service`: exit status 1: Failed to connect to bus: No medium found)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // Each case needs a new fake: `failCall` counts from the fake's first call, so calls left from
    // an earlier case would shift the index.
    FakeSystemctl systemctl;
    systemctl.failCall = c.failing;
    std::ostringstream out;
    Status s = installService(systemctl, home_, "/usr/bin/quillmoor-agent", out);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              c.want +
                  ". Without a systemd user session (over SSH, in a container), start "
                  "`quillmoor-agent run` with your desktop session instead; the unit stays in " +
                  serviceUnitPath(home_));
    EXPECT_EQ(out.str(), "");
    // Failing call 0 must leave one call, which proves that no enable follows a failed reload;
    // failing call 1 leaves two.
    EXPECT_EQ(systemctl.calls.size(), c.failing + 1);
    // The unit stays; running the command again rewrites it.
    EXPECT_EQ(readFile(serviceUnitPath(home_)), serviceUnit("/usr/bin/quillmoor-agent"));
  }
}

}  // namespace
}  // namespace qm
