// Small operations on UTF-8 text that messages, logs and name lookups need:
// the quoting rules that show any text truthfully, the spellings of a
// yes-or-no value, and comparison ignoring case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// ---- Quoting ----
//
// One family of rules for showing a text that may hold anything. Each
// writes the text in double quotes with backslash escapes:
//   \" and \\ for the quote and the backslash;
//   \a \b \f \n \r \t \v for those seven controls;
//   \xNN for a byte that is not part of well-formed UTF-8, and for the other
//     controls below U+0020 and U+007F;
//   \uNNNN (\UNNNNNNNN above U+FFFF) for every other character that does
//     not print: anything but letters, marks, numbers, punctuation, symbols
//     and the ASCII space, so other spaces, line breaks, format characters
//     such as direction overrides, private-use and unassigned characters.
// Hex digits are lower case; every other character stays as it is. The
// members of the family differ only in what else they escape and in when
// they quote at all.

// `text` quoted with the escapes above: how names and values appear in
// messages ("no paired device called \"Ann\u200b\"").
std::string escapeQuoted(std::string_view text);

// escapeQuoted, and also written as \uNNNN or \UNNNNNNNN: every character
// that looks blank (unicode::looksBlank), U+FFFD, every right-to-left
// character (unicode::isRightToLeft), and a mark (unicode::isMark) that
// begins the text. How an argument appears in what a person is asked to
// approve, where a character that shows as nothing, text that the screen
// reorders, or a mark that joins the character before could hide what the
// text says.
std::string quote(std::string_view text);

// `text` with the escapes above but without the quotes around it, and the
// double quote left as it is: text from outside (a relay's error, say) put
// inside a log line or a status, where a line break, a terminal escape
// sequence or a direction override must not act. Printable text, spaces
// included, stays as it is.
std::string escapeInline(std::string_view text);

// A value in a "key=value" log line: the text as it is when it is not
// empty and every character prints and is none of the space, "=", the quote
// and the backslash; escapeQuoted of it otherwise. A line built from such
// values always splits back into the same fields.
std::string logValue(std::string_view text);

// ---- Spaces ----

// The ASCII white space characters: space, \t, \n, \v, \f and \r.
inline constexpr std::string_view kSpaceChars = " \t\n\v\f\r";

// `text` without the white space (kSpaceChars) at either end.
std::string_view trimSpace(std::string_view text);

// `text` cut at every `separator`: one piece more than there are
// separators, empty pieces included (so an empty text is one empty piece).
std::vector<std::string_view> splitText(std::string_view text, char separator);

// ---- Yes or no ----

// The value of a yes-or-no option: "1", "t", "T", "true", "TRUE" and "True"
// mean yes; "0", "f", "F", "false", "FALSE" and "False" mean no; anything
// else (other spellings, "yes", an empty text) is nullopt.
std::optional<bool> parseBoolean(std::string_view text);

// ---- Case ----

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
