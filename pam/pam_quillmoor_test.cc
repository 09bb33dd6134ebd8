// Tests of pam_quillmoor.so.2 loaded into this process, called with a real
// Linux-PAM handle whose configuration folder is the test's own, and run
// against the stand-in checker.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pam/pam_test_util.h"

namespace qm::pamtest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using EntryFn = int (*)(pam_handle_t*, int, int, const char**);

// Descriptor number → target, of this process.
std::map<int, std::string> openDescriptors() {
  // A sorted map lets two snapshots be compared with == and gives the highest open number through
  // rbegin().
  std::map<int, std::string> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  int own = dirfd(dir);
  while (struct dirent* entry = readdir(dir)) {
    // "." and ".." must be skipped: atoi turns them into 0, which would overwrite the entry of
    // standard input.
    if (entry->d_name[0] == '.') continue;
    int fd = atoi(entry->d_name);
    // The listing also holds the descriptor that opendir opened. It is closed before the caller
    // sees the map, so it is left out.
    if (fd == own) continue;
    char target[4096];
    // readlinkat adds no terminating zero, so the string is built from the returned length. A link
    // that cannot be read still gets an entry, "?", so the descriptor is counted.
    ssize_t n = readlinkat(own, entry->d_name, target, sizeof target - 1);
    fds[fd] = n < 0 ? "?" : std::string(target, static_cast<size_t>(n));
  }
  closedir(dir);
  return fds;
}

// The conversation function of the test handle; appdata is the fixture's messages_. Anything but
// PAM_TEXT_INFO fails the conversation, so a password prompt or an error message would not be
// recorded as a shown line. The zeroed reply array passes to the caller, which frees it.
int collect(int numMsg, const struct pam_message** msg, struct pam_response** resp, void* appdata) {
  auto* messages = static_cast<std::vector<std::string>*>(appdata);
  for (int i = 0; i < numMsg; i++) {
    if (msg[i]->msg_style != PAM_TEXT_INFO) return PAM_CONV_ERR;
    messages->push_back(msg[i]->msg);
  }
  *resp = static_cast<struct pam_response*>(
      calloc(static_cast<size_t>(numMsg), sizeof(struct pam_response)));
  return *resp != nullptr ? PAM_SUCCESS : PAM_BUF_ERR;
}

// Items to set on the handle before the module runs. A null member is left unset, which the module
// hands to the checker as an empty value.
struct Items {
  const char* tty = nullptr;
  const char* rhost = nullptr;
  const char* ruser = nullptr;
};

// Loads the module once for the suite and calls its entry points through pointers found by dlsym.
// googletest makes a new fixture object for each test, so the folders and messages_ start fresh
// while the static module handle and pointers are shared.
class ModuleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW resolves the module's functions here, so an undefined one fails the load with
    // dlerror's text instead of ending the process in the middle of a test.
    module_ = dlopen(QM_PAM_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    authenticate_ = reinterpret_cast<EntryFn>(dlsym(module_, "pam_sm_authenticate"));
    setcred_ = reinterpret_cast<EntryFn>(dlsym(module_, "pam_sm_setcred"));
  }

  void SetUp() override {
    // Stops the test before it calls through a null pointer when the load or the lookup failed.
    ASSERT_NE(authenticate_, nullptr);
    // The handle is opened for the service "qm-test" in conf_, so a file of that name is put
    // there. It needs no rule, since no stack is run.
    writeFile(conf_.file("qm-test"), "# the module is called directly\n");
  }

  // Calls pam_sm_authenticate for `user` (nullptr: no PAM_USER) with
  // `args` as the module arguments; the messages shown land in messages_.
  // Also checks that the call left no descriptor open and no child behind.
  // `beforeCall`, when set, runs just before the module is called.
  int call(const std::vector<std::string>& args, int flags = 0, const char* user = "alice",
           Items items = {}, const std::function<void()>& beforeCall = nullptr) {
    // A test may call the module several times; each call must see its own lines only.
    messages_.clear();
    struct pam_conv conv = {collect, &messages_};
    pam_handle_t* pamh = nullptr;
    int rc = pam_start_confdir("qm-test", user, &conv, conf_.path().c_str(), &pamh);
    EXPECT_EQ(rc, PAM_SUCCESS);
    // -1 is no PAM result, so the caller's comparison fails as well.
    if (rc != PAM_SUCCESS) return -1;
    if (items.tty != nullptr) pam_set_item(pamh, PAM_TTY, items.tty);
    if (items.rhost != nullptr) pam_set_item(pamh, PAM_RHOST, items.rhost);
    if (items.ruser != nullptr) pam_set_item(pamh, PAM_RUSER, items.ruser);

    std::vector<const char*> argv;
    // The pointers borrow from `args`, which outlives the call. No null entry is appended: the
    // module goes by argc, and with no arguments it returns before it looks at argv.
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    // Runs ahead of the snapshot, so that descriptors the hook opens are not blamed on the module.
    if (beforeCall) beforeCall();
    std::map<int, std::string> before = openDescriptors();
    int result = authenticate_(pamh, flags, static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(openDescriptors(), before) << "the call left a descriptor open";
    int status;
    // With WNOHANG, 0 would mean a child still running and a positive number one that ended but
    // was not collected. Only -1 says that there is no child at all.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "the call left a child";
    pam_end(pamh, result);
    return result;
  }

  // Puts the test's own output folder ahead of the status. Tests read the files "argv" and "env"
  // there after the call.
  std::vector<std::string> argsWith(const std::string& status,
                                    const std::vector<std::string>& pieces = {}) {
    return checkerArgs(out_.path(), status, pieces);
  }

  static void* module_;
  static EntryFn authenticate_;
  static EntryFn setcred_;
  TempDir conf_;
  TempDir out_;
  std::vector<std::string> messages_;
};

