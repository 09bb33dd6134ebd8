/*
 * Converts bytes to and from base64, URL base64 and hex, and holds the clearing routine for secret
 * buffers. Both base64 forms share one encoder and one decoder, which differ only in the alphabet
 * and in whether padding is written and required. Decoders return an error for malformed text and
 * never a partial result.
 */
#include "base/encoding.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>

namespace qm {

void secureClear(void* data, size_t size) {
  // The data pointer of an empty buffer may be null, so nothing is called for size zero.
  if (size != 0) OPENSSL_cleanse(data, size);
}

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(const uint8_t* data, size_t size, const char* alphabet, bool pad) {
  std::string out;
  // Four characters for every three bytes, rounded up to a whole group.
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // Three bytes form 24 bits, read off as four 6-bit indexes: "Man" becomes "TWFu".
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = size - i;
  if (rest == 1) {
    // One byte fills two characters, the low four bits of the second being zero: "M" becomes
    // "TQ==", or "TQ" without padding.
    uint32_t v = uint32_t{data[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::array<int8_t, 256> decodeTable(const char* alphabet) {
  std::array<int8_t, 256> t;
  t.fill(-1);
  // Indexed by the unsigned value, since a plain char above 127 may be negative. Characters
  // outside the alphabet keep -1.
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

Error corruptAt(size_t offset) {
  return Error::make("illegal base64 data at input byte " + std::to_string(offset));
}

// Decodes with or without required padding. Trailing bits of the last group
// are not checked, and CR and LF are skipped, as common decoders do.
Result<Bytes> decode(std::string_view text, const std::array<int8_t, 256>& table, bool padded) {
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int n = 0;           // sextets in the current group
  size_t pads = 0;     // '=' seen
  size_t lastPos = 0;  // offset of the last significant character
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding can only follow two or three characters of a group; the unpadded form refuses it
      // anywhere.
      if (!padded || n < 2) return corruptAt(i);
      ++pads;
      lastPos = i;
      // "TWE==" has three characters and two pads, which is more than a group of four.
      if (n + static_cast<int>(pads) > 4) return corruptAt(i);
      continue;
    }
    // Padding ends the data, so only line breaks and further padding may follow it.
    if (pads != 0) return corruptAt(i);
    int8_t v = table[static_cast<uint8_t>(c)];
    if (v < 0) return corruptAt(i);
    lastPos = i;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
      n = 0;
    }
  }
  if (n == 0) {
    if (pads != 0) return corruptAt(lastPos);
    return out;
  }
  // A single character carries 6 bits, too few for a byte.
  if (n == 1) return corruptAt(lastPos);
  // Padding was left out or is short, as in "TQ" or "TQ=", so the error points at the end of the
  // text.
  if (padded && n + static_cast<int>(pads) != 4) return corruptAt(text.size());
  if (n == 2) {
    // Two characters hold 12 bits, of which the low 4 are filler: "TQ" gives 1232, and 1232 >> 4
    // is 77, "M".
    out.push_back(static_cast<uint8_t>(acc >> 4));
  } else {
    // Three characters hold 18 bits: two bytes and 2 bits of filler.
    out.push_back(static_cast<uint8_t>(acc >> 10));
    out.push_back(static_cast<uint8_t>(acc >> 2));
  }
  return out;
}

}  // namespace

std::string base64Encode(const uint8_t* data, size_t size) {
  return encode(data, size, kStd, true);
}
std::string base64URLEncode(const uint8_t* data, size_t size) {
  return encode(data, size, kURL, false);
}

Result<Bytes> base64Decode(std::string_view text) {
  // Built on the first call and then shared by later ones.
  static const auto table = decodeTable(kStd);
  return decode(text, table, true);
}

Result<Bytes> base64URLDecode(std::string_view text) {
  static const auto table = decodeTable(kURL);
  return decode(text, table, false);
}

std::string hexEncode(const uint8_t* data, size_t size, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Accepts upper and lower case, also mixed; empty text gives empty bytes.
Result<Bytes> hexDecode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // An even length also guarantees that text[i + 1] exists in the loop.
  if (text.size() % 2 != 0) return Error::make("odd length hex string");
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return Error::make("invalid hex digit");
    // "4d" gives 4 << 4 | 13 = 77.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace qm
