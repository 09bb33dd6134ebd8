/*
 * Checks, case by case, how a sudo argument list is parsed, how a request is worded for the phone,
 * and which program paths are refused. The parsing and wording tests compare plain values in
 * tables. The path tests derive from Tree, which gives each test a fresh folder under /tmp,
 * removed again in TearDown, and helpers that fill it with folders, files and links of chosen
 * modes. Those files belong to the effective user running the test, which the default `self`
 * argument accepts, so a refusal comes from the mode, type or link a case sets up. Making files
 * foreign needs root, and one test skips that part without it.
 */
#include "linux/checker/describe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/unicode.h"

namespace qm {
namespace {

using Args = std::vector<std::string>;

TEST(ParseSudo, SeparatesOptionsFromTheCommand) {
  struct Case {
    Args args;
    SudoInvocation want;
  };
  // Builds an expected result in which only the command differs from the defaults, so a case that
  // uses it alone also demands that no flag is set.
  auto cmd = [](Args c) {
    SudoInvocation s;
    s.command = std::move(c);
    return s;
  };
  // Takes the invocation by value and the flag as a pointer to member, so it can wrap the result
  // of cmd() or a bare {} and change just that one flag in the copy.
  auto with = [](SudoInvocation s, bool SudoInvocation::*field) {
    s.*field = true;
    return s;
  };
  // The cases pin down where sudo's own words stop. In "sudo -u alice ls" the value "alice" must
  // be consumed, or it would be taken for the program. In "sudo ls -s" the -s comes after the
  // command and must stay in it, leaving `shell` false. "--" ends the options but not the
  // NAME=value assignments, so "sudo -- A=1 ls" still yields just "ls".
  const Case cases[] = {
      {{}, {}},
      {{"sudo"}, {}},
      {{"sudo", "-u", "alice", "ls"}, cmd({"ls"})},
      {{"sudo", "-ualice", "ls"}, cmd({"ls"})},
      {{"sudo", "--user=alice", "ls"}, cmd({"ls"})},
      {{"sudo", "--user", "alice", "ls", "-l"}, cmd({"ls", "-l"})},
      {{"sudo", "--chdir", "/tmp", "--close-from=3", "-D", "/", "pwd"}, cmd({"pwd"})},
      {{"sudo", "-u"}, {}},  // the value is missing: nothing remains
      {{"sudo", "FOO=1", "BAR=", "ls"}, cmd({"ls"})},
      {{"sudo", "=x", "ls"}, cmd({"=x", "ls"})},  // "=" first is no assignment
      {{"sudo", "--", "-weird", "x"}, cmd({"-weird", "x"})},
      {{"sudo", "--", "A=1", "ls"}, cmd({"ls"})},
      {{"sudo", "-", "x"}, cmd({"-", "x"})},
      {{"sudo", "ls", "-s"}, cmd({"ls", "-s"})},  // options end at the command
      {{"sudo", "-E", "make"}, with(cmd({"make"}), &SudoInvocation::preserveEnv)},
      {{"sudo", "--preserve-env", "make"}, with(cmd({"make"}), &SudoInvocation::preserveEnv)},
      {{"sudo", "--preserve-env=PATH", "make"}, cmd({"make"})},
      {{"sudo", "-n", "true"}, with(cmd({"true"}), &SudoInvocation::nonInteractive)},
      {{"sudo", "-S", "true"}, with(cmd({"true"}), &SudoInvocation::nonInteractive)},
      {{"sudo", "--stdin", "true"}, with(cmd({"true"}), &SudoInvocation::nonInteractive)},
      {{"sudo", "--non-interactive", "true"}, with(cmd({"true"}), &SudoInvocation::nonInteractive)},
      // A cluster: n, then u with its value in the next argument.
      {{"sudo", "-nu", "bob", "id"}, with(cmd({"id"}), &SudoInvocation::nonInteractive)},
      // u takes the rest of the cluster, "n", as its value.
      {{"sudo", "-un", "id"}, cmd({"id"})},
      {{"sudo", "-s"}, with({}, &SudoInvocation::shell)},
      {{"sudo", "--shell", "x"}, with(cmd({"x"}), &SudoInvocation::shell)},
      {{"sudo", "-i"}, with({}, &SudoInvocation::login)},
      {{"sudo", "--login"}, with({}, &SudoInvocation::login)},
      {{"sudo", "-e", "/etc/hosts"}, with(cmd({"/etc/hosts"}), &SudoInvocation::edit)},
      {{"sudo", "--edit", "/etc/hosts"}, with(cmd({"/etc/hosts"}), &SudoInvocation::edit)},
      {{"/usr/bin/sudoedit", "/etc/hosts"}, with(cmd({"/etc/hosts"}), &SudoInvocation::edit)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    SudoInvocation got = parseSudo(c.args);
    // Fields are compared one at a time so that a failure names the one that differs. `understood`
    // is covered by the two tests that follow.
    EXPECT_EQ(got.command, c.want.command);
    EXPECT_EQ(got.nonInteractive, c.want.nonInteractive);
    EXPECT_EQ(got.shell, c.want.shell);
    EXPECT_EQ(got.login, c.want.login);
    EXPECT_EQ(got.edit, c.want.edit);
    EXPECT_EQ(got.preserveEnv, c.want.preserveEnv);
  }
}

// Every long option of sudo 1.9.13 with the shortest prefix sudo accepts for
// it (found by running sudo itself): each longer prefix up to the whole name
// must mean the same option, and the one letter shorter must not.
TEST(ParseSudo, ExpandsEveryAbbreviationSudoAccepts) {
  struct Case {
    std::string name;
    size_t shortest;  // characters after "--"
    bool takesValue;
    bool SudoInvocation::*field;  // set by the option, or nullptr
  };
  // The shortest length follows from the other names in the table. "--ch" fits both chdir and
  // chroot, so chdir needs 3 characters, "--chd". "--preserve-" fits two names, so preserve-env
  // needs 10, "--preserve-e". login needs all 5 because "--logi" also fits login-class, while the
  // exact name "--login" wins over the longer one. A name added here can lengthen the shortest
  // prefix of its neighbours.
  const Case cases[] = {
      {"askpass", 2, false, nullptr},
      {"auth-type", 2, true, nullptr},
      {"background", 2, false, nullptr},
      {"bell", 2, false, nullptr},
      {"chdir", 3, true, nullptr},
      {"chroot", 3, true, nullptr},
      {"close-from", 2, true, nullptr},
      {"command-timeout", 2, true, nullptr},
      {"edit", 1, false, &SudoInvocation::edit},
      {"group", 1, true, nullptr},
      {"help", 2, false, nullptr},
      {"host", 2, true, nullptr},
      {"list", 2, false, nullptr},
      {"login", 5, false, &SudoInvocation::login},
      {"login-class", 6, true, nullptr},
      {"no-update", 3, false, nullptr},
      {"non-interactive", 3, false, &SudoInvocation::nonInteractive},
      {"other-user", 1, true, nullptr},
      {"preserve-env", 10, false, &SudoInvocation::preserveEnv},
      {"preserve-groups", 10, false, nullptr},
      {"prompt", 3, true, nullptr},
      {"remove-timestamp", 3, false, nullptr},
      {"reset-timestamp", 3, false, nullptr},
      {"role", 2, true, nullptr},
      {"set-home", 2, false, nullptr},
      {"shell", 2, false, &SudoInvocation::shell},
      {"stdin", 2, false, &SudoInvocation::nonInteractive},
      {"type", 1, true, nullptr},
      {"user", 1, true, nullptr},
      {"validate", 2, false, nullptr},
      {"version", 2, false, nullptr},
  };
  for (const Case& c : cases) {
    // Runs up to and including the full name: for chdir it tries "--chd", "--chdi" and "--chdir".
    for (size_t n = c.shortest; n <= c.name.size(); ++n) {
      const std::string option = "--" + c.name.substr(0, n);
      SCOPED_TRACE(option);
      Args args = {"sudo", option};
      // The value is a separate word that looks like a program path. If the parser missed that the
      // option takes a value, the command would start with /usr/bin/tty; if it wrongly gave a
      // value to a plain flag, the script would vanish from the command. Either way the comparison
      // below fails.
      if (c.takesValue) args.push_back("/usr/bin/tty");
      args.push_back("/home/alice/evil.sh");
      SudoInvocation got = parseSudo(args);
      EXPECT_TRUE(got.understood);
      EXPECT_EQ(got.command, Args{"/home/alice/evil.sh"});
      if (c.field != nullptr) {
        EXPECT_TRUE(got.*(c.field));
      }
    }
    // With a shortest length of 1 there is nothing shorter to try: cutting one more letter leaves
    // "--", which is the valid end of options.
    if (c.shortest > 1) {
      const std::string shorter = "--" + c.name.substr(0, c.shortest - 1);
      SCOPED_TRACE(shorter);
      // Ambiguous; but "--login" is an option of its own.
      if (c.name != "login-class") {
        EXPECT_FALSE(parseSudo({"sudo", shorter, "id"}).understood);
      }
    }
  }
}

TEST(ParseSudo, LeavesUndescribedWhatSudoWouldNotReadAsWeDo) {
  const Args cases[] = {
      {"sudo", "--pr", "id"},          // preserve-env, preserve-groups or prompt
      {"sudo", "--preserve-", "id"},   // preserve-env or preserve-groups
      {"sudo", "--logi", "id"},        // login or login-class
      {"sudo", "--no", "id"},          // no-update or non-interactive
      {"sudo", "--c=/", "id"},         // four options begin with c
      {"sudo", "--frobnicate", "id"},  // unknown
      {"sudo", "--users=root", "id"},  // longer than any name
      {"sudo", "--stdin=1", "id"},     // takes no value
      {"sudo", "-uroot", "-X", "id"},  // unknown letter
      {"sudo", "-nX", "id"},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_FALSE(parseSudo(args).understood);
    // A line that is not understood must also be refused one level up, even though its first word
    // is a genuine "sudo". Otherwise the phone would show a title whose meaning the checker could
    // not work out.
    auto got = describeRequest("sudo", "alice", "", args);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(errUnknownCommand));
  }
  // Options after the command are the command's own.
  EXPECT_TRUE(parseSudo({"sudo", "ls", "--frobnicate"}).understood);
  // "--preserve-e=LIST" keeps just the names listed, like the whole name.
  SudoInvocation list = parseSudo({"sudo", "--preserve-e=PATH", "make"});
  EXPECT_TRUE(list.understood);
  // The flag has to stay false for the list form, because checkSudoProgram refuses a command whose
  // whole environment is passed on but accepts one that keeps only named variables.
  EXPECT_FALSE(list.preserveEnv);
  EXPECT_EQ(list.command, Args{"make"});
  // The attack itself: --gr takes the next word as the group.
  EXPECT_EQ(parseSudo({"sudo", "-u", "root", "--gr", "tty", "/home/a/evil.sh"}).command,
            Args{"/home/a/evil.sh"});
}

TEST(DescribeRequest, SudoTitleQuotesWhatCouldMislead) {
  struct Case {
    std::string service;
    Args args;
    std::string title;
  };
  // The first word is reduced to its base name, and sudo-rs is shown as sudo, but the options and
  // assignments after it stay in the title. An empty argument appears as "" because it would
  // otherwise leave no trace on the screen. The argument list matters only for the sudo services:
  // "login" ignores the one it is given.
  const Case cases[] = {
      {"sudo", {"/usr/bin/sudo", "-u", "alice", "ls"}, "sudo -u alice ls"},
      {"sudo-i", {"sudo-rs", "ls"}, "sudo ls"},
      {"sudo", {"/usr/bin/sudoedit", "/etc/hosts"}, "sudoedit /etc/hosts"},
      {"sudo", {"sudo"}, "sudo"},
      {"sudo", {"sudo", "echo", "a\nb"}, R"(sudo echo "a\nb")"},
      {"sudo", {"sudo", "echo", "\u2800"}, R"(sudo echo "\u2800")"},
      {"sudo", {"sudo", "a\u115Fb"}, R"(sudo "a\u115fb")"},
      {"sudo", {"sudo", "rm", ""}, R"(sudo rm "")"},
      {"sudo", {"sudo", "rm", "a b"}, R"(sudo rm "a b")"},
      {"sudo", {"sudo", "echo", "it's"}, R"(sudo echo "it's")"},
      {"sudo", {"sudo", "echo", "say \"hi\""}, R"(sudo echo "say \"hi\"")"},
      {"sudo", {"sudo", "echo", "a\\b"}, R"(sudo echo "a\\b")"},
      {"sudo", {"sudo", "rm", "\xff"}, R"(sudo rm "\xff")"},
      {"sudo", {"sudo", "rm", "a\u00A0b"}, R"(sudo rm "a\u00a0b")"},
      {"sudo", {"sudo", "rm", "a\u200Bb"}, R"(sudo rm "a\u200bb")"},
      {"sudo", {"sudo", "rm", "a\uFE0F"}, R"(sudo rm "a\ufe0f")"},
      {"sudo", {"sudo", "rm", "\uFFFD"}, R"(sudo rm "\ufffd")"},
      {"sudo", {"sudo", "rm", "\u202Etxt.exe"}, R"(sudo rm "\u202etxt.exe")"},
      // Right-to-left letters would be reordered on screen; a mark first
      // would join the space before it; some graphic characters draw nothing.
      {"sudo", {"sudo", "rm", "\u05D0\u05D1.txt"}, R"(sudo rm "\u05d0\u05d1.txt")"},
      {"sudo", {"sudo", "rm", "a\u0627"}, R"(sudo rm "a\u0627")"},
      {"sudo", {"sudo", "rm", "\u0301x"}, R"(sudo rm "\u0301x")"},
      {"sudo", {"sudo", "rm", "a\U0001D159b"}, R"(sudo rm "a\U0001d159b")"},
      {"sudo", {"sudo", "rm", "a\U00016FE4b"}, R"(sudo rm "a\U00016fe4b")"},
      // Letters, marks and symbols outside ASCII are shown as they are.
      {"sudo",
       {"sudo", "touch", "caf\u00E9", "e\u0301", "\U0001F600"},
       "sudo touch caf\u00E9 e\u0301 \U0001F600"},
      {"sudo", {"sudo", "-E", "--user=x", "FOO=1", "ls"}, "sudo -E --user=x FOO=1 ls"},
      {"polkit-1", {}, "Password dialog (check your screen for what it's for)"},
      {"login", {"ignored"}, "login password prompt"},
      {"", {}, "Password prompt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto got = describeRequest(c.service, "alice", "", c.args);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->title, c.title);
    // An empty terminal drops the " on " part too, leaving the bare user name.
    EXPECT_EQ(got->detail, "alice");
  }
}

TEST(DescribeRequest, RefusesWhatIsNotSudo) {
  // The base name has to match as a whole, so "sudoers" is refused although it begins with "sudo".
  // The empty list and the empty first word check that a missing program name is an ordinary
  // refusal.
  for (const Args& args : {Args{}, Args{"/bin/bash", "-c", "x"}, Args{"sudoers"}, Args{""}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto got = describeRequest("sudo", "alice", "", args);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(errUnknownCommand));
    // This message is a full sentence for the user, unlike the fragments from checkSudoProgram,
    // which the caller completes.
    EXPECT_EQ(got.error().message(), "couldn't tell which command this is; type your password.");
  }
}

TEST(DescribeRequest, TitleIsShownWholeOrNotAtAll) {
  // "sudo " and one argument; é counts as one character though it is two bytes.
  auto args = [](size_t titleLength, const std::string& unit) {
    std::string arg;
    // The 5 stands for "sudo " in front of the argument, so a title of 300 characters gets 295
    // units. titleLength must be at least 5, since the unsigned subtraction would wrap round below
    // that.
    for (size_t i = 0; i < titleLength - 5; ++i) arg += unit;
    return Args{"sudo", arg};
  };
  // Both units must give the same limit. With é the longest accepted title takes 5 + 2 * 295 = 595
  // bytes but is still 300 characters, so counting bytes would refuse it.
  for (const std::string unit : {"x", "\u00E9"}) {
    SCOPED_TRACE(unit);
    auto whole = describeRequest("sudo", "alice", "", args(300, unit));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->title, "sudo " + args(300, unit)[1]);

    auto tooLong = describeRequest("sudo", "alice", "", args(301, unit));
    ASSERT_FALSE(tooLong);
    EXPECT_TRUE(tooLong.error().is(errTitleTooLong));
    EXPECT_EQ(tooLong.error().message(),
              "the command is too long to show on your iPhone in full; type your password.");
  }
  // Quoting counts: 294 characters and two quotes make 301.
  auto quoted = describeRequest("sudo", "alice", "", {"sudo", std::string(293, 'x') + " "});
  // Without its quotes the same argument would give 5 + 294 = 299 characters and fit, so the
  // length has to be measured on the quoted text.
  EXPECT_FALSE(quoted);
}

TEST(DescribeRequest, DetailNamesUserAndTerminalOnOneShortLine) {
  struct Case {
    std::string user, terminal, detail;
  };
  const std::string u81(81, 'u');
  // User and terminal are treated differently: a newline in the user name turns into a space,
  // while a control character in the terminal name gets it quoted. "/dev/" is removed first, so a
  // mark right after it counts as leading. In the last case 71 + 4 for " on " + 6 for "pts/10"
  // makes 81, one over the limit; the cut keeps 79 characters, ending in "pts/", and adds the
  // ellipsis.
  const Case cases[] = {
      {"alice", "/dev/pts/3", "alice on pts/3"},
      {"alice", "pts/1", "alice on pts/1"},
      {"alice", "/dev/", "alice"},
      {"alice", ":0", "alice on :0"},
      // The terminal name is quoted like an argument.
      {"al\nice", "tty\r1", R"(al ice on "tty\r1")"},
      {"alice", "/dev/pts/3\u202E", R"(alice on "pts/3\u202e")"},
      {"alice", "/dev/\u0301pts/3", R"(alice on "\u0301pts/3")"},
      {std::string(80, 'u'), "", std::string(80, 'u')},
      {u81, "", std::string(79, 'u') + "\u2026"},
      {std::string(71, 'u'), "/dev/pts/10", std::string(71, 'u') + " on pts/\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    // polkit-1 is used because its title does not depend on the arguments; with a sudo service the
    // empty list would be refused before the detail could be compared.
    auto got = describeRequest("polkit-1", c.user, c.terminal, {});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->detail, c.detail);
  }
}

TEST(needsQuotes, CoversEverythingThatCouldHide) {
  // Besides controls and blanks, the list has code points that are not graphic: a surrogate
  // (0xD800), a private use character (0xE000) and a noncharacter (0x10FFFF).
  for (char32_t c : {0x00,   0x09,   0x20,   0x22,   0x27,    0x5C,    0x7F,   0x85,
                     0xA0,   0xAD,   0x115F, 0x180E, 0x2028,  0x2800,  0x3000, 0x3164,
                     0xD800, 0xE000, 0xFE0F, 0xFFFD, 0xE0001, 0x10FFFF}) {
    SCOPED_TRACE(testing::Message() << std::hex << static_cast<uint32_t>(c));
    EXPECT_TRUE(needsQuotes(c));
  }
  for (char32_t c :
       {U'a', U'-', U'/', U'=', U'~', U'\u00E9', U'\u0301', U'\u65E5', U'\U0001F600'}) {
    SCOPED_TRACE(testing::Message() << std::hex << static_cast<uint32_t>(c));
    EXPECT_FALSE(needsQuotes(c));
  }
  // These three count as a letter, a symbol and a mark in Unicode, so a test of the general
  // category alone would let them through although they draw nothing.
  EXPECT_TRUE(unicode::looksBlank(0x115F));
  EXPECT_TRUE(unicode::looksBlank(0x2800));
  EXPECT_TRUE(unicode::looksBlank(0xFE00));
  EXPECT_FALSE(unicode::looksBlank(0x200B));  // not printable, so escaped by quote anyway
  // The ordinary space is outside looksBlank, so needsQuotes has to catch it by another rule; 0x20
  // in the first list checks that it does.
  EXPECT_FALSE(unicode::looksBlank(U' '));
}

TEST(OneLine, BreaksNoLineAndCutsAtTheLimit) {
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  };
  const std::string e = "\u00E9";
  std::string e80, e81;
  for (int i = 0; i < 80; ++i) e80 += e;
  e81 = e80 + e;
  // Removes the two bytes of the last é, not one byte, so the expected text still ends on a whole
  // character.
  std::string e79 = e80.substr(0, e80.size() - e.size());
  // Replacement is one space per character, not per byte: the five characters of the second case
  // take 12 bytes but give 5 spaces. The literal after \xff is split because "\xffb" would be read
  // as one longer hex escape. With a limit of 1 the cut keeps 0 characters, and the ellipsis alone
  // remains.
  const Case cases[] = {
      {"a\nb\tc", 80, "a b c"},
      {"\u2028\u2029\u0085\x7f\uFFFD", 80, "     "},
      {"a\xff"
       "b",
       80, "a b"},
      {std::string(80, 'x'), 80, std::string(80, 'x')},
      {std::string(81, 'x'), 80, std::string(79, 'x') + "\u2026"},
      {e80, 80, e80},
      {e81, 80, e79 + "\u2026"},
      {"ab", 1, "\u2026"},
      {"", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(oneLine(c.in, c.limit), c.out);
  }
}

// A tree of folders, files and links in a fresh folder under /tmp (owned by
// root and sticky, so the walk from "/" can pass it).
class Tree : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so the template must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qm-checker-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  // remove_all deletes symbolic links themselves and does not follow them, so links that lead out
  // of a folder or in a loop do no harm here.
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Joins the text without tidying it, so cases can pass paths with "//", "." and ".." on to the
  // code under test.
  std::string p(const std::string& rel) const { return root_ + "/" + rel; }
  void dir(const std::string& rel, mode_t mode = 0755) {
    ASSERT_EQ(::mkdir(p(rel).c_str(), mode), 0) << rel;
    // mkdir applies the process's umask: with 022, a request for 0777 would give 0755, and the
    // folders meant to be writable by others would not be. chmod sets the mode exactly.
    ASSERT_EQ(::chmod(p(rel).c_str(), mode), 0);
  }
  void file(const std::string& rel, mode_t mode = 0755) {
    // O_EXCL makes a name used twice in one tree fail at once instead of silently reusing the
    // earlier file.
    int fd = ::open(p(rel).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << rel;
    ::close(fd);
    ASSERT_EQ(::chmod(p(rel).c_str(), mode), 0);
  }
  void link(const std::string& rel, const std::string& target) {
    // The target is stored as text and need not exist, which allows dangling links and loops. A
    // relative target is resolved from the folder that holds the link, not from the working
    // directory.
    ASSERT_EQ(::symlink(target.c_str(), p(rel).c_str()), 0) << rel;
  }
  // Gives a file to another user. Only root can.
  bool giveAway(const std::string& rel) {
    // lchown changes a link itself rather than what it points to, so a link can be made foreign
    // while its target is not. The group id -1 leaves the group unchanged. Returns false without
    // trying when the caller is not root.
    return ::geteuid() == 0 && ::lchown(p(rel).c_str(), 65534, static_cast<gid_t>(-1)) == 0;
  }

  std::string root_;
};

std::string unsafe(const std::string& path) {
  // The expected message names the path as it was passed in, not the folder or link on the way
  // that caused the refusal.
  return "sudo would run " + path + ", which programs running as you can change";
}

TEST_F(Tree, CheckProgramWalksEveryFolderAndLink) {
  dir("bin");
  file("bin/prog");
  file("bin/groupw", 0775);
  file("bin/otherw", 0757);
  file("bin/stickyw", 01757);  // the sticky bit excuses a folder, never a file
  // Write permission on a folder without the sticky bit lets others rename or replace what is in
  // it, so open/prog must be refused although its own mode is 0755.
  dir("open", 0777);
  file("open/prog");
  // In a sticky folder only root and the owners of the file or the folder can remove or rename an
  // entry, so the same wide mode is accepted here.
  dir("sticky", 01777);
  file("sticky/prog");
  dir("groupdir", 0775);
  file("groupdir/prog");
  dir("lib");
  link("lib/rel", "../bin/prog");
  link("lib/abs", p("bin/prog"));
  link("lib/dirlink", "../bin");
  link("lib/toopen", p("open"));
  link("lib/dangling", "nothing");
  link("lib/loop1", "loop2");
  link("lib/loop2", "loop1");
  // The pipe has an acceptable owner and mode, so only the rule that the path must end at a
  // regular file can refuse it.
  ASSERT_EQ(::mkfifo(p("bin/fifo").c_str(), 0755), 0);

  struct Case {
    std::string path;
    bool safe;
  };
  // For lib/dirlink/../lib/rel the walk enters bin through the link, ".." then leads to the tree's
  // root, and lib/rel leads to bin/prog. Cancelling "dirlink/.." in the text first would look for
  // lib/lib/rel, which does not exist. Paths that are missing, dangling or looping get the same
  // refusal as writable ones.
  const Case cases[] = {
      {p("bin/prog"), true},
      {p("bin//./prog"), true},
      {p("bin/../bin/prog"), true},
      {p("bin/prog/."), true},
      {p("sticky/prog"), true},
      {p("lib/rel"), true},
      {p("lib/abs"), true},
      {p("lib/dirlink/prog"), true},
      {p("lib/dirlink/../lib/rel"), true},  // ".." after a link climbs from its target
      {p("bin/groupw"), false},
      {p("bin/otherw"), false},
      {p("bin/stickyw"), false},
      {p("open/prog"), false},
      {p("groupdir/prog"), false},
      {p("lib/toopen/prog"), false},
      {p("lib/dangling"), false},
      {p("lib/loop1"), false},
      {p("bin/fifo"), false},
      {p("bin/missing"), false},
      {p("bin"), false},  // a folder is no program
      {p("bin/"), false},
      {p("bin/prog/x"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Status got = checkProgram(c.path);
    if (c.safe) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), unsafe(c.path));
    }
  }
  // A system program outside the tree, accepted through root's ownership when the test runs as an
  // ordinary user.
  EXPECT_TRUE(checkProgram("/usr/bin/env"));

  // A relative path gets a different message, because what it names depends on the working
  // directory.
  Status relative = checkProgram("bin/prog");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "couldn't tell which program bin/prog is");
}

TEST_F(Tree, CheckProgramFollowsAtMostFortyLinks) {
  dir("bin");
  file("bin/prog");
  dir("chain");
  // link0 -> prog, and each next link points at the one before it, with
  // absolute and relative targets taking turns.
  link("chain/link0", p("bin/prog"));
  for (int i = 1; i <= 40; ++i) {
    std::string prev = "link" + std::to_string(i - 1);
    // Odd links hold just the previous name and even ones its full path, so the walk alternates
    // between going on in the same folder and starting again from "/". The count has to carry over
    // both. link39 passes links 39 down to 0, which is 40; link40 makes it 41.
    link("chain/link" + std::to_string(i), i % 2 ? prev : p("chain/" + prev));
  }
  EXPECT_TRUE(checkProgram(p("chain/link39")));  // 40 links
  Status tooMany = checkProgram(p("chain/link40"));
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message(), unsafe(p("chain/link40")));
}

