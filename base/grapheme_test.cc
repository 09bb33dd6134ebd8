#include "base/grapheme.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/env_testing.h"

namespace qm::unicode {
namespace {

const std::string kData = "/usr/share/unicode";

// The cases a name or a password meets, so that they are checked even where
// the Unicode test file is missing.
TEST(Graphemes, CommonTexts) {
  struct Case {
    const char* text;
    std::vector<std::string> clusters;
  };
  const Case cases[] = {
      {"", {}},
      {"ab", {"a", "b"}},
      {"a\u0308 x", {"a\u0308", " ", "x"}},                      // combining diaeresis
      {"\u00e4", {"\u00e4"}},                                    // precomposed
      {"\r\n\n", {"\r\n", "\n"}},                                // CR LF stays together
      {"\U0001F44D\U0001F3FD!", {"\U0001F44D\U0001F3FD", "!"}},  // skin tone modifier
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467",             // family: joined pictographs
       {"\U0001F468\u200D\U0001F469\u200D\U0001F467"}},
      {"\U0001F1E9\U0001F1EA\U0001F1EB", {"\U0001F1E9\U0001F1EA", "\U0001F1EB"}},  // flags pair
      {"\u1100\u1161\u11A8", {"\u1100\u1161\u11A8"}},  // Hangul jamo L V T
      {"\xff\xfe", {"\xff", "\xfe"}},                  // bad bytes, one each
      {"a\u200Db", {"a\u200D", "b"}},                  // a joiner binds only pictographs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> got;
    for (std::string_view g : graphemes(c.text)) got.emplace_back(g);
    EXPECT_EQ(got, c.clusters);
    EXPECT_EQ(graphemeCount(c.text), c.clusters.size());
  }
}

// Every line of Unicode's own test file of the rules: "÷" marks a boundary
// and "×" none between the code points in hexadecimal.
TEST(Graphemes, FollowTheUnicodeTestFile) {
  const std::string path = kData + "/auxiliary/GraphemeBreakTest.txt";
  std::ifstream in(path);
  if (!in) GTEST_SKIP() << path << " is missing (Debian's unicode-data package)";
  std::string first;
  std::getline(in, first);
  EXPECT_NE(first.find(std::string("-") + kVersion + ".txt"), std::string::npos)
      << "the test file is not of the tables' Unicode version " << kVersion << ": " << first;
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::istringstream words(line);
    std::string word, text;
    std::vector<std::string> want;
    while (words >> word) {
      if (word == "\xc3\xb7") {  // ÷
        if (!text.empty()) want.push_back(text);
        text.clear();
      } else if (word != "\xc3\x97") {  // ×
        appendRune(text, static_cast<char32_t>(std::stoul(word, nullptr, 16)));
      }
    }
    std::vector<std::string> got;
    std::string whole;
    for (const std::string& w : want) whole += w;
    for (std::string_view g : graphemes(whole)) got.emplace_back(g);
    EXPECT_EQ(got, want) << line;
    ++checked;
  }
  EXPECT_GT(checked, 500);
}

TEST(GraphemeTables, MatchTheInstalledDatabase) {
  if (::access((kData + "/auxiliary/GraphemeBreakProperty.txt").c_str(), R_OK) != 0 ||
      ::access((kData + "/emoji/emoji-data.txt").c_str(), R_OK) != 0) {
    GTEST_SKIP() << "the unicode-data package is not installed";
  }
  EXPECT_EQ(generatedTableDifference("gen_grapheme_tables.py", "grapheme_tables.cc", kData), "");
}

}  // namespace
}  // namespace qm::unicode
