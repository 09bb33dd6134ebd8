#include "Mac/App/sudo_setup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Mac/App/model_testing.h"
#include "Mac/Sim/sim_sudo.h"
#include "base/encoding.h"
#include "base/process.h"
#include "core/crypto.h"
#include "core/signing.h"

namespace qm::mac {
namespace {

using Kind = SudoApprovals::Kind;

// An empty root gives the real system paths. They serve only as text to compare with here; no test
// opens them.
const SudoPaths kPaths = SudoPaths::forRoot("", "/Applications/Quillmoor.app/Contents/Helpers");
// Written with runs of spaces, so that the exact match has to compare words and not raw text.
const std::string kLine =
    "auth       sufficient     /usr/local/lib/pam/pam_quillmoor.so.2 "
    "/usr/local/libexec/quillmoor/quillmoor-agent\n";

// `key` fills all 65 bytes, so two phones have the same public key exactly when they were given
// the same number. That is all the comparisons need; the bytes are never used to verify a
// signature.
MacDevice phone(std::string id, std::string name, uint8_t key) {
  MacDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.publicKey = Bytes(65, key);
  return d;
}

// The approvers file's text for these entries. The apostrophe in the machine name must get through
// JSON unharmed.
std::string approvers(const std::vector<Approver>& entries) {
  Approvers a;
  a.machineId = "MAC";
  a.machineName = "Ada's Mac";
  a.devices = entries;
  return a.toIndentedJSON();
}

// An entry that matches phone `d` in both id and key. It carries either the hash of the id or the
// plain id, never both, since computeSudoApprovals has to accept each form by itself.
Approver entry(const MacDevice& d, bool hashed = true) {
  Approver a;
  if (hashed) {
    a.idHash = deviceIDHash(d.id);
  } else {
    a.id = d.id;
  }
  a.name = d.name;
  a.publicKey = d.publicKey;
  return a;
}

// The root goes in front of the four installed paths but not in front of `helpers`, which is taken
// as given: with root "/tmp/x" and helpers "/H", the probe is "/H/pam-probe".
TEST(SudoPathsTest, FixedPathsMoveUnderARoot) {
  SudoPaths p = SudoPaths::forRoot("/tmp/x", "/H");
  EXPECT_EQ(p.installedChecker, "/tmp/x/usr/local/libexec/quillmoor/quillmoor-agent");
  EXPECT_EQ(p.approversFile, "/tmp/x/etc/quillmoor/approvers.json");
  EXPECT_EQ(p.pamFile, "/tmp/x/etc/pam.d/sudo_local");
  EXPECT_EQ(p.pamModule, "/tmp/x/usr/local/lib/pam/pam_quillmoor.so.2");
  EXPECT_EQ(p.helper("pam-probe"), "/H/pam-probe");
}

// A mention is the weaker test: an extra "--debug", "required" in place of "sufficient" or a
// module in another folder still mentions the module, but is not the exact line. A comment counts
// as neither, with or without a space after "#".
TEST(SudoLocalTest, MentionAndExactLine) {
  struct Case {
    const char* text;
    bool mentions;
    bool exact;
  };
  // Tabs, trailing blanks, "\r\n" and a missing final newline must not spoil an exact match.
  // kLine.c_str() stays valid because kLine lives as long as the program.
  const Case cases[] = {
      {"", false, false},
      {kLine.c_str(), true, true},
      {"auth sufficient /usr/local/lib/pam/pam_quillmoor.so.2 "
       "/usr/local/libexec/quillmoor/quillmoor-agent",
       true, true},
      {"\tauth\tsufficient  /usr/local/lib/pam/pam_quillmoor.so.2\t"
       "/usr/local/libexec/quillmoor/quillmoor-agent  \r\n",
       true, true},
      {"# auth sufficient /usr/local/lib/pam/pam_quillmoor.so.2 "
       "/usr/local/libexec/quillmoor/quillmoor-agent\n",
       false, false},
      {"#auth sufficient /usr/local/lib/pam/pam_quillmoor.so.2 "
       "/usr/local/libexec/quillmoor/quillmoor-agent\n",
       false, false},
      {"auth sufficient /usr/local/lib/pam/pam_quillmoor.so.2 "
       "/usr/local/libexec/quillmoor/quillmoor-agent --debug\n",
       true, false},
      {"auth required /usr/local/lib/pam/pam_quillmoor.so.2 "
       "/usr/local/libexec/quillmoor/quillmoor-agent\n",
       true, false},
      {"auth sufficient /opt/pam_quillmoor.so.2 /usr/local/libexec/quillmoor/quillmoor-agent\n",
       true, false},
      {"auth sufficient pam_tid.so\n\n\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sudoLocalMentionsModule(c.text), c.mentions);
    EXPECT_EQ(sudoLocalHasLine(c.text, kPaths), c.exact);
  }
}

TEST(ComputeSudoApprovalsTest, States) {
  const MacDevice ada = phone("ADA", "Ada's iPhone", 1);
  const MacDevice bob = phone("BOB", "Bob's iPhone", 2);
  MacDevice adaRekeyed = ada;
  adaRekeyed.publicKey = Bytes(65, 9);
  // Has a name but no idHash, no id and no key, so it can stand for no phone and must be reported
  // as stale under its own name.
  Approver nameless;
  nameless.name = "Nobody";
  struct Case {
    const char* what;
    std::optional<std::string> pam;
    std::optional<std::string> file;
    std::vector<MacDevice> confirmed;
    std::optional<std::string> installed;
    std::string app;
    SudoApprovals want;
  };
  const std::string both = approvers({entry(ada), entry(bob)});
  // Columns: PAM text, approvers text, confirmed phones, installed version, app version, wanted
  // state. Without a usable line the state is off whatever the approvers file says; with the line,
  // an absent or broken file makes it left over. An absent installed version is not a mismatch,
  // because there is nothing to compare, but an installed "1.0" against an app without a version
  // is one.
  const Case cases[] = {
      {"nothing installed", std::nullopt, std::nullopt, {ada}, std::nullopt, "1.0", {Kind::kOff}},
      {"approvers without a line", "", both, {ada, bob}, "1.0", "1.0", {Kind::kOff}},
      {"commented line", "# " + kLine, both, {ada, bob}, "1.0", "1.0", {Kind::kOff}},
      {"line without approvers", kLine, std::nullopt, {ada}, "1.0", "1.0", {Kind::kLineLeftOver}},
      {"line with a broken file", kLine, "{not json", {ada}, "1.0", "1.0", {Kind::kLineLeftOver}},
      {"all match", kLine, both, {ada, bob}, "1.0", "1.0", {Kind::kOn}},
      {"entries by id",
       kLine,
       approvers({entry(ada, false), entry(bob, false)}),
       {ada, bob},
       std::nullopt,
       "1.0",
       {Kind::kOn}},
      {"second phone missing",
       kLine,
       approvers({entry(ada)}),
       {ada, bob},
       "1.0",
       "1.0",
       {Kind::kOutdated, "Bob's iPhone"}},
      {"re-paired with a new key",
       kLine,
       both,
       {adaRekeyed, bob},
       "1.0",
       "1.0",
       {Kind::kOutdated, "Ada's iPhone"}},
      {"removed phone still listed",
       kLine,
       both,
       {bob},
       "1.0",
       "1.0",
       {Kind::kStale, "Ada's iPhone"}},
      {"entry without id matches nothing",
       kLine,
       approvers({entry(ada), nameless}),
       {ada},
       "1.0",
       "1.0",
       {Kind::kStale, "Nobody"}},
      {"checker does not run", kLine, both, {ada, bob}, std::nullopt, "1.0", {Kind::kOn}},
      {"another version", kLine, both, {ada, bob}, "0.9", "1.0", {Kind::kOtherVersion}},
      {"app without a version", kLine, both, {ada, bob}, "1.0", "", {Kind::kOtherVersion}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SudoApprovals got = computeSudoApprovals(c.pam, c.file, c.confirmed, c.installed, c.app);
    // Kinds are compared by name so that a failure prints a readable word.
    EXPECT_EQ(kindName(got.kind), kindName(c.want.kind));
    EXPECT_EQ(got.name, c.want.name);
  }
}

// The shell reads a quoted text back as exactly that text.
TEST(ShellQuoteTest, ShellReadsItBack) {
  // Covers the empty text, quotes alone and side by side, characters the shell would expand inside
  // double quotes, and a newline between quotes after a non-ASCII letter.
  for (std::string text : {"", "o'brien", "''", "a b\t\"$HOME\"`x`\\", "\xc3\xa4'\n'"}) {
    SCOPED_TRACE(text);
    // The second printf marks where the text ends: the empty text must give exactly "x", and a
    // quote left open would swallow the marker.
    RunOutput out = run(std::chrono::seconds(10), "", "/bin/sh",
                        {"-c", "printf '%s' " + shellQuote(text) + "; printf x"});
    ASSERT_TRUE(out.status) << out.status.error().message();
    EXPECT_EQ(out.output.str(), text + "x");
  }
}

// The space in the helpers path and the apostrophes in the JSON and the user name each need shell
// quoting. "pam-probe" has no hash on purpose: its line must appear with an empty hash and not be
// left out.
SetupScriptInput scriptInput(bool ask) {
  return SetupScriptInput{
      .paths = SudoPaths::forRoot("", "/Applications/Quill Moor.app/Contents/Helpers"),
      .teamIdentifier = "AB12CD34EF",
      .codeHashes = {{"quillmoor-agent", "aa11"}, {"pam_quillmoor.so.2", "bb22"}},
      .approversJSON = R"({"machineName":"Ada's Mac"})",
      .userName = "o'brien",
      .ask = ask,
  };
}

TEST(SetupScriptTest, TextIsFixedByteForByte) {
  // The order carries the protection. "set -e" comes first, so a failed copy or codesign ends the
  // script before enable-sudo. The trap is set before anything is copied, so every exit removes
  // the folder. The checks run on the copies in "$dir", the same files that are used afterwards,
  // and not on the originals in the bundle. An apostrophe inside quotes becomes '\'', as in
  // Ada'\''s.
  const std::string want =
      "set -e\n"
      "dir=$(mktemp -d /private/tmp/quillmoor.XXXXXX)\n"
      "trap 'rm -rf \"$dir\"' EXIT\n"
      "cp '/Applications/Quill Moor.app/Contents/Helpers/quillmoor-agent' "
      "'/Applications/Quill Moor.app/Contents/Helpers/pam_quillmoor.so.2' "
      "'/Applications/Quill Moor.app/Contents/Helpers/pam-probe' \"$dir\"\n"
      "codesign --verify --strict -R='anchor apple generic and certificate leaf[subject.OU] = "
      "\"AB12CD34EF\"' \"$dir\"/'quillmoor-agent'\n"
      "codesign --verify --strict --arch \"$(uname -m)\" -R='cdhash H\"aa11\"' "
      "\"$dir\"/'quillmoor-agent'\n"
      "codesign --verify --strict -R='anchor apple generic and certificate leaf[subject.OU] = "
      "\"AB12CD34EF\"' \"$dir\"/'pam_quillmoor.so.2'\n"
      "codesign --verify --strict --arch \"$(uname -m)\" -R='cdhash H\"bb22\"' "
      "\"$dir\"/'pam_quillmoor.so.2'\n"
      "codesign --verify --strict -R='anchor apple generic and certificate leaf[subject.OU] = "
      "\"AB12CD34EF\"' \"$dir\"/'pam-probe'\n"
      "codesign --verify --strict --arch \"$(uname -m)\" -R='cdhash H\"\"' "
      "\"$dir\"/'pam-probe'\n"
      "printf '%s' '{\"machineName\":\"Ada'\\''s Mac\"}' > \"$dir/approvers.json\"\n"
      "SUDO_USER='o'\\''brien' \"$dir/quillmoor-agent\" enable-sudo --approvers "
      "\"$dir/approvers.json\" \\\n"
      "  --module \"$dir/pam_quillmoor.so.2\" --pam-probe \"$dir/pam-probe\"";
  EXPECT_EQ(setupScript(scriptInput(false)), want);
  // Asking changes nothing but the last word of the command.
  EXPECT_EQ(setupScript(scriptInput(true)), want + " --ask");
}

// The script runs as the shell reads it: with stand-ins for mktemp,
// codesign and uname on PATH and a checker that prints what it got, the
// user name and the approvers arrive intact and every copy is checked.
TEST(SetupScriptTest, ShellRunsItAsWritten) {
  // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer, and
  // `root` holds the real name afterwards.
  std::string root = ::testing::TempDir() + "setup_script.XXXXXX";
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  const std::string bin = root + "/bin";
  const std::string helpers = root + "/Helpers";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(helpers);
  // The stream is a temporary, closed at the end of its statement, so the text is on disk before
  // the mode changes and the file is run.
  auto write = [](const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
  };
  // Ignores the template it is given and always returns the same folder, so the test knows the
  // paths to expect.
  write(bin + "/mktemp", "#!/bin/sh\nd=" + root + "/work; mkdir \"$d\" && echo \"$d\"\n");
  write(bin + "/uname", "#!/bin/sh\necho arm64\n");
  // Logs one line for each call and succeeds. The shell has already taken off the single quotes,
  // so the log shows -R=cdhash H"aa11" without them.
  write(bin + "/codesign", "#!/bin/sh\necho \"$*\" >> " + root + "/codesign.log\n");
  // printf repeats its format for each argument, so the bars show where every argument begins and
  // ends. The approvers file is read while the checker runs because the trap deletes it when the
  // script exits.
  write(helpers + "/quillmoor-agent",
        "#!/bin/sh\nprintf '%s|' \"$SUDO_USER\" \"$@\" > " + root +
            "/agent.out\ncat \"$(dirname \"$0\")/approvers.json\" >> " + root + "/agent.out\n");
  write(helpers + "/pam_quillmoor.so.2", "");
  write(helpers + "/pam-probe", "");
  SetupScriptInput in = scriptInput(true);
  in.paths.helpers = helpers;
  RunOutput out = run(std::chrono::seconds(10), "", "/usr/bin/env",
                      {"PATH=" + bin + ":/usr/bin:/bin", "/bin/sh", "-c", setupScript(in)});
  ASSERT_TRUE(out.status) << out.status.error().message();
  const std::string work = root + "/work";
  std::ifstream agent(root + "/agent.out");
  std::string got((std::istreambuf_iterator<char>(agent)), {});
  EXPECT_EQ(got, "o'brien|enable-sudo|--approvers|" + work + "/approvers.json|--module|" + work +
                     "/pam_quillmoor.so.2|--pam-probe|" + work +
                     "/pam-probe|--ask|{\"machineName\":\"Ada's Mac\"}");
  std::ifstream codesign(root + "/codesign.log");
  std::string log((std::istreambuf_iterator<char>(codesign)), {});
  EXPECT_NE(log.find("--arch arm64 -R=cdhash H\"aa11\" " + work + "/quillmoor-agent"),
            std::string::npos)
      << log;
  // Three helpers with two checks each, one for the team and one for the hash, make six lines.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6) << log;
  EXPECT_FALSE(std::filesystem::exists(work)) << "the trap removes the folder";
  std::filesystem::remove_all(root);
}

// The source tree's script runs enable-sudo the way the app's Terminal
// script does: run here with stand-ins for cmake and sudo on PATH.
TEST(EnableMacSudoScriptTest, RunsEnableSudoAsTheTerminalFlowDoes) {
  std::string root = ::testing::TempDir() + "enable_mac_sudo.XXXXXX";
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  auto write = [](const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
  };
  write(root + "/cmake", "#!/bin/sh\necho \"cmake $*\" >> " + root + "/calls\n");
  // Writes one argument a line and starts nothing. Each call overwrites the file, so it holds the
  // arguments of the last sudo call.
  write(root + "/sudo",
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + root + "/sudo.args\n");
  RunOutput out = run(std::chrono::seconds(20), "", "/usr/bin/env",
                      {"PATH=" + root + ":/usr/bin:/bin", "/bin/bash",
                       std::string(QM_SOURCE_DIR) + "/scripts/enable-mac-sudo.sh", "--yes"});
  ASSERT_TRUE(out.status) << out.status.error().message();
  std::ifstream in(root + "/sudo.args");
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  // The checker is the command sudo gets, and the script's own "--yes" is handed on at the very
  // end, after "--ask".
  EXPECT_EQ(args, (std::vector<std::string>{"build/mac-sudo/linux/quillmoor-agent", "enable-sudo",
                                            "--module", "build/mac-sudo/pam/pam_quillmoor.so.2",
                                            "--pam-probe", "build/mac-sudo/pam/pam-probe", "--ask",
                                            "--yes"}));
  std::ifstream calls(root + "/calls");
  std::string built((std::istreambuf_iterator<char>(calls)), {});
  EXPECT_NE(built.find("--target quillmoor-agent pam_quillmoor pam-probe"), std::string::npos)
      << built;
  // The app's script passes the same options, in the same order.
  const std::string script = setupScript(scriptInput(true));
  // Only the app's form carries --approvers; from --module to --ask the options follow the same
  // order as above.
  EXPECT_TRUE(
      script.ends_with("enable-sudo --approvers \"$dir/approvers.json\" \\\n"
                       "  --module \"$dir/pam_quillmoor.so.2\" --pam-probe "
                       "\"$dir/pam-probe\" --ask"));
  std::filesystem::remove_all(root);
}

// Three "-e" pairs fill places 0 to 5, so the script is argument 6 and the prompt argument 7. The
// tests of SudoSetup below read them by these places.
TEST(OsascriptTest, ArgumentsCarryScriptAndPromptOutsideTheAppleScript) {
  EXPECT_EQ(osascriptArguments("echo 'x'", "Quillmoor needs"),
            (std::vector<std::string>{"-e", "on run argv", "-e",
                                      "do shell script (item 1 of argv) with prompt (item 2 of "
                                      "argv) with administrator privileges",
                                      "-e", "end run", "echo 'x'", "Quillmoor needs"}));
}

TEST(OsascriptTest, ErrorCleaning) {
  struct Case {
    const char* err;
    const char* want;
  };
  // "(-128)" empties the message with or without the marker around it. With two markers the text
  // after the last one counts. A number in brackets is dropped only at the very end, so "(5) here"
  // and "(this)" stay, and blanks at both ends are trimmed.
  const Case cases[] = {
      {"0:56: execution error: User canceled. (-128)\n", ""},
      {"(-128)", ""},
      {"0:120: execution error: error: no iPhone is paired (1)\n", "error: no iPhone is paired"},
      {"0:1: execution error: a: execution error: inner text (-2700)  \n", "inner text"},
      {"0:1: execution error: keeps (this) text\n", "keeps (this) text"},
      {"0:1: execution error: code not at the end (5) here\n", "code not at the end (5) here"},
      {"  no marker at all (12)\n", "no marker at all"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(cleanOsascriptError(c.err), c.want);
  }
}

// The comma before "and" appears only from three items on.
TEST(JoinedListTest, EnglishListJoining) {
  EXPECT_EQ(joinedList({}), "");
  EXPECT_EQ(joinedList({"A"}), "A");
  EXPECT_EQ(joinedList({"A", "B"}), "A and B");
  EXPECT_EQ(joinedList({"A", "B", "C"}), "A, B, and C");
}

// After sh -c the word "quillmoor" becomes $0, so the path of root.sh is $1 and the hash $2. The
// hash is taken from the copy in the new folder, so changing the user's file after the copy has no
// effect. The exit status is saved before rm, which would overwrite $?.
TEST(TerminalCommandTest, TextIsFixed) {
  EXPECT_EQ(
      terminalCommand("Quillmoor's header", "/t/q-1/root.sh", "abc123", "/t/q-1"),
      "#!/bin/sh\n"
      "echo 'Quillmoor'\\''s header'\n"
      "echo\n"
      "sudo /bin/sh -c 'set -e; d=$(mktemp -d /private/tmp/quillmoor.XXXXXX); trap \"rm -rf "
      "\\\"\\$d\\\"\" EXIT; cp \"$1\" \"$d/root.sh\"; [ \"$(/usr/bin/shasum -a 256 < "
      "\"$d/root.sh\" | cut -c1-64)\" = \"$2\" ] || { echo \"The setup script was changed after "
      "Quillmoor wrote it.\"; exit 1; }; /bin/sh \"$d/root.sh\"' quillmoor '/t/q-1/root.sh' "
      "abc123\n"
      "status=$?\n"
      "rm -rf '/t/q-1'\n"
      "echo\n"
      "if [ $status -eq 0 ]; then echo \"Done. You can close this window.\"; else echo "
      "\"Stopped; see above.\"; fi");
}

// The command runs root.sh only when its copy has the hash the app wrote
// down: run here with stand-ins for sudo (runs the rest as is) and mktemp.
TEST(TerminalCommandTest, RunsTheScriptOnlyWithItsHash) {
  std::string root = ::testing::TempDir() + "terminal_command.XXXXXX";
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  const std::string bin = root + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(root + "/q");
  auto write = [](const std::string& path, const std::string& text, int mode) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
  };
  write(bin + "/sudo", "#!/bin/sh\nexec \"$@\"\n", 0755);
  write(bin + "/mktemp", "#!/bin/sh\nd=" + root + "/rootcopy; mkdir \"$d\" && echo \"$d\"\n", 0755);
  // Leaves a file behind as the sign that it ran.
  const std::string script = "echo ran as root > " + root + "/ran";
  // Always the hash of the unchanged text, so the second round's file no longer matches it.
  const std::string hash = hexEncode(sha256(script));
  for (bool tampered : {false, true}) {
    SCOPED_TRACE(tampered);
    // The command deletes this folder in each round, so it has to be made again.
    std::filesystem::create_directories(root + "/q");
    write(root + "/q/root.sh", tampered ? script + "; echo extra" : script, 0600);
    std::string command = terminalCommand("Header", root + "/q/root.sh", hash, root + "/q");
    // macOS keeps shasum in /usr/bin; Debian too, from perl.
    RunOutput out = run(std::chrono::seconds(10), "", "/usr/bin/env",
                        {"PATH=" + bin + ":/usr/bin:/bin", "/bin/sh", "-c", command});
    // Both branches of the command end in an echo, so a refused script still leaves exit status 0.
    // Only the closing message and the absent "ran" file tell the two rounds apart.
    ASSERT_TRUE(out.status) << out.status.error().message();
    EXPECT_EQ(std::filesystem::exists(root + "/ran"), !tampered);
    EXPECT_NE(out.output.str().find(tampered ? "Stopped; see above."
                                             : "Done. You can close this window."),
              std::string::npos)
        << out.output.str();
    EXPECT_FALSE(std::filesystem::exists(root + "/q")) << "the folder is removed";
    EXPECT_FALSE(std::filesystem::exists(root + "/rootcopy"));
    // Without this the second round would find the first round's sign.
    std::filesystem::remove(root + "/ran");
  }
  std::filesystem::remove_all(root);
}

// The setup on a simulated Mac whose installed tree lies in a folder of its
// own.
class SudoSetupTest : public testing::SimMac {
 protected:
  void SetUp() override {
    root_ = ::testing::TempDir() + "sudo_setup.XXXXXX";
    ASSERT_NE(::mkdtemp(root_.data()), nullptr);
    // The folders forRoot's paths point into, plus the helpers and the temporary folder given to
    // SudoSetup. The files themselves are left to each test, so a Mac starts with nothing
    // installed.
    for (const char* dir :
         {"/etc/pam.d", "/etc/quillmoor", "/usr/local/libexec/quillmoor", "/Helpers", "/tmp"}) {
      std::filesystem::create_directories(root_ + dir);
    }
    paths_ = SudoPaths::forRoot(root_, root_ + "/Helpers");
  }
  // The setup goes first, since it holds a reference to the model and is hooked into its refresh.
  void TearDown() override {
    setup_.reset();
    model_.reset();
    std::filesystem::remove_all(root_);
  }
  // Built on first use, because the constructor already reads the state: a test can write its
  // files first and have them seen.
  SudoSetup& setup() {
    if (!setup_) {
      setup_ = std::make_unique<SudoSetup>(model(), loop_, system_, signer_, paths_, "o'brien",
                                           root_ + "/tmp", "1.0");
    }
    return *setup_;
  }
  // The mode is set with chmod so that the process's umask can't take bits away from it.
  void write(const std::string& path, const std::string& text, int mode = 0644) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
  }
  // A missing file reads as empty text, so a comparison fails instead of the test crashing.
  std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Uses the paths under root_, unlike kLine, whose real paths would not be an exact line for this
  // tree.
  std::string line() {
    return "auth sufficient " + paths_.pamModule + " " + paths_.installedChecker + "\n";
  }
  // Two phones paired and confirmed, each with an entry in the approvers
  // file, and the exact PAM line.
  void installedForAll() {
    storePassword(testing::kAccountPassword, std::vector<TrustedDevice>{});
    connected();
    pairPhone("ADA-PHONE", "Ada's iPhone");
    pairPhone("BOB-PHONE", "Bob's iPhone");
    write(paths_.pamFile, line());
    std::vector<Approver> entries;
    // Entries are made from the model's own devices, so ids and keys match and the state starts as
    // on.
    for (const MacDevice& d : model().devices()) entries.push_back(entry(d));
    write(paths_.approversFile, approvers(entries));
  }
  // Leaves out the runs that only ask the installed checker for its version. Returns copies, so
  // later runs don't disturb them.
  std::vector<SimSudoSystem::Run> administratorRuns() {
    std::vector<SimSudoSystem::Run> out;
    for (const auto& r : system_.runs()) {
      if (r.program == SudoSetup::kOsascript) out.push_back(r);
    }
    return out;
  }

  std::string root_;
  SudoPaths paths_;
  SimSudoSystem system_;
  SimSigner signer_;
  // Declared after the system and the signer it refers to, so it is destroyed before them.
  std::unique_ptr<SudoSetup> setup_;
};

TEST_F(SudoSetupTest, StateFollowsTheFilesOnEveryRefresh) {
  installedForAll();
  setup();
  model().refresh();
  EXPECT_EQ(setup().sudoApprovals().kind, Kind::kOn);
  // Paired after the approvers file was written, so no entry stands for it.
  pairPhone("CY-PHONE", "Cy's iPhone");
  model().refresh();
  EXPECT_EQ(setup().sudoApprovals(), (SudoApprovals{Kind::kOutdated, "Cy's iPhone"}));
  // Cy never had an entry and leaves nothing behind; Ada's entry stays in the file and is now the
  // stale one.
  model().removeDevice("CY-PHONE");
  model().removeDevice("ADA-PHONE");
  model().refresh();
  EXPECT_EQ(setup().sudoApprovals(), (SudoApprovals{Kind::kStale, "Ada's iPhone"}));
  std::filesystem::remove(paths_.approversFile);
  model().refresh();
  EXPECT_EQ(setup().sudoApprovals().kind, Kind::kLineLeftOver);
  std::filesystem::remove(paths_.pamFile);
  model().refresh();
  EXPECT_EQ(setup().sudoApprovals().kind, Kind::kOff);
}

TEST_F(SudoSetupTest, InstalledCheckerVersionIsReadOffTheMainThreadWithATimeLimit) {
  installedForAll();
  // Answers only to "version", and with a blank and a newline around the number, so the expected
  // "0.9" shows that the output is trimmed.
  write(paths_.installedChecker, "#!/bin/sh\n[ \"$1\" = version ] && printf ' 0.9\\n'\n", 0755);
  setup();
  model().refresh();
  // The refresh only starts the read; its result and the new state are there once the loop has run
  // dry.
  loop_.runUntilIdle();
  EXPECT_EQ(setup().installedCheckerVersion(), "0.9");
  EXPECT_TRUE(setup().installedCheckerDate());
  // Both phones match, so the difference between 0.9 and the app's "1.0" is what decides.
  EXPECT_EQ(setup().sudoApprovals().kind, Kind::kOtherVersion);
  ASSERT_EQ(system_.runs().size(), 1u);
  EXPECT_EQ(system_.runs()[0].args, std::vector<std::string>{"version"});
  EXPECT_EQ(system_.runs()[0].timeout, SudoSetup::kVersionTimeout);

  // Read again only when the file changes; a checker that fails gives no
  // version, and with matching phones the state is on.
  model().refresh();
  loop_.runUntilIdle();
  EXPECT_EQ(system_.runs().size(), 1u);
  write(paths_.installedChecker, "#!/bin/sh\nexit 3\n", 0755);
  // Sets the modification time to a fixed old value and leaves the access time alone. Two quick
  // writes could otherwise carry the same date, and the change would go unnoticed.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, paths_.installedChecker.c_str(), times, 0), 0);
  model().refresh();
  loop_.runUntilIdle();
  EXPECT_EQ(system_.runs().size(), 2u);
  EXPECT_FALSE(setup().installedCheckerVersion());
  EXPECT_EQ(setup().sudoApprovals().kind, Kind::kOn);
}

TEST_F(SudoSetupTest, FirstTurnOnOpensTerminalWithTheScriptAndAsk) {
  storePassword(testing::kAccountPassword, std::vector<TrustedDevice>{});
  connected();
  pairPhone("ADA-PHONE", "Ada's iPhone");
  // No PAM file was written, so the line has to be added, and that goes through Terminal without
  // any administrator prompt.
  EXPECT_EQ(run(setup().setSudoApprovals(true)), std::nullopt);
  EXPECT_TRUE(administratorRuns().empty());
  ASSERT_EQ(system_.openedInTerminal().size(), 1u);
  const std::string command = system_.openedInTerminal()[0];
  const std::string folder = std::filesystem::path(command).parent_path();
  EXPECT_TRUE(folder.starts_with(root_ + "/tmp/quillmoor-")) << folder;
  EXPECT_EQ(std::filesystem::path(command).filename(), "Quillmoor.command");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(command.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The model is passed as a parameter and not captured: a coroutine keeps its parameters in its
  // own frame, while captures live in the lambda object. An empty string stands for a failed list
  // and stops the test below.
  const std::string listed = run([](AppModel& m) -> Task<std::string> {
    Result<Approvers> list = co_await m.approversList();
    co_return list ? list->toJSON() : std::string();
  }(model()));
  ASSERT_FALSE(listed.empty());
  SetupScriptInput in{.paths = paths_,
                      .teamIdentifier = *signer_.teamIdentifier,
                      .codeHashes = *signer_.hashes,
                      .approversJSON = listed,
                      .userName = "o'brien",
                      .ask = true};
  const std::string script = read(folder + "/root.sh");
  // Compared with the script built from the same inputs, so the approvers list must be the one the
  // model gives at this moment.
  EXPECT_EQ(script, setupScript(in));
  EXPECT_TRUE(script.ends_with(" --ask"));
  // The hash is computed from root.sh as it lies on disk, the same bytes the command will check.
  EXPECT_EQ(read(command),
            terminalCommand("Quillmoor turns on sudo approvals. sudo asks for your Mac password, "
                            "then which iPhones to trust.",
                            folder + "/root.sh", hexEncode(sha256(script)), folder));
  EXPECT_EQ(lastLog(), "Finish turning on sudo approvals in Terminal");
}

// The line is already exact, so sudo_local need not change and osascript is enough. The script
// goes without "--ask", because the prompt itself names every phone with its key's fingerprint, in
// the order of the model's devices.
TEST_F(SudoSetupTest, UpdateWithTheLineAsksForTheAdministratorPassword) {
  installedForAll();
  EXPECT_EQ(run(setup().setSudoApprovals(true)), std::nullopt);
  EXPECT_TRUE(system_.openedInTerminal().empty());
  auto runs = administratorRuns();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].args.size(), 8u);
  EXPECT_FALSE(runs[0].args[6].ends_with("--ask"));
  EXPECT_NE(runs[0].args[6].find("SUDO_USER='o'\\''brien'"), std::string::npos);
  const auto& d = model().devices();
  EXPECT_EQ(runs[0].args[7],
            "Quillmoor needs an administrator's password to let sudo wait for Ada's iPhone (key " +
                keyFingerprint(d[0].publicKey) + ") and Bob's iPhone (key " +
                keyFingerprint(d[1].publicKey) + ").");
  EXPECT_EQ(lastLog(), "sudo approvals are on");
}

TEST_F(SudoSetupTest, TurningOnFailures) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::optional<std::string> want;
    std::string log;  // the newest log line afterwards
  };
  // `want` is the returned message, where "" means a cancelled prompt. An empty `log` means that
  // nothing may be added to the log: refusals before the prompt and a cancelled prompt stay out of
  // it, while a failed run is logged.
  const Case cases[] = {
      {"unsigned", [&] { signer_.teamIdentifier.reset(); },
       "This copy of Quillmoor isn't signed, so it can't set up sudo.", ""},
      {"files changed", [&] { signer_.hashes.reset(); },
       "Quillmoor's files were changed. Download it again.", ""},
      {"no confirmed phone",
       [&] {
         model().removeDevice("ADA-PHONE");
         model().removeDevice("BOB-PHONE");
       },
       "No paired iPhone is confirmed on this Mac yet.", ""},
      {"cancelled",
       [&] {
         system_.answerAdministrator(
             {.exitStatus = 1, .err = "execution error: User canceled. (-128)\n"});
       },
       "", ""},
      {"root command fails",
       [&] {
         system_.answerAdministrator(
             {.exitStatus = 1, .err = "0:94: execution error: error: pam-probe failed (1)\n"});
       },
       "error: pam-probe failed", "Couldn't change sudo approvals: error: pam-probe failed"},
      {"osascript does not start",
       [&] { system_.answerAdministrator({.startError = "no osascript"}); }, "no osascript",
       "Couldn't change sudo approvals: no osascript"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Called by hand to give each case a new model and a new tree; the test framework still calls
    // TearDown once more after the last case.
    TearDown();
    SetUp();
    // The signer and the system are members that outlive TearDown, so what the previous case
    // arranged has to be undone here.
    signer_ = SimSigner();
    system_.answerAdministrator({});
    installedForAll();
    setup();
    // Comes after the phones are paired, because one case removes them again.
    c.arrange();
    // Counted after arranging, so that entries made by removing phones aren't taken for the
    // setup's own.
    const size_t logSize = model().log().size();
    EXPECT_EQ(run(setup().setSudoApprovals(true)), c.want);
    EXPECT_TRUE(system_.openedInTerminal().empty());
    if (c.log.empty()) {
      EXPECT_EQ(model().log().size(), logSize) << lastLog();
    } else {
      EXPECT_EQ(lastLog(), c.log);
      EXPECT_TRUE(model().log().front().isError);
    }
  }
}

TEST_F(SudoSetupTest, TurningOffOnAProtectedFileLeavesTheLineToTerminal) {
  installedForAll();
  setup();
  model().refresh();
  ASSERT_EQ(setup().sudoApprovals().kind, Kind::kOn);
  // disable-sudo may not touch sudo_local: it removes only the approvers.
  std::filesystem::remove(paths_.approversFile);
  EXPECT_EQ(run(setup().setSudoApprovals(false)), std::nullopt);
  auto runs = administratorRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args[6], paths_.installedChecker + " disable-sudo");
  EXPECT_EQ(runs[0].args[7],
            "Quillmoor needs an administrator's password to stop sudo from waiting for your "
            "iPhone.");
  // The state was read again after the run: the approvers are gone and the line is still there.
  EXPECT_EQ(setup().sudoApprovals().kind, Kind::kLineLeftOver);
  ASSERT_GE(model().log().size(), 2u);
  // The log is newest first, so the message about the remaining line was added after this one.
  EXPECT_EQ(model().log()[1].text, "sudo approvals are off");
  EXPECT_TRUE(model().log()[0].text.starts_with("A line stays in /etc/pam.d/sudo_local"));

