// Test-only access to crypto_fixtures.json, the values made independently by
// make_crypto_fixtures.py with Python's cryptography package.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/encoding.h"
#include "core/json.h"

namespace qm::testing {

inline std::string CryptoFixturesDir() { return std::string(QM_SOURCE_DIR) + "/core/testdata"; }

// The parsed fixture file; a missing or broken file fails the calling test.
inline const boost::json::object& CryptoFixtures() {
  static const boost::json::object fixtures = [] {
    std::ifstream in(CryptoFixturesDir() + "/crypto_fixtures.json");
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = json::Parse(text.str());
    if (!parsed || !parsed->is_object()) {
      ADD_FAILURE() << "crypto_fixtures.json is missing or not a JSON object";
      return boost::json::object();
    }
    return parsed->as_object();
  }();
  return fixtures;
}

inline std::string Str(const boost::json::value& v, std::string_view key) {
  const auto* field = v.as_object().if_contains(key);
  if (field == nullptr || !field->is_string()) return {};
  return std::string(field->as_string());
}

inline Bytes B64(std::string_view text) {
  auto b = Base64Decode(text);
  EXPECT_TRUE(b) << "bad base64 in fixtures: " << text;
  return b ? *b : Bytes();
}

inline Bytes Hex(std::string_view text) {
  auto b = HexDecode(text);
  EXPECT_TRUE(b) << "bad hex in fixtures: " << text;
  return b ? *b : Bytes();
}

}  // namespace qm::testing