void* ModuleTest::module_ = nullptr;
EntryFn ModuleTest::authenticate_ = nullptr;
EntryFn ModuleTest::setcred_ = nullptr;

// Looks at the exports from two sides: dlsym asks for single names, while nm lists the whole
// dynamic symbol table and so also catches a name that nobody thought to ask for.
TEST(ModuleSymbolsTest, ExportsOnlyTheTwoEntryPoints) {
  void* module = dlopen(QM_PAM_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  EXPECT_NE(dlsym(module, "pam_sm_authenticate"), nullptr);
  EXPECT_NE(dlsym(module, "pam_sm_setcred"), nullptr);
  for (const char* hidden :
       {"pam_sm_open_session", "pam_sm_acct_mgmt", "RunAndWait", "ShowOutput", "EnvEntry"}) {
    EXPECT_EQ(dlsym(module, hidden), nullptr) << hidden;
  }
  dlclose(module);

  std::string listing = std::string("nm -D --defined-only ") + QM_PAM_MODULE;
  FILE* nm = popen(listing.c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::vector<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, nm) != nullptr) {
    std::string text(line);
    size_t space = text.find_last_of(' ');
    // An nm line is address, type and name, so the name runs from the last blank to the line feed:
    // "0000000000001230 T pam_sm_setcred" gives "pam_sm_setcred". nm sorts by name, which is why
    // the expected order below is fixed.
    names.push_back(text.substr(space + 1, text.find('\n') - space - 1));
  }
  // Checked before the names are compared, so a failed nm is not mistaken for a module without
  // exports.
  ASSERT_EQ(pclose(nm), 0);
  EXPECT_THAT(names, ElementsAre("pam_sm_authenticate", "pam_sm_setcred"));
}

// The null handle and the count of -1 are harmless only because pam_sm_setcred reads none of its
// arguments.
TEST_F(ModuleTest, SetcredSucceedsWhateverTheArguments) {
  const char* args[] = {"relative", "/abs", nullptr};
  EXPECT_EQ(setcred_(nullptr, 0, 0, nullptr), PAM_SUCCESS);
  EXPECT_EQ(setcred_(nullptr, PAM_SILENT | PAM_DELETE_CRED, 2, args), PAM_SUCCESS);
  EXPECT_EQ(setcred_(nullptr, PAM_REFRESH_CRED, -1, args), PAM_SUCCESS);
}

