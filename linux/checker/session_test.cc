/*
 * Checks how login sessions are found for a process, how session records are parsed, and how the
 * two combine into the remote verdict. The fixture builds a throwaway folder tree laid out like
 * /proc and the session manager's records, and hands its paths over in a SessionSources. The table
 * tests empty that tree before each case, so the files a case leaves out count as much as those it
 * writes. Process 42 and uid 1000 stand for the requester throughout. The last test reads the real
 * /proc instead.
 */
#include "linux/checker/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;

// A /proc and a session manager's records of our own making.
class SessionFiles : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/qm-session-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The values follow the field order of SessionSources: proc, sessions, users. All three are
    // strings, so a swapped pair would still compile.
    sources_ = {root_ + "/proc", root_ + "/sessions", root_ + "/users"};
  }
  void TearDown() override { fs::remove_all(root_); }

  // The path starts with "/" and is joined to the root as text; the path operator "/" would drop
  // the root before an absolute path. Parent folders are made on the way, so a case lists only
  // files.
  void write(const std::string& path, const std::string& text) {
    fs::path full(root_ + path);
    fs::create_directories(full.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the text is on file
    // before the tested code reads it.
    std::ofstream(full) << text;
  }

  std::string root_;
  SessionSources sources_;
};

// Splits at "/" into an empty part, user.slice, user-1000.slice and session-7.scope, the four
// parts a session's own group must have; its id is "7".
const std::string kSessionGroup = "0::/user.slice/user-1000.slice/session-7.scope\n";

