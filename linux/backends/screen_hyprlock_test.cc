#include "linux/backends/screen_hyprlock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/env_testing.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

const std::string kStandIns = QM_SOURCE_DIR "/linux/backends/testdata/screens";

// Tells a missing file (nullopt) from an empty one (""); log() below folds both into "".
std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The scan uses Name, State and Uid. The lines between them make it search by key instead of
// counting lines.
std::string statusText(const std::string& name, char state, uid_t uid) {
  return "Name:\t" + name + "\nUmask:\t0022\nState:\t" + std::string(1, state) +
         " (whatever)\nTgid:\t1\nPid:\t1\nUid:\t" + std::to_string(uid) + "\t" +
         std::to_string(uid) + "\t" + std::to_string(uid) + "\t" + std::to_string(uid) + "\n";
}

TEST(FindProcessesTest, CountsOnlyLiveLockScreensOfTheUser) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/qm-proc-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  const uid_t me = getuid();
  struct Entry {
    std::string dir;
    std::optional<std::string> status;  // nullopt: the process vanished, no status file
  };
  // Only 101 and 102 may survive. This user creates all the directories, so the owner check lets
  // them through and 104 falls to its Uid line. 105 to 107 show that the name must match in full
  // and in case; "self", "12a" and "0" have a fitting status but no valid pid for a name.
  const Entry entries[] = {
      {"101", statusText("hyprlock", 'S', me)},     {"102", statusText("hyprlock", 'R', me)},
      {"103", statusText("hyprlock", 'Z', me)},      // exited, not yet reaped
      {"104", statusText("hyprlock", 'S', me + 1)},  // someone else's
      {"105", statusText("hyprlock-x", 'S', me)},   {"106", statusText("xhyprlock", 'S', me)},
      {"107", statusText("Hyprlock", 'S', me)},     {"108", std::nullopt},
      {"self", statusText("hyprlock", 'S', me)},    {"12a", statusText("hyprlock", 'S', me)},
      {"0", statusText("hyprlock", 'S', me)},
  };
  for (const Entry& e : entries) {
    fs::create_directory(root / e.dir);
    if (e.status) writeFile(root / e.dir / "status", *e.status);
  }
  // Passes the name and owner checks; what drops it is that "109/status" cannot be opened.
  writeFile(root / "109", statusText("hyprlock", 'S', me));  // a file, not a process

  Result<std::vector<pid_t>> pids = findProcesses(root, me, "hyprlock");
  ASSERT_TRUE(pids) << pids.error().message();
  // readdir promises no order.
  std::sort(pids->begin(), pids->end());
  EXPECT_EQ(*pids, (std::vector<pid_t>{101, 102}));

  HyprlockScreen screen({.program = "hyprlock", .procRoot = root, .uid = me});
  Result<bool> locked = screen.isLocked();
  ASSERT_TRUE(locked) << locked.error().message();
  EXPECT_TRUE(*locked);
  // No entry belongs to this uid, which means unlocked and not an error.
  HyprlockScreen other({.program = "hyprlock", .procRoot = root, .uid = me + 2});
  EXPECT_FALSE(*other.isLocked());

  // With the table gone, the answer must be an error and not "unlocked". The same screen object
  // shows it, because each call opens the directory anew.
  fs::remove_all(root);
  Result<bool> gone = screen.isLocked();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "reading " + root.string() + ": No such file or directory");
}