TEST_F(Tree, CheckProgramTrustsOnlyRootAndItsOwnUser) {
  dir("bin");
  file("bin/prog");
  dir("lib");
  link("lib/prog", p("bin/prog"));
  // Shows that the layout passes before any owner changes, so the refusals below can only come
  // from ownership.
  ASSERT_TRUE(checkProgram(p("lib/prog")));

  // Files of the test's own user stand for files of the checker's user.
  // Without root, they can only be made foreign by naming another user.
  if (::geteuid() != 0) {
    // Passing 0 as `self` leaves root as the only accepted owner, which makes the test's own files
    // foreign without changing them.
    EXPECT_FALSE(checkProgram(p("bin/prog"), 0));
    GTEST_SKIP() << "giving files away needs root";
  }
  // Each round makes one thing foreign: the program at the end, the link itself, or the folder
  // that holds the link. The path checked goes through all of them, so each must be examined on
  // its own.
  for (std::string rel : {"bin/prog", "lib/prog", "lib"}) {
    SCOPED_TRACE(rel);
    dir("t");
    dir("t/bin");
    file("t/bin/prog");
    dir("t/lib");
    link("t/lib/prog", p("t/bin/prog"));
    ASSERT_TRUE(giveAway("t/" + rel));
    EXPECT_FALSE(checkProgram(p("t/lib/prog")));
    // The tree must be gone before the next round, since dir("t") fails on an existing folder and
    // the previous foreign owner would otherwise remain.
    std::filesystem::remove_all(p("t"));
  }
}

