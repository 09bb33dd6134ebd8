/*
 * Checks the text helpers by tables: rows pair an input with the exact text or value expected, and
 * a loop runs the helper on them under a trace that names the failing row. The tables are
 * independent, so rows can be added or moved freely. Together they fix where the escapers differ:
 * escapeQuoted and quote add quotation marks, escapeInline does not, and logValue adds them only
 * when needed. The last test instead compares the committed case folding table with freshly
 * generated output.
 */
#include "base/text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/env_testing.h"

namespace qm {
namespace {

TEST(EscapeQuoted, EscapesWhatDoesNotPrint) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The row with a NUL gives its length, 12, because construction from a plain literal would stop
  // at the NUL. Its literal is split after \x1b since the "de" of "del" would otherwise be read as
  // more hex digits.
  const Case cases[] = {
      {"", R"("")"},
      {"Ada's iPhone", R"("Ada's iPhone")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"a\nb\tc\rd\a\b\f\v", R"("a\nb\tc\rd\a\b\f\v")"},
      {std::string("nul\0esc\x1b"
                   "del\x7f",
                   12),
       R"("nul\x00esc\x1bdel\x7f")"},
      {"bad \xff byte \xc3", R"("bad \xff byte \xc3")"},
      {"overlong \xc0\xaf", R"("overlong \xc0\xaf")"},
      {"Zoë’s Ελένη Жанна 📱", "\"Zoë’s Ελένη Жанна 📱\""},
      {"\u202etxt.exe", R"("\u202etxt.exe")"},
      {"zero\u200bwidth\u00a0nbsp", R"("zero\u200bwidth\u00a0nbsp")"},
      {"c1 \u0085 line\u2028", R"("c1 \u0085 line\u2028")"},
      {"tag \U000E0041", R"("tag \U000e0041")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapeQuoted(c.in), c.want);
  }
}

// Without surrounding quotes a double quote needs no escape, but a backslash is still doubled, so
// that typed text cannot pass for an escape. A line feed becomes the two characters \n, which
// keeps the result on one line.
TEST(EscapeInline, KeepsPrintableTextAndDefusesTheRest) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Unknown computer.", "Unknown computer."},
      {"say \"hi\"", "say \"hi\""},
      {"a\nFAKE LINE", R"(a\nFAKE LINE)"},
      {"\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
      {"evil\u202Etxt", R"(evil\u202etxt)"},
      {"back\\slash", R"(back\\slash)"},
      {"\xff", R"(\xff)"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The trace shows the expected text, as the raw input can hold a line feed or a terminal
    // colour sequence that would act on the test's own output.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(escapeInline(c.in), c.want);
  }
}

TEST(Quote, EscapesInvisibleAndControlCharacters) {
  struct Case {
    std::string in, escaped, quoted;
  };
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"", R"("")", R"("")"},
      {"a\u115Fb", "\"a\u115Fb\"", R"("a\u115fb")"},
      {"\u2800", "\"\u2800\"", R"("\u2800")"},
      {"\uFFFD", "\"\uFFFD\"", R"("\ufffd")"},
      {"x\U000E0100", "\"x\U000E0100\"", R"("x\U000e0100")"},  // variation selector 17
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")", R"("\x00\x1b\x7f")"},
      {"\xff\xE2\x82", R"("\xff\xe2\x82")", R"("\xff\xe2\x82")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\"\\'", R"("\"\\'")", R"("\"\\'")"},
      {"a b", R"("a b")", R"("a b")"},
      {"\u0085\u00A0\u2028\u3000", R"("\u0085\u00a0\u2028\u3000")",
       R"("\u0085\u00a0\u2028\u3000")"},
      {"\u00AD\uFEFF", R"("\u00ad\ufeff")", R"("\u00ad\ufeff")"},
      {"\U000E0001\U0010FFFF", R"("\U000e0001\U0010ffff")", R"("\U000e0001\U0010ffff")"},
      {"caf\u00E9 \u65E5\u672C", "\"caf\u00E9 \u65E5\u672C\"", "\"caf\u00E9 \u65E5\u672C\""},
      // Graphic characters that draw nothing.
      {"a\U0001D159\U00016FE4", "\"a\U0001D159\U00016FE4\"", R"("a\U0001d159\U00016fe4")"},
      // Right-to-left letters (Hebrew, Arabic) would be reordered on screen.
      {"\u05D0b\u0628", "\"\u05D0b\u0628\"", R"("\u05d0b\u0628")"},
      // A mark first would join the opening quote; later it joins a letter.
      {"\u0301e\u0301", "\"\u0301e\u0301\"", "\"\\u0301e\u0301\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(escapeQuoted(c.in), c.escaped);
    EXPECT_EQ(quote(c.in), c.quoted);
  }
}

// A log value stays bare only when it cannot be mistaken for the line's own
// structure; anything else is quoted the way messages are.
TEST(LogValue, QuotesOnlyWhatWouldBreakTheLine) {
  struct Case {
    std::string in, want;
  };
  // The equals sign is what forces quotes on "tokens=a…": the row after it has the same ellipsis,
  // and a comma as well, and stays bare. Letters outside ASCII do not force quotes either.
  const Case cases[] = {
      {"plain", "plain"},
      {"tokens=a\u2026", "\"tokens=a\u2026\""},
      {"ab\u2026,cd\u2026", "ab\u2026,cd\u2026"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"x=\"y\"\n", R"("x=\"y\"\n")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\there", R"("tab\there")"},
      {"nbsp\u00a0", R"("nbsp\u00a0")"},
      {"bad\xff", R"("bad\xff")"},
      {"Zo\u00eb", "Zo\u00eb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(logValue(c.in), c.want);
  }
}

// Words are matched in three letter cases only, so "tRUE" is refused, and white space is not
// trimmed, so " true" is refused too.
TEST(ParseBoolean, AcceptsTheSixSpellingsOfEach) {
  struct Case {
    std::string in;
    // Text that is no boolean gives nullopt, which compares unequal to false; a parser that
    // answered false for "no" would fail here.
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"1", true},
      {"t", true},
      {"T", true},
      {"true", true},
      {"TRUE", true},
      {"True", true},
      {"0", false},
      {"f", false},
      {"F", false},
      {"false", false},
      {"FALSE", false},
      {"False", false},
      {"", std::nullopt},
      {"yes", std::nullopt},
      {"tRUE", std::nullopt},
      {" true", std::nullopt},
      {"2", std::nullopt},
      {"no", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseBoolean(c.in), c.want);
  }
}

// Simple folding maps one character to one character, so "ß" cannot equal "ss". Equal texts may
// still differ in byte length: the Kelvin sign takes three bytes and "k" one.
TEST(equalFold, SimpleCaseFolding) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // The rows with \xff and \xfe require bad bytes to be compared by their own value; comparing
  // only the replacement character that decodeRune gives for both would make them equal.
  const Case cases[] = {
      {"Ada's iPhone", "ada's IPHONE", true},
      {"ÉLODIE", "élodie", true},  // Latin-1
      {"ŁUKASZ", "łukasz", true},  // Latin Extended-A
      {"Ǆ", "ǆ", true},            // Latin Extended-B, title-case pair
      {"ΣΟΦΊΑ", "σοφία", true},    // Greek
      {"ς", "σ", true},            // final sigma folds to sigma
      {"ЖАННА", "жанна", true},    // Cyrillic
      {"\u212A", "k", true},       // Kelvin sign
      {"ſ", "S", true},            // long s
      {"ß", "ss", false},          // full folding only
      {"İ", "i", false},           // Turkic mapping only
      {"phone", "phones", false},
      {"phone", "phon", false},
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    // Both orders are tried, since a comparison that walks one text and forgets to check the
    // other's end would pass in one order only.
    EXPECT_EQ(equalFold(c.a, c.b), c.want);
    EXPECT_EQ(equalFold(c.b, c.a), c.want);
  }
}

// The committed table must be what the generator makes from the installed
// database, so that a new Unicode version cannot slip in unnoticed.
TEST(CaseFoldTable, MatchesTheInstalledDatabase) {
  const std::string data = "/usr/share/unicode";
  // Without a readable CaseFolding.txt there is nothing to generate from, so the test is skipped
  // and not failed.
  if (::access((data + "/CaseFolding.txt").c_str(), R_OK) != 0) {
    GTEST_SKIP() << "the unicode-data package is not installed";
  }
  EXPECT_EQ(generatedTableDifference("gen_casefold.py", "casefold_table.cc", data), "");
}

}  // namespace
}  // namespace qm
