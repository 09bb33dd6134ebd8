/*
 * Runs loading, saving and locking against a real temporary directory, and the JSON form against
 * literal texts. StateTest points the configuration directory at a path that does not exist yet,
 * so the code under test has to create it. Failures are injected by FaultyFileSystem, which wraps
 * the real file system and fails one named step; the tests then look at what is on disk.
 * Environment changes go through ScopedEnv guards, which nest and are undone in reverse order.
 */
#include "core/state.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/fs_testing.h"

namespace qm {
namespace {

// Sets or unsets one environment variable for the life of the guard.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string before the change below, since setenv and unsetenv can invalidate the
    // pointer getenv returned.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An unset variable is unset again and not left empty, so the two stay distinct for whatever
    // runs next.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Kept as a bare pointer, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A missing file reads as "", so a comparison with "" does not show on its own that the file
// exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& text) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the test goes on. Existing content is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

mode_t mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type and keeps the permission, set-id and sticky bits, so an unexpected special
  // bit fails the comparison as well.
  return st.st_mode & 07777;
}

// A set, because the directory order is unspecified. Hidden files are included, so a stray
// temporary cannot go unnoticed.
std::set<std::string> list(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

const std::regex kUUID("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");

// A state with every field set, and a device with every optional field.
State sampleState() {
  State s;
  s.machineId = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  s.machineName = "desk";
  s.agentSecret = "secret";
  s.relay = "https://relay.example";
  PairedDevice d;
  d.id = "phone-1";
  // The quotes make the writer escape something.
  d.name = "Ada's \"iPhone\"";
  d.publicKey = {0x04, 0x01, 0x02};
  // Half a second and an offset of one hour, so that both have to survive: this is written as
  // 01:00:00.5+01:00, where the second time below, without an offset, ends in Z.
  d.pairedAt = Time::fromUnix(1767225600, 500000000, 3600);
  d.lastUsedAt = Time::fromUnix(1767229200);
  d.pushToken = "ab12";
  d.cardId = "cd34";
  d.passwordKey = {0x04, 0xff};
  d.openedSealed = true;
  s.devices.push_back(d);
  // Inserted ahead of "a-first" on purpose; the output must come in key order and not in insertion
  // order.
  s.sealedPasswords["phone-1"] = {{0x04, 0x10}, {0x01, 0x02, 0x03}};
  s.sealedPasswords["a-first"] = {{0x05}, {0x06}};
  s.approvalWait = 300;
  return s;
}

// Points the configuration directory at a fresh, not yet existing
// directory under a private temporary one, and clears QUILLMOOR_RELAY.
class StateTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "state_test.XXXXXX";
    // mkdtemp replaces the X characters in place, so the string holds the real path afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Two missing levels, so creating only the last directory would not be enough.
    dir_ = root_ + "/cfg/quillmoor";
    configEnv_.emplace("QUILLMOOR_CONFIG_DIR", dir_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  ScopedEnv relayEnv_{"QUILLMOOR_RELAY", std::nullopt};
  // Optional because its value is known only once SetUp has made the directory. It is destroyed
  // after TearDown, so the old environment comes back when the files are already gone.
  std::optional<ScopedEnv> configEnv_;
  std::string root_;
  std::string dir_;
};

TEST_F(StateTest, ConfigDirFollowsTheEnvironment) {
  // The expected home directory when HOME is unset or empty comes from the password database.
  struct passwd* pw = ::getpwuid(::getuid());
  std::string pwHome = pw != nullptr ? pw->pw_dir : "";
  struct Case {
    std::optional<std::string> configDir, xdg, home;
    std::string want;
  };
  const Case cases[] = {
      {"/tmp/x", "/xdg", "/home/u", "/tmp/x"},
      {"relative/dir/", "/xdg", "/home/u", "relative/dir/"},  // used unchanged
      {std::nullopt, "/xdg", "/home/u", "/xdg/quillmoor"},
      {"", "/xdg/", "/home/u", "/xdg/quillmoor"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.config/quillmoor"},
      {std::nullopt, "", "/home/u", "/home/u/.config/quillmoor"},
      {std::nullopt, std::nullopt, std::nullopt, pwHome + "/.config/quillmoor"},
      {std::nullopt, std::nullopt, "", pwHome + "/.config/quillmoor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // These sit on top of the fixture's own guard and are undone after each case, so no case sees
    // the values of the one before.
    ScopedEnv a("QUILLMOOR_CONFIG_DIR", c.configDir);
    ScopedEnv b("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(configDir(), c.want);
    // A directory given with a trailing slash must not get a second one: "relative/dir/" leads to
    // "relative/dir/agent.json".
    std::string sep = c.want.back() == '/' ? "" : "/";
    EXPECT_EQ(statePath(), c.want + sep + "agent.json");
  }
}

TEST_F(StateTest, FirstLoadCreatesAndSavesAFreshState) {
  auto loaded = loadState();
  ASSERT_TRUE(loaded) << loaded.error().message();
  const State& s = *loaded;

  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(s.machineName, host);
  EXPECT_TRUE(std::regex_match(s.machineId, kUUID)) << s.machineId;
  // 32 random bytes in base64url without padding are 43 characters.
  EXPECT_TRUE(std::regex_match(s.agentSecret, std::regex("^[A-Za-z0-9_-]{43}$"))) << s.agentSecret;
  EXPECT_EQ(s.relay.rfind("https://", 0), 0u) << s.relay;
  EXPECT_TRUE(s.devices.empty());
  EXPECT_TRUE(s.sealedPasswords.empty());
  EXPECT_EQ(s.approvalWait, 0);

  // The whole file is compared, which also shows that a fresh state has no sealedPasswords or
  // approvalWait key and no final newline.
  EXPECT_EQ(slurp(file("agent.json")),
            "{\n  \"machineId\": \"" + s.machineId + "\",\n  \"machineName\": \"" + s.machineName +
                "\",\n  \"agentSecret\": \"" + s.agentSecret + "\",\n  \"relay\": \"" + s.relay +
                "\",\n  \"devices\": null\n}");
  EXPECT_EQ(mode(file("agent.json")), 0600u);
  EXPECT_EQ(mode(dir_), 0700u);
  // No temporary is left over, and no agent.lock either: loadState does not take the lock itself.
  EXPECT_EQ(list(dir_), std::set<std::string>{"agent.json"});

  // The second load reads the same identity back instead of making one.
  auto again = loadState();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->machineId, s.machineId);
  EXPECT_EQ(again->agentSecret, s.agentSecret);
  EXPECT_EQ(again->toJSON(), s.toJSON());
}

TEST_F(StateTest, FreshStatesNeverShareAnIdentity) {
  auto first = loadState();
  ASSERT_TRUE(first);
  // Hides the fixture's directory, so the second load finds no file and has to make its own
  // identity.
  ScopedEnv other("QUILLMOOR_CONFIG_DIR", root_ + "/other");
  auto second = loadState();
  ASSERT_TRUE(second);
  EXPECT_NE(first->machineId, second->machineId);
  EXPECT_NE(first->agentSecret, second->agentSecret);

  // The set drops duplicates, so its size is 200 only if no id repeated. Matching each id also
  // tries the fixed version and variant digits against many random values.
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    std::string id = randomUUID();
    ASSERT_TRUE(std::regex_match(id, kUUID)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
}

TEST(RandomTokenTest, IsUnpaddedBase64URLOfNBytes) {
  struct Case {
    size_t n;
    size_t chars;
  };
  // Each character carries six bits, so the length is 8n/6 rounded up: 16 bytes are 128 bits,
  // which take 22 characters.
  for (const Case& c : {Case{0, 0}, Case{1, 2}, Case{16, 22}, Case{32, 43}}) {
    SCOPED_TRACE(c.n);
    std::string t = randomToken(c.n);
    EXPECT_EQ(t.size(), c.chars);
    EXPECT_TRUE(std::regex_match(t, std::regex("^[A-Za-z0-9_-]*$"))) << t;
  }
  EXPECT_NE(randomToken(16), randomToken(16));
}

// The lock holder runs in a child process, because flock locks are per open
// file and another process is what the lock keeps out.
TEST_F(StateTest, LockIsExclusiveAcrossProcessesAndFreedWhenTheHolderExits) {
  // ready carries one byte from the child telling how its attempt went. release never carries
  // data; closing it is the signal for the child to exit.
  int ready[2], release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child closes its own copy of release's write end, or its read would never see the end of
  // the pipe. It reports through the pipe and leaves with _exit, so no test code runs twice and
  // the lock goes when the process ends.
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    auto fd = lockState();
    char c = fd ? 'L' : 'E';
    if (::write(ready[1], &c, 1) != 1) ::_exit(2);
    ::read(release[0], &c, 1);  // returns at EOF when the parent lets go
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  // Blocks until the child has tried the lock, which fixes the order without sleeping. The parent
  // has closed its write end, so a child that dies early gives 0 here and not a hang.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');

  // Non-blocking: a waiting lock would hang here rather than fail.
  auto refused = lockState();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errStateLocked));
  EXPECT_EQ(refused.error().message(), "state is in use by another process");

  ::close(release[1]);
  int status = 0;
  // The lock is freed by the child's exit, so the child must be reaped before the next attempt can
  // be expected to succeed.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);

  auto taken = lockState();
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_NE(::fcntl(taken->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(taken->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(mode(file("agent.lock")), 0600u);
  EXPECT_EQ(mode(dir_), 0700u);
  // The mode check above has shown that the file exists, so "" here means that nothing is written
  // into it.
  EXPECT_EQ(slurp(file("agent.lock")), "");
}

TEST_F(StateTest, LockOpenFailureIsReturnedAsIs) {
  // Built by hand so that the lock path can be occupied before lockState runs. Opening a directory
  // for writing fails, and that error must name the path and not pass for a held lock.
  ASSERT_EQ(::mkdir((root_ + "/cfg").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(file("agent.lock").c_str(), 0700), 0);  // a directory is in the way
  auto r = lockState();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(errStateLocked));
  EXPECT_NE(r.error().message().find(file("agent.lock")), std::string::npos) << r.error().message();
}

TEST_F(StateTest, SaveReplacesTheFileAndLeavesNoTemporary) {
  State s = sampleState();
  ASSERT_TRUE(s.save());
  // A stale temporary from a crashed save, readable by others, is
  // overwritten and ends up as the private state file.
  spit(file("agent.json.tmp"), std::string(10000, 'x'));
  ASSERT_EQ(::chmod(file("agent.json.tmp").c_str(), 0644), 0);
  // Changes the content, so the comparison below fails if the second save did nothing. The stale
  // file is longer than the state, so missing truncation would show as trailing x characters.
  s.approvalWait = 60;
  ASSERT_TRUE(s.save());
  EXPECT_EQ(list(dir_), std::set<std::string>{"agent.json"});
  EXPECT_EQ(slurp(file("agent.json")), s.toJSON());
  EXPECT_EQ(mode(file("agent.json")), 0600u);
}

TEST_F(StateTest, LeftoverSaveIsRemovedAtStart) {
  State s = sampleState();
  ASSERT_TRUE(s.save());
  spit(file("agent.json.tmp"), std::string(10000, 'x'));
  // Called without the lock, which is fine only because no other process uses this directory.
  ASSERT_TRUE(removeLeftoverSave(RealFileSystem::instance()));
  EXPECT_EQ(list(dir_), (std::set<std::string>{"agent.json"}));
  // Nothing left over is fine, and the state itself is untouched.
  ASSERT_TRUE(removeLeftoverSave(RealFileSystem::instance()));
  EXPECT_EQ(slurp(file("agent.json")), s.toJSON());
}

TEST_F(StateTest, FailedSaveLeavesThePreviousFile) {
  State s = sampleState();
  ASSERT_TRUE(s.save());
  const std::string before = slurp(file("agent.json"));
  // Makes the new state differ from the saved one, so a save that got through by mistake would
  // change the file.
  s.devices.clear();
  s.sealedPasswords.clear();
  // Each step fails in turn, up to the rename that puts the new file in place. The injected error
  // must come back recognisable, not replaced by another.
  for (const char* step : {"mkdir", "open", "write", "sync", "close", "rename"}) {
    SCOPED_TRACE(step);
    FaultyFileSystem fs(RealFileSystem::instance(), step);
    Status r = s.save(fs);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(fs.injected)) << r.error().message();
    EXPECT_EQ(slurp(file("agent.json")), before);
  }
  // The directory flush only makes the rename durable; its failure does not
  // undo a save that is complete.
  FaultyFileSystem fs(RealFileSystem::instance(), "syncdir");
  ASSERT_TRUE(s.save(fs));
  EXPECT_EQ(slurp(file("agent.json")), s.toJSON());
}

TEST_F(StateTest, FailedFirstSaveFailsTheLoad) {
  // The failure comes after the temporary was opened and before the rename, so agent.json must not
  // appear. Returning the state anyway would give the computer a new identity at each start.
  FaultyFileSystem fs(RealFileSystem::instance(), "sync");
  auto r = loadState(fs);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(fs.injected));
  EXPECT_FALSE(std::filesystem::exists(file("agent.json")));
}

TEST_F(StateTest, BadFileIsAnErrorAndNeverReplaced) {
  ASSERT_TRUE(sampleState().save());
  // An empty file counts as damaged and not as a first start. The last two are an object where a
  // list belongs and a second value after a complete one.
  for (const std::string text : {"", "{", "not json", "[]", "{\"devices\": {}}", "{} {}"}) {
    SCOPED_TRACE(text);
    spit(file("agent.json"), text);
    auto r = loadState();
    ASSERT_FALSE(r);
    EXPECT_EQ(slurp(file("agent.json")), text);
  }

  // A file that cannot be read is not a missing file either.
  spit(file("agent.json"), "{}");
  // The content would load if it could be read, so the failure can only come from the injected
  // read.
  FaultyFileSystem unreadable(RealFileSystem::instance(), "read");
  auto failed = loadState(unreadable);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(unreadable.injected));
  EXPECT_EQ(slurp(file("agent.json")), "{}");

  std::filesystem::remove(file("agent.json"));
  // A directory at the path gives a different error from a missing file, so it must not lead to a
  // fresh state.
  ASSERT_EQ(::mkdir(file("agent.json").c_str(), 0700), 0);
  auto r = loadState();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(errNotExist));
  EXPECT_TRUE(std::filesystem::is_directory(file("agent.json")));
}

TEST_F(StateTest, OversizedStateIsNeitherReadNorWritten) {
  State s = sampleState();
  ASSERT_TRUE(s.save());
  const std::string saved = slurp(file("agent.json"));
  // Valid JSON padded past the limit is still refused, unread and untouched.
  std::string big = "{" + std::string(kMaxStateFile, ' ') + "}";
  // Two bytes over the limit: the braces around 4194304 spaces.
  spit(file("agent.json"), big);
  auto r = loadState();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errFileTooLarge)) << r.error().message();
  EXPECT_EQ(std::filesystem::file_size(file("agent.json")), big.size());

