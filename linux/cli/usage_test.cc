/*
 * Checks the rendered help text twice: against the full expected literal, and by measuring where
 * the second column begins in each block of rows. The measuring finds rows by line number, so
 * adding or removing a row means changing the literal, the line count and the ranges in the table
 * together.
 */
#include "linux/cli/usage.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace qm {
namespace {

// getline drops the newlines and yields no empty entry after a final one, so 22 lines that each
// end in a newline give 22 entries.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(UsageTest, WholeText) {
  EXPECT_EQ(usage(),
            "quillmoor-agent: unlock this computer with Face ID on your iPhone.\n"
            "\n"
            "Usage:\n"
            "  quillmoor-agent install-service         Install and start the systemd user service\n"
            "  quillmoor-agent set-password [--stdin]  Save your login password, encrypted to "
            "your iPhone (Omarchy lock screen)\n"
            "  quillmoor-agent forget-password         Remove the saved password\n"
            "  quillmoor-agent pair                    Show a QR code to pair your iPhone\n"
            "  quillmoor-agent status                  Show the connection, lock screen and "
            "paired iPhones\n"
            "  quillmoor-agent unpair <name-or-id>     Remove a paired iPhone\n"
            "  quillmoor-agent set-relay <url>         Connect through another relay (or "
            "\"default\"); pair your iPhones again\n"
            "  quillmoor-agent run                     Run the agent in the foreground (what the "
            "service does)\n"
            "\n"
            "Approve sudo and polkit prompts on your iPhone (they fall back to the password if "
            "you don't):\n"
            "  sudo quillmoor-agent enable-sudo                       Install the checker, trust "
            "the paired iPhones, add the PAM lines\n"
            "  sudo quillmoor-agent disable-sudo                      Undo that\n"
            "  quillmoor-agent set-wait 30s|1m|5m|15m|until-answered  How long they wait for your "
            "iPhone (press Enter to type your password sooner)\n"
            "  quillmoor-agent pam [--timeout 30s]                    The checker PAM runs as "
            "root (not for direct use)\n"
            "\n"
            "Environment:\n"
            "  QUILLMOOR_SCREEN=omarchy|hyprlock|logind|fake  Force a lock screen backend\n"
            "  QUILLMOOR_RELAY=<url>                          Use another relay (testing)\n"
            "  QUILLMOOR_CONFIG_DIR=<dir>                     Keep state somewhere else "
            "(testing)\n");
}

// The column where each row's description starts, counted from 0, checked
// independently of the literal above.
TEST(UsageTest, SecondColumn) {
  std::vector<std::string> lines = splitLines(usage());
  // Fatal on a mismatch, because the loop below indexes up to lines[21].
  ASSERT_EQ(lines.size(), 22u);
  struct Case {
    size_t first, last;  // line numbers, from 1
    // The longest first cell of the block plus two spaces. In the first block that is the
    // set-password row: 2 of indent, 15 for the program's name, a space and 22 for "set-password
    // [--stdin]" make 40, so the descriptions start at 42.
    size_t column;
  } cases[] = {{4, 11, 42}, {14, 17, 57}, {20, 22, 49}};
  for (const Case& c : cases) {
    for (size_t n = c.first; n <= c.last; ++n) {
      // Adds the line number to a failure's message, since the same checks run for many rows.
      SCOPED_TRACE("line " + std::to_string(n));
      const std::string& line = lines[n - 1];
      ASSERT_EQ(line.compare(0, 2, "  "), 0);
      // A deeper indent would be taken for the padding by the search below.
      ASSERT_NE(line[2], ' ');
      // First cells hold single spaces only, so the first double space after
      // the indent is the padding.
      size_t gap = line.find("  ", 2);
      ASSERT_NE(gap, std::string::npos);
      // Skips the whole run of spaces from the gap on, so short cells with wide padding are
      // measured like the longest one.
      EXPECT_EQ(line.find_first_not_of(' ', gap), c.column);
    }
  }
  // A tab left over would mean a row that was never aligned.
  EXPECT_EQ(usage().find('\t'), std::string::npos);
  EXPECT_EQ(usage().back(), '\n');
}

}  // namespace
}  // namespace qm