TEST_F(ModuleTest, MapsEveryOutcomeToItsResult) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* user;
    int want;
    std::vector<std::string> shown;
  };
  std::string out = out_.path();
  // The PAM_IGNORE rows return before any fork, so they show nothing even where the checker would
  // have approved. For the missing checker and for the folder given as a program, execve fails and
  // the child leaves with 127, which counts as a plain failure. The killed checker has no exit
  // status at all, yet its output is still shown.
  const Case cases[] = {
      {"exit 0", argsWith("0", {"ok\n"}), "alice", PAM_SUCCESS, {"ok"}},
      {"exit 1", argsWith("1", {"no\n"}), "alice", PAM_AUTH_ERR, {"no"}},
      {"exit 2", argsWith("2"), "alice", PAM_AUTH_ERR, {}},
      // Ctrl-C: the stack ends where the line says abort=die.
      {"exit 3", argsWith("3", {"cancelled\n"}), "alice", PAM_ABORT, {"cancelled"}},
      {"exit 4", argsWith("4"), "alice", PAM_AUTH_ERR, {}},
      {"killed", argsWith("kill", {"bye\n"}), "alice", PAM_AUTH_ERR, {"bye"}},
      {"missing checker", {"/nonexistent/quillmoor-agent", out, "0"}, "alice", PAM_AUTH_ERR, {}},
      {"not executable", {QM_PAM_TESTDATA, out, "0"}, "alice", PAM_AUTH_ERR, {}},
      {"no arguments", {}, "alice", PAM_IGNORE, {}},
      {"relative path", {"fake-checker.sh", out, "0"}, "alice", PAM_IGNORE, {}},
      {"empty path", {"", out, "0"}, "alice", PAM_IGNORE, {}},
      {"no user", argsWith("0", {"ok\n"}), nullptr, PAM_IGNORE, {}},
      {"empty user", argsWith("0", {"ok\n"}), "", PAM_IGNORE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.args, 0, c.user), c.want);
    EXPECT_THAT(messages_, ElementsAreArray(c.shown));
  }
}

TEST_F(ModuleTest, ShowsOutputInPiecesCutAtLineEnds) {
  // The 4000 lines make 106,890 bytes, more than the 64 KiB a Linux pipe holds by default, so the
  // checker blocks unless the module reads while it runs. The text travels as one argument, which
  // Linux limits to 128 KiB; a much longer report would make execve fail.
  std::string many;
  std::vector<std::string> manyShown;
  for (int i = 0; i < 4000; i++) {
    many += "line " + std::to_string(i) + " of a long report\n";
    manyShown.push_back("line " + std::to_string(i) + " of a long report");
  }
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> shown;
  };
  // The long rows follow from pieces of 511 bytes. 512 bytes fill one piece and leave "b" with the
  // line feed; 1100 are 511 + 511 + 78. In the 511 row the line feed is left alone in a second
  // piece, which shows nothing. With 510 bytes the CR is the 511th, so the piece is cut there and
  // the lone line feed again shows nothing.
  const Case cases[] = {
      {"two lines", "one\ntwo\n", {"one", "two"}},
      {"no final line feed", "one\ntail", {"one", "tail"}},
      {"CR LF", "windows\r\nstyle\r\n", {"windows", "style"}},
      {"CR inside", "before\rafter\n", {"before"}},
      {"empty lines", "\n\r\n\n", {}},
      {"511 bytes", std::string(511, 'a') + "\n", {std::string(511, 'a')}},
      {"512 bytes", std::string(512, 'b') + "\n", {std::string(511, 'b'), "b"}},
      {"1100 bytes",
       std::string(1100, 'c') + "\n",
       {std::string(511, 'c'), std::string(511, 'c'), std::string(78, 'c')}},
      {"CR LF split from its line", std::string(510, 'd') + "\r\n", {std::string(510, 'd')}},
      {"more than a pipe holds", many, manyShown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(argsWith("0", {c.output})), PAM_SUCCESS);
    EXPECT_THAT(messages_, ElementsAreArray(c.shown));
  }
}

// The user must learn that the phone is being asked even when the
// application asks for silence.
TEST_F(ModuleTest, SilentStillShowsTheCheckersLines) {
  EXPECT_EQ(call(argsWith("0", {"approved on Phone.\n"}), PAM_SILENT), PAM_SUCCESS);
  EXPECT_THAT(messages_, ElementsAre("approved on Phone."));
  EXPECT_FALSE(readFile(out_.file("argv")).empty()) << "the checker did not run";

  EXPECT_EQ(call(argsWith("1", {"denied on your iPhone.\n"}), PAM_SILENT), PAM_AUTH_ERR);
  EXPECT_THAT(messages_, ElementsAre("denied on your iPhone."));
}

TEST_F(ModuleTest, PassesSevenEnvironmentEntriesAndNothingElse) {
  // Set in this process, so it would turn up in the checker's list if the module handed on the
  // host's environment instead of its own.
  ASSERT_EQ(setenv("QM_MUST_NOT_LEAK", "1", 1), 0);
  Items items{"/dev/pts/7", "host.example", "bob"};
  EXPECT_EQ(call(argsWith("0"), 0, "alice", items), PAM_SUCCESS);
  EXPECT_THAT(readLines(out_.file("env")),
              ElementsAre("PAM_USER=alice", "PAM_SERVICE=qm-test", "PAM_TTY=/dev/pts/7",
                          "PAM_RHOST=host.example", "PAM_RUSER=bob", "PAM_TYPE=auth",
                          "PATH=/usr/bin:/bin:/usr/sbin:/sbin"));

  // Without items the three entries are still present, with empty values, so the checker finds the
  // same seven names in the same order.
  EXPECT_EQ(call(argsWith("0")), PAM_SUCCESS);
  EXPECT_THAT(readLines(out_.file("env")),
              ElementsAre("PAM_USER=alice", "PAM_SERVICE=qm-test", "PAM_TTY=", "PAM_RHOST=",
                          "PAM_RUSER=", "PAM_TYPE=auth", "PATH=/usr/bin:/bin:/usr/sbin:/sbin"));
  unsetenv("QM_MUST_NOT_LEAK");
}

