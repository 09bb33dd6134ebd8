// The character classes that quoting needs to show a text truthfully (a
// command line on the phone, a name in a message), and UTF-8 decoding with
// the same treatment of bad bytes everywhere.
//
// The class tables are generated from the Unicode Character Database by
// gen_unicode_tables.py into unicode_tables.cc; the version they follow is
// kVersion.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace qm::unicode {

// The version of the Unicode Character Database the tables were built from,
// such as "15.0.0".
extern const char kVersion[];

// The Unicode replacement character, also what decodeRune gives for bad bytes.
inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// Membership in one general category group or binary property.
bool isLetterMarkNumberPunctuationSymbol(char32_t c);  // L, M, N, P, S
bool isSpaceSeparator(char32_t c);                     // Zs
bool isWhiteSpace(char32_t c);                         // White_Space
bool isOtherDefaultIgnorable(char32_t c);              // Other_Default_Ignorable_Code_Point
bool isVariationSelector(char32_t c);                  // Variation_Selector
bool isMark(char32_t c);                               // Mn, Mc, Me
bool isRightToLeft(char32_t c);                        // Bidi_Class R or AL
bool isFormat(char32_t c);                             // Cf
bool isDefaultIgnorable(char32_t c);                   // Default_Ignorable_Code_Point

// Graphic: letters, marks, numbers, punctuation, symbols and space
// separators (Zs).
inline bool isGraphic(char32_t c) {
  return isLetterMarkNumberPunctuationSymbol(c) || isSpaceSeparator(c);
}
// Printable: letters, marks, numbers, punctuation, symbols and the ASCII
// space only (no other space separator).
inline bool isPrint(char32_t c) { return c == U' ' || isLetterMarkNumberPunctuationSymbol(c); }
// Looks blank: prints as nothing or as blank space though it counts as
// printable (Other_Default_Ignorable_Code_Point, Variation_Selector, and
// graphic characters drawn empty: U+2800 the blank Braille pattern, U+1D159
// the musical null notehead, U+16FE4 the Khitan filler).
inline bool looksBlank(char32_t c) {
  return c == 0x2800 || c == 0x1D159 || c == 0x16FE4 || isOtherDefaultIgnorable(c) ||
         isVariationSelector(c);
}

// One step of decoding UTF-8.
struct Decoded {
  char32_t rune;  // kReplacement when !valid
  size_t width;   // bytes consumed, at least 1 (1 for a bad byte)
  bool valid;
};

// Decodes the character that starts at s[pos]. REQUIRES: pos < s.size().
// Overlong forms, surrogates, values above U+10FFFF and cut-off sequences are
// not valid; each of their bytes then decodes on its own as a bad byte, so
// that a caller walking the text sees every byte exactly once.
Decoded decodeRune(std::string_view s, size_t pos);

// Whether the whole text is well-formed UTF-8.
bool validUTF8(std::string_view s);

// The number of characters in s, a bad byte counting as one.
size_t runeCount(std::string_view s);

// Appends the UTF-8 encoding of c; a surrogate or a value above U+10FFFF is
// written as U+FFFD.
void appendRune(std::string& out, char32_t c);

// A closed range of code points; tables are sorted and do not overlap.
struct Range {
  char32_t lo;
  char32_t hi;
};

template <size_t N>
bool inRanges(const Range (&table)[N], char32_t c) {
  const Range* end = table + N;
  const Range* it =
      std::upper_bound(table, end, c, [](char32_t v, const Range& r) { return v < r.lo; });
  return it != table && c <= std::prev(it)->hi;
}

}  // namespace qm::unicode
