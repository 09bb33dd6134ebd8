// Base64 in the two forms the protocol uses, and hexadecimal.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace qm {

// Standard base64 with padding (RFC 4648, section 4).
std::string Base64Encode(const uint8_t* data, size_t size);
inline std::string Base64Encode(const Bytes& b) { return Base64Encode(b.data(), b.size()); }
inline std::string Base64Encode(std::string_view s) {
  return Base64Encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
// Decodes standard base64. Padding is required; carriage returns and line
// feeds are skipped; any other character outside the alphabet is an error.
Result<Bytes> Base64Decode(std::string_view text);

// Base64url without padding (RFC 4648, section 5).
std::string Base64URLEncode(const uint8_t* data, size_t size);
inline std::string Base64URLEncode(const Bytes& b) { return Base64URLEncode(b.data(), b.size()); }
inline std::string Base64URLEncode(std::string_view s) {
  return Base64URLEncode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
// Decodes base64url without padding; a '=' is an error.
Result<Bytes> Base64URLDecode(std::string_view text);

std::string HexEncode(const uint8_t* data, size_t size, bool upper = false);
inline std::string HexEncode(const Bytes& b, bool upper = false) {
  return HexEncode(b.data(), b.size(), upper);
}
Result<Bytes> HexDecode(std::string_view text);

}  // namespace qm
