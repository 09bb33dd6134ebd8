/*
 * Runs enable-sudo, disable-sudo and their helpers against a throwaway root under /tmp and checks
 * the exact bytes, modes and messages they leave. The fixture fills a SudoSystem whose paths,
 * phone list and confirmation answer belong to the test, so a test sets up files, calls enableSudo
 * or disableSudo, and reads the result back from disk. Tests that go through a whole setup need
 * the built program, module and pam-probe and skip without them; the refusal and undo tests that
 * stop earlier run without a build. A derived fixture repeats the setup with a package's files
 * already in place. The summary, option and location helpers are tested from tables, and
 * askApprovers against a socket that a thread of the test serves.
 */
#include "linux/cli/sudo_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "base/fs.h"
#include "base/fs_testing.h"
#include "core/signing.h"
#include "linux/cli/root_files.h"

namespace qm {
namespace {

// The key is 65 bytes of keyByte with the first byte replaced by 0x04, so two phones get different
// keys, and different fingerprints, whenever their keyByte differs.
Approver phone(std::string id, std::string name, uint8_t keyByte,
               std::optional<Time> pairedAt = std::nullopt) {
  Bytes key(65, keyByte);
  key[0] = 0x04;
  return Approver{
      .id = std::move(id), .name = std::move(name), .publicKey = key, .pairedAt = pairedAt};
}

TEST(ApproverSummaryTest, DescribeApproverChanges) {
  const Approver a = phone("A", "Ann's iPhone", 1);
  // The line break in the name has to come out as a space ("Bo b"): the summary gives each phone
  // one line, and a name must not be able to start another.
  const Approver b = phone("B", "Bo\nb", 2);
  Approver aNewKey = phone("A", "Ann's iPhone", 9);
  // The same phone as the approvers file stores it, with the hash of the id in place of the id.
  // Comparing ids directly would mark every known phone as new on a second enable-sudo, so the
  // match has to go through deviceIDHash.
  Approver aHashed = a;
  aHashed.idHash = deviceIDHash(a.id);
  aHashed.id.clear();
  const std::string fa = keyFingerprint(a.publicKey), fb = keyFingerprint(b.publicKey),
                    f9 = keyFingerprint(aNewKey.publicKey);
  struct Case {
    std::string name;
    std::optional<Approvers> old;
    std::vector<Approver> now;
    std::string want;
  } cases[] = {
      {"first time: nothing marked",
       std::nullopt,
       {a, b},
       "These iPhones will approve sudo on Desk:\n  Ann's iPhone, key " + fa + "\n  Bo b, key " +
           fb + "\n"},
      {"the file's hashed ids match the agent's ids",
       Approvers{"M", "Desk", {aHashed}},
       {a, b},
       "These iPhones will approve sudo on Desk:\n  Ann's iPhone, key " + fa + "\n  Bo b, key " +
           fb + "  (new)\n"},
      {"a new key is new",
       Approvers{"M", "Desk", {aHashed}},
       {aNewKey},
       "These iPhones will approve sudo on Desk:\n  Ann's iPhone, key " + f9 + "  (new)\n"},
      {"a phone no longer paired",
       Approvers{"M", "Desk", {aHashed, b}},
       {a},
       "These iPhones will approve sudo on Desk:\n  Ann's iPhone, key " + fa +
           "\nNo longer: Bo b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describeApproverChanges(c.old, Approvers{"M", "Desk", c.now}), c.want);
  }
}

TEST(ApproverSummaryTest, DescribeApproverDateAndLongName) {
  // Midday UTC is the same date in every zone within 11 hours.
  const Time paired = *Time::parse("2024-03-05T12:00:00Z");
  // 150 characters are cut to 99 plus the ellipsis, which makes exactly the 100 that
  // describeApprover allows for a name.
  const Approver p = phone("A", std::string(150, 'x'), 1, paired);
  EXPECT_EQ(describeApprover(p), std::string(99, 'x') + "\u2026, key " +
                                     keyFingerprint(p.publicKey) + ", paired 5 Mar 2024");
  // A pairedAt that is set but holds the zero time must print no date. This phone has the same
  // keyByte as p, so p's fingerprint is the expected one.
  EXPECT_EQ(describeApprover(phone("A", "n", 1, Time())), "n, key " + keyFingerprint(p.publicKey));
}

TEST(EnableSudoOptionsTest, parse) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    EnableSudoOptions want;
  } cases[] = {
      {{}, true, {}},
      {{"--module", "m", "-pam-probe=p", "--approvers=a", "-yes", "--ask=true"},
       true,
       {"m", "p", "a", true, true}},
      {{"--yes=false"}, true, {}},
      {{"--yes", "true"}, false, {}},  // a flag takes its value only after "="
      {{"--module"}, false, {}},
      {{"--bogus"}, false, {}},
      {{"-h"}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto got = parseEnableSudoOptions(c.args);
    ASSERT_EQ(got.has_value(), c.ok);
    // For a case that fails, `want` is not looked at; instead the message must contain the help
    // text of an option, which shows that the error carries the option list.
    if (!c.ok) {
      EXPECT_THAT(got.error().message(),
                  testing::HasSubstr("trust the paired iPhones without asking"));
      continue;
    }
    EXPECT_EQ(got->module, c.want.module);
    EXPECT_EQ(got->pamProbe, c.want.pamProbe);
    EXPECT_EQ(got->approvers, c.want.approvers);
    EXPECT_EQ(got->yes, c.want.yes);
    EXPECT_EQ(got->ask, c.want.ask);
  }
}

// A read error comes back as its message in angle brackets, so a missing file shows up as a
// readable mismatch in EXPECT_EQ instead of ending the test.
std::string read(const std::string& path) {
  auto text = RealFileSystem::instance().readFile(path);
  return text ? *text : "<" + text.error().message() + ">";
}

// Writes directly and not through writeFile, so a test can place a file whatever the modes of the
// folders above it. Missing parent folders are created and an existing file is replaced.
void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Compared byte for byte after disable-sudo, so the blank lines and the final line break count
// too.
const std::string kDebianSudo =
    "#%PAM-1.0\n\n# Set up user limits from /etc/security/limits.conf.\n"
    "session    required   pam_limits.so\n\n@include common-auth\n@include common-account\n"
    "@include common-session-noninteractive\n";
const std::string kVendorPolkit = "#%PAM-1.0\n\n@include common-auth\n@include common-account\n";

// enable-sudo and disable-sudo against folders of their own, with the real
// program as the checker, the real module and the real pam-probe.
class SudoSetupTest : public testing::Test {
 protected:
  // Runs before each test and leaves two PAM files: sudo in pamDir and polkit-1 in the vendor
  // folder. Of the default services, sudo is thus edited in place, polkit-1 is copied over from
  // the vendor folder, and sudo-i, found in neither, is skipped.
  void SetUp() override {
    char tmpl[] = "/tmp/qm-sudo-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    SudoPaths& p = sys_.paths;
    p.pamDir = root_ + "/etc/pam.d";
    p.vendorPAMDirs = {root_ + "/usr/lib/pam.d"};
    p.configDir = root_ + "/etc/quillmoor";
    p.libexecDir = root_ + "/usr/local/libexec/quillmoor";
    p.moduleDir = root_ + "/lib/security";
    // Without QM_BUILD_DIR the three paths below start at "/linux" and "/pam", where haveBuild()
    // will normally find nothing, and the tests that need the build skip.
    const char* build = std::getenv("QM_BUILD_DIR");
    std::string dir = build ? build : "";
    sys_.program = dir + "/linux/quillmoor-agent";
    sys_.module = dir + "/pam/pam_quillmoor.so.2";
    sys_.pamProbe = dir + "/pam/pam-probe";
    // Set explicitly because the default depends on the platform the test is compiled on;
    // MacSudoLocal turns it on for itself.
    sys_.macOS = false;
    sys_.userName = "ann";
    // Both callbacks read the fixture's members when they are called, so a test can change
    // approvers_ or confirmAnswer_ after SetUp and the next enableSudo sees the change.
    sys_.approvers = [this] { return approvers_; };
    sys_.confirm = [this](const std::string& q) -> Status {
      asked_.push_back(q);
      return confirmAnswer_;
    };
    write(p.pamDir + "/sudo", kDebianSudo);
    write(p.vendorPAMDirs[0] + "/polkit-1", kVendorPolkit);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  bool haveBuild() const {
    return exists(sys_.program) && exists(sys_.module) && exists(sys_.pamProbe);
  }

  std::string root_;
  SudoSystem sys_;
  // Holds the phones with their plain ids, as the running agent gives them; enableSudo has to hash
  // the ids before it writes the approvers file.
  Result<Approvers> approvers_ = Approvers{
      "MACHINE-1", "Desk", {phone("DEV-1", "Ann's iPhone", 1), phone("DEV-2", "Spare", 2)}};
  // The questions enableSudo put to the user, in order; empty means it went ahead, or stopped,
  // without asking.
  std::vector<std::string> asked_;
  Status confirmAnswer_ = ok();
};

TEST_F(SudoSetupTest, EnableThenDisableRestoresThePAMFiles) {
  if (!haveBuild()) GTEST_SKIP() << "needs the built program, module and pam-probe";
  const SudoPaths& p = sys_.paths;
  // The approvers file is not in its default place here, so the line must carry --approvers;
  // without it the checker would look in /etc/quillmoor.
  const std::string line = p.pamLine();
  EXPECT_EQ(line, "auth       [success=done new_authtok_reqd=done abort=die default=ignore]     " +
                      p.moduleDir + "/pam_quillmoor.so.2 " + p.libexecDir +
                      "/quillmoor-agent --approvers=" + p.configDir + "/approvers.json");

  std::ostringstream out;
  ASSERT_TRUE(enableSudo({.yes = true}, sys_, out)) << out.str();
  EXPECT_TRUE(asked_.empty());
  EXPECT_THAT(out.str(), testing::StartsWith("These iPhones will approve sudo on Desk:\n"));
  // The two file lines must be adjacent and followed directly by the closing text, so this also
  // shows that nothing is printed for the absent sudo-i.
  EXPECT_THAT(out.str(), testing::HasSubstr("Updated " + p.pamDir + "/sudo\nCreated " + p.pamDir +
                                            "/polkit-1\nDone. sudo now waits for "
                                            "Ann's iPhone, Spare first; open Quillmoor to "
                                            "approve, or wait for the password prompt.\n"));

  EXPECT_EQ(read(p.pamDir + "/sudo"), addPAMLine(kDebianSudo, line));
  // The file as it was before the edit is kept beside it under this suffix.
  EXPECT_EQ(read(p.pamDir + "/sudo.before-quillmoor"), kDebianSudo);
  // The header names the vendor file the copy came from. Its prefix is what lets disable-sudo
  // recognise a file it may delete whole, where /etc/pam.d/sudo only loses our lines.
  EXPECT_EQ(read(p.pamDir + "/polkit-1"), std::string(kCreatedPAMPrefix) + p.vendorPAMDirs[0] +
                                              "/polkit-1\n" + addPAMLine(kVendorPolkit, line));
  EXPECT_FALSE(exists(p.pamDir + "/sudo-i"));

  // The approvers file names the phones by the hash of their ids only.
  const std::string file = read(p.approversFile());
  EXPECT_EQ(file, approvers_->hashed().toIndentedJSON());
  EXPECT_THAT(file, testing::HasSubstr("\"idHash\": \"" + deviceIDHash("DEV-1") + "\""));
  EXPECT_THAT(file, testing::Not(testing::HasSubstr("\"id\"")));
  EXPECT_THAT(file, testing::Not(testing::HasSubstr("DEV-1")));

  struct stat st;
  ASSERT_EQ(::stat(p.checker().c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits as well, so a stray one would fail
  // the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(p.approversFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(exists(p.module()));

  // Again: the summary marks nothing new, no PAM file changes.
  std::ostringstream again;
  // The second run compares the agent's plain ids with the hashed ids the first run wrote; a
  // mismatch there would show as "(new)".
  ASSERT_TRUE(enableSudo({.yes = true}, sys_, again)) << again.str();
  EXPECT_THAT(again.str(), testing::Not(testing::HasSubstr("Updated")));
  EXPECT_THAT(again.str(), testing::Not(testing::HasSubstr("(new)")));

  std::ostringstream undo;
  ASSERT_TRUE(disableSudo(sys_, undo)) << undo.str();
  EXPECT_EQ(undo.str(), "Updated " + p.pamDir + "/sudo\nRemoved " + p.pamDir +
                            "/polkit-1\nDone. sudo asks for your password as before.\n");
  EXPECT_EQ(read(p.pamDir + "/sudo"), kDebianSudo);
  EXPECT_FALSE(exists(p.pamDir + "/polkit-1"));
  // The vendor file is only a source for the copy; with the copy gone from pamDir it applies
  // again, unchanged.
  EXPECT_EQ(read(p.vendorPAMDirs[0] + "/polkit-1"), kVendorPolkit);
  for (const std::string& gone :
       {p.approversFile(), p.configDir, p.checker(), p.libexecDir, p.module()}) {
    EXPECT_FALSE(exists(gone)) << gone;
  }
}

TEST_F(SudoSetupTest, RefusesFoldersOthersCanWrite) {
  const SudoPaths& p = sys_.paths;
  // The open folder is the parent of pamDir and not pamDir itself: whoever can write to /etc could
  // swap pam.d for another folder, so the check has to climb the whole path. Here it is write
  // permission for the group that is refused.
  ASSERT_EQ(::chmod((root_ + "/etc").c_str(), 0775), 0);
  Status s = writeFile(*sys_.fs, p.pamDir + "/sudo", "x", 0644);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "won't write " + p.pamDir + "/sudo: " + root_ + "/etc must not be writable by others");
  EXPECT_EQ(read(p.pamDir + "/sudo"), kDebianSudo);
  // A sticky folder is fine, as /tmp is.
  ASSERT_EQ(::chmod((root_ + "/etc").c_str(), 01777), 0);
  EXPECT_TRUE(writeFile(*sys_.fs, p.pamDir + "/new", "x", 0600));

  // enable-sudo stops before the checker is installed.
  ASSERT_EQ(::chmod((root_ + "/etc").c_str(), 0755), 0);
  // create_directories returns true only when it made something, so this also confirms that SetUp
  // had not created usr/local.
  ASSERT_EQ(std::filesystem::create_directories(root_ + "/usr/local"), true);
  // Now the group may not write but others may (0757), and the folder lies two levels above the
  // checker's, while the path to pamDir is acceptable again.
  ASSERT_EQ(::chmod((root_ + "/usr/local").c_str(), 0757), 0);
  std::ostringstream out;
  s = enableSudo({.yes = true}, sys_, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "won't write " + p.checker() + ": " + root_ +
                                     "/usr/local must not be writable by others");
  // The checker goes in before the approvers file and the PAM line, so a refusal at the checker
  // leaves neither behind.
  EXPECT_FALSE(exists(p.approversFile()));
  EXPECT_EQ(read(p.pamDir + "/sudo"), kDebianSudo);
}

// Each case ends enableSudo at one of its early exits: no answer from the agent, an empty phone
// list, or a refused confirmation. `asked` tells whether the question was reached: 0 for the first
// two, 1 for the others.
TEST_F(SudoSetupTest, StopsBeforeChangingAnything) {
  struct Case {
    std::string name;
    EnableSudoOptions options;
    Result<Approvers> approvers;
    Status answer;
    std::string err;
    size_t asked;
  } cases[] = {
      {"no agent",
       {.yes = true},
       Error::make("Quillmoor isn't running"),
       ok(),
       "couldn't get your paired iPhones (Quillmoor isn't running). Is the Quillmoor agent or "
       "Mac app running for ann?",
       0},
      {"no phone",
       {.yes = true},
       Approvers{"M", "Desk", {}},
       ok(),
       "no iPhone is paired yet; pair one first",
       0},
      {"asks without --yes",
       {},
       approvers_,
       Error::make("cancelled; nothing changed"),
       "cancelled; nothing changed",
       1},
      {"--ask asks with --approvers",
       {.approvers = "FILE", .ask = true},
       approvers_,
       Error::make("cancelled; nothing changed"),
       "cancelled; nothing changed",
       1},
  };
  const std::string file = root_ + "/given.json";
  write(file, Approvers{"M", "Desk", {phone("X", "x", 3)}}.toJSON());
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "FILE" in the table stands for the path of the approvers file written just above.
    if (c.options.approvers == "FILE") c.options.approvers = file;
    // The table took its own copies of approvers_ when it was built, so overwriting the member
    // with the first case's error does not reach the later cases that want the full list.
    approvers_ = c.approvers;
    confirmAnswer_ = c.answer;
    asked_.clear();
    std::ostringstream out;
    Status s = enableSudo(c.options, sys_, out);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.err);
    EXPECT_EQ(asked_.size(), c.asked);
    if (c.asked) {
      EXPECT_EQ(asked_[0], "Let them approve sudo on Desk?");
    }
    // The folders themselves must be absent, not just the files: a run that stops this early may
    // not even have prepared them.
    EXPECT_FALSE(exists(sys_.paths.libexecDir));
    EXPECT_FALSE(exists(sys_.paths.configDir));
  }
}

TEST_F(SudoSetupTest, MacSudoLocal) {
  if (!haveBuild()) GTEST_SKIP() << "needs the built program, module and pam-probe";
  sys_.macOS = true;
  const SudoPaths& p = sys_.paths;
  // The line goes into sudo_local, which this file includes; the sudo file itself is not edited,
  // and the undo output below names sudo_local alone.
  write(p.pamDir + "/sudo",
        "auth       include        sudo_local\nauth sufficient pam_smartcard.so\n");
  std::ostringstream out;
  Status s = enableSudo({.module = sys_.module, .pamProbe = sys_.pamProbe, .yes = true}, sys_, out);
  ASSERT_TRUE(s) << s.error().message();
  const std::string sudoLocal = p.pamDir + "/sudo_local";
  EXPECT_EQ(read(sudoLocal), std::string(kDefaultSudoLocal) + std::string(kPAMMarker) + "\n" +
                                 p.pamLine(true) + "\n");
  // There was no sudo_local before, so there is nothing to keep a copy of.
  EXPECT_FALSE(exists(sudoLocal + ".before-quillmoor"));
  struct stat st;
  ASSERT_EQ(::stat(sudoLocal.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);

  // Without --module and --pam-probe the Mac flow points at the menu.
  s = enableSudo({.yes = true}, sys_, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "on a Mac, turn sudo approvals on in the Quillmoor menu, or run "
            "scripts/enable-mac-sudo.sh");

  // Only comments are left once the lines go: the file goes too.
  std::ostringstream undo;
  ASSERT_TRUE(disableSudo(sys_, undo));
  // The message is "Updated" although the file is gone: "Removed" is printed for a file with the
  // kCreatedPAMPrefix header, and this one was deleted because taking out our lines left only
  // comments.
  EXPECT_EQ(undo.str(),
            "Updated " + sudoLocal + "\nDone. sudo asks for your password as before.\n");
  EXPECT_FALSE(exists(sudoLocal));
}

// disableSudo deletes approvers.json and then the folder, which fails while `other` is in it. The
// error must name the folder, and the foreign file must survive, so the removal may not be
// recursive.
TEST_F(SudoSetupTest, DisableFailsOnAForeignFileInTheConfigFolder) {
  const SudoPaths& p = sys_.paths;
  write(p.approversFile(), "{}");
  write(p.configDir + "/other", "x");
  std::ostringstream out;
  Status s = disableSudo(sys_, out);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), testing::HasSubstr(p.configDir));
  EXPECT_FALSE(exists(p.approversFile()));
  EXPECT_TRUE(exists(p.configDir + "/other"));
}

// A PAM file that cannot be rewritten (the disk fails to flush it, or the
// rename fails) keeps our line, so sudo goes on asking the phone; nothing
// else is removed, and the failure is reported.
TEST_F(SudoSetupTest, DisableStopsWhenAPAMFileCannotBeRewritten) {
  const SudoPaths& p = sys_.paths;
  const std::string withLine = addPAMLine(kDebianSudo, p.pamLine());
  for (const char* step : {"sync", "rename"}) {
    SCOPED_TRACE(step);
    // Both files are written afresh so that the second round does not depend on what the first one
    // left.
    write(p.pamDir + "/sudo", withLine);
    write(p.approversFile(), "{}");
    // Passes calls on to the real file system but fails the step named here with the error kept in
    // `injected`, which lets the test tell this failure from any other.
    FaultyFileSystem faulty(RealFileSystem::instance(), step);
    sys_.fs = &faulty;
    std::ostringstream out;
    Status s = disableSudo(sys_, out);
    // `faulty` ends with this round of the loop while sys_ lives on, so the pointer goes back
    // before the first ASSERT that could leave the test.
    sys_.fs = &RealFileSystem::instance();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(faulty.injected)) << s.error().message();
    EXPECT_EQ(read(p.pamDir + "/sudo"), withLine);
    // The PAM lines go first for this reason: as long as a line still calls the checker, the
    // approvers file it reads has to stay.
    EXPECT_TRUE(exists(p.approversFile()));
    // "Updated" may be printed only once the new file is in place, so a failed rewrite prints
    // nothing.
    EXPECT_EQ(out.str(), "");
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(p.pamDir)) ++files;
    EXPECT_EQ(files, 1u);  // no temporary file left beside sudo
  }
}

