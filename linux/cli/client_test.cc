/*
 * Tests the report text, the commands and the password prompt, from plain functions up to a real
 * terminal. The report tests feed hand-made statusInfo values and approvers files to the
 * formatting functions and compare whole lines. The command tests share a fixture: a test fills
 * state_, then calls serve() for a live agent or store() for the offline one, so changes to state_
 * have to come before either call. The prompt test forks a child on a pseudo-terminal and plays
 * the person typing.
 */
#include "linux/cli/client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/state.h"
#include "linux/agent/agent_testing.h"
#include "linux/agent/control.h"

namespace qm {
namespace {

// Dates in the report are local; the tests pin the zone.
class LocalZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. tzset
  // makes the C library take up the new zone, since localtime_r need not look at TZ again by
  // itself.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // nullopt means TZ was not set, which is restored by unsetting it; an empty value is a different
  // setting and is put back as such.
  std::optional<std::string> old_;
};

Time at(const char* rfc3339) { return Time::parse(rfc3339).value(); }

// The defaults describe a phone that was never used and has no encrypted copy. Key and pairing
// time are fixed, so the expected texts can spell them out.
deviceInfo device(std::string id, std::string name, bool sealed = false, bool opened = false,
                  std::optional<Time> lastUsed = std::nullopt) {
  deviceInfo d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.key = "ab12cd34";
  d.pairedAt = at("2026-03-07T09:05:00Z");
  d.lastUsedAt = lastUsed;
  d.passwordSealed = sealed;
  d.openedSealed = opened;
  return d;
}

// Sets only what the first lines of the report need. Password, devices and wait keep their
// defaults, so their lines show up only when a test asks for them.
statusInfo baseStatus() {
  statusInfo s;
  s.machineName = "desk";
  s.machineId = "M-1";
  s.relay = "https://relay.example";
  s.relayStatus = "connected";
  s.screen = "hyprlock";
  s.locked = false;
  return s;
}

// Each case changes a fresh base status and gives the lines between the fixed head and the sudo
// line, so an unexpected extra line fails as well.
TEST(StatusReportTest, Lines) {
  LocalZone zone("CET-1");  // UTC+1 all year
  const std::string head =
      "Computer:     desk (M-1)\n"
      "Relay:        https://relay.example, connected\n";
  const std::string sudo = "sudo:         SUDO\n";
  struct Case {
    std::string name;
    std::function<void(statusInfo&)> edit;
    std::string middle;  // between the relay line and the sudo line
  } cases[] = {
      {"no phones, no password needed", [](statusInfo&) {},
       "Lock screen:  hyprlock, unlocked\n"
       "iPhones:      none paired; run `quillmoor-agent pair`\n"},
      {"locked, lock error wins",
       [](statusInfo& s) {
         // Locked and in error at once: only the error may appear.
         s.locked = true;
         s.lockError = "hyprctl failed";
       },
       "Lock screen:  hyprlock, error: hyprctl failed\n"
       "iPhones:      none paired; run `quillmoor-agent pair`\n"},
      {"locked", [](statusInfo& s) { s.locked = true; },
       "Lock screen:  hyprlock, locked\n"
       "iPhones:      none paired; run `quillmoor-agent pair`\n"},
      {"neither locked nor an error", [](statusInfo& s) { s.locked.reset(); },
       "Lock screen:  hyprlock, state unknown\n"
       "iPhones:      none paired; run `quillmoor-agent pair`\n"},
      {"password not saved",
       [](statusInfo& s) {
         // passwordSaved stays false, so the general text is expected, without the phone's name.
         s.passwordNeeded = true;
         s.devices = {device("A", "Ada's iPhone")};
       },
       "Lock screen:  hyprlock, unlocked\n"
       "Password:     NOT saved; run `quillmoor-agent set-password`\n"
       "iPhones:      Ada's iPhone (key ab12cd34, paired 7 Mar 2026, never used)\n"},
      {"second phone lacks its copy",
       [](statusInfo& s) {
         s.passwordNeeded = s.passwordSaved = true;
         // 23:59 UTC on 31 December is 00:59 on 1 January in the pinned zone, so a report in UTC
         // would show the wrong day. Bob has no copy and no keyring stands in, so he is named.
         s.devices = {device("A", "Ada", true, true, at("2026-12-31T23:59:00Z")),
                      device("B", "Bob")};
       },
       "Lock screen:  hyprlock, unlocked\n"
       "Password:     NOT saved for Bob; run `quillmoor-agent set-password`\n"
       "iPhones:      Ada (key ab12cd34, paired 7 Mar 2026, last used 1 Jan 00:59, password "
       "encrypted to it)\n"
       "              Bob (key ab12cd34, paired 7 Mar 2026, never used)\n"},
      {"in the keyring: missing copies are not named",
       [](statusInfo& s) {
         // Bob lacks a copy here too, but the keyring still has the password, so the password line
         // doesn't name him. Ada has a copy she hasn't opened, which adds the note in brackets.
         s.passwordNeeded = s.passwordSaved = s.passwordInKeyring = true;
         s.devices = {device("A", "Ada", true), device("B", "Bob")};
       },
       "Lock screen:  hyprlock, unlocked\n"
       "Password:     saved; also in the keyring until every iPhone has unlocked once with its "
       "encrypted copy\n"
       "iPhones:      Ada (key ab12cd34, paired 7 Mar 2026, never used, password encrypted to "
       "it (not unlocked with it yet))\n"
       "              Bob (key ab12cd34, paired 7 Mar 2026, never used)\n"},
      {"sealed to every phone",
       [](statusInfo& s) {
         s.passwordNeeded = s.passwordSaved = true;
         // 08:05 UTC is 09:05 local, which also shows the hour padded to two digits.
         s.devices = {device("A", "Ada", true, true, at("2026-03-07T08:05:00Z"))};
       },
       "Lock screen:  hyprlock, unlocked\n"
       "Password:     saved, encrypted to each iPhone\n"
       "iPhones:      Ada (key ab12cd34, paired 7 Mar 2026, last used 7 Mar 09:05, password "
       "encrypted to it)\n"},
      {"no password needed: no password line, no sealing notes",
       [](statusInfo& s) { s.devices = {device("A", "Ada", true, false)}; },
       "Lock screen:  hyprlock, unlocked\n"
       "iPhones:      Ada (key ab12cd34, paired 7 Mar 2026, never used)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    statusInfo s = baseStatus();
    c.edit(s);
    EXPECT_EQ(formatStatus(s, "SUDO"), head + c.middle + sudo);
  }
}

// An agent that says how long approvals wait gets a line for it last.
TEST(StatusReportTest, WaitLine) {
  // The rest of the status stays at its defaults, since only the end of the report is compared.
  statusInfo s;
  for (auto [wait, line] :
       {std::pair<int64_t, std::string>{300, "5 minutes"}, {86400, "until you answer"}}) {
    s.approvalWait = wait;
    const std::string text = formatStatus(s, "SUDO");
    const std::string want =
        "sudo:         SUDO\nWait:         " + line + " (`quillmoor-agent set-wait` changes it)\n";
    // Must stop the test on failure: with a shorter text the subtraction below would wrap around
    // and substr would throw.
    ASSERT_GE(text.size(), want.size());
    EXPECT_EQ(text.substr(text.size() - want.size()), want);
  }
}

TEST(StatusReportTest, SudoLine) {
  Approver ada;
  ada.id = "A";
  ada.name = "Ada";
  ada.publicKey = Bytes(65, 4);
  // A copy under another id, so the file has two entries while most cases pair one phone. That
  // tells a count of entries from a count of phones.
  Approver other = ada;
  other.id = "Z";
  Approvers listed;
  listed.machineId = "M-1";
  listed.machineName = "desk";
  listed.devices = {ada, other};
  // The same approvers once with hashed ids and once with plain ones. The paired devices carry
  // plain ids, and the lookup has to find them in both files.
  const std::string hashedFile = listed.hashed().toIndentedJSON();
  const std::string plainIdFile = listed.toIndentedJSON();

  // `file` is what readApproversText would have returned, with nullopt for a file that can't be
  // read. In the case with Bob and Cy both unlisted, only Bob is named, as he comes first.
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::vector<deviceInfo> devices;
    std::string want;
  } cases[] = {
      {"no file",
       std::nullopt,
       {device("A", "Ada")},
       "asks for your password (`sudo quillmoor-agent enable-sudo` lets your iPhone approve it)"},
      {"not JSON",
       "{nope",
       {device("A", "Ada")},
       "approvers.json is unreadable; run `sudo quillmoor-agent enable-sudo` again"},
      {"first unlisted phone named",
       hashedFile,
       {device("A", "Ada"), device("B", "Bob"), device("C", "Cy")},
       "Bob can't approve yet; run `sudo quillmoor-agent enable-sudo` again"},
      {"every phone listed; counts the file's",
       hashedFile,
       {device("A", "Ada")},
       "waits for your iPhone first (2 approver(s))"},
      {"plain ids are hashed for the lookup",
       plainIdFile,
       {device("Z", "Zed")},
       "waits for your iPhone first (2 approver(s))"},
      {"no phones paired", hashedFile, {}, "waits for your iPhone first (2 approver(s))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sudoApprovalStatus(c.file, c.devices), c.want);
  }
}

TEST(StatusReportTest, ApproversFileReadOrNot) {
  std::string dir = ::testing::TempDir() + "approvers_read.XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs the string's own buffer; `dir` is the
  // real path from here on.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string path = dir + "/approvers.json";
  EXPECT_EQ(readApproversText(path), std::nullopt);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next line reads it.
  std::ofstream(path) << "{\"x\":1}";
  EXPECT_EQ(readApproversText(path), "{\"x\":1}");
  // Root can open a file whatever its mode, so the permission case would fail there.
  if (::geteuid() != 0) {
    ::chmod(path.c_str(), 0);
    EXPECT_EQ(readApproversText(path), std::nullopt);
  }
  std::filesystem::remove_all(dir);
}

// The commands against a real agent on its control socket, and against
// none (the offline agent on the same state).
class ClientCommandTest : public fixtures::ControlFixture {
 public:
  // The base fixture goes first, as the options are built from its members. With screen_ and
  // passwords_ set, the offline agent neither probes for a lock screen nor opens the desktop
  // keyring.
  void SetUp() override {
    ControlFixture::SetUp();
    options_.out = &out_;
    options_.err = &err_;
    options_.in = &in_;
    // Nothing creates this path, so a prompt fails at once instead of waiting on the developer's
    // terminal.
    options_.tty = dir_ + "/no-tty";
    options_.approversPath = dir_ + "/approvers.json";
    options_.screen = &screen_;
    options_.passwords = &passwords_;
    options_.agentOptions.clock = &clock_;
    options_.agentOptions.log = logs_.sink();
    options_.agentOptions.userName = "ada";
    options_.user = [] { return std::string("ada"); };
  }
  // Writes state_ as the stored state, for the offline agent.
  void store() { ASSERT_TRUE(state_.save()); }

  // Returns what was printed since the last call and leaves an empty stream in the same object, so
  // options_.out stays valid and each check sees only its own command's output.
  std::string out() { return std::exchange(out_, std::ostringstream()).str(); }

  ClientOptions options_;
  std::ostringstream out_, err_;
  std::istringstream in_;
};

TEST_F(ClientCommandTest, StatusFromTheRunningAgent) {
  LocalZone zone("UTC0");
  phone::Phone ada = newPhone("PHONE-A", "Ada's iPhone");
  state_.devices = {deviceOf(ada)};
  // Overrides the pairing time so that the date in the report is known.
  state_.devices[0].pairedAt = at("2026-03-07T10:00:00Z");
  serve();
  ASSERT_TRUE(cmdStatus(options_));
  std::string report = out();
  // Compared up to the key, which this test does not predict; the part after it is checked below.
  EXPECT_EQ(report.substr(0, report.find("(key ")),
            "Computer:     desk (5C1B7E2A-0000-4000-8000-0000000000AA)\n"
            "Relay:        https://relay.example, connecting\n"
            "Lock screen:  test, unlocked\n"
            "iPhones:      Ada's iPhone ");
  // There is no approvers.json in the test directory, so the sudo line is the one for a computer
  // without the setup.
  EXPECT_NE(report.find(", paired 7 Mar 2026, never used)\nsudo:         asks for your password"),
            std::string::npos)
      << report;
}

TEST_F(ClientCommandTest, UnpairAndOtherAnswersOfTheRunningAgent) {
  phone::Phone ada = newPhone("PHONE-A", "Ada's iPhone");
  state_.devices = {deviceOf(ada)};
  serve();

  auto missing = cmdUnpair(options_, "Nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no paired device called \"Nobody\"");

  // Differs from the stored name in case only, and still has to match.
  ASSERT_TRUE(cmdUnpair(options_, "ada's iphone"));
  EXPECT_TRUE(agent_->state().devices.empty());
  // Unpairing succeeds silently.
  EXPECT_EQ(out(), "");

  // "60s" is taken as one minute although the error text below lists that choice as "1m".
  ASSERT_TRUE(cmdSetWait(options_, "60s"));
  EXPECT_EQ(out(), "sudo and polkit now wait 1 minute for your iPhone.\n");
  EXPECT_EQ(agent_->approvalWait(), 60);
  auto bad = cmdSetWait(options_, "2m");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "choose 30s, 1m, 5m, 15m or until-answered");

  // The agent and the test share passwords_, so what the command removes can be seen directly.
  passwords_.setStored("old");
  ASSERT_TRUE(cmdForgetPassword(options_));
  EXPECT_EQ(passwords_.stored(), std::nullopt);
  EXPECT_EQ(out(), "");
}

TEST_F(ClientCommandTest, WithoutAnAgent) {
  store();
  // Both commands run while the list is being built; the loop only examines their results. Neither
  // has an offline path, so each has to fail with the agent's absence.
  for (auto& [name, result] : std::vector<std::pair<std::string, Status>>{
           {"status", cmdStatus(options_)}, {"unpair", cmdUnpair(options_, "x")}}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(errAgentNotRunning));
    // rfind at position 0 is a test for the beginning: the message goes on with text that is not
    // compared.
    EXPECT_EQ(result.error().message().rfind(
                  "the agent isn't running. Start it with `systemctl --user start "
                  "quillmoor-agent` (or `quillmoor-agent run`). Nothing answers on ",
                  0),
              0u)
        << result.error().message();
  }

