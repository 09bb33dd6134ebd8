/*
 * Decodes UTF-8 one code point at a time to quote, escape and compare text. The three quoting
 * functions share quoteWith and differ only in the Escape value they pass, while logValue first
 * asks bareLogValue whether quoting is needed at all. equalFold compares through foldRune, which
 * searches a sorted table. The trimming and splitting functions return views into their argument,
 * so the caller must keep that text alive.
 */
#include "base/text.h"

#include <algorithm>

#include "base/unicode.h"

namespace qm {

namespace {

using unicode::decodeRune;

// Writes a fixed number of digits, highest first, keeping leading zeros: 0x200B with 4 digits uses
// shifts 12, 8, 4 and 0 and gives 200b. Bits above the requested digits are dropped.
void appendHex(std::string& out, char kind, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void appendUnicodeEscape(std::string& out, char32_t r) {
  if (r < 0x10000) {
    appendHex(out, 'u', r, 4);
  } else {
    appendHex(out, 'U', r, 8);
  }
}

// The escape of a control that has a letter of its own, or 0.
char controlLetter(char32_t r) {
  switch (r) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    default:
      // U+0000 ends up here too; quoteWith then writes it as \x00.
      return 0;
  }
}

// Which characters beyond those that do not print are escaped.
// What a quoting rule escapes beyond the controls and bad bytes, and
// whether it writes the double quotes (inline: none, and "\"" unescaped).
enum class Escape { unprintable, unprintableOrBlank, inlineUnprintable };

// The order of the tests matters: bad bytes go first because they have no character to classify,
// and controls with a letter are taken before the general hex form.
std::string quoteWith(std::string_view text, Escape escape) {
  const bool quoted = escape != Escape::inlineUnprintable;
  std::string out = quoted ? "\"" : "";
  for (size_t i = 0; i < text.size();) {
    const unicode::Decoded d = decodeRune(text, i);
    if (!d.valid) {
      appendHex(out, 'x', static_cast<unsigned char>(text[i]), 2);
      i += d.width;
      continue;
    }
    // Must be read before i moves on; afterwards no character would count as the first.
    const bool first = i == 0;
    i += d.width;
    const char32_t r = d.rune;
    // The backslash is doubled even when no quotes are written, so that one in the text cannot
    // pass for the start of an escape.
    if ((r == '"' && quoted) || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (char letter = controlLetter(r); letter != 0) {
      out += '\\';
      out += letter;
    } else if (r < 0x20 || r == 0x7F) {
      appendHex(out, 'x', r, 2);
    } else if (!unicode::isPrint(r) ||
               (escape == Escape::unprintableOrBlank &&
                (unicode::looksBlank(r) || r == unicode::kReplacement ||
                 unicode::isRightToLeft(r) || (first && unicode::isMark(r))))) {
      // A U+FFFD that gets here was really in the text, since undecodable bytes were written as \x
      // above.
      appendUnicodeEscape(out, r);
    } else {
      unicode::appendRune(out, r);
    }
  }
  if (quoted) out += '"';
  return out;
}

bool bareLogValue(std::string_view text) {
  // A bare empty value would leave nothing after the equals sign, so it is shown as a pair of
  // quotes.
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size();) {
    const unicode::Decoded d = decodeRune(text, i);
    if (!d.valid || !unicode::isPrint(d.rune) || d.rune == ' ' || d.rune == '=' || d.rune == '"' ||
        d.rune == '\\') {
      return false;
    }
    i += d.width;
  }
  return true;
}

}  // namespace

std::string escapeQuoted(std::string_view text) { return quoteWith(text, Escape::unprintable); }

std::string quote(std::string_view text) { return quoteWith(text, Escape::unprintableOrBlank); }

std::string escapeInline(std::string_view text) {
  return quoteWith(text, Escape::inlineUnprintable);
}

std::string logValue(std::string_view text) {
  return bareLogValue(text) ? std::string(text) : escapeQuoted(text);
}

std::string_view trimSpace(std::string_view text) {
  const size_t begin = text.find_first_not_of(kSpaceChars);
  if (begin == std::string_view::npos) return {};
  // The second search cannot fail once the first has found a character. For " ab " begin is 1 and
  // the last match is 2, so the length is 2.
  return text.substr(begin, text.find_last_not_of(kSpaceChars) - begin + 1);
}

std::vector<std::string_view> splitText(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  // The piece after the last separator is pushed even when empty: "a,,b," cut at commas gives "a",
  // "", "b" and "".
  for (;;) {
    const size_t at = text.find(separator);
    if (at == std::string_view::npos) {
      pieces.push_back(text);
      return pieces;
    }
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
}

std::optional<bool> parseBoolean(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

char32_t foldRune(char32_t r) {
  using textInternal::CaseFold;
  const CaseFold* begin = textInternal::kCaseFolds;
  const CaseFold* end = begin + textInternal::kCaseFoldCount;
  const CaseFold* it =
      std::lower_bound(begin, end, r, [](const CaseFold& f, char32_t v) { return f.from < v; });
  // The search stops at the first entry not below r, which may belong to a later character or be
  // the end of the table, so both are checked.
  return it != end && it->from == r ? static_cast<char32_t>(it->to) : r;
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    unicode::Decoded x = decodeRune(a, i);
    unicode::Decoded y = decodeRune(b, j);
    if (!x.valid || !y.valid) {
      if (x.valid != y.valid || a[i] != b[j]) return false;
    } else if (x.rune != y.rune && foldRune(x.rune) != foldRune(y.rune)) {
      return false;
    }
    // Each side advances by its own width, because characters that fold alike can differ in
    // length: the Kelvin sign takes three bytes and "k" one.
    i += x.width;
    j += y.width;
  }
  // Both texts must be used up, otherwise "ab" would equal "abc".
  return i == a.size() && j == b.size();
}

}  // namespace qm
