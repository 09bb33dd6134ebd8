// Small operations on UTF-8 text that messages and name lookups need: Go's
// %q quoting and comparison ignoring case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

// `text` in double quotes with backslash escapes, the way Go's %q writes
// it: \" and \\, \a \b \f \n \r \t \v, \xNN for bytes that are not UTF-8
// and for other ASCII controls, \uNNNN or \UNNNNNNNN (lower-case hex) for
// characters that do not print: C1 controls, format characters such as the
// bidirectional overrides and zero-width spaces, spaces other than U+0020,
// line and paragraph separators, private-use characters and
// noncharacters. Everything else stays as it is. Go decides "prints" from
// the Unicode category tables; this fixed list covers the characters that
// can hide or reorder text, which is what the quoting is for.
std::string quoteGo(std::string_view text);

// True when `a` and `b` are equal under Unicode simple case folding (the C
// and S mappings of CaseFolding.txt), code point by code point. Bytes that
// are not UTF-8 must match exactly.
bool equalFold(std::string_view a, std::string_view b);

// The simple case folding of one code point (itself when it has none).
char32_t foldRune(char32_t r);

namespace textInternal {
struct CaseFold {
  uint32_t from;
  uint32_t to;
};
// Sorted by `from`; generated from the Unicode data by gen_casefold.py.
extern const CaseFold kCaseFolds[];
extern const size_t kCaseFoldCount;
}  // namespace textInternal

}  // namespace qm