// "/usrx" checks that the prefix is compared as a whole folder name, and the empty path that a
// program which was not found does not count as packaged.
TEST(PackagedLocationTest, UnderUsrButNotUsrLocal) {
  struct Case {
    std::string_view program;
    bool packaged;
  } cases[] = {
      {"/usr/bin/quillmoor-agent", true},
      {"/usr/lib/quillmoor/quillmoor-agent", true},
      {"/usr/local/bin/quillmoor-agent", false},
      {"/usrx/bin/quillmoor-agent", false},
      {"/home/ann/src/build/linux/quillmoor-agent", false},
      {"/opt/quillmoor/bin/quillmoor-agent", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(inPackagedLocation(c.program), c.packaged);
  }
}

// A package's files in a root of their own: its program in usr/bin and its
// module in the system's module folder, both used where they are.
class PackagedSudoSetupTest : public SudoSetupTest {
 protected:
  // The base class comes first because it creates root_ and fills the paths used here. Without a
  // build it returns early, since copy_file would throw on the missing program.
  void SetUp() override {
    SudoSetupTest::SetUp();
    if (!haveBuild()) return;
    packagedProgram_ = root_ + "/usr/bin/quillmoor-agent";
    std::filesystem::create_directories(root_ + "/usr/bin");
    std::filesystem::create_directories(sys_.paths.moduleDir);
    std::filesystem::copy_file(sys_.program, packagedProgram_);
    std::filesystem::copy_file(sys_.module, sys_.paths.module());
    sys_.program = packagedProgram_;
    // From here on packaged() is true and checker() gives this path instead of the copy in
    // libexecDir.
    sys_.paths.packagedChecker = packagedProgram_;
    // The module is already at paths.module(), so there is no other one to offer for installation.
    sys_.module.clear();
  }

  std::string packagedProgram_;
};

TEST_F(PackagedSudoSetupTest, UsesThePackagesFilesInPlaceAndLeavesThemToThePackage) {
  if (!haveBuild()) GTEST_SKIP() << "needs the built program, module and pam-probe";
  const SudoPaths& p = sys_.paths;
  // The line names the program in usr/bin directly. --approvers is still there, as it depends on
  // where the approvers file is and not on packaging.
  EXPECT_EQ(p.pamLine(),
            "auth       [success=done new_authtok_reqd=done abort=die default=ignore]     " +
                p.moduleDir + "/pam_quillmoor.so.2 " + packagedProgram_ +
                " --approvers=" + p.configDir + "/approvers.json");
  // A copy left by an earlier setup from a build from source.
  write(p.copiedChecker(), "old copy");

  std::ostringstream out;
  ASSERT_TRUE(enableSudo({.yes = true}, sys_, out)) << out.str();
  EXPECT_EQ(read(p.pamDir + "/sudo"), addPAMLine(kDebianSudo, p.pamLine()));
  // Once the line points at the package's program, the old copy has no use; enable-sudo clears it
  // away together with its folder and reports it.
  EXPECT_THAT(out.str(), testing::HasSubstr("Removed " + p.copiedChecker()));
  EXPECT_FALSE(exists(p.libexecDir));

  std::ostringstream undo;
  ASSERT_TRUE(disableSudo(sys_, undo)) << undo.str();
  EXPECT_EQ(read(p.pamDir + "/sudo"), kDebianSudo);
  EXPECT_FALSE(exists(p.approversFile()));
  EXPECT_FALSE(exists(p.configDir));
  // Only what enable-sudo itself wrote is undone; the program and the module stay for the package
  // manager to remove.
  EXPECT_TRUE(exists(packagedProgram_));
  EXPECT_TRUE(exists(p.module()));
}

TEST_F(PackagedSudoSetupTest, AMissingPackagedModuleStopsBeforeThePAMFiles) {
  if (!haveBuild()) GTEST_SKIP() << "needs the built program, module and pam-probe";
  const SudoPaths& p = sys_.paths;
  std::filesystem::remove(p.module());
  std::ostringstream out;
  Status s = enableSudo({.yes = true}, sys_, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "the package's PAM module " + p.module() + " is missing; reinstall the package");
  // The module is checked before any PAM file is edited, so no line can end up naming a module
  // that does not exist.
  EXPECT_EQ(read(p.pamDir + "/sudo"), kDebianSudo);
  EXPECT_FALSE(exists(p.pamDir + "/polkit-1"));

  // Another module can't take the package's place.
  s = enableSudo({.module = sys_.program, .yes = true}, sys_, out);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), testing::HasSubstr("--module is for builds from source"));
  EXPECT_FALSE(exists(p.module()));
}