TEST_F(ModuleTest, PassesAtMostSixteenArguments) {
  struct Case {
    int extra;  // module arguments after the checker path
  };
  // 16 is the limit itself and 17 the first count that loses an argument.
  for (Case c : {Case{2}, Case{16}, Case{17}, Case{20}}) {
    SCOPED_TRACE(c.extra);
    std::vector<std::string> args = argsWith("0");
    // argsWith already supplies two arguments after the path, the folder and the status, so the
    // filling starts at 3. For 17 it adds a3 to a17, and the checker gets the folder, "0" and a3
    // to a16; a17 is dropped.
    for (int i = 3; i <= c.extra; i++) args.push_back("a" + std::to_string(i));
    ASSERT_EQ(static_cast<int>(args.size()), c.extra + 1);
    EXPECT_EQ(call(args), PAM_SUCCESS);

    std::vector<std::string> want = {fakeChecker(), "pam"};
    int passed = std::min(c.extra, 16);
    want.insert(want.end(), args.begin() + 1, args.begin() + 1 + passed);
    EXPECT_THAT(readLines(out_.file("argv")), ElementsAreArray(want));
  }
}

// A descriptor the host left open without close-on-exec must not reach the
// checker; its standard input and error are /dev/null.
TEST_F(ModuleTest, CheckerGetsOnlyNullAndThePipe) {
  int leaked = open(out_.file("marker").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaked, 0);
  // F_DUPFD picks the lowest free number from 1000 up. The copy shows that the child closes high
  // descriptors too, not just those next to the standard ones; it must stay below the module's
  // limit of 4096.
  int high = fcntl(leaked, F_DUPFD, 1000);
  ASSERT_GE(high, 0);

  EXPECT_EQ(call(argsWith("0", {"@fds"})), PAM_SUCCESS);
  close(leaked);
  close(high);

  std::map<int, std::string> fds;
  for (const std::string& line : messages_) {
    // The width 511 leaves room for the terminating zero in the 512 bytes.
    char target[512] = "";
    int fd = -1;
    ASSERT_EQ(sscanf(line.c_str(), "fd %d %511s", &fd, target), 2) << line;
    fds[fd] = target;
  }
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_THAT(fds[1], ::testing::StartsWith("pipe:"));
  EXPECT_EQ(fds[2], "/dev/null");
  for (const auto& [fd, target] : fds) {
    // The shell keeps its script open above 2; nothing else may be there.
    if (fd > 2) {
      EXPECT_EQ(target, fakeChecker()) << "descriptor " << fd;
    }
  }
}

