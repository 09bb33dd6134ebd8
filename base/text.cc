#include "base/text.h"

#include <algorithm>

namespace qm {

namespace {

struct Decoded {
  char32_t rune = 0;
  size_t width = 1;
  bool valid = false;
};

// One code point at `i`, strictly: overlong forms, surrogates and values
// above U+10FFFF are invalid, one byte wide.
Decoded decodeAt(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return {c, 1, true};
  size_t width;
  char32_t r;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    width = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    width = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    width = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (i + width > s.size()) return {};
  for (size_t k = 1; k < width; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {};
    r = (r << 6) | (byte(i + k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {};
  return {r, width, true};
}

void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

void appendHex(std::string& out, char kind, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Characters that print as nothing, as blank space other than U+0020, or
// that change how the text around them is shown.
bool hidden(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return true;
  switch (r) {
    case 0x00A0:
    case 0x00AD:
    case 0x034F:
    case 0x061C:
    case 0x115F:
    case 0x1160:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0x3164:
    case 0xFEFF:
    case 0xFFA0:
      return true;
    default:
      break;
  }
  return (r >= 0x2000 && r <= 0x200F) ||    // spaces, zero-width and direction marks
         (r >= 0x2028 && r <= 0x202E) ||    // separators, embeddings and overrides
         (r >= 0x2060 && r <= 0x206F) ||    // invisible operators, isolates
         (r >= 0xFE00 && r <= 0xFE0F) ||    // variation selectors
         (r >= 0xFFF0 && r <= 0xFFFB) ||    // specials, interlinear annotation
         (r >= 0xE000 && r <= 0xF8FF) ||    // private use
         (r >= 0xFDD0 && r <= 0xFDEF) ||    // noncharacters
         (r & 0xFFFE) == 0xFFFE ||          // noncharacters at the end of each plane
         (r >= 0xE0000 && r <= 0xE0FFF) ||  // tags and supplementary selectors
         r >= 0xF0000;                      // supplementary private use
}

}  // namespace

std::string quoteGo(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    Decoded d = decodeAt(text, i);
    if (!d.valid) {
      appendHex(out, 'x', static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    i += d.width;
    const char32_t r = d.rune;
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (!hidden(r)) {
      appendUTF8(out, r);
    } else if (r < 0x20 || r == 0x7F) {
      appendHex(out, 'x', r, 2);
    } else if (r < 0x10000) {
      appendHex(out, 'u', r, 4);
    } else {
      appendHex(out, 'U', r, 8);
    }
  }
  out += '"';
  return out;
}

char32_t foldRune(char32_t r) {
  using textInternal::CaseFold;
  const CaseFold* begin = textInternal::kCaseFolds;
  const CaseFold* end = begin + textInternal::kCaseFoldCount;
  const CaseFold* it =
      std::lower_bound(begin, end, r, [](const CaseFold& f, char32_t v) { return f.from < v; });
  return it != end && it->from == r ? static_cast<char32_t>(it->to) : r;
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Decoded x = decodeAt(a, i);
    Decoded y = decodeAt(b, j);
    if (!x.valid || !y.valid) {
      if (x.valid != y.valid || a[i] != b[j]) return false;
    } else if (x.rune != y.rune && foldRune(x.rune) != foldRune(y.rune)) {
      return false;
    }
    i += x.width;
    j += y.width;
  }
  return i == a.size() && j == b.size();
}

}  // namespace qm
