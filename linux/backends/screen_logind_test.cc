/*
 * Runs LogindScreen against python-dbusmock's logind on a private bus, so real D-Bus calls are
 * exercised without touching the machine's own sessions. The fixture starts the bus and opens a
 * second connection, independent of the backend's, through which tests shape the mock and read
 * back what the backend caused. Order matters: startLogind comes before addSession, and addSession
 * before actLikeADesktop and setDisplay, because those change objects that the earlier step
 * creates.
 */
#include "linux/backends/screen_logind.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/env_testing.h"
#include "base/process.h"

// Handed to posix_spawn so that the mocks inherit the bus addresses SetUp puts in the environment;
// that is how they find the private bus.
extern char** environ;

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kSessionIface = "org.freedesktop.login1.Session";
constexpr const char* kUserIface = "org.freedesktop.login1.User";
// python-dbusmock's own control interface, used to add methods and objects and to read the log of
// calls.
constexpr const char* kMock = "org.freedesktop.DBus.Mock";

// The id goes into the path unescaped, so it may hold only what a D-Bus path element allows:
// letters, digits and underscores.
std::string sessionPath(const std::string& id) { return "/org/freedesktop/login1/session/" + id; }
// Must stay in step with the path that startLogind's GetUser code builds.
std::string userPath(uint32_t uid) { return "/org/freedesktop/login1/user/" + std::to_string(uid); }