  ASSERT_TRUE(cmdSetWait(options_, "until-answered"));
  EXPECT_EQ(out(), "sudo and polkit now wait until you answer for your iPhone.\n");
  // Read back from the stored state, which shows that the offline agent saved the wait and didn't
  // just keep it in memory.
  EXPECT_EQ(savedState().approvalWait, 86400);
  auto bad = cmdSetWait(options_, "2m");
  ASSERT_FALSE(bad);
  // The same text as from a running agent, though here the command itself parsed the value.
  EXPECT_EQ(bad.error().message(), "choose 30s, 1m, 5m, 15m or until-answered");

  passwords_.setStored("old");
  ASSERT_TRUE(cmdForgetPassword(options_));
  EXPECT_EQ(passwords_.stored(), std::nullopt);

  // The offline agent let go of the lock: a later one can take it.
  auto lock = lockState();
  EXPECT_TRUE(lock.has_value());
}

// Nothing serves the socket, yet the lock is taken, as with an agent that hangs. The commands get
// errAgentNotRunning, turn to offlineAgent and have to stop at the lock.
TEST_F(ClientCommandTest, LockHeldButNoAnswer) {
  store();
  auto held = lockState();  // another open of the lock file: flock sees a rival
  ASSERT_TRUE(held.has_value());
  const std::string didntAnswer =
      "the agent is running but didn't answer; try again, or restart it with `systemctl --user "
      "restart quillmoor-agent`";
  // Without a password on the input, set-password would fail with "empty password" before it ever
  // reached the lock.
  in_.str("secret\n");
  for (auto& [name, result] : std::vector<std::pair<std::string, Status>>{
           {"set-wait", cmdSetWait(options_, "5m")},
           {"forget-password", cmdForgetPassword(options_)},
           {"set-password", cmdSetPassword(options_, true)}}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), didntAnswer);
  }
  // A command that failed at the lock must have changed neither the stored state nor the password.
  EXPECT_EQ(savedState().approvalWait, state_.approvalWait);
  EXPECT_EQ(passwords_.stored(), std::nullopt);
}

