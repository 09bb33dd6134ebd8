/*
 * Checks the environment parser on literal text, then on Linux the three /proc readers, first
 * against made-up files and then against live processes. The FakeProc tests write the files of
 * process 42 under a temporary directory and pass that directory as procRoot, which lets them
 * present malformed records. The RealProc tests use the default root and compare the answers with
 * what the test process knows about itself and about a child it starts.
 */
#include "linux/checker/procinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/text.h"

namespace qm {
namespace {

using Args = std::vector<std::string>;
using namespace std::string_literals;
using namespace std::string_view_literals;

// The second A replaces the first, NOEQ is dropped, and B=x=y splits at its first "=" only. "=v"
// has an empty name and C an empty value, yet both are kept, since only a wholly empty entry ends
// the environment; D comes after one and is not read.
TEST(ParseEnvironment, StopsAtTheFirstEmptyEntry) {
  Environment env =
      parseEnvironment(splitText("A=1\0NOEQ\0B=x=y\0=v\0A=2\0C=\0\0D=after\0"sv, '\0'));
  EXPECT_EQ(env, (Environment{{"A", "2"}, {"B", "x=y"}, {"", "v"}, {"C", ""}}));
  // Both readers rely on this: splitting gives one piece more than there are separators.
  // processInfo removes the extra piece after a final NUL, while parseProcargs2 includes it when
  // checking the count.
  EXPECT_EQ(splitText("", '\0').size(), 1u);
  EXPECT_EQ(splitText("a\0"sv, '\0'), (std::vector<std::string_view>{"a", ""}));
}

#if defined(__linux__)

// A made-up /proc with one process, 42.
class FakeProc : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char tmpl[] = "/tmp/qm-proc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(::mkdir((root_ + "/42").c_str(), 0755), 0);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Opening the stream truncates an existing file, so a test can write the same name again for its
  // next case.
  void write(const std::string& name, std::string_view content) {
    std::ofstream out(root_ + "/42/" + name, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(out.good());
  }

  std::string root_;
};

TEST_F(FakeProc, ReadsArgumentsAndEnvironment) {
  struct Case {
    std::string cmdline;
    Args args;
  };
  // A final NUL ends the last argument and adds none, so a lone NUL is one empty argument. Without
  // a final NUL the last piece is kept, as with "rewritten".
  const Case cases[] = {
      {"sudo\0-u\0alice\0ls\0"s, {"sudo", "-u", "alice", "ls"}},
      {"sudo\0\0x\0"s, {"sudo", "", "x"}},  // an empty argument stays
      {"sudo\0rewritten"s, {"sudo", "rewritten"}},
      {"\0"s, {""}},
  };
  write("environ", "PATH=/bin\0NOEQ\0PATH=/usr/bin\0HOME=/h\0\0X=1\0"sv);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.cmdline));
    write("cmdline", c.cmdline);
    auto info = processInfo(42, root_);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->args, c.args);
    EXPECT_EQ(info->env, (Environment{{"PATH", "/usr/bin"}, {"HOME", "/h"}}));
  }
}

TEST_F(FakeProc, ReportsWhatItCannotRead) {
  auto missing = processInfo(7, root_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + root_ + "/7/cmdline: No such file or directory");
  EXPECT_TRUE(missing.error().is(errNotExist));

  write("cmdline", "");
  write("environ", "");
  auto empty = processInfo(42, root_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "short " + root_ + "/42/cmdline");

  // The argument list must be valid again here: processInfo reads cmdline first, and an empty one
  // would return its "short" error before environ was opened.
  write("cmdline", "sudo\0"sv);
  ASSERT_EQ(::unlink((root_ + "/42/environ").c_str()), 0);
  auto noEnv = processInfo(42, root_);
  ASSERT_FALSE(noEnv);
  EXPECT_EQ(noEnv.error().message(), "open " + root_ + "/42/environ: No such file or directory");

  auto noExe = executableOf(42, root_);
  ASSERT_FALSE(noExe);
  EXPECT_EQ(noExe.error().message(), "readlink " + root_ + "/42/exe: No such file or directory");
}

TEST_F(FakeProc, ExecutableIsTheLinkTarget) {
  // 9 + 300 + 10 = 319 characters, more than the 256 that executableOf first allows, so its buffer
  // has to double to 512 before the target fits. The link may dangle, because readlink doesn't
  // follow it.
  std::string target = "/usr/bin/" + std::string(300, 'x') + " (deleted)";
  ASSERT_EQ(::symlink(target.c_str(), (root_ + "/42/exe").c_str()), 0);
  auto exe = executableOf(42, root_);
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(*exe, target);
}