// Runs `scenario` in a child process, for tests that change process-wide
// settings (signal dispositions, limits, standard descriptors); the child's
// exit status is the scenario's result.
template <typename Fn>
int inChild(Fn scenario) {
  // Writes out pending stdio text first; otherwise the child would inherit a copy and could print
  // it a second time.
  fflush(nullptr);
  pid_t pid = fork();
  // _exit skips the fixture's destructors, so the child does not delete folders the parent still
  // uses. Changes to messages_ stay in the child, which is why scenarios compare them themselves
  // and report through their result.
  if (pid == 0) _exit(scenario());
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal gives 129 or more, so a crash cannot pass for kPassed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

enum { kPassed = 0, kWrongResult = 10, kWrongOutput = 11, kWrongSigchld = 12 };

TEST_F(ModuleTest, WaitsForTheCheckerWhenTheHostIgnoresSigchld) {
  struct Case {
    const char* name;
    void (*handler)(int);
    int flags;
  };
  // Both settings make the kernel discard ended children, the second even though the handler is
  // the default.
  const Case cases[] = {{"SIG_IGN", SIG_IGN, 0}, {"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "0" is the telling status: a lost exit status would give PAM_AUTH_ERR, which is what "1"
    // expects anyway.
    for (const char* status : {"0", "1"}) {
      SCOPED_TRACE(status);
      int want = status[0] == '0' ? PAM_SUCCESS : PAM_AUTH_ERR;
      EXPECT_EQ(inChild([&] {
                  struct sigaction host = {};
                  host.sa_handler = c.handler;
                  host.sa_flags = c.flags;
                  sigaction(SIGCHLD, &host, nullptr);
                  if (call(argsWith(status)) != want) return kWrongResult;
                  struct sigaction after = {};
                  sigaction(SIGCHLD, nullptr, &after);
                  // The module must put the host's setting back. Only the handler and SA_NOCLDWAIT
                  // are compared, as these are what the cases set.
                  bool kept =
                      after.sa_handler == c.handler && (after.sa_flags & SA_NOCLDWAIT) == c.flags;
                  return kept ? kPassed : kWrongSigchld;
                }),
                kPassed);
    }
  }
}

// Does nothing, but must be a real handler: the default action of SIGALRM would end the process,
// and an ignored signal would interrupt no call.
void onAlarm(int) {}

// A host signal handler installed without SA_RESTART interrupts the read
// and the wait again and again; no output may be lost and the status holds.
TEST_F(ModuleTest, SurvivesInterruptedReadsAndWaits) {
  EXPECT_EQ(inChild([&] {
              struct sigaction alarm = {};
              alarm.sa_handler = onAlarm;
              sigaction(SIGALRM, &alarm, nullptr);
              // Both values are 1000 microseconds: the first signal comes after one millisecond
              // and then one follows each millisecond.
              struct itimerval every_ms = {{0, 1000}, {0, 1000}};
              setitimer(ITIMER_REAL, &every_ms, nullptr);
              // "first " has no line feed, so the module must hold it over the interrupted reads
              // and join it with "half".
              int result = call(argsWith(
                  "0", {"first ", "@sleep", "half\n", "@sleep", "last\n", "@close", "@sleep"}));
              struct itimerval off = {};
              setitimer(ITIMER_REAL, &off, nullptr);
              if (result != PAM_SUCCESS) return kWrongResult;
              bool ok = messages_ == std::vector<std::string>{"first half", "last"};
              return ok ? kPassed : kWrongOutput;
            }),
            kPassed);
}

TEST_F(ModuleTest, FailsWhenNoPipeCanBeMade) {
  EXPECT_EQ(inChild([&] {
              // Allow only the descriptors already open, so pipe() fails.
              auto exhaust = [] {
                // Fills each gap up to the highest open number, then sets the limit just above it.
                // With 5 as the highest and 4 free, 4 becomes a copy of 5 and the limit 6, so no
                // number is left for a pipe. The hard limit drops too, which an ordinary process
                // cannot undo, hence the child process.
                int highest = openDescriptors().rbegin()->first;
                for (int fd = 0; fd <= highest; fd++) {
                  if (fcntl(fd, F_GETFD) < 0) dup2(highest, fd);
                }
                struct rlimit limit = {static_cast<rlim_t>(highest + 1),
                                       static_cast<rlim_t>(highest + 1)};
                setrlimit(RLIMIT_NOFILE, &limit);
              };
              if (call(argsWith("0", {"ok\n"}), 0, "alice", {}, exhaust) != PAM_AUTH_ERR) {
                return kWrongResult;
              }
              // No message may appear, as the module gives up before it forks.
              return messages_.empty() ? kPassed : kWrongOutput;
            }),
            kPassed);
}

// A host started with some standard descriptors closed gets the pipe's
// ends there; the checker must still write into the pipe, and /dev/null must
// not replace the write end before it is moved to standard output.
TEST_F(ModuleTest, WorksForAHostWithoutStandardDescriptors) {
  struct Case {
    const char* name;
    std::vector<int> closed;
  };
  const Case cases[] = {
      {"all three closed", {0, 1, 2}},     // the pipe lands on 0 and 1
      {"input and error closed", {0, 2}},  // the pipe lands on 0 and 2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inChild([&] {
                // New descriptors take the lowest free numbers, so the pipe lands on the closed
                // ones. A write end on 1 only needs its close-on-exec flag cleared; one on 2 must
                // be copied to 1 before /dev/null takes 2.
                for (int fd : c.closed) close(fd);
                if (call(argsWith("0", {"still shown\n"})) != PAM_SUCCESS) return kWrongResult;
                return messages_ == std::vector<std::string>{"still shown"} ? kPassed
                                                                            : kWrongOutput;
              }),
              kPassed);
  }
}

}  // namespace
}  // namespace qm::pamtest