TEST_F(ClientCommandTest, SetPasswordFromStdin) {
  store();
  const std::string sentence =
      " Quillmoor types it on the lock screen after you approve on your iPhone.\n";
  // Only one final "\n" is dropped, so "hunter2\r\n" keeps its "\r" and "two\n\n" keeps one
  // newline. Input that is empty, or empty after that, is refused.
  struct Case {
    std::string input;
    std::optional<std::string> saved;  // nullopt: fails with "empty password"
  } cases[] = {
      {"hunter2\n", "hunter2"},     {"hunter2\r\n", "hunter2\r"}, {"two\n\n", "two\n"},
      {"no newline", "no newline"}, {"\n", std::nullopt},         {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    // Clears the previous case's password, so a value found afterwards was saved by this one.
    passwords_.reset();
    in_.clear();
    in_.str(c.input);
    Status s = cmdSetPassword(options_, true);
    if (!c.saved) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), "empty password");
      EXPECT_EQ(passwords_.stored(), std::nullopt);
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(passwords_.stored(), c.saved);
    // No phone is paired in the stored state, so the message speaks of the keyring. The sentence
    // at the end comes from savePassword and follows any agent's message.
    EXPECT_EQ(out(),
              "Saved in your keyring. Once you pair your iPhone, it's encrypted so that only that "
              "iPhone can open it." +
                  sentence);
  }

  // The running agent answers with its own message, and its refusal is the
  // command's error.
  serve();
  // The same command now goes through the socket. The offline cases had to come first, because a
  // running agent would have answered them.
  passwords_.reset();
  in_.clear();
  in_.str("live\n");
  ASSERT_TRUE(cmdSetPassword(options_, true));
  EXPECT_EQ(passwords_.stored(), "live");
  // The refusal is an error other than errAgentNotRunning, so the command must return it and not
  // try the offline agent.
  passwords_.setCheck(passwordCheck::wrong);
  in_.clear();
  in_.str("wrong\n");
  auto refused = cmdSetPassword(options_, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "that isn't the login password for ada");
}