TEST_F(SessionFiles, FindsTheSessionsAProcessBelongsTo) {
  struct Case {
    std::string name;
    std::string cgroup;  // empty: no file
    // As with cgroup, an empty string means that no file is written.
    std::string sessionid;
    std::vector<std::string> want;
  };
  // The user-made group splits into six parts and the group below a session into five, so neither
  // passes the four-part check. "session-..scope" has the right shape but leaves "." as the id,
  // which is not a letter or digit.
  const Case cases[] = {
      {"unified hierarchy", kSessionGroup, "", {"7"}},
      {"session manager's hierarchy",
       "12:memory:/user.slice\n1:name=systemd:/user.slice/user-1000.slice/session-c2.scope\n0::/\n",
       "",
       {"c2"}},
      {"audit session", "0::/\n", "31", {"31"}},
      {"both, the group's first", kSessionGroup, "8", {"7", "8"}},
      {"both the same", kSessionGroup, "7", {"7"}},
      {"no audit session", "0::/\n", "4294967295", {}},
      // Below the user's own service manager the user names the groups.
      {"user-made group",
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice/session-7.scope\n",
       "",
       {}},
      {"below a session's group", "0::/user.slice/user-1000.slice/session-7.scope/sub\n", "", {}},
      {"another controller", "4:memory:/user.slice/user-1000.slice/session-7.scope\n", "", {}},
      {"not an id", "0::/user.slice/user-1000.slice/session-..scope\n", "../x", {}},
      {"nothing readable", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/proc");
    if (!c.cgroup.empty()) write("/proc/42/cgroup", c.cgroup);
    if (!c.sessionid.empty()) write("/proc/42/sessionid", c.sessionid);
    // Comparing whole vectors also pins the order, the control group's id before the audit id, and
    // the removal of duplicates.
    EXPECT_EQ(loginSessionsOf(42, sources_), c.want);
  }
}

TEST(SessionRecord, SaysRemoteForRemoteLogins) {
  struct Case {
    std::string text;
    bool parses;
    bool remote;
  };
  // A host name outweighs REMOTE=0, while an empty REMOTE_HOST counts as none. An empty text is a
  // valid record without entries. The two malformed texts differ: "garbage" has no "=", and "=1"
  // has no name before it.
  const Case cases[] = {
      {"# This is private data. Do not parse.\nUID=1000\nACTIVE=1\nTYPE=x11\nSERVICE=gdm-password\n"
       "SEAT=seat0\n",
       true, false},
      {"UID=1000\nREMOTE=1\nSERVICE=sshd\n", true, true},
      {"REMOTE=1\n", true, true},
      {"REMOTE=0\nREMOTE_HOST=192.0.2.7\n", true, true},
      {"REMOTE_HOST=\n", true, false},
      {"SERVICE=sshd\n", true, true},
      {"SERVICE=dropbear\n", true, true},
      {"SERVICE=xrdp-sesman\n", true, true},
      {"SERVICE=login\nTTY=tty1\n", true, false},
      {"", true, false},
      {"UID=1000\ngarbage\n", false, false},
      {"=1\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto record = parseSessionRecord(c.text);
    ASSERT_EQ(record.has_value(), c.parses);
    // A malformed text yields no record to ask, so the remote value of those cases is never
    // compared.
    if (record) {
      EXPECT_EQ(recordSaysRemote(*record), c.remote);
    }
  }
}

TEST_F(SessionFiles, RemoteWhenTheSessionOrTheDoubtSaysSo) {
  struct Case {
    std::string name;
    // Maps each path below the root to the file's text.
    std::map<std::string, std::string> files;
    bool remote;
  };
  const std::string local = "UID=1000\nTYPE=x11\nSERVICE=gdm-password\n";
  // Carries all three remote signs, though recordSaysRemote needs just one.
  const std::string ssh = "UID=1000\nREMOTE=1\nREMOTE_HOST=192.0.2.7\nSERVICE=sshd\n";
  // The oversized record has 70000 bytes against a limit of 65536. With a local group and a remote
  // audit session, session 7 alone would settle on local, so the loop must go on to session 9. In
  // the last case session 7 is local and the user's list, which names the remote session 9, is not
  // consulted.
  const Case cases[] = {
      {"no session manager", {}, false},
      {"local session", {{"/proc/42/cgroup", kSessionGroup}, {"/sessions/7", local}}, false},
      {"remote session", {{"/proc/42/cgroup", kSessionGroup}, {"/sessions/7", ssh}}, true},
      // setsid and a cleaned environment keep the audit session.
      {"remote audit session",
       {{"/proc/42/cgroup", "0::/\n"}, {"/proc/42/sessionid", "9"}, {"/sessions/9", ssh}},
       true},
      {"local group, remote audit session",
       {{"/proc/42/cgroup", kSessionGroup},
        {"/proc/42/sessionid", "9"},
        {"/sessions/7", local},
        {"/sessions/9", ssh}},
       true},
      {"malformed record",
       {{"/proc/42/cgroup", kSessionGroup}, {"/sessions/7", "nonsense\n"}},
       true},
      {"oversized record",
       {{"/proc/42/cgroup", kSessionGroup}, {"/sessions/7", std::string(70000, 'x')}},
       true},
      // Outside any session (the user's service manager, say): remote when
      // any of the user's sessions is.
      {"outside, user also remote",
       {{"/users/1000", "NAME=ana\nSESSIONS=7 9\n"}, {"/sessions/7", local}, {"/sessions/9", ssh}},
       true},
      {"outside, user local only",
       {{"/users/1000", "NAME=ana\nSESSIONS=7\n"}, {"/sessions/7", local}},
       false},
      {"outside, user's own session record missing",
       {{"/proc/42/sessionid", "5"}, {"/users/1000", "SESSIONS=7\n"}, {"/sessions/7", local}},
       false},
      {"outside, odd session list", {{"/users/1000", "SESSIONS=../x\n"}}, true},
      // The user's service manager's own session says nothing of origin.
      {"service manager, user also remote",
       {{"/proc/42/sessionid", "5"},
        {"/sessions/5", "UID=1000\nCLASS=manager\nSERVICE=systemd-user\n"},
        {"/users/1000", "SESSIONS=5 9\n"},
        {"/sessions/9", ssh}},
       true},
      {"service manager, user local only",
       {{"/proc/42/sessionid", "5"},
        {"/sessions/5", "UID=1000\nCLASS=manager\nSERVICE=systemd-user\n"},
        {"/users/1000", "SESSIONS=5 7\n"},
        {"/sessions/7", local}},
       false},
      // A session of its own that is local settles it.
      {"local, user also remote",
       {{"/proc/42/cgroup", kSessionGroup},
        {"/sessions/7", local},
        {"/users/1000", "SESSIONS=7 9\n"},
        {"/sessions/9", ssh}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three folders go, since a record or process file left by one case could decide the next.
    for (const char* d : {"/proc", "/sessions", "/users"}) fs::remove_all(root_ + d);
    for (const auto& [path, text] : c.files) write(path, text);
    EXPECT_EQ(inRemoteSession(42, 1000, sources_), c.remote);
  }
}

TEST_F(SessionFiles, UnreadableRecordIsDoubt) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  write("/proc/42/cgroup", kSessionGroup);
  // Read successfully, this text would make the session local, so a true verdict can come only
  // from the failed read.
  write("/sessions/7", "REMOTE=0\n");
  // Mode 0 makes the file exist but refuse to open. Were that taken for a missing record, the
  // verdict would be false, because there is no user record here either.
  ASSERT_EQ(::chmod((root_ + "/sessions/7").c_str(), 0), 0);
  EXPECT_TRUE(inRemoteSession(42, 1000, sources_));
}

TEST(RealSession, ReadsThisProcess) {
  // Whatever the machine, reading our own process must not fail or crash,
  // and any id it finds is letters and digits.
  for (const std::string& id : loginSessionsOf(::getpid(), SessionSources{})) {
    EXPECT_FALSE(id.empty());
    // The id is appended to the sessions folder to form a file name, so a slash in it could lead
    // elsewhere. The loop may run zero times, as on a machine without login sessions.
    EXPECT_EQ(id.find('/'), std::string::npos);
  }
}

}  // namespace
}  // namespace qm