  // A state that would not fit is not written, so the agent can always read
  // back what it saved.
  spit(file("agent.json"), saved);
  // The name alone fills the limit, so with the rest of the JSON the text is sure to exceed it.
  s.machineName = std::string(kMaxStateFile, 'n');
  Status w = s.save();
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().message(), testing::HasSubstr("not saved"));
  EXPECT_EQ(slurp(file("agent.json")), saved);
}

TEST_F(StateTest, RelayEnvironmentOverridesWithoutTouchingTheFile) {
  State s = sampleState();
  ASSERT_TRUE(s.save());
  {
    ScopedEnv relay("QUILLMOOR_RELAY", "https://other.example");
    EXPECT_EQ(s.relayURL(), "https://other.example");
    auto loaded = loadState();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->relay, "https://relay.example");
    EXPECT_EQ(loaded->relayURL(), "https://other.example");
    // Saved while the override is set: if the loaded state had taken over the environment's relay,
    // it would end up in the file, which is checked below.
    ASSERT_TRUE(loaded->save());
  }
  EXPECT_NE(slurp(file("agent.json")).find("\"relay\": \"https://relay.example\""),
            std::string::npos);
  ScopedEnv empty("QUILLMOOR_RELAY", "");
  EXPECT_EQ(s.relayURL(), "https://relay.example");
}