TEST_F(ClientCommandTest, NoTerminal) {
  // Neither serve() nor store() is needed: the prompt fails before any agent is asked.
  auto typed = cmdSetPassword(options_, false);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message(), "no terminal; use --stdin");
  // After pairing, no terminal means skipping.
  ASSERT_TRUE(askPasswordFor(options_, "Ada's iPhone"));
  EXPECT_EQ(out(),
            "Skipped. Run `quillmoor-agent set-password` later, or unlock once from an iPhone "
            "that already can.\n");
}

// readPassword on a real terminal: a pseudo-terminal whose child reads the
// password and then reports what it read and whether echo is back on.
struct PtyRun {
  std::string screen;  // everything the terminal showed
  // Stays -1 if the fork fails. That doesn't count as a normal exit, so the test fails rather than
  // passing on an empty run.
  int status = -1;
};

// Settings that can't be read count as echo off.
bool echoOn(int fd) {
  termios t{};
  return ::tcgetattr(fd, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// The child runs readPassword while the parent collects the screen and types. At the end the
// parent closes its side before waiting; the hangup ends a child that is still reading, so the
// wait doesn't block on it.
PtyRun typeIntoReadPassword(const std::string& typed) {
  int master = -1;
  // forkpty makes the new terminal the child's standard streams and its controlling terminal, so
  // the default /dev/tty in ClientOptions opens this one.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return {};
  if (pid == 0) {
    ClientOptions options;
    auto read = readPassword(options, "Password: ");
    std::string report = read ? "GOT[" + read->str() + "]" : "ERR[" + read.error().message() + "]";
    // Looked up after readPassword has returned, when echo must be back. The child then leaves
    // through _exit, which skips the exit handlers and stream buffers it inherited from the test
    // program.
    report += echoOn(STDIN_FILENO) ? " echo on\n" : " echo off\n";
    (void)!::write(STDOUT_FILENO, report.data(), report.size());
    ::_exit(0);
  }
  PtyRun run;
  bool sent = false;
  // Limits the run: 1000 polls of 10 ms are about ten seconds of silence before giving up.
  for (int i = 0; i < 1000; ++i) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 10) == 1) {
      char buf[256];
      ssize_t n = ::read(master, buf, sizeof buf);
      // Once the child's side is closed, Linux fails the read on the master with EIO instead of
      // reporting an end of file.
      if (n <= 0) break;  // the child is gone
      run.screen.append(buf, static_cast<size_t>(n));
    }
    // Type only once echo is off, as a person would after the prompt; the
    // master sees the terminal's settings.
    if (!sent && run.screen.find("Password: ") != std::string::npos && !echoOn(master)) {
      (void)!::write(master, typed.data(), typed.size());
      // Typed once; after the child restores or changes echo, the text must not be sent again.
      sent = true;
    }
  }
  ::close(master);
  ::waitpid(pid, &run.status, 0);
  return run;
}

TEST(ReadPasswordTest, ThroughAPseudoTerminal) {
  // The report itself contains "s3cret", so the first case looks for it followed by "\r\n", as
  // echoed typing would appear. In the second, the first Ctrl-D hands over "abc" without a
  // newline, and the next one on an empty line makes read return 0, the end of input.
  struct Case {
    std::string typed;
    std::string report;
    std::string neverShown;  // what echo would have put on the screen
  } cases[] = {
      {"s3cret\n", "GOT[s3cret] echo on", "s3cret\r\n"},
      {"abc\x04\x04", "ERR[end of input before the end of the line] echo on", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.typed));
    PtyRun run = typeIntoReadPassword(c.typed);
    // Shows that the child reached its own _exit(0) and was not ended by the hangup.
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
    EXPECT_NE(run.screen.find(c.report), std::string::npos) << run.screen;
    EXPECT_EQ(run.screen.find(c.neverShown), std::string::npos) << run.screen;
  }
}

}  // namespace
}  // namespace qm
