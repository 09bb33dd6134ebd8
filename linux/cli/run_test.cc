// Runs `quillmoor-agent run` as a process: the state lock, an unreadable
// state, the control socket beside the relay link, and an orderly exit on
// SIGTERM while the relay link waits to reconnect.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/brand.h"
#include "base/fd.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// A child running the built program with its own environment, collecting
// standard error.
class AgentProcess {
 public:
  AgentProcess(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2";
      return;
    }
    UniqueFd errWrite(errPipe[1]);
    err_.reset(errPipe[0]);
    std::string program = std::string(std::getenv("QM_BUILD_DIR")) + "/linux/quillmoor-agent";
    std::vector<char*> argv{program.data()};
    std::vector<std::string> argsCopy = args;
    for (auto& a : argsCopy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    std::vector<char*> envp;
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int in = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (in < 0 || dup2(in, 0) < 0 || dup2(in, 1) < 0 || dup2(errWrite.get(), 2) < 0) _exit(127);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }
  ~AgentProcess() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Reads standard error until `text` appears or `limit` passes.
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (log_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  // Waits for the exit status, reading what is left of standard error.
  int wait(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (readSome(100)) {
      if (std::chrono::steady_clock::now() > deadline) break;
    }
    for (;;) {
      int wstatus = 0;
      pid_t r = waitpid(pid_, &wstatus, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        while (readSome(1000)) {
        }
        return status_;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
  }

  void signal(int sig) { kill(pid_, sig); }
  const std::string& log() const { return log_; }

 private:
  // False at end of file or when nothing came within `ms`.
  bool readSome(int ms) {
    if (!err_) return false;
    pollfd p{err_.get(), POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    ssize_t n = read(err_.get(), buf, sizeof buf);
    if (n <= 0) {
      err_.reset();
      return false;
    }
    log_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int status_ = -1;
  UniqueFd err_;
  std::string log_;
};

class RunCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QM_BUILD_DIR") == nullptr)
      GTEST_SKIP() << "QM_BUILD_DIR is not set (CTest sets it)";
    std::string tmpl = testing::TempDir() + "qm-run-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    config_ = dir_ + "/config";
    // A loopback port nobody listens on: every dial is refused at once.
    env_ = {"QUILLMOOR_CONFIG_DIR=" + config_, "QUILLMOOR_RELAY=http://127.0.0.1:9",
            "QUILLMOOR_SCREEN=fake", "HOME=" + dir_, "PATH=/usr/bin:/bin"};
  }

  std::string dir_, config_;
  std::vector<std::string> env_;
};

TEST_F(RunCommandTest, StartsServesTheControlSocketAndStopsOnSigterm) {
  AgentProcess agent({"run"}, env_);
  ASSERT_TRUE(agent.waitForLog("Relay connection lost: ")) << agent.log();
  EXPECT_NE(agent.log().find("Quillmoor agent " + std::string(Brand::version) + " on "),
            std::string::npos)
      << agent.log();
  EXPECT_NE(agent.log().find(", lock screen: fake (testing only), relay: http://127.0.0.1:9\n"),
            std::string::npos)
      << agent.log();
  EXPECT_NE(agent.log().find("; retrying in 1s\n"), std::string::npos) << agent.log();

  struct stat st {};
  ASSERT_EQ(stat((config_ + "/agent.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second agent finds the lock held and leaves the first alone.
  AgentProcess second({"run"}, env_);
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.log(), "error: another Quillmoor agent is already running\n");

  auto start = std::chrono::steady_clock::now();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << agent.log();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(RunCommandTest, UnreadableStateIsReportedAndLeftAlone) {
  ASSERT_EQ(mkdir(config_.c_str(), 0700), 0);
  const std::string path = config_ + "/agent.json";
  {
    std::ofstream f(path);
    f << "{not json";
  }
  AgentProcess agent({"run"}, env_);
  EXPECT_EQ(agent.wait(), 1);
  EXPECT_EQ(agent.log().rfind("error: reading " + path + ": ", 0), 0u) << agent.log();
  std::ifstream f(path);
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_EQ(text.str(), "{not json");
}

TEST_F(RunCommandTest, NoControlSocketStillRunsTheRelayLink) {
  // The socket's folder comes from XDG_RUNTIME_DIR when no configuration
  // folder is forced; a file in its place makes it impossible to create.
  const std::string blocker = dir_ + "/not-a-dir";
  { std::ofstream f(blocker); }
  std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir_ + "/xdg",
                                  "XDG_RUNTIME_DIR=" + blocker + "/run",
                                  "QUILLMOOR_RELAY=http://127.0.0.1:9",
                                  "QUILLMOOR_SCREEN=fake",
                                  "HOME=" + dir_,
                                  "PATH=/usr/bin:/bin"};
  AgentProcess agent({"run"}, env);
  ASSERT_TRUE(agent.waitForLog("Relay connection lost: ")) << agent.log();
  EXPECT_NE(agent.log().find("Control socket unavailable: "), std::string::npos) << agent.log();
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait(), 0) << agent.log();
}

}  // namespace
}  // namespace qm