// A private bus with python-dbusmock's logind on it, and a connection of
// the test's own to set up sessions and watch them. The same bus stands in
// for the session bus when a test needs a screen saver.
class LogindTest : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT returns early from here, and gtest still runs TearDown after it, so
  // the fields' initial values must be ones that TearDown can handle.
  void SetUp() override {
    // Imports with the same interpreter that startMock uses, so passing here means the module can
    // be found there too.
    RunOutput mock = run(20s, "", "/usr/bin/python3", {"-c", "import dbusmock"});
    if (!mock.status)
      GTEST_SKIP() << "python3-dbusmock is not installed (scripts/install-deps installs it)";
    // `command -v` is built into the shell, hence the detour through /bin/sh.
    RunOutput daemon = run(5s, "", "/bin/sh", {"-c", "command -v dbus-daemon"});
    if (!daemon.status)
      GTEST_SKIP() << "dbus-daemon is not installed (scripts/install-deps installs it)";

    // mkdtemp overwrites the X's in place, so this must be a writable array. The short path also
    // keeps the socket below the roughly 108 bytes that a Unix socket address can hold.
    char tmpl[] = "/tmp/qm-logind-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // With --fork the started process exits once the daemon is up in the background, so run()
    // returns. Both --print options write to descriptor 1, the output captured here.
    RunOutput bus = run(
        10s, "", "dbus-daemon",
        {"--config-file=" QM_SOURCE_DIR "/linux/backends/testdata/screens/bus.conf",
         "--address=unix:path=" + dir_ + "/bus", "--print-address=1", "--print-pid=1", "--fork"});
    ASSERT_TRUE(bus.status) << bus.status.error().message();
    const std::string& text = bus.output.str();
    // The address is on the first line and the pid on the second: "unix:path=/tmp/...\n4711\n"
    // gives the text before the newline as the address, and stoi reads 4711 and stops at the final
    // newline.
    size_t nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos) << text;
    busPid_ = std::stoi(text.substr(nl + 1));
    address_ = text.substr(0, nl);
    env_.set("DBUS_SYSTEM_BUS_ADDRESS", address_);
    env_.set("DBUS_SESSION_BUS_ADDRESS", address_);

    ASSERT_GE(sd_bus_new(&bus_), 0);
    ASSERT_GE(sd_bus_set_address(bus_, address_.c_str()), 0);
    // Makes sd_bus_start send the Hello call that a bus daemon demands before any other message;
    // it has to be set before the start.
    ASSERT_GE(sd_bus_set_bus_client(bus_, 1), 0);
    ASSERT_GE(sd_bus_start(bus_), 0);
  }

  void TearDown() override {
    // The mocks are children of this process, so each is reaped as well as signalled; waitpid is
    // repeated when a signal interrupts it.
    for (pid_t pid : mocks_) {
      kill(pid, SIGTERM);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    // Does nothing for null, which bus_ still is when SetUp skipped.
    sd_bus_flush_close_unref(bus_);
    // The check matters: busPid_ is -1 until the daemon has reported its pid, and kill(-1) would
    // signal every process this user may signal. The forked daemon is not our child, so there is
    // no waitpid.
    if (busPid_ > 0) kill(busPid_, SIGTERM);
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  // Starts `python3 -m dbusmock <args>` and waits until it owns `name`.
  void startMock(const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> all = {"/usr/bin/python3", "-m", "dbusmock"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `all`, so `all` must be complete before this loop and
    // unchanged until the spawn.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its standard output is a log of every call; failures still show on
    // standard error.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0);
    // Recorded before the wait, so that TearDown also stops a mock whose name never appears.
    mocks_.push_back(pid);
    ASSERT_TRUE(waitUntil([&] {
      sd_bus_error err = SD_BUS_ERROR_NULL;
      sd_bus_message* reply = nullptr;
      // Asks the bus daemon, not the mock, so it gets an answer while the mock is still starting.
      // A failed call leaves `has` at 0 and counts as "not yet".
      int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "NameHasOwner", &err, &reply, "s",
                                 name.c_str());
      // sd-bus stores a "b" in an int; a C++ bool would be too small.
      int has = 0;
      if (r >= 0) sd_bus_message_read(reply, "b", &has);
      sd_bus_message_unref(reply);
      sd_bus_error_free(&err);
      return has != 0;
    })) << name
        << " never appeared on the bus";
  }

  // logind, answering GetUser for a user without sessions with NoSuchUser
  // as the real one does (the template makes up a path for any uid).
  void startLogind() {
    startMock({"--template", "logind"}, kLogin1);
    // The arguments are interface (empty: the object's main one), name, input signature, output
    // signature and Python body. For uid 4200 the body looks for /org/freedesktop/login1/user/4200
    // among the mock's objects, which exists only once a session was added for that user.
    ASSERT_EQ(call(kLogin1, kManagerPath, kMock, "AddMethod", "sssss", "", "GetUser", "u", "o",
                   "p = '/org/freedesktop/login1/user/%d' % args[0]\n"
                   "if p not in objects:\n"
                   "    raise dbus.exceptions.DBusException('no such user', "
                   "name='org.freedesktop.login1.NoSuchUser')\n"
                   "ret = p"),
              "");
  }

  // Calls a method; "" on success, else the error's message.
  template <typename... A>
  std::string call(const char* dest, const std::string& path, const char* iface, const char* member,
                   const char* types, A... args) {
    // The arguments are C varargs read according to `types`, so each must have exactly the
    // matching type: const char* for "s" and "o", uint32_t for "u", int for "b".
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r =
        sd_bus_call_method(bus_, dest, path.c_str(), iface, member, &err, nullptr, types, args...);
    // The message is copied before the error is freed. It can be null, and then the negative errno
    // in `r` supplies the text.
    std::string out = r >= 0 ? "" : err.message != nullptr ? err.message : std::strerror(-r);
    sd_bus_error_free(&err);
    return out;
  }

  template <typename... A>
  std::string setProperty(const std::string& path, const char* iface, const char* name,
                          const char* type, A... args) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = sd_bus_set_property(bus_, kLogin1, path.c_str(), iface, name, &err, type, args...);
    std::string out = r >= 0 ? "" : err.message != nullptr ? err.message : std::strerror(-r);
    sd_bus_error_free(&err);
    return out;
  }

  // A session of `uid` of the given type, optionally with a State other
  // than the template's "active" or "online".
  void addSession(const std::string& id, uint32_t uid, const char* type, bool active,
                  const char* state = nullptr) {
    // The template also creates the seat and the user object when they don't exist yet. It takes
    // no session type, so Type is set in a second call.
    ASSERT_EQ(call(kLogin1, kManagerPath, kMock, "AddSession", "ssusb", id.c_str(), "seat0", uid,
                   "someone", static_cast<int>(active)),
              "");
    ASSERT_EQ(setProperty(sessionPath(id), kSessionIface, "Type", "s", type), "");
    if (state != nullptr) {
      ASSERT_EQ(setProperty(sessionPath(id), kSessionIface, "State", "s", state), "");
    }
  }

  void setDisplay(uint32_t uid, const std::string& id) {
    // A struct's members are passed flat, in order: first the id, then the object path.
    ASSERT_EQ(setProperty(userPath(uid), kUserIface, "Display", "(so)", id.c_str(),
                          sessionPath(id).c_str()),
              "");
  }

  // Makes the session behave as a desktop does: it locks on logind's Lock
  // and reports it through LockedHint, and (when `unlocks`) unlocks on
  // Unlock. The template's session only passes the signals on.
  void actLikeADesktop(const std::string& id, bool unlocks) {
    // The hint changes inside the method body, before the reply goes out, so a test may read it as
    // soon as lock() returns.
    ASSERT_EQ(call(kLogin1, sessionPath(id), kMock, "AddMethod", "sssss", "", "Lock", "", "",
                   "self.EmitSignal('', 'Lock', '', [])\n"
                   "self.UpdateProperties('', {'LockedHint': dbus.Boolean(True)})"),
              "");
    // Without `unlocks` the call still succeeds and the signal is sent, but LockedHint stays true.
    ASSERT_EQ(call(kLogin1, sessionPath(id), kMock, "AddMethod", "sssss", "", "Unlock", "", "",
                   unlocks ? "self.EmitSignal('', 'Unlock', '', [])\n"
                             "self.UpdateProperties('', {'LockedHint': dbus.Boolean(False)})"
                           : "self.EmitSignal('', 'Unlock', '', [])"),
              "");
  }

  // Read over the test's own connection. An unreadable property gives nullopt, which equals
  // neither true nor false, so comparisons with either fail.
  std::optional<bool> lockedHint(const std::string& id) {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int value = 0;
    int r = sd_bus_get_property_trivial(bus_, kLogin1, sessionPath(id).c_str(), kSessionIface,
                                        "LockedHint", &err, 'b', &value);
    sd_bus_error_free(&err);
    if (r < 0) return std::nullopt;
    return value != 0;
  }

  LogindOptions options(uint32_t uid) const {
    // The session bus is the private one too, so that wake() can't reach the desktop of whoever
    // runs the tests.
    return {.systemBus = address_, .sessionBus = address_, .uid = uid};
  }

  ScopedEnv env_;
  std::string dir_;
  std::string address_;
  pid_t busPid_ = -1;
  // Children not yet reaped. Whoever reaps one earlier must also remove it here, or TearDown would
  // signal a pid that may have been reused.
  std::vector<pid_t> mocks_;
  sd_bus* bus_ = nullptr;
};

