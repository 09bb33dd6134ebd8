/*
 * Checks the PAM text edits with tables of input and expected output, using the macOS line as the
 * line to add. The cases for adding also use the other two edits: the result must be found by
 * hasPAMLine, and removePAMLines must undo it.
 */
#include "linux/cli/pam_config.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

// Copied into a std::string because the tables build their texts with +, which a string_view
// doesn't offer.
const std::string kLine = std::string(kMacPAMLine);
const std::string kMarker = std::string(kPAMMarker);

// Only spacing may differ. A commented-out line, one without the checker's path, or one with
// "required" for "sufficient" is a different line, and must not pass for the installed one.
TEST(PAMLineTest, HasPAMLineIgnoresSpacing) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"", false},
      {kLine + "\n", true},
      {"# c\n  auth sufficient\t/usr/local/lib/pam/pam_quillmoor.so.2   "
       "/usr/local/libexec/quillmoor/quillmoor-agent  \n",
       true},
      {"#" + kLine + "\n", false},
      {"auth sufficient /usr/local/lib/pam/pam_quillmoor.so.2\n", false},
      {"auth required /usr/local/lib/pam/pam_quillmoor.so.2 "
       "/usr/local/libexec/quillmoor/quillmoor-agent\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hasPAMLine(c.text, kLine), c.want);
  }
}

// Lines are recognised by the module's or the checker's name, whatever else they hold, so a line
// with another module but our checker goes as well. Text without such lines must come back byte
// for byte.
TEST(PAMLineTest, RemovePAMLines) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {"auth include common\n", "auth include common\n"},
      {kMarker + "\n" + kLine + "\nauth required pam_unix.so\n", "auth required pam_unix.so\n"},
      // A stale line for an older module path goes too.
      {"auth sufficient /opt/old/pam_quillmoor.so.1 /x\n# keep\n", "# keep\n"},
      {"auth sufficient pam_x.so /usr/local/libexec/quillmoor/quillmoor-agent", ""},
      // The marker only when it is the whole line.
      {" " + kMarker + "\n", " " + kMarker + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(removePAMLines(c.text), c.want);
  }
}

// Covers the place chosen: before the first active auth line, else after the leading comments. The
// last two cases start from text that already has a line of ours, and must end with exactly one.
TEST(PAMLineTest, AddPAMLine) {
  const std::string added = kMarker + "\n" + kLine + "\n";
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"missing sudo_local", std::string(kDefaultSudoLocal),
       std::string(kDefaultSudoLocal) + added},
      {"empty", "", added},
      {"comments without a newline", "# a\n# b", "# a\n# b\n" + added},
      {"before the first auth line after commented examples",
       "# sudo_local\n#auth sufficient pam_tid.so\n#auth x\nauth required pam_opendirectory.so\n",
       "# sudo_local\n#auth sufficient pam_tid.so\n#auth x\n" + added +
           "auth required pam_opendirectory.so\n"},
      {"optional -auth counts", "#%PAM-1.0\nsession x\n-auth optional pam_gnome_keyring.so\n",
       "#%PAM-1.0\nsession x\n" + added + "-auth optional pam_gnome_keyring.so\n"},
      {"@include of the auth stack", "#%PAM-1.0\n\n@include common-auth\n@include common-account\n",
       "#%PAM-1.0\n\n" + added + "@include common-auth\n@include common-account\n"},
      {"@include of another stack is not an auth line",
       "# top\naccount x\n@include common-account\n",
       "# top\n" + added + "account x\n@include common-account\n"},
      {"a stale line is replaced",
       "auth sufficient /old/pam_quillmoor.so.2 /old/quillmoor-agent\nauth required pam_unix.so\n",
       added + "auth required pam_unix.so\n"},
      {"again with the line in place", added + "auth required pam_unix.so\n",
       added + "auth required pam_unix.so\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = addPAMLine(c.text, kLine);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(hasPAMLine(got, kLine));
    // Taking the lines out again gives back what was there (less a newline
    // the original lacked at its end).
    if (c.text.ends_with('\n') && removePAMLines(c.text) == c.text) {
      // Reached only by texts that end in a newline and hold nothing of ours. The "stale" and
      // "again" cases are left out, since removal takes away more than was added.
      EXPECT_EQ(removePAMLines(got), c.text);
    }
  }
}

// The last case loses its final newline: the text ends in a comment line, and dropping that line
// drops the "\n" that joined it. "auth x\n" keeps its own, because the empty piece after it isn't
// a comment.
TEST(PAMLineTest, StripComments) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", ""},
      {"# a\n  # b\nauth x\n", "auth x\n"},
      {"# only\n#comments\n", ""},
      {"a\n\tb # not a comment\n# c", "a\n\tb # not a comment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(stripComments(c.text), c.want);
  }
}

}  // namespace
}  // namespace qm