  EXPECT_EQ(setup().removeSudoLineInTerminal(), std::nullopt);
  ASSERT_EQ(system_.openedInTerminal().size(), 1u);
  const std::string folder =
      std::filesystem::path(system_.openedInTerminal()[0]).parent_path().string();
  // The same command as in the administrator run, this time started from Terminal, which may
  // change the PAM file.
  EXPECT_EQ(read(folder + "/root.sh"), paths_.installedChecker + " disable-sudo");
  EXPECT_NE(read(system_.openedInTerminal()[0])
                .find("echo 'Quillmoor takes its line out of /etc/pam.d/sudo_local. sudo asks "
                      "for your Mac password.'"),
            std::string::npos);
  EXPECT_EQ(lastLog(), "Finish removing the line in Terminal");
}

TEST_F(SudoSetupTest, TerminalFilesThatCannotBeWritten) {
  storePassword(testing::kAccountPassword, std::vector<TrustedDevice>{});
  connected();
  pairPhone("ADA-PHONE", "Ada's iPhone");
  // Without its parent folder the private folder can't be made, so the setup fails before anything
  // is opened.
  std::filesystem::remove_all(root_ + "/tmp");
  std::optional<std::string> message = run(setup().setSudoApprovals(true));
  ASSERT_TRUE(message);
  // Only the two ends are fixed; the system's own error text stands between the brackets.
  EXPECT_TRUE(message->starts_with("Couldn't prepare the Terminal command (")) << *message;
  EXPECT_TRUE(message->ends_with(").")) << *message;
  EXPECT_TRUE(system_.openedInTerminal().empty());
}

TEST_F(SudoSetupTest, HelperPrograms) {
  EXPECT_FALSE(setup().hasHelperPrograms());
  write(paths_.helper("quillmoor-agent"), "", 0644);
  EXPECT_FALSE(setup().hasHelperPrograms());
  ::chmod(paths_.helper("quillmoor-agent").c_str(), 0755);
  // The executable bit alone makes the difference. The checker is enough for a yes: the other two
  // helpers are still absent here.
  EXPECT_TRUE(setup().hasHelperPrograms());
}

}  // namespace
}  // namespace qm::mac