// A build from source beside an installed package: it must not overwrite
// the package's module, nor remove it on disable.
TEST_F(SudoSetupTest, ABuildFromSourceLeavesAPackagesModuleAlone) {
  if (!haveBuild()) GTEST_SKIP() << "needs the built program, module and pam-probe";
  const SudoPaths& p = sys_.paths;
  write(p.module(), "the package's module");
  std::vector<std::string> asked;
  // Stands in for the question to the package manager and records each path, so that the end of
  // the test can check how often and about what it was asked.
  sys_.packageOwns = [&](const std::string& path) {
    asked.push_back(path);
    return path == p.module();
  };
  std::ostringstream out;
  Status s = enableSudo({.yes = true}, sys_, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "an installed package provides " + p.module() +
                                     "; turn sudo approvals on with the package's "
                                     "quillmoor-agent rather than this build");
  EXPECT_EQ(read(p.module()), "the package's module");
  // Ownership of the module is settled before the checker is copied, so the refusal leaves no
  // program behind.
  EXPECT_FALSE(exists(p.checker()));
  EXPECT_EQ(read(p.pamDir + "/sudo"), kDebianSudo);

  // The enable above was refused, so the file is placed by hand to give disable-sudo something of
  // its own to remove while it leaves the module.
  write(p.approversFile(), "{}");
  std::ostringstream undo;
  ASSERT_TRUE(disableSudo(sys_, undo)) << undo.str();
  EXPECT_FALSE(exists(p.approversFile()));
  EXPECT_EQ(read(p.module()), "the package's module");
  // One question from enableSudo and one from disableSudo, both about the module and about no
  // other file.
  EXPECT_EQ(asked, (std::vector<std::string>{p.module(), p.module()}));
}