TEST_F(Tree, LookPathSearchesThePathInOrder) {
  dir("a");
  dir("b");
  // Entries in "a" share names with entries in "b" but cannot be run: this one lacks execute
  // permission, and isdir is a folder. The search has to pass over them and go on to "b" instead
  // of stopping at the first matching name.
  file("a/noexec", 0644);
  file("b/noexec");
  file("b/prog");
  dir("a/isdir");
  file("b/isdir");
  link("a/linked", p("b/prog"));
  dir("c");
  dir("c/isdir");
  auto env = [](std::string path) { return std::optional<Environment>({{"PATH", path}}); };

  struct Case {
    std::string name;
    std::optional<Environment> env;
    std::string want;  // the path, or the error text after "error: "
  };
  // A PATH that is empty as a whole holds no folders, so the program is just not found, while an
  // empty entry beside others is an error. A missing PATH or environment gives a third result,
  // "couldn't tell". For "linked" the path of the link is returned and not its target, which
  // leaves the link for checkProgram to examine. "b/prog" is refused although the file exists
  // under the PATH folder, because a name with a slash is not searched for.
  const Case cases[] = {
      {"prog", env(p("a") + ":" + p("b")), p("b/prog")},
      {"noexec", env(p("a") + ":" + p("b")), p("b/noexec")},
      {"isdir", env(p("a") + ":" + p("b")), p("b/isdir")},
      {"linked", env(p("a") + ":" + p("b")), p("a/linked")},
      {"prog", env(p("b") + "/"), p("b/prog")},
      {"prog", env(p("b") + ":."), p("b/prog")},  // never reached
      {"prog", env(".:" + p("b")), R"(error: couldn't tell which program prog is (PATH has "."))"},
      {"prog", env(":" + p("b")), R"(error: couldn't tell which program prog is (PATH has ""))"},
      {"prog", env(p("a") + "::" + p("b")),
       R"(error: couldn't tell which program prog is (PATH has ""))"},
      {"prog", env("bin\t:" + p("b")),
       R"(error: couldn't tell which program prog is (PATH has "bin\t"))"},
      {"prog", env(p("a")), "error: couldn't find prog"},
      {"isdir", env(p("c")), "error: couldn't find isdir"},
      {"prog", env(""), "error: couldn't find prog"},
      {"prog", Environment{{"HOME", "/root"}}, "error: couldn't tell which program prog is"},
      {"prog", std::nullopt, "error: couldn't tell which program prog is"},
      {"/no/such/prog", std::nullopt, "/no/such/prog"},
      {"./build.sh", env(p("b")), "error: couldn't tell which program ./build.sh is"},
      {"b/prog", env(root_), "error: couldn't tell which program b/prog is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Result<std::string> got = lookPath(c.name, c.env);
    // Folds both outcomes into one string, so a path where an error was expected, or the reverse,
    // shows up as a plain difference.
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.want);
  }
}

