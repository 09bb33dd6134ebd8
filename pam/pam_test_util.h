// Helpers shared by the PAM module and pam-probe tests: temporary folders,
// file reading, the stand-in checker, and running programs under
// pam_wrapper so that libpam reads the tests' own service files.
#ifndef QM_MAC_PAM_PAM_TEST_UTIL_H_
#define QM_MAC_PAM_PAM_TEST_UTIL_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace qm::pamtest {

// A fresh folder under the temporary directory, removed with its contents
// when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Returns path()/name.
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// The stand-in checker script (testdata/fake-checker.sh).
std::string fakeChecker();

// Returns the whole file, or "" when it cannot be read.
std::string readFile(const std::string& path);
// Returns the file's lines without their line feeds.
std::vector<std::string> readLines(const std::string& path);
// Creates or replaces `path` with `text`; aborts the test on failure.
void writeFile(const std::string& path, const std::string& text);

// Module arguments that make the stand-in record into `out`, print `pieces`
// and end with `status` (a number, or "kill").
std::vector<std::string> checkerArgs(const std::string& out, const std::string& status,
                                     const std::vector<std::string>& pieces = {});

// Joins words with single spaces, as on a PAM configuration line.
std::string join(const std::vector<std::string>& words);

struct RunResult {
  int status = -1;  // the exit status, or 128 + the signal number
  std::string out;
  std::string err;
};

// Runs argv[0] with exactly `env`, standard input from /dev/null, and
// collects its output. With `uid` set, runs it as that user (needs root).
RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     uid_t uid = (uid_t)-1);

// The environment that runs a program under pam_wrapper with the service
// files in `serviceDir`. `checkLeaks` keeps LeakSanitizer on in a
// sanitized build (off for programs that are not ours).
std::vector<std::string> pamWrapperEnv(const std::string& serviceDir, bool checkLeaks);

// The name of the user running the tests.
std::string currentUserName();

}  // namespace qm::pamtest

#endif  // QM_MAC_PAM_PAM_TEST_UTIL_H_
