// Base64 in the two forms the protocol uses, and hexadecimal.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace qm {

// Standard base64 with padding (RFC 4648, section 4).
std::string base64Encode(const uint8_t* data, size_t size);
inline std::string base64Encode(const Bytes& b) { return base64Encode(b.data(), b.size()); }
inline std::string base64Encode(std::string_view s) {
  return base64Encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
// Decodes standard base64. Padding is required; carriage returns and line
// feeds are skipped; any other character outside the alphabet is an error.
Result<Bytes> base64Decode(std::string_view text);

// Base64url without padding (RFC 4648, section 5).
std::string base64URLEncode(const uint8_t* data, size_t size);
inline std::string base64URLEncode(const Bytes& b) { return base64URLEncode(b.data(), b.size()); }
inline std::string base64URLEncode(std::string_view s) {
  return base64URLEncode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
// Decodes base64url without padding; a '=' is an error.
Result<Bytes> base64URLDecode(std::string_view text);

std::string hexEncode(const uint8_t* data, size_t size, bool upper = false);
inline std::string hexEncode(const Bytes& b, bool upper = false) {
  return hexEncode(b.data(), b.size(), upper);
}
Result<Bytes> hexDecode(std::string_view text);

}  // namespace qm