TEST_F(LogindTest, LockAndUnlockFollowTheSessionsLockedHint) {
  startLogind();
  addSession("c1", 4200, "wayland", true);
  actLikeADesktop("c1", true);
  LogindScreen screen(options(4200));
  EXPECT_EQ(screen.name(), "logind");
  EXPECT_FALSE(screen.needsPassword());

  Result<bool> locked = screen.isLocked();
  ASSERT_TRUE(locked) << locked.error().message();
  EXPECT_FALSE(*locked);

  Status lock = screen.lock();
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(lockedHint("c1"), true);
  // An error counts as "not locked" here and as "locked" in the wait after unlock, so neither wait
  // can end on an error.
  EXPECT_TRUE(waitUntil([&] { return screen.isLocked().value_or(false); }));

  ASSERT_TRUE(screen.unlock(SecretString()));
  EXPECT_EQ(lockedHint("c1"), false);
  EXPECT_TRUE(waitUntil([&] { return !screen.isLocked().value_or(true); }));

  // The hint is the desktop's word, however it came to change.
  ASSERT_EQ(call(kLogin1, sessionPath("c1"), kSessionIface, "SetLockedHint", "b", 1), "");
  // The backend's own last request was an unlock, so true here shows that it reads the property
  // instead of remembering what it asked for.
  EXPECT_EQ(screen.isLocked().value_or(false), true);
}