TEST(StateJSONTest, WritesEveryFieldInOrder) {
  const State s = sampleState();
  const PairedDevice& d = s.devices[0];

  // Compared as text, so key order, indentation and escaping count too. The key bytes 04 01 02
  // appear as "BAEC", and 04 ff as "BP8=".
  const std::string want = R"({
  "machineId": "0F8FAD5B-D9CB-469F-A165-70867728950E",
  "machineName": "desk",
  "agentSecret": "secret",
  "relay": "https://relay.example",
  "devices": [
    {
      "id": "phone-1",
      "name": "Ada's \"iPhone\"",
      "publicKey": "BAEC",
      "pairedAt": "2026-01-01T01:00:00.5+01:00",
      "lastUsedAt": "2026-01-01T01:00:00Z",
      "pushToken": "ab12",
      "cardId": "cd34",
      "passwordKey": "BP8=",
      "openedSealed": true
    }
  ],
  "sealedPasswords": {
    "a-first": {
      "key": "BQ==",
      "box": "Bg=="
    },
    "phone-1": {
      "key": "BBA=",
      "box": "AQID"
    }
  },
  "approvalWait": 300
})";
  EXPECT_EQ(s.toJSON(), want);

  auto back = State::fromJSON(want);
  ASSERT_TRUE(back) << back.error().message();
  // Writing the parsed state again must give the same text, which catches a field that is written
  // but not read back.
  EXPECT_EQ(back->toJSON(), want);
  ASSERT_EQ(back->devices.size(), 1u);
  EXPECT_TRUE(back->devices[0].pairedAt.identical(d.pairedAt));
  EXPECT_EQ(back->devices[0].publicKey, d.publicKey);
  EXPECT_EQ(back->sealedPasswords, s.sealedPasswords);
}

