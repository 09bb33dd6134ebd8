#include "base/unicode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/env_testing.h"

namespace qm::unicode {
namespace {

TEST(UnicodeClasses, FollowTheDatabase) {
  struct Case {
    char32_t c;
    bool graphic, print, space;
  };
  const Case cases[] = {
      {U'a', true, true, false},       {U' ', true, true, true},
      {0x00A0, true, false, true},    // no-break space: Zs, printable only as ASCII space is
      {0x3000, true, false, true},    // ideographic space
      {0x0009, false, false, true},   // tab
      {0x0085, false, false, true},   // next line: a control that is white space
      {0x2028, false, false, true},   // line separator: Zl
      {0x00AD, false, false, false},  // soft hyphen: Cf
      {0x200B, false, false, false},  // zero width space: Cf, not White_Space
      {0x0301, true, true, false},    // combining acute accent: Mn
      {0x115F, true, true, false},    // Hangul choseong filler: Lo
      {0x2800, true, true, false},    // blank Braille pattern: So
      {0xFFFD, true, true, false},    // So
      {0x4DBF, true, true, false},    // last of a First/Last range (CJK extension A)
      {0x3400, true, true, false},    // first of it
      {0x9FFF, true, true, false},    // last of the CJK ideograph range in 15.0
      {0x31350, true, true, false},   // CJK extension H, new in 15.0
      {0xD800, false, false, false},  // surrogate
      {0xE000, false, false, false},  // private use
      {0x0378, false, false, false},  // unassigned
      {0x10FFFF, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c.c));
    EXPECT_EQ(isGraphic(c.c), c.graphic);
    EXPECT_EQ(isPrint(c.c), c.print);
    EXPECT_EQ(isWhiteSpace(c.c), c.space);
  }
  EXPECT_TRUE(isOtherDefaultIgnorable(0x115F));
  EXPECT_TRUE(isOtherDefaultIgnorable(0xE0FFF));
  EXPECT_FALSE(isOtherDefaultIgnorable(0x200B));  // default ignorable, but not "other"
  EXPECT_TRUE(isVariationSelector(0xFE0F));
  EXPECT_TRUE(isVariationSelector(0xE01EF));
  EXPECT_FALSE(isVariationSelector(0xE01F0));
}

TEST(decodeRune, RejectsWhatIsNotUTF8OneByteAtATime) {
  struct Case {
    std::string text;
    char32_t rune;
    size_t width;
    bool valid;
  };
  const Case cases[] = {
      {"a", U'a', 1, true},
      {"\xC3\xA9", 0xE9, 2, true},
      {"\xE2\x80\xA8", 0x2028, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xEF\xBF\xBD", 0xFFFD, 3, true},       // U+FFFD itself is valid
      {"\xC0\xAF", 0xFFFD, 1, false},          // overlong "/"
      {"\xE0\x80\xAF", 0xFFFD, 1, false},      // overlong
      {"\xF0\x80\x80\xAF", 0xFFFD, 1, false},  // overlong
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xE2\x82", 0xFFFD, 1, false},  // cut off
      {"\x80", 0xFFFD, 1, false},
      {"\xE2\x28\xA1", 0xFFFD, 1, false},  // bad continuation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    Decoded d = decodeRune(c.text, 0);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.valid, c.valid);
    EXPECT_EQ(validUTF8(c.text), c.valid && c.width == c.text.size());
  }
  EXPECT_EQ(runeCount("a\xE2\x82z\xC3\xA9"), 5u);  // a, two bad bytes, z, é
}

TEST(appendRune, RoundTripsAndReplacesWhatCannotBeEncoded) {
  for (char32_t c : {U'a', char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFF}, char32_t{0x10000},
                     char32_t{0x10FFFF}}) {
    std::string s;
    appendRune(s, c);
    Decoded d = decodeRune(s, 0);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.rune, c);
    EXPECT_EQ(d.width, s.size());
  }
  std::string s;
  appendRune(s, 0xD800);
  appendRune(s, 0x110000);
  EXPECT_EQ(s, "\uFFFD\uFFFD");
}

// The committed table must be what the generator makes from the installed
// database, so that a new Unicode version cannot slip in or out unnoticed.
TEST(UnicodeTables, MatchTheInstalledDatabase) {
  const std::string data = "/usr/share/unicode";
  if (::access((data + "/UnicodeData.txt").c_str(), R_OK) != 0 ||
      ::access((data + "/PropList.txt").c_str(), R_OK) != 0) {
    GTEST_SKIP() << "the unicode-data package is not installed";
  }
  EXPECT_EQ(generatedTableDifference("gen_unicode_tables.py", "unicode_tables.cc", data), "")
      << "the committed tables are Unicode " << kVersion;
}

}  // namespace
}  // namespace qm::unicode
