/*
 * Tests the keyring password store at three depths: with a runner that only records its calls,
 * with a fake secret-tool started for real, and with the real keyring and PAM programs. The
 * recorded runs pin down command lines, standard input and how each outcome becomes a verdict. The
 * two fixtures build their own surroundings, a private session bus with a keyring daemon or a
 * throwaway system account, and skip when a program or the rights for it are missing. Each SetUp
 * notes what it has made as it goes, because TearDown works from those fields even after a set-up
 * that stopped halfway.
 */
#include "linux/backends/keyring.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/env_testing.h"

namespace qm {
namespace {

// Walks PATH one colon-separated entry at a time. For "/a::/b" it tries "/a", skips the empty
// entry between the colons, tries "/b", and then stops because start is 7 and the length is 6.
bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    // The last entry has no colon after it. Left at npos, `end + 1` would wrap round to 0 and the
    // walk would start over for ever.
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // An empty entry would otherwise give "/program", a path in the root directory.
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Answers every run with `answer` and remembers what it was asked.
class FakeRunner : public ProcessRunner {
 public:
  struct Call {
    Duration timeout;
    std::string input;
    std::string program;
    std::vector<std::string> args;
  };

  RunOutput run(Duration timeout, std::string_view input, const std::string& program,
                const std::vector<std::string>& args) override {
    // The input is copied into a string of its own, because the view need not outlive the run. The
    // copy goes by length, so a NUL inside it is kept.
    calls.push_back({timeout, std::string(input), program, args});
    return answer();
  }

  std::vector<Call> calls;
  // Called once for each run, after the call is recorded, so a test can change or compute the
  // outcome from one run to the next.
  std::function<RunOutput()> answer = [] { return RunOutput{}; };
};

// The path is joined from adjacent literals at compile time, so QM_SOURCE_DIR must be defined as a
// string literal.
const std::string kFakeSecretTool = QM_SOURCE_DIR "/linux/backends/testdata/fake-secret-tool";

TEST(KeyringPasswordsTest, CommandLines) {
  FakeRunner runner;
  // Numbers the user lookups. A store that looked the user up once and kept the name would ask
  // about "user1" in both checks below.
  int checks = 0;
  // The program name and timeout are left out, so the expected calls also pin the defaults
  // "secret-tool" and 10 seconds. Of the helper paths, the first doesn't exist and the third must
  // never be reached. The runner and the counter are held by pointer and by reference, so both are
  // declared before the store.
  KeyringPasswords store({
      .runner = &runner,
      .chkpwdPaths = {"/nonexistent/unix_chkpwd", "/bin/sh", "/bin/true"},
      .account = "alice",
      .checkUser = [&] { return "user" + std::to_string(++checks); },
  });
  runner.answer = [] { return RunOutput{SecretString("stored"), ok()}; };
  // Spaces and a final line feed must reach standard input byte for byte, with nothing added or
  // trimmed.
  EXPECT_TRUE(store.save(SecretString("pw with spaces\n")));
  EXPECT_EQ(store.load().value_or(SecretString()).str(), "stored");
  EXPECT_TRUE(store.clear());
  EXPECT_EQ(store.check(SecretString("pw")), passwordCheck::correct);
  EXPECT_EQ(store.check(SecretString("pw2")), passwordCheck::correct);

  const std::vector<std::string> attrs = {"service", "quillmoor", "account", "alice"};
  // Puts the attributes after the given words, so {"lookup"} becomes lookup service quillmoor
  // account alice.
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), attrs.begin(), attrs.end());
    return head;
  };
  // The calls in the order made above. The check inputs are built with an explicit length, 3 for
  // "pw" and its NUL, because a string built from the literal alone would end before the NUL.
  const FakeRunner::Call want[] = {
      {10s, "pw with spaces\n", "secret-tool",
       with({"store", "--label=Quillmoor: login password"})},
      {10s, "", "secret-tool", with({"lookup"})},
      {10s, "", "secret-tool", with({"clear"})},
      // The first helper that exists, and the user looked up afresh.
      {10s, std::string("pw\0", 3), "/bin/sh", {"user1", "nonull"}},
      {10s, std::string("pw2\0", 4), "/bin/sh", {"user2", "nonull"}},
  };
  // Stops the test on a wrong count, as the loop below would otherwise index past the recorded
  // calls.
  ASSERT_EQ(runner.calls.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runner.calls[i].timeout, want[i].timeout);
    EXPECT_EQ(runner.calls[i].input, want[i].input);
    EXPECT_EQ(runner.calls[i].program, want[i].program);
    EXPECT_EQ(runner.calls[i].args, want[i].args);
  }
}