TEST(StateJSONTest, OptionalDeviceFieldsStayOmitted) {
  const std::string text = R"({
  "machineId": "M",
  "machineName": "",
  "agentSecret": "S",
  "relay": "https://r",
  "devices": [
    {
      "id": "d",
      "name": "n",
      "publicKey": "BA==",
      "pairedAt": "2026-01-01T00:00:00-05:30"
    }
  ]
})";
  // The empty machineName is written all the same, unlike the optional device fields, and the
  // offset of -05:30 must come back unchanged and not converted to UTC.
  auto s = State::fromJSON(text);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->devices.size(), 1u);
  const PairedDevice& d = s->devices[0];
  EXPECT_FALSE(d.lastUsedAt.has_value());
  EXPECT_EQ(d.pushToken, "");
  EXPECT_EQ(d.cardId, "");
  EXPECT_TRUE(d.passwordKey.empty());
  EXPECT_FALSE(d.openedSealed);
  EXPECT_EQ(s->toJSON(), text);
}

TEST(StateJSONTest, EmptyAndDefaultFieldsReadAlike) {
  struct Case {
    const char* text;
    int64_t wait;
  };
  // Missing, null and empty all mean the same for these fields. An unknown key is skipped and, as
  // State has no place for it, gone after the next save.
  const Case cases[] = {
      {R"({"devices": null})", 0},
      {R"({"devices": [], "sealedPasswords": {}})", 0},
      {R"({"sealedPasswords": null, "approvalWait": 0})", 0},
      {R"({"approvalWait": 900, "unknownKey": [1, {"x": 2}]})", 900},
      {R"({"approvalWait": null})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = State::fromJSON(c.text);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(s->devices.empty());
    EXPECT_TRUE(s->sealedPasswords.empty());
    EXPECT_EQ(s->approvalWait, c.wait);
    // Written back: devices null, no empty map, no zero wait.
    std::string out = s->toJSON();
    EXPECT_NE(out.find("\"devices\": null"), std::string::npos);
    EXPECT_EQ(out.find("sealedPasswords"), std::string::npos);
    // The key must be present exactly when the wait is not zero.
    EXPECT_EQ(out.find("approvalWait") != std::string::npos, c.wait != 0);
  }
}

TEST(StateJSONTest, RefusesValuesOfTheWrongType) {
  // Nothing is converted: "true" and 1 are no booleans, "30" and 1.5 no integers. Null is accepted
  // for the whole of devices or sealedPasswords but not for an entry inside them. The last number
  // is 2^64-1, which does not fit a signed 64-bit integer and must fail instead of wrapping to -1.
  const char* cases[] = {
      "null",
      "[]",
      "\"state\"",
      R"({"machineId": 5})",
      R"({"machineName": false})",
      R"({"agentSecret": ["x"]})",
      R"({"relay": {}})",
      R"({"devices": {}})",
      R"({"devices": "d"})",
      R"({"devices": [1]})",
      R"({"devices": [null]})",
      R"({"devices": [{"id": 1}]})",
      R"({"devices": [{"publicKey": 4}]})",
      R"({"devices": [{"publicKey": "not base64!"}]})",
      R"({"devices": [{"pairedAt": "yesterday"}]})",
      R"({"devices": [{"pairedAt": 1767225600}]})",
      R"({"devices": [{"lastUsedAt": true}]})",
      R"({"devices": [{"pushToken": 12}]})",
      R"({"devices": [{"cardId": {}}]})",
      R"({"devices": [{"passwordKey": []}]})",
      R"({"devices": [{"openedSealed": "true"}]})",
      R"({"devices": [{"openedSealed": 1}]})",
      R"({"sealedPasswords": []})",
      R"({"sealedPasswords": "x"})",
      R"({"sealedPasswords": {"d": "sealed"}})",
      R"({"sealedPasswords": {"d": null}})",
      R"({"sealedPasswords": {"d": {"key": 1}}})",
      R"({"sealedPasswords": {"d": {"box": "@@@@"}}})",
      R"({"approvalWait": "30"})",
      R"({"approvalWait": 1.5})",
      R"({"approvalWait": true})",
      R"({"approvalWait": 18446744073709551615})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto s = State::fromJSON(text);
    EXPECT_FALSE(s);
  }
}

}  // namespace
}  // namespace qm
