#include "pam/pam_test_util.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace qm::pamtest {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string templ =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qm-pam-XXXXXX";
  // mkdtemp replaces the X's in place, so path_ is taken from the string afterwards.
  if (mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << strerror(errno);
  }
  path_ = templ;
  // The stand-in checker may run as the same user only, but the folder must
  // be reachable for a test that runs pam-probe as a user with no entry.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  // The error_code form does not throw on a failed removal, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

std::string fakeChecker() { return QM_PAM_TESTDATA "/fake-checker.sh"; }

// A file that cannot be opened reads as "", the same as an empty one.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the check, so that a failure to flush the last bytes is noticed too.
  out.close();
  ASSERT_TRUE(out) << "cannot write " << path;
}

std::vector<std::string> checkerArgs(const std::string& out, const std::string& status,
                                     const std::vector<std::string>& pieces) {
  std::vector<std::string> args = {fakeChecker(), out, status};
  args.insert(args.end(), pieces.begin(), pieces.end());
  return args;
}

std::string join(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line += ' ';
    line += word;
  }
  return line;
}

// Forks, reads both outputs until each is closed, then collects the status. A uid of -1 keeps the
// current user.
RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     uid_t uid) {
  RunResult result;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return result;
  }
  std::vector<char*> cargv, cenv;
  for (const std::string& arg : argv) cargv.push_back(const_cast<char*>(arg.c_str()));
  cargv.push_back(nullptr);
  for (const std::string& entry : env) cenv.push_back(const_cast<char*>(entry.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    int nullFd = open("/dev/null", O_RDONLY);
    // dup2 clears close-on-exec on the copies, while the original pipe ends close at execve. 126
    // marks a failed setup, 127 a failed execve.
    if (nullFd < 0 || dup2(nullFd, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) {
      _exit(126);
    }
    // The order matters: once setuid has dropped root, the groups can no longer be changed.
    if (uid != (uid_t)-1 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
      _exit(126);
    }
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  // While the parent held a write end, its reads would see no end of file and the loop below would
  // not finish.
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    close(out[0]);
    close(err[0]);
    return result;
  }
  // Both pipes are watched together; reading one to its end first could hang once the program
  // fills the other.
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int openCount = 2;
  while (openCount > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the finished pipe stays in the array unharmed.
        fds[i].fd = -1;
        openCount--;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // pam_wrapper sweeps /tmp for the folders of earlier runs at start, and
  // complains when it meets one that a run in parallel has made but not
  // yet labelled with its pid. That is its noise, not the program's.
  std::string kept;
  size_t at = 0;
  while (at < result.err.size()) {
    // `end` lies past the line feed, so kept lines keep theirs: "a\nb" gives "a\n", then "b".
    size_t end = result.err.find('\n', at);
    end = end == std::string::npos ? result.err.size() : end + 1;
    std::string_view line(result.err.data() + at, end - at);
    if (!(line.starts_with("PWRAP_ERROR[") &&
          line.find("pwrap_clean_stale_dirs: ") != std::string_view::npos)) {
      kept.append(line);
    }
    at = end;
  }
  result.err = std::move(kept);
  return result;
}

std::vector<std::string> pamWrapperEnv(const std::string& serviceDir, bool checkLeaks) {
  std::string preload = QM_PAM_WRAPPER;
  std::string asan = QM_ASAN_RUNTIME;
  // The sanitizer's runtime has to come first among the loaded libraries, or it refuses to start.
  if (!asan.empty()) preload = asan + ":" + preload;
  return {
      "PATH=/usr/bin:/bin",
      "LD_PRELOAD=" + preload,
      "PAM_WRAPPER=1",
      "PAM_WRAPPER_SERVICE_DIR=" + serviceDir,
      // Deep binding would keep the sanitizer's malloc from the module.
      "PAM_WRAPPER_DISABLE_DEEPBIND=1",
      std::string("ASAN_OPTIONS=detect_leaks=") + (checkLeaks ? "1" : "0"),
  };
}

// Returns "" for a user id without a passwd entry.
std::string currentUserName() {
  struct passwd* pw = getpwuid(getuid());
  return pw != nullptr ? pw->pw_name : "";
}

}  // namespace qm::pamtest
