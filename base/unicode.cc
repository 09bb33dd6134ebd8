/*
 * Decodes and encodes UTF-8 one character at a time. decodeRune holds the rules for what is well
 * formed; validUTF8 and runeCount only step through the text by the width it returns, which is at
 * least 1, so their loops end.
 */
#include "base/unicode.h"

#include <cstdint>

namespace qm::unicode {

namespace {

constexpr Decoded kBad{kReplacement, 1, false};

bool continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

Decoded decodeRune(std::string_view s, size_t pos) {
  const auto at = [&](size_t i) { return static_cast<uint8_t>(s[pos + i]); };
  const size_t left = s.size() - pos;
  const uint8_t b0 = at(0);
  if (b0 < 0x80) return {b0, 1, true};
  // The second byte's range excludes overlong forms (E0, F0), surrogates
  // (ED) and values above U+10FFFF (F4).
  uint8_t lo = 0x80, hi = 0xBF;
  size_t width;
  // C0 and C1 are left out because they could only begin overlong forms of values below 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kBad;
  }
  // This must come before at(1), which would read past the end of a cut-off sequence.
  if (left < width) return kBad;
  if (at(1) < lo || at(1) > hi) return kBad;
  for (size_t i = 2; i < width; ++i) {
    if (!continuation(at(i))) return kBad;
  }
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for widths 2, 3 and 4. E2 82 AC
  // gives 0x2, then 0x82, then 0x20AC.
  char32_t r = b0 & (0x7F >> width);
  for (size_t i = 1; i < width; ++i) r = (r << 6) | (at(i) & 0x3F);
  return {r, width, true};
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Decoded d = decodeRune(s, i);
    if (!d.valid) return false;
    i += d.width;
  }
  return true;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += decodeRune(s, i).width) ++n;
  return n;
}

void appendRune(std::string& out, char32_t c) {
  if (c > kMaxRune || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace qm::unicode
