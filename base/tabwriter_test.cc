/*
 * Compares the complete output of alignTabs with expected strings, so that a missing or extra
 * space anywhere fails. One table runs with the default padding, and a second test passes the
 * padding explicitly. Each table row is traced by its name.
 */
#include "base/tabwriter.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(AlignTabsTest, Cases) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"empty", "", ""},
      {"no tabs pass through", "a b\n\n  c\n", "a b\n\n  c\n"},
      {"one row", "ab\tc\n", "ab  c\n"},
      {"block aligns to widest cell plus two", "a\tx\nabcd\ty\nab\tz\n",
       "a     x\nabcd  y\nab    z\n"},
      {"line without tab ends the block", "abcdef\tx\nplain\na\ty\n", "abcdef  x\nplain\na  y\n"},
      {"empty line ends the block", "abcdef\tx\n\na\ty\n", "abcdef  x\n\na  y\n"},
      {"empty first cell", "\tx\nab\ty\n", "    x\nab  y\n"},
      {"trailing tab", "ab\t\n", "ab  \n"},
      {"text after the last tab is not padded", "a\tlong second\nb\tc\n", "a  long second\nb  c\n"},
      {"no final newline", "a\tx\nabc\ty", "a    x\nabc  y"},
      {"code points, not bytes", "\xc3\xa9t\xc3\xa9\tx\nabcd\ty\n",
       "\xc3\xa9t\xc3\xa9   x\nabcd  y\n"},
      // The second column's block is the run of lines that have a second
      // cell, inside the first column's block.
      {"second column", "a\tb\tc\na\tbbbb\tc\na\tc\nlonger\tb\td\n",
       "a       b     c\na       bbbb  c\na       c\nlonger  b  d\n"},
  };
  // In the "second column" case, column 0 is one block filled to 6 + 2 = 8. Column 1 is broken by
  // the third line, so its cells are filled to 4 + 2 = 6 above and 1 + 2 = 3 below.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(alignTabs(c.in), c.want);
  }
}

TEST(AlignTabsTest, Padding) {
  EXPECT_EQ(alignTabs("a\tx\nabc\ty\n", 1), "a   x\nabc y\n");
  EXPECT_EQ(alignTabs("a\tx\nabc\ty\n", 0), "a  x\nabcy\n");
}

}  // namespace
}  // namespace qm