TEST_F(FakeProc, ParentAndCommandNameFromStat) {
  struct Case {
    std::string stat;
    std::string command;  // empty: "unexpected"
    // -1 marks a record that must be refused. The loop decides by this and not by the command,
    // since "42 () S 9 1" is accepted with an empty name.
    pid_t ppid;
    bool terminal = false;
  };
  // After the parent pid, the third field is the terminal: 34816 in the first case, 0 in the
  // second. It counts only when another field follows it, so the third case, which stops after "42
  // 41", shows none. In "(a) b) (c)" the name runs to the last ")". 99999999999 is refused for
  // exceeding INT32_MAX.
  const Case cases[] = {
      {"42 (sudo) S 41 42 41 34816 42 4194560 ...\n", "sudo", 41, true},
      {"42 (sudo) S 41 42 41 0 -1 4194560 ...\n", "sudo", 41, false},
      {"42 (sudo) S 41 42 41\n", "sudo", 41, false},
      {"42 (a) b) (c) R 1 2 3\n", "a) b) (c", 1},
      {"42 (sshd-session) S 0 1\n", "sshd-session", 0},
      {"42 () S 9 1\n", "", 9},
      {"42 (sudo) S 41\n", "", -1},  // no space after the pid: cut short
      {"42 (sudo) S x 1\n", "", -1},
      {"42 (sudo) S 99999999999 1\n", "", -1},
      {"42 (sudo)\n", "", -1},
      {"42 sudo S 41 1\n", "", -1},
      {"", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stat);
    write("stat", c.stat);
    auto got = parentOf(42, root_);
    if (c.ppid < 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "unexpected " + root_ + "/42/stat");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->command, c.command);
      EXPECT_EQ(got->ppid, c.ppid);
      EXPECT_EQ(got->hasTerminal, c.terminal);
    }
  }
  auto missing = parentOf(7, root_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(errNotExist));
}

// Resolves symbolic links, because the kernel's exe link names the final file even when the
// program was started through a link such as /bin/cat may be. A failure gives an empty string,
// which matches no executable path.
std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? buf : "";
}

TEST(RealProc, ReadsThisProcess) {
  auto info = processInfo(::getpid());
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_FALSE(info->args.empty());
  // Only the file name is compared, as the test may be started by a relative or an absolute path.
  EXPECT_EQ(std::filesystem::path(info->args[0]).filename(), "qm_checker_test");
  // The environment as it was at exec; PATH is set wherever tests run.
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(info->env["PATH"], path);

  auto exe = executableOf(::getpid());
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(*exe, realPath("/proc/self/exe"));

  auto parent = parentOf(::getpid());
  ASSERT_TRUE(parent) << parent.error().message();
  EXPECT_EQ(parent->ppid, ::getppid());
  EXPECT_EQ(parent->command, "qm_checker_test");  // at most 15 characters

  // requesterInfo starts as the real source.
  auto viaHook = requesterInfo(::getpid());
  ASSERT_TRUE(viaHook);
  EXPECT_EQ(viaHook->args, info->args);
}

// A child started with an argument list and environment of the test's
// choosing: cat, echoing its input until the test closes it.
TEST(RealProc, ReadsAChild) {
  int in[2], out[2];
  // Close-on-exec keeps the original pipe ends out of the child; the dup2 copies at 0 and 1 stay
  // open. If cat inherited in[1], it would hold its own input open, never see end of file, and
  // leave waitpid blocked.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  // "-" makes cat read its standard input. The argument with a space, the empty one and the bytes
  // that aren't UTF-8 must all come back unchanged.
  std::vector<std::string> args = {"qm-child", "-", "two words", "", "\xff\xfe"};
  std::vector<std::string> envs = {"A=1", "NOEQ", "B==", "A=2", "EMPTY="};
  // These hold pointers into the strings of args and envs, so both vectors must stay unmodified
  // until posix_spawn returns. A null pointer ends each list.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawn(&pid, "/bin/cat", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_EQ(rc, 0);

  // posix_spawn may return while the kernel is still setting up the new
  // program's arguments; a byte echoed back proves that cat is running.
  char c = 'x';
  ASSERT_EQ(::write(in[1], &c, 1), 1);
  ASSERT_EQ(::read(out[0], &c, 1), 1);

  // All three are read while cat is still waiting for input, but checked only after it has been
  // reaped, so a failed assertion on them leaves no child behind.
  auto info = processInfo(pid);
  auto exe = executableOf(pid);
  auto parent = parentOf(pid);

  ::close(in[1]);  // cat reads EOF from "-" and fails on the other names
  int status;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(out[0]);

  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->args, args);
  // "B==" splits at the first "=", which leaves "=" as the value.
  EXPECT_EQ(info->env, (Environment{{"A", "2"}, {"B", "="}, {"EMPTY", ""}}));
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(*exe, realPath("/bin/cat"));
  ASSERT_TRUE(parent) << parent.error().message();
  EXPECT_EQ(parent->ppid, ::getpid());
  EXPECT_EQ(parent->command, "cat");  // the executable's name, not argv[0]

  // Once reaped, the process is gone.
  EXPECT_FALSE(processInfo(pid));
  EXPECT_FALSE(parentOf(pid));
}

#endif  // __linux__

}  // namespace
}  // namespace qm