// askApprovers against a socket served by this process: the request it
// sends, and the answers it takes or refuses.
TEST(AskApproversTest, AsksTheSocket) {
  char tmpl[] = "/tmp/qm-ask-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, path = dir + "/agent.sock";
  // The folder exists but the socket does not yet, so the connection fails at once and gives the
  // message for an agent that is not running.
  EXPECT_EQ(askApprovers(path, ::geteuid()).error().message(), "Quillmoor isn't running");

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before any client connects, so a connection waits in the queue even when the
  // server thread has not reached accept4 yet.
  ASSERT_EQ(::listen(listener.get(), 4), 0);

  const Approvers list{"M", "Desk", {phone("DEV-1", "Ann", 1)}};
  struct Case {
    std::string answer;
    std::string err;  // empty: the list comes back
  } cases[] = {
      {ControlResponse{.approvers = list}.toJSON() + "\n", ""},
      // One value split across writes, without a line break.
      {ControlResponse{.approvers = list}.toJSON(), ""},
      {ControlResponse{.error = "unknown command approvers"}.toJSON() + "\n",
       "unexpected answer: unknown command approvers"},
      {ControlResponse{}.toJSON() + "\n", "unexpected answer: "},
      {"", "end of stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    std::string request;
    // Serves one connection: it notes the request, sends the answer in two halves and closes. The
    // client must therefore put the pieces together, and must accept a complete JSON value with no
    // line break after it. For the empty answer both writes send nothing, and the client sees the
    // connection close: "end of stream".
    std::thread server([&] {
      UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      char buf[512];
      ssize_t n = ::read(conn.get(), buf, sizeof buf);
      if (n > 0) request.assign(buf, static_cast<size_t>(n));
      size_t half = c.answer.size() / 2;
      (void)!::write(conn.get(), c.answer.data(), half);
      (void)!::write(conn.get(), c.answer.data() + half, c.answer.size() - half);
    });
    // The socket is served by this very process, so its own effective uid is the one askApprovers
    // must find at the other end.
    auto got = askApprovers(path, ::geteuid());
    // Joined before `request` is read, because the thread writes it, and before any ASSERT can
    // return: destroying a thread that is still joinable ends the program.
    server.join();
    EXPECT_EQ(request, "{\"command\":\"approvers\"}\n");
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      // Compared as JSON, which covers the machine, its name and the phone in one step.
      EXPECT_EQ(got->toJSON(), list.toJSON());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qm
