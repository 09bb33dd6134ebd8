#include "base/text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/env_testing.h"

namespace qm {
namespace {

TEST(QuoteGo, EscapesLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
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
    EXPECT_EQ(quoteGo(c.in), c.want);
  }
}

TEST(equalFold, SimpleCaseFolding) {
  struct Case {
    std::string a, b;
    bool want;
  };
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
    EXPECT_EQ(equalFold(c.a, c.b), c.want);
    EXPECT_EQ(equalFold(c.b, c.a), c.want);
  }
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The committed table must be what the generator makes from the installed
// database, so that a new Unicode version cannot slip in unnoticed.
TEST(CaseFoldTable, MatchesTheInstalledDatabase) {
  const std::string data = "/usr/share/unicode";
  if (::access((data + "/CaseFolding.txt").c_str(), R_OK) != 0) {
    GTEST_SKIP() << "the unicode-data package is not installed";
  }
  const std::string dir = std::string(QM_SOURCE_DIR) + "/base";
  const std::string command =
      "/usr/bin/python3 '" + dir + "/gen_casefold.py' --data '" + data + "'";
  ShellOutput run = runShell(command);
  ASSERT_EQ(run.status, 0) << command;
  const std::string& generated = run.output;
  EXPECT_TRUE(generated == readAll(dir + "/casefold_table.cc"))
      << "casefold_table.cc differs from what gen_casefold.py makes; regenerate it";
}

}  // namespace
}  // namespace qm