// A private bin directory on PATH with the stand-ins for hyprlock, wtype
// and hyprctl. The hyprlock stand-in goes by a name of this test process's
// own, so that tests running side by side, or a real hyprlock, never see
// each other's lock screens.
class HyprlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/python3", X_OK) != 0)
      GTEST_SKIP() << "the hyprlock stand-in needs python3";
    char tmpl[] = "/tmp/qm-screens-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ / "bin");
    // Stays within the 15 characters the kernel keeps of a process name: 4 letters and a pid of at
    // most 7 digits make 11. A longer name would be cut short in the status file and would not
    // match.
    program_ = "qmhl" + std::to_string(getpid());
    fs::create_symlink(kStandIns + "/hyprlock", dir_ / "bin" / program_);
    fs::create_symlink(kStandIns + "/wtype", dir_ / "bin" / "wtype");
    fs::create_symlink(kStandIns + "/hyprctl", dir_ / "bin" / "hyprctl");
    const char* path = std::getenv("PATH");
    // The private directory comes first, so that a wtype or hyprctl installed on the machine is
    // not picked instead.
    env_.set("PATH", (dir_ / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  }

  void TearDown() override {
    // Still empty when SetUp skipped the test or failed before it made the directory; TearDown
    // runs even then.
    if (dir_.empty()) return;
    Result<std::vector<pid_t>> pids = findProcesses("/proc", getuid(), program_);
    if (pids) {
      for (pid_t pid : *pids) kill(pid, SIGKILL);
    }
    EXPECT_TRUE(waitUntil([&] { return running().empty(); })) << "a stand-in outlived its test";
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing.
    fs::remove_all(dir_, ec);
  }

  // Everything else keeps its default: the real /proc, this user and the system runner.
  HyprlockOptions options() const { return {.program = program_}; }

  std::vector<pid_t> running() const {
    Result<std::vector<pid_t>> pids = findProcesses("/proc", getuid(), program_);
    return pids ? *pids : std::vector<pid_t>{};
  }

  std::string log(const std::string& name) const {
    return readFile(dir_ / "bin" / name).value_or("");
  }

  ScopedEnv env_;
  fs::path dir_;
  std::string program_;
};

TEST_F(HyprlockTest, LockStartsADetachedLockScreenAndUnlockEndsIt) {
  HyprlockScreen screen(options());
  EXPECT_EQ(screen.name(), "hyprlock");
  EXPECT_FALSE(screen.needsPassword());
  Result<bool> locked = screen.isLocked();
  ASSERT_TRUE(locked) << locked.error().message();
  EXPECT_FALSE(*locked);

  // Has to be open while lock() starts the process. Closing it here afterwards would not close a
  // copy the child had inherited, so a leak would still show below.
  const int leak =
      open((dir_ / "leak").c_str(), O_WRONLY | O_CREAT, 0600);  // NOLINT: no O_CLOEXEC on purpose
  ASSERT_GE(leak, 0);
  Status lock = screen.lock();
  close(leak);
  ASSERT_TRUE(lock) << lock.error().message();
  // lock() returns before the process need be visible under its name. A failed scan counts as not
  // locked here, so the wait goes on.
  ASSERT_TRUE(waitUntil([&] { return screen.isLocked().value_or(false); }));
  std::vector<pid_t> pids = running();
  ASSERT_EQ(pids.size(), 1u);
  const pid_t pid = pids[0];

  // Detached: the leader of a session of its own, holding nothing of ours.
  EXPECT_EQ(getsid(pid), pid);
  for (int fd = 0; fd <= 2; ++fd) {
    SCOPED_TRACE(fd);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec),
              "/dev/null");
  }
  // The descriptor opened without O_CLOEXEC above is not passed on.
  for (const fs::directory_entry& fd :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(fd.path(), ec), dir_ / "leak") << fd.path();
  }

  ASSERT_TRUE(screen.lock()) << "locking a locked screen";
  ASSERT_TRUE(waitUntil([&] { return !log(program_ + ".log").empty(); }));
  EXPECT_EQ(log(program_ + ".log"), "started \n") << "a second lock screen was started";
  EXPECT_EQ(running(), pids);

  ASSERT_TRUE(screen.unlock(SecretString()));
  // The fallback is true here: a failed scan counts as still locked and cannot end the wait by
  // mistake.
  EXPECT_TRUE(waitUntil([&] { return !screen.isLocked().value_or(true); }));
  // Reaped, not left a zombie: its /proc entry goes away.
  EXPECT_TRUE(waitUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
  EXPECT_TRUE(screen.unlock(SecretString())) << "unlocking an unlocked screen";
}