// With no account in the options, the last argument of the lookup must be the login name.
TEST(KeyringPasswordsTest, AccountDefaultsToTheLoginName) {
  FakeRunner runner;
  KeyringPasswords::Options options;
  options.runner = &runner;
  KeyringPasswords store(options);
  (void)store.load();
  ASSERT_EQ(runner.calls.size(), 1u);
  std::string user = username();
  // Without this, two empty names would compare equal and the test would prove nothing.
  EXPECT_FALSE(user.empty());
  EXPECT_EQ(runner.calls[0].args.back(), user);
}

// An error shaped like that of a program that exited with `code` and printed no complaint. The
// code travels both in the text and as the value of the typed exitError, under the program's name.
Error wrappedExit(const std::string& program, int code) {
  return Error::wrap(program, Error::typed(exitError, "exit status " + std::to_string(code), code));
}

// Only success and a typed exit status 7 may give a verdict. All the other outcomes must come out
// as unknown, so that a helper that broke down is not mistaken for a wrong password.
TEST(KeyringPasswordsTest, CheckVerdicts) {
  const std::string helper = "/bin/sh";
  struct Case {
    const char* name;
    std::optional<Error> failure;
    passwordCheck want;
  };
  // The case with a message has the number 7 in its text but is a plain error without the
  // exitError type, so a store that searched the text for the status would fail here.
  const Case cases[] = {
      {"exit 0", std::nullopt, passwordCheck::correct},
      {"exit 7", wrappedExit(helper, 7), passwordCheck::wrong},
      {"exit 7 with a message", Error::make(helper + ": exit status 7: odd"),
       passwordCheck::unknown},
      {"exit 9, no such user", wrappedExit(helper, 9), passwordCheck::unknown},
      {"killed", Error::wrap(helper, Error::make("ended by signal 9 (killed)")),
       passwordCheck::unknown},
      {"timed out", Error::wrap(helper, Error::make("timed out after 10s, killed")),
       passwordCheck::unknown},
      {"start failure", Error::wrap(helper, Error::make("start: Permission denied")),
       passwordCheck::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.answer = [&] {
      RunOutput out;
      // For "exit 0" the status keeps its default, which counts as success.
      if (c.failure) out.status = *c.failure;
      return out;
    };
    // The helper path has to exist for the store to pick it, but the fake runner answers in its
    // place, so no shell is started.
    KeyringPasswords store({.runner = &runner, .chkpwdPaths = {helper}, .account = "alice"});
    EXPECT_EQ(store.check(SecretString("pw")), c.want);
  }
}

// The empty call list shows that unknown comes from finding no helper, not from trying to start a
// missing one.
TEST(KeyringPasswordsTest, CheckWithoutHelperStartsNothing) {
  FakeRunner runner;
  KeyringPasswords store({
      .runner = &runner,
      .chkpwdPaths = {"/nonexistent/usr/bin/unix_chkpwd", "/nonexistent/sbin/unix_chkpwd"},
      .account = "alice",
  });
  EXPECT_EQ(store.check(SecretString("pw")), passwordCheck::unknown);
  EXPECT_TRUE(runner.calls.empty());
}

// The answers of secret-tool that a real keyring cannot be made to give,
// through the real runner.
TEST(KeyringPasswordsTest, SecretToolFailures) {
  // Each case expects one of three results: a password, errNoPassword, or another error with
  // exactly the given text. A case with wantNoPassword false and wantError empty is one that must
  // succeed.
  struct Case {
    const char* mode;
    std::string program;
    std::string wantPassword;  // when the load succeeds
    bool wantNoPassword;
    std::string wantError;  // the whole message, or empty
  };
  const std::string& t = kFakeSecretTool;
  // Both "silent-fail" and "complain" must fail, but only the silent one means that no password is
  // stored. Exit status 1 with text on standard error is a real failure, and so is status 2
  // without any text.
  const Case cases[] = {
      {"print", t, "stored\n", false, ""},
      {"empty-success", t, "", true, ""},
      {"silent-fail", t, "", true, ""},
      {"complain", t, "", false,
       t + ": exit status 1: secret-tool: Cannot autolaunch D-Bus without X11 $DISPLAY"},
      {"other-status", t, "", false, t + ": exit status 2"},
      {"hang", t, "", false, t + ": timed out after 200ms, killed"},
      {"print", "/nonexistent/secret-tool", "", false,
       "/nonexistent/secret-tool: start: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.program);
    ScopedEnv env;
    // Set before the load, because the child takes its mode from the environment it inherits.
    env.set("QM_FAKE_SECRET_TOOL", c.mode);
    // No runner is given, so real children are started. The 200 ms limit keeps the "hang" case
    // short and is the figure its message must quote.
    KeyringPasswords store({.secretTool = c.program, .timeout = 200ms, .account = "alice"});
    Result<SecretString> loaded = store.load();
    if (!c.wantNoPassword && c.wantError.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_EQ(loaded->str(), c.wantPassword);
      continue;
    }
    ASSERT_FALSE(loaded);
    // Compared in both directions: a missing password must be recognised, and no other failure may
    // pass for one.
    EXPECT_EQ(loaded.error().is(errNoPassword), c.wantNoPassword) << loaded.error().message();
    if (!c.wantError.empty()) {
      EXPECT_EQ(loaded.error().message(),
                "the keyring couldn't read the password (a Secret Service keyring such as GNOME "
                "Keyring must run, unlocked, in your session): " +
                    c.wantError);
    }
  }

  ScopedEnv env;
  env.set("QM_FAKE_SECRET_TOOL", "complain");
  KeyringPasswords store({.secretTool = kFakeSecretTool, .account = "alice"});
  // Both calls finish, save first, before the loop looks at either result. Only the end of the
  // message is compared, so the words in front may differ between the two.
  for (Status s : {store.save(SecretString("pw")), store.clear()}) {
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().ends_with(": Cannot autolaunch D-Bus without X11 $DISPLAY"))
        << s.error().message();
  }
}

// A keyring daemon of our own on a private session bus, unlocked, with the
// real secret-tool pointed at it.
class KeyringTest : public ::testing::Test {
 protected:
  // The order matters: directories and environment first, then the bus, then its address, then the
  // keyring daemon, since each child inherits the environment as it stands when it starts. A skip
  // or a failed assertion leaves early, and TearDown still runs.
  void SetUp() override {
    for (const char* p : {"dbus-daemon", "dbus-send", "gnome-keyring-daemon", "secret-tool"}) {
      if (!onPath(p)) GTEST_SKIP() << p << " is not installed (scripts/install-deps installs it)";
    }
    // A writable array, because mkdtemp puts the final name into it in place.
    char tmpl[] = "/tmp/qm-keyring-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Noted at once, so that TearDown removes the directory even if a later step fails.
    dir_ = tmpl;
    ASSERT_EQ(mkdir((dir_ + "/data").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir_ + "/run").c_str(), 0700), 0);
    // Keep the daemon's files out of the home of whoever runs the tests.
    env_.set("HOME", dir_);
    env_.set("XDG_DATA_HOME", dir_ + "/data");
    env_.set("XDG_RUNTIME_DIR", dir_ + "/run");

    // With --fork the command returns while the bus runs on in the background. Address and pid
    // both go to standard output, one line each, address first.
    RunOutput bus = run(
        10s, "", "dbus-daemon",
        {"--config-file=" QM_SOURCE_DIR "/linux/backends/testdata/session.conf",
         "--address=unix:path=" + dir_ + "/bus", "--print-address=1", "--print-pid=1", "--fork"});
    ASSERT_TRUE(bus.status) << bus.status.error().message();
    const std::string& text = bus.output.str();
    size_t nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos) << text;
    // The pid is on the second line. stoi stops at the line feed after the digits.
    busPid_ = std::stoi(text.substr(nl + 1));
    // Must come before the keyring daemon starts. From here on the daemon, dbus-send and
    // secret-tool all reach the private bus instead of the user's own.
    env_.set("DBUS_SESSION_BUS_ADDRESS", text.substr(0, nl));

    RunOutput keyring = run(10s, "keyring password", "gnome-keyring-daemon",
                            {"--daemonize", "--unlock", "--components=secrets"});
    ASSERT_TRUE(keyring.status) << keyring.status.error().message();
    // The daemon's parent returns before it owns its bus name; learn its
    // pid, for TearDown, once it does.
    for (int i = 0; i < 500 && keyringPid_ <= 0; ++i) {
      RunOutput owner = run(
          5s, "", "dbus-send",
          {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
           "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"});
      size_t at = owner.output.str().find("uint32 ");
      if (owner.status && at != std::string::npos) {
        // The reply holds the pid as "uint32 1234". The marker with its space is 7 characters
        // long, so the digits start at `at + 7`.
        keyringPid_ = std::stoi(owner.output.str().substr(at + 7));
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    ASSERT_GT(keyringPid_, 0) << "the keyring daemon never appeared on the bus";
  }

  void TearDown() override {
    // The test for a positive pid matters: kill with -1, the starting value, would signal every
    // process this user may signal.
    if (keyringPid_ > 0) kill(keyringPid_, SIGTERM);
    if (busPid_ > 0) kill(busPid_, SIGTERM);
    if (!dir_.empty()) {
      std::error_code ec;
      // The overload with an error code doesn't throw when something in the directory can't be
      // removed, for instance while a daemon is still shutting down.
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // A member rather than a local of SetUp, so that the settings last through the test body and its
  // children.
  ScopedEnv env_;
  std::string dir_;
  pid_t busPid_ = -1;
  pid_t keyringPid_ = -1;
};

// Uses the default options, so the real runner, the real secret-tool and the login name all take
// part.
TEST_F(KeyringTest, SaveLoadClearRoundTrip) {
  KeyringPasswords store;
  Result<SecretString> none = store.load();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(errNoPassword)) << none.error().message();

  struct Case {
    const char* saved;
    const char* loaded;
  };
  // Each save overwrites the one before. The last two cases show that exactly one final line feed
  // is lost: two saved come back as one.
  const Case cases[] = {
      {"hunter2", "hunter2"},
      {" replaced, with spaces and ünïcödé ", " replaced, with spaces and ünïcödé "},
      {"ends in a line feed\n", "ends in a line feed"},
      {"two line feeds\n\n", "two line feeds\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved);
    Status saved = store.save(SecretString(c.saved));
    ASSERT_TRUE(saved) << saved.error().message();
    Result<SecretString> loaded = store.load();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->str(), c.loaded);
  }

  // One item, replaced each time, under our label.
  RunOutput search = run(10s, "", "secret-tool",
                         {"search", "--all", "service", "quillmoor", "account", username()});
  ASSERT_TRUE(search.status) << search.status.error().message();
  // The first place of our full label must also be the last place of any "label = ", which holds
  // only when there is a single item and it is ours. If neither were found both sides would be
  // npos and equal, so the next check rules that out.
  EXPECT_EQ(search.output.str().find("label = Quillmoor: login password\n"),
            search.output.str().rfind("label = "))
      << search.output.str();
  EXPECT_NE(search.output.str().find("label = Quillmoor: login password\n"), std::string::npos);

  Status cleared = store.clear();
  ASSERT_TRUE(cleared) << cleared.error().message();
  Result<SecretString> gone = store.load();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(errNoPassword)) << gone.error().message();
  // secret-tool reports that nothing was left to remove.
  EXPECT_FALSE(store.clear());
}

// The real unix_chkpwd, asked as root about a user made for the test.
class ChkpwdTest : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "Correct horse 7!";

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root may check another user's password";
    for (const char* p : {"useradd", "chpasswd", "userdel"}) {
      if (!onPath(p)) GTEST_SKIP() << p << " is not installed";
    }
    bool haveHelper = false;
    // Reads the default list of paths, so the test looks for the helper just where a store with
    // default options does.
    for (const std::string& p : KeyringPasswords::Options{}.chkpwdPaths) {
      struct stat st {};
      haveHelper = haveHelper || ::stat(p.c_str(), &st) == 0;
    }
    if (!haveHelper) GTEST_SKIP() << "unix_chkpwd is not installed (libpam-modules-bin)";

    // The pid in the name keeps test processes that run at the same time from using the same
    // account.
    user_ = "qmchk" + std::to_string(getpid());
    // Other tests may be editing the user database at the same moment;
    // useradd gives up at once when it finds it locked.
    RunOutput added;
    // Tries up to 50 times, 100 ms apart, while the message speaks of a lock. Success or any other
    // error ends the loop at once, and the assertion below reports it.
    for (int i = 0; i < 50; ++i) {
      added = run(30s, "", "useradd", {"--no-create-home", "--shell", "/usr/sbin/nologin", user_});
      if (added.status || added.status.error().message().find("lock") == std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(added.status) << added.status.error().message();
    // Set before the password is, so that TearDown removes the account even if chpasswd fails.
    created_ = true;
    // chpasswd reads name:password lines from standard input, which keeps the password off the
    // command line.
    RunOutput set = run(30s, user_ + ":" + kPassword + "\n", "chpasswd", {});
    ASSERT_TRUE(set.status) << set.status.error().message();
  }

  void TearDown() override {
    // Nothing to remove after a skip or a failed useradd.
    if (!created_) return;
    for (int i = 0; i < 50; ++i) {
      RunOutput removed = run(30s, "", "userdel", {user_});
      if (removed.status || removed.status.error().message().find("lock") == std::string::npos) {
        EXPECT_TRUE(removed.status) << removed.status.error().message();
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    // Reached only when all 50 tries met the lock. It fails the test so that the account left
    // behind gets noticed.
    ADD_FAILURE() << "could not remove test user " << user_;
  }

  std::string user_;
  bool created_ = false;
};

TEST_F(ChkpwdTest, TellsCorrectFromWrong) {
  struct Case {
    std::string user;
    std::string password;
    passwordCheck want;
  };
  // The wrong passwords are near misses: one lacks the final "!", one has a line feed added, which
  // must not be trimmed away, and one is empty. A user who doesn't exist gives unknown, not wrong.
  const Case cases[] = {
      {user_, kPassword, passwordCheck::correct},
      {user_, "Correct horse 7", passwordCheck::wrong},
      {user_, std::string(kPassword) + "\n", passwordCheck::wrong},
      {user_, "", passwordCheck::wrong},
      {"qmchk-no-such-user", kPassword, passwordCheck::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " " + c.password);
    KeyringPasswords::Options options;
    options.checkUser = [&] { return c.user; };
    KeyringPasswords store(options);
    EXPECT_EQ(store.check(SecretString(c.password)), c.want);
  }
}

}  // namespace
}  // namespace qm