TEST_F(LogindTest, ASessionThatNeverUnlocksStaysLocked) {
  startLogind();
  addSession("c1", 4200, "x11", true);
  actLikeADesktop("c1", false);
  LogindScreen screen(options(4200));
  ASSERT_TRUE(screen.lock());
  ASSERT_TRUE(screen.unlock(SecretString())) << "asking is all Unlock does";
  // What the agent's wait sees on each poll until it gives up.
  for (int i = 0; i < 5; ++i) {
    Result<bool> locked = screen.isLocked();
    ASSERT_TRUE(locked) << locked.error().message();
    EXPECT_TRUE(*locked);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST_F(LogindTest, DrivesTheUsersGraphicalSession) {
  startLogind();
  struct SessionSpec {
    const char* type;
    bool active;
    const char* state;  // nullptr: the template's
  };
  struct Case {
    const char* name;
    std::vector<SessionSpec> sessions;  // ids s0, s1, ... in this order
    int display;                        // index of User.Display, -1 for none
    // An error is told from an id by its spaces, so ids must not contain any.
    std::string want;                   // the chosen id, or the error's text
  };
  const std::string none = "logind has no graphical session for this user";
  // In the second case Display names s0, a tty, so the choice falls to the list: s2 is active and
  // beats s1, though s1 comes first. In the closing case s0 is graphical, active and the display
  // session, yet s1 is wanted. The last two differ in where the search ends: a user whose sessions
  // are all text, and a user logind doesn't know.
  const Case cases[] = {
      {"logind's display session", {{"wayland", true, nullptr}, {"x11", false, nullptr}}, 1, "s1"},
      {"a text display session is passed over",
       {{"tty", true, nullptr}, {"x11", false, nullptr}, {"wayland", true, nullptr}},
       0,
       "s2"},
      {"the active one first", {{"x11", false, nullptr}, {"wayland", true, nullptr}}, -1, "s1"},
      {"else the first graphical one",
       {{"tty", true, nullptr}, {"mir", false, nullptr}, {"x11", false, nullptr}},
       -1,
       "s1"},
      {"a closing session is passed over",
       {{"wayland", true, "closing"}, {"x11", false, nullptr}},
       0,
       "s1"},
      {"text sessions only", {{"tty", true, nullptr}, {"unspecified", true, nullptr}}, 0, none},
      {"no sessions at all", {}, -1, "logind has no session for this user"},
  };
  uint32_t uid = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mock keeps the sessions of earlier cases, so each case gets its own user, from 5001 on.
    // Session ids are shared by all users and therefore carry the uid, as in "u5001s0".
    ++uid;
    std::vector<std::string> ids;
    for (size_t i = 0; i < c.sessions.size(); ++i) {
      ids.push_back("u" + std::to_string(uid) + "s" + std::to_string(i));
      addSession(ids.back(), uid, c.sessions[i].type, c.sessions[i].active, c.sessions[i].state);
      actLikeADesktop(ids.back(), true);
    }
    if (c.display >= 0) setDisplay(uid, ids[static_cast<size_t>(c.display)]);

    LogindScreen screen(options(uid));
    Result<LogindSession> session = screen.session();
    const bool wantError = c.want.find(' ') != std::string::npos;
    if (wantError) {
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error().message(), c.want);
      EXPECT_EQ(screen.lock().error().message(), c.want);
      EXPECT_EQ(screen.isLocked().error().message(), c.want);
      continue;
    }
    const std::string wantId = "u" + std::to_string(uid) + c.want;
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(session->id, wantId);
    EXPECT_EQ(session->path, sessionPath(wantId));
    ASSERT_TRUE(screen.lock());
    // Checks the user's other sessions as well: exactly the chosen one may be locked.
    for (const std::string& id : ids) {
      EXPECT_EQ(lockedHint(id), id == wantId) << id;
    }
  }
}