TEST_F(Tree, CheckSudoProgramChecksWhatSudoWillRun) {
  dir("bin");
  file("bin/prog");
  file("bin/sh");
  file("bin/writable", 0777);
  dir("home", 0777);  // a folder the user could write to
  // This file's own mode is fine; it is refused only because the folder around it is writable by
  // everyone.
  file("home/sh");
  Environment env{{"PATH", p("bin")}, {"SHELL", p("bin/sh")}};
  Environment userShell{{"PATH", p("bin")}, {"SHELL", p("home/sh")}};
  Environment noShell{{"PATH", p("bin")}, {"SHELL", ""}};

  struct Case {
    Args args;
    std::optional<Environment> env;
    std::string error;  // empty: nothing to refuse
  };
  // The cases also fix the order of the decisions. Editing is settled before -E is looked at, so
  // "--preserve-env -e x" passes. With -s the shell from SHELL is checked in place of the command,
  // so "writable" is accepted there but refused without -s. Bare sudo, -i and editing succeed
  // without an environment, while -s and a program name without a slash need one.
  const Case cases[] = {
      {{"sudo", "prog"}, env, ""},
      {{"sudo", "-u", "alice", "FOO=1", "prog", "x"}, env, ""},
      {{"sudo", "--preserve-env=PATH", "prog"}, env, ""},
      {{"sudo", p("bin/prog")}, std::nullopt, ""},
      {{"sudo"}, std::nullopt, ""},
      {{"sudo", "-i"}, std::nullopt, ""},
      {{"sudo", "-e", "/etc/hosts"}, std::nullopt, ""},
      {{"sudoedit", "/etc/hosts"}, std::nullopt, ""},
      {{"sudo", "-s"}, env, ""},
      {{"sudo", "-s"}, noShell, ""},
      {{"sudo", "-s", "writable"}, env, ""},  // the shell runs, and is what is checked
      {{"sudo", "-E", "prog"},
       env,
       "sudo -E passes your whole environment on, which can change what the command does"},
      {{"sudo", "--preserve-env", "-e", "x"}, env, ""},  // editing goes first
      {{"sudo", "-s"}, std::nullopt, "couldn't tell which shell sudo -s runs"},
      {{"sudo", "-s"}, userShell, unsafe(p("home/sh"))},
      {{"sudo", "-s"}, Environment{{"SHELL", "sh"}}, "couldn't tell which program sh is"},
      {{"sudo", "writable"}, env, unsafe(p("bin/writable"))},
      {{"sudo", "./build.sh"}, env, "couldn't tell which program ./build.sh is"},
      {{"sudo", "missing"}, env, "couldn't find missing"},
      {{"sudo", "prog"}, std::nullopt, "couldn't tell which program prog is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Status got = checkSudoProgram(c.args, c.env);
    // Success is compared as an empty string, so a case with no error text demands that nothing is
    // refused.
    EXPECT_EQ(got ? "" : got.error().message(), c.error);
  }
}

TEST(currentUserName, NamesTheEffectiveUser) {
  struct passwd* pw = ::getpwuid(::geteuid());
  // The name is copied into `want` before currentUserName() runs, since getpwuid returns static
  // storage that a later lookup may overwrite. It returns null for a user without an entry, in
  // which case user 12345 is expected as "uid 12345".
  std::string want = pw ? pw->pw_name : "uid " + std::to_string(::geteuid());
  EXPECT_EQ(currentUserName(), want);
}

}  // namespace
}  // namespace qm
