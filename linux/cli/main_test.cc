// Runs the built program, to prove that main hands its arguments and the
// real streams to the dispatcher and returns its status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/brand.h"
#include "base/fd.h"
#include "linux/cli/usage.h"

namespace qm {
namespace {

struct Outcome {
  // Stays -1 when the child did not exit by itself, for example when it was killed, so it can't
  // match an expected exit status.
  int status = -1;
  std::string out, err;
};

// Runs `program` with `args`, standard input from /dev/null, and collects
// both outputs until the child exits.
Outcome runProgram(const std::string& program, const std::vector<std::string>& args) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return {};
  }
  UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]), errRead(errPipe[0]), errWrite(errPipe[1]);

  // The pointers borrow from `program` and `args`, which outlive the exec. execv takes non-const
  // pointers but doesn't change the strings, and it needs the null entry to find the end.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return {};
  }
  // dup2 clears close-on-exec on the copies, so 0, 1 and 2 survive execv while the original pipe
  // ends close. The child leaves with _exit on failure, so it doesn't run the test process's exit
  // handlers or flush its buffers a second time.
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0 || dup2(in, 0) < 0 || dup2(outWrite.get(), 1) < 0 || dup2(errWrite.get(), 2) < 0) {
      _exit(127);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent must drop its own write ends: while one is open, read never reports end of file and
  // the loop below would run into its timeout.
  outWrite.reset();
  errWrite.reset();

  Outcome o;
  // Both pipes are read together because a child blocked on one full pipe would never finish the
  // other.
  pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int remaining = 2;
  while (remaining > 0) {
    // The 10 seconds apply to each wait, not to the whole run, so a program that keeps printing is
    // not cut off.
    if (poll(fds, 2, 10'000) <= 0) {
      ADD_FAILURE() << "the program did not finish";
      kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed write end sets POLLHUP in revents without being asked for; the read then returns
      // 0 and ends that stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        // poll ignores negative descriptors, so the finished stream no longer wakes the loop. The
        // UniqueFd still owns the real descriptor.
        fds[i].fd = -1;
        --remaining;
      }
    }
  }
  int wstatus = 0;
  // This also reaps a child killed after the timeout; WIFEXITED is false for it, so the status
  // stays -1.
  if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
  return o;
}

TEST(MainTest, ExitStatuses) {
  const char* dir = std::getenv("QM_BUILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "QM_BUILD_DIR is not set (CTest sets it)";
  const std::string program = std::string(dir) + "/linux/quillmoor-agent";
  ASSERT_EQ(access(program.c_str(), X_OK), 0) << program;

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  std::vector<Case> cases = {
      {{}, 64, "", usage()},
      {{"foo"}, 64, "", usage()},
      {{"--help"}, 0, usage(), ""},
      {{"version"}, 0, std::string(Brand::version) + "\n", ""},
      {{"unpair", "a", "b"}, 1, "", "error: usage: quillmoor-agent unpair <name-or-id>\n"},
  };
  // A configuration directory of its own, where no agent listens.
  std::string config = ::testing::TempDir() + "main_test.XXXXXX";
  ASSERT_NE(mkdtemp(config.data()), nullptr);
  // Added after mkdtemp because the expected message contains the directory's final name.
  cases.push_back(
      {{"status"},
       1,
       "",
       "error: the agent isn't running. Start it with `systemctl --user start quillmoor-agent` "
       "(or `quillmoor-agent run`). Nothing answers on " +
           config +
           "/agent.sock, the one in $QUILLMOOR_CONFIG_DIR; an agent started with other values of "
           "these listens elsewhere\n"});
  // Set in the test process, since execv hands the current environment on to the child.
  setenv("QUILLMOOR_CONFIG_DIR", config.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0]);
    Outcome o = runProgram(program, c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }

  // The checker never shows the help text, even for options it rejects.
  Outcome pam = runProgram(program, {"pam", "--help"});
  EXPECT_EQ(pam.status, 2);
  EXPECT_EQ(pam.out, "");
  EXPECT_EQ(pam.err.find("Usage:"), std::string::npos);
  unsetenv("QUILLMOOR_CONFIG_DIR");
  rmdir(config.c_str());
}

// install-service names the program itself in ExecStart, also when it was
// started through a symbolic link, and calls the systemctl found on PATH.
TEST(MainTest, InstallServiceThroughALink) {
  const char* dir = std::getenv("QM_BUILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "QM_BUILD_DIR is not set (CTest sets it)";
  const std::string program = std::string(dir) + "/linux/quillmoor-agent";
  // ExecStart must hold this resolved path, not the link's path that the program is started with
  // below.
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(program.c_str(), resolved), nullptr);

  std::string tmpl = testing::TempDir() + "qm-install-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string bin = tmpl + "/bin", home = tmpl + "/home", link = tmpl + "/agent-link";
  ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(symlink(program.c_str(), link.c_str()), 0);
  {
    // The inner block closes the stream before the script is run, so its text is flushed and the
    // file is no longer open for writing.
    std::ofstream script(bin + "/systemctl");
    // "$*" joins the arguments with spaces, so each call becomes one line of the log, in the order
    // of the calls.
    script << "#!/bin/sh\necho \"$*\" >> \"$HOME/systemctl.log\"\n";
  }
  ASSERT_EQ(chmod((bin + "/systemctl").c_str(), 0755), 0);

  const std::string oldPath = std::getenv("PATH"),
                    oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  // The fake's directory goes first so that it hides a real systemctl; the rest of PATH stays for
  // the tools a script may need.
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  Outcome o = runProgram(link, {"install-service"});
  // Restored before the checks, so a failing one can't leave the changed environment to later
  // tests.
  setenv("PATH", oldPath.c_str(), 1);
  setenv("HOME", oldHome.c_str(), 1);

  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Installed and started. Logs: journalctl --user -u quillmoor-agent -f\n");
  std::ifstream unit(home + "/.config/systemd/user/quillmoor-agent.service");
  std::stringstream text;
  text << unit.rdbuf();
  // The newlines and " run" pin the whole line, so a longer path or extra arguments would not
  // match.
  EXPECT_NE(text.str().find("\nExecStart=" + std::string(resolved) + " run\n"), std::string::npos)
      << text.str();
  std::ifstream log(home + "/systemctl.log");
  std::stringstream calls;
  calls << log.rdbuf();
  EXPECT_EQ(calls.str(), "--user daemon-reload\n--user enable --now quillmoor-agent.service\n");
}

}  // namespace
}  // namespace qm