TEST_F(LogindTest, FindsTheNewSessionAfterTheOldOneEnds) {
  startLogind();
  addSession("old", 4300, "wayland", true);
  actLikeADesktop("old", true);
  setDisplay(4300, "old");
  LogindScreen screen(options(4300));
  ASSERT_TRUE(screen.lock());
  // Besides checking the lock, this leaves the backend reading "old", the state the rest of the
  // test depends on.
  EXPECT_EQ(screen.isLocked().value_or(false), true);

  // Logged out and in again: the old session object is gone.
  ASSERT_EQ(call(kLogin1, kManagerPath, kMock, "RemoveObject", "o", sessionPath("old").c_str()),
            "");
  addSession("new", 4300, "wayland", true);
  setDisplay(4300, "new");
  // No lock() comes first, since that would look up the session itself and hide whether isLocked
  // recovers. False can only come from "new", because "old" was locked.
  Result<bool> locked = screen.isLocked();
  ASSERT_TRUE(locked) << locked.error().message();
  EXPECT_FALSE(*locked);
}

TEST_F(LogindTest, ALogindThatIsNotThereIsAClearError) {
  struct Case {
    const char* name;
    std::string address;
    std::string want;
  };
  // startLogind must not have run yet: the first case needs a bus that works but has no logind on
  // it.
  const Case cases[] = {
      {"no logind on the bus", address_, "logind is not running on the system bus"},
      {"no bus", "unix:path=" + dir_ + "/no-bus",
       "couldn't connect to the system bus: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogindScreen screen({.systemBus = c.address, .sessionBus = c.address, .uid = 4200});
    Result<bool> locked = screen.isLocked();
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), c.want);
    Status lock = screen.lock();
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message(), c.want);
    Status unlock = screen.unlock(SecretString());
    ASSERT_FALSE(unlock);
    EXPECT_EQ(unlock.error().message(), c.want);
    screen.wake();  // nothing to wake: no failure, no hang
  }

  // logind appearing later is picked up without a new backend.
  LogindScreen screen(options(4200));
  // This failing call is part of the test: the same object has to meet the missing logind first
  // and then succeed.
  ASSERT_FALSE(screen.isLocked());
  startLogind();
  addSession("c1", 4200, "wayland", true);
  Result<bool> locked = screen.isLocked();
  ASSERT_TRUE(locked) << locked.error().message();
  EXPECT_FALSE(*locked);
}

TEST_F(LogindTest, WakeSimulatesUserActivity) {
  struct Case {
    const char* name;  // the screen saver's bus name, also its interface
    const char* path;
  };
  const Case cases[] = {
      {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
      {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"},
  };
  // logind is not started here, so wake() has to work without it. One screen saver runs at a time,
  // which makes the second case reach the GNOME name only because the first is gone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startMock({"--session", c.name, c.path, c.name}, c.name);
    ASSERT_EQ(
        call(c.name, c.path, kMock, "AddMethod", "sssss", "", "SimulateUserActivity", "", "", ""),
        "");
    LogindScreen(options(4200)).wake();

    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // wake() returns nothing, so the proof is the mock's log: an array with one (timestamp,
    // arguments) entry for each call of the method.
    ASSERT_GE(sd_bus_call_method(bus_, c.name, c.path, kMock, "GetMethodCalls", &err, &reply, "s",
                                 "SimulateUserActivity"),
              0)
        << err.message;
    int calls = 0;
    ASSERT_GE(sd_bus_message_enter_container(reply, 'a', "(tav)"), 0);
    // sd_bus_message_at_end gives 0 while entries remain; skipping them one by one counts them
    // without decoding the arguments.
    while (sd_bus_message_at_end(reply, 0) == 0 && sd_bus_message_skip(reply, "(tav)") >= 0)
      ++calls;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    EXPECT_EQ(calls, 1);

    // Ends this saver before the next case, and drops its pid so that TearDown doesn't signal it
    // again.
    kill(mocks_.back(), SIGTERM);
    waitpid(mocks_.back(), nullptr, 0);
    mocks_.pop_back();
  }
}

}  // namespace
}  // namespace qm
