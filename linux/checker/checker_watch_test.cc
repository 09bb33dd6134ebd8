/*
 * Exercises the ancestor walk and the emulator test with made-up data, and the parent and Enter
 * watchers with real threads. Process trees come from lambdas, so no real process is read, while
 * the Enter tests type into one end of a pseudo-terminal that the watcher opens by path at the
 * other. State captured by a callback is declared before its watcher, so the watcher is destroyed,
 * and its thread joined, first.
 */
#include "linux/checker/checker_watch.h"

#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(CheckerWatchTest, RemoteAncestor) {
  // pid -> (parent, command)
  using Tree = std::map<pid_t, ParentInfo>;
  struct Case {
    std::string name;
    Tree tree;
    pid_t start;
    bool want;
  };
  const Case cases[] = {
      {"local", {{40, {30, "sudo"}}, {30, {20, "bash"}}, {20, {1, "gnome-terminal-"}}}, 40, false},
      {"sshd above", {{40, {30, "sudo"}}, {30, {20, "bash"}}, {20, {1, "sshd"}}}, 40, true},
      {"sshd-session", {{40, {30, "sudo"}}, {30, {1, "sshd-session"}}}, 40, true},
      {"sshd-auth", {{40, {1, "sshd-auth"}}}, 40, true},
      {"mosh", {{40, {30, "sudo"}}, {30, {1, "mosh-server"}}}, 40, true},
      {"dropbear", {{40, {30, "sudo"}}, {30, {20, "sh"}}, {20, {1, "dropbear"}}}, 40, true},
      {"xrdp", {{40, {30, "sudo"}}, {30, {1, "xrdp-sesman"}}}, 40, true},
      {"telnet", {{40, {30, "login"}}, {30, {1, "in.telnetd"}}}, 40, true},
      // The first name examined is the start's own.
      {"the parent itself", {{40, {1, "sshd"}}}, 40, true},
      {"similar name", {{40, {30, "sshd-x"}}, {30, {1, "xsshd"}}}, 40, false},
      // An unreadable process ends the search: not remote.
      {"unreadable", {{40, {30, "sudo"}}, {20, {1, "sshd"}}}, 40, false},
      // pid 1 is not examined.
      {"init", {{40, {1, "sudo"}}, {1, {0, "sshd"}}}, 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parentOf = [&c](pid_t pid) -> Result<ParentInfo> {
      auto it = c.tree.find(pid);
      if (it == c.tree.end()) return Error::make("no such process");
      return it->second;
    };
    EXPECT_EQ(remoteAncestor(c.start, parentOf), c.want);
  }

  // At most 64 processes are examined.
  auto chain = [](int sshdAt) {
    // An endless line of processes: pid 1000 has parent 1001, and so on, with "sshd" only at 1000
    // + sshdAt. The walk's last step, i = 63, examines pid 1063, so 63 is found and 64 is one step
    // too far.
    return [sshdAt](pid_t pid) -> Result<ParentInfo> {
      return ParentInfo{pid + 1, pid == 1000 + sshdAt ? "sshd" : "sh"};
    };
  };
  EXPECT_TRUE(remoteAncestor(1000, chain(63)));
  EXPECT_FALSE(remoteAncestor(1000, chain(64)));
}

TEST(CheckerWatchTest, UnderEmulator) {
  EXPECT_TRUE(underEmulator("/usr/bin/qemu-x86_64"));
  EXPECT_TRUE(underEmulator("qemu-aarch64-static"));
  EXPECT_TRUE(underEmulator("/Library/Apple/usr/libexec/oah/rosetta"));
  EXPECT_FALSE(underEmulator("/usr/bin/sudo"));
  EXPECT_FALSE(underEmulator("/opt/qemu-tools/sudo"));
  EXPECT_FALSE(underEmulator("/usr/bin/rosetta2"));
  EXPECT_FALSE(underEmulator(""));
}

// The first poll sees 77 and goes on, the second sees 1 and fires. Exactly two calls show that the
// thread stopped there; a second onGone would make set_value() throw.
TEST(CheckerWatchTest, ParentWatcherFiresOnceTheParentChanges) {
  std::atomic<int> calls{0};
  std::promise<void> gone;
  ParentWatcher w(
      77, [&calls] { return ++calls < 2 ? 77 : 1; }, [&gone] { gone.set_value(); });
  ASSERT_EQ(gone.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(calls.load(), 2);
}

// Leaving the inner block joins the thread, so the plain bool can be read afterwards without a
// race.
TEST(CheckerWatchTest, ParentWatcherStopsQuietly) {
  bool fired = false;
  {
    ParentWatcher w(
        77, [] { return 77; }, [&fired] { fired = true; });
  }
  EXPECT_FALSE(fired);
}

class EnterWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[256];
    ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    tty_ = name;
  }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }
  void type(std::string_view text) {
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  int master_ = -1, slave_ = -1;
  std::string tty_;
};

TEST_F(EnterWatcherTest, FiresOnEnter) {
  // Without raw mode the terminal would by default turn "\r" into "\n", and both passes would test
  // the same byte. The letters typed first show that other bytes are read and skipped.
  for (std::string_view key : {"\n", "\r"}) {
    // Raw mode, so that the byte arrives as typed.
    struct termios t;
    ASSERT_EQ(::tcgetattr(slave_, &t), 0);
    ::cfmakeraw(&t);
    ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &t), 0);
    std::promise<void> pressed;
    auto w = EnterWatcher::start(tty_, [&pressed] { pressed.set_value(); });
    ASSERT_NE(w, nullptr);
    type("abc");
    type(key);
    EXPECT_EQ(pressed.get_future().wait_for(5s), std::future_status::ready);
  }
}

TEST_F(EnterWatcherTest, OtherKeysAndStopping) {
  std::atomic<bool> pressed{false};
  {
    auto w = EnterWatcher::start(tty_, [&pressed] { pressed = true; });
    ASSERT_NE(w, nullptr);
    // The terminal keeps its default line mode here, so an unfinished line isn't handed to the
    // reader and the thread is still in poll() when the block ends.
    type("secret");  // no line end: nothing fires, and stopping does not hang
  }
  EXPECT_FALSE(pressed);
  EXPECT_EQ(EnterWatcher::start("/nonexistent/tty", [] {}), nullptr);
}

}  // namespace
}  // namespace qm