TEST_F(HyprlockTest, LockFailsWhenTheLockScreenIsNotInstalled) {
  // The name is exactly 15 characters long, so it keeps the limit on program names, and the
  // failure comes from starting it.
  HyprlockScreen screen({.program = "qm-no-such-lock"});
  Status s = screen.lock();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "starting qm-no-such-lock: start: No such file or directory");
  EXPECT_FALSE(*screen.isLocked());
}

TEST_F(HyprlockTest, WakeTurnsTheDisplaysOn) {
  HyprlockScreen screen(options());
  screen.wake();
  EXPECT_EQ(log("hyprctl.args"), "dispatch dpms on\n");

  // PATH shrinks to the private directory as well; otherwise a real hyprctl further along could
  // run.
  fs::remove(dir_ / "bin" / "hyprctl");
  env_.set("PATH", (dir_ / "bin").string());
  screen.wake();  // nothing to run: still no failure, nothing recorded
  EXPECT_EQ(log("hyprctl.args"), "dispatch dpms on\n");
}

TEST_F(HyprlockTest, OmarchyTypesThePasswordOnStandardInput) {
  OmarchyScreen screen(options());
  EXPECT_EQ(screen.name(), "omarchy");
  EXPECT_TRUE(screen.needsPassword());
  ASSERT_TRUE(screen.lock());
  ASSERT_TRUE(waitUntil([&] { return screen.isLocked().value_or(false); }));

  // Quotes, a dollar sign and a space: nothing may interpret them.
  const std::string password = "c0rrect horse \"$HOME\" 'x'";
  Status s = screen.unlock(SecretString(password));
  ASSERT_TRUE(s) << s.error().message();
  // Two lines mean two runs: the first reads the text from standard input, the second presses the
  // key.
  EXPECT_EQ(log("wtype.args"), "-\n-k Return\n");
  // Exact equality also rules out an added newline, which would act as a key press of its own.
  EXPECT_EQ(log("wtype.stdin"), password);
  EXPECT_EQ(log("wtype.env").find("c0rrect"), std::string::npos);
  EXPECT_EQ(log("wtype.args").find("c0rrect"), std::string::npos);
  // Typing is all it does: the lock screen itself decides.
  EXPECT_EQ(running().size(), 1u);
}

TEST_F(HyprlockTest, OmarchyRefusesToTypeWhereItShouldNot) {
  struct Case {
    const char* name;
    bool locked;
    std::string password;
    bool wtypeFails;
    std::string wantError;
    std::string wantTyped;  // what wtype read on standard input
  };
  // In each case unlock must fail without pressing Return. The first has a lock screen running, so
  // the refusal can only come from the empty password. In the last, wtype takes in the text and
  // then fails, so "secret" is logged although unlock reports an error.
  const Case cases[] = {
      {"no password", true, "", false, "no login password given", ""},
      {"no lock screen", false, "secret", false,
       "the lock screen (" + program_ + ") is not running, so the password was not typed", ""},
      {"wtype fails", true, "secret", true,
       "typing the password: wtype: exit status 1: wtype: compositor does not support the "
       "virtual keyboard protocol",
       "secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OmarchyScreen screen(options());
    if (c.locked) {
      ASSERT_TRUE(screen.lock());
      ASSERT_TRUE(waitUntil([&] { return screen.isLocked().value_or(false); }));
    }
    if (c.wtypeFails) writeFile(dir_ / "bin" / "wtype.fail", "");
    Status s = screen.unlock(SecretString(c.password));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.wantError);
    EXPECT_EQ(log("wtype.stdin"), c.wantTyped);
    EXPECT_EQ(log("wtype.args").find("Return"), std::string::npos)
        << "Return pressed after a failure";

    ASSERT_TRUE(HyprlockScreen(options()).unlock(SecretString()));
    ASSERT_TRUE(waitUntil([&] { return running().empty(); }));
    for (const char* f : {"wtype.args", "wtype.env", "wtype.stdin", "wtype.fail"}) {
      // Logs and the failure marker must not carry over into the next case. Removing a file that
      // does not exist is no error.
      fs::remove(dir_ / "bin" / f);
    }
  }
}

}  // namespace
}  // namespace qm
