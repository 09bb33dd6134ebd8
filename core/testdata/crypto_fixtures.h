// Test-only access to crypto_fixtures.json, the values made independently by
// make_crypto_fixtures.py with Python's cryptography package.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>

#include "base/bytes.h"
#include "base/encoding.h"
#include "core/json.h"

namespace qm::fixtures {

inline std::string cryptoFixturesDir() { return std::string(QM_SOURCE_DIR) + "/core/testdata"; }

// The parsed fixture file; a missing or broken file fails the calling test.
inline const boost::json::object& cryptoFixtures() {
  static const boost::json::object fixtures = [] {
    std::ifstream in(cryptoFixturesDir() + "/crypto_fixtures.json");
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = json::parse(text.str());
    if (!parsed || !parsed->is_object()) {
      ADD_FAILURE() << "crypto_fixtures.json is missing or not a JSON object";
      return boost::json::object();
    }
    return parsed->as_object();
  }();
  return fixtures;
}

inline std::string str(const boost::json::value& v, std::string_view key) {
  const auto* field = v.as_object().if_contains(key);
  if (field == nullptr || !field->is_string()) return {};
  return std::string(field->as_string());
}

inline Bytes b64(std::string_view text) {
  auto b = base64Decode(text);
  EXPECT_TRUE(b) << "bad base64 in fixtures: " << text;
  return b ? *b : Bytes();
}

inline Bytes hex(std::string_view text) {
  auto b = hexDecode(text);
  EXPECT_TRUE(b) << "bad hex in fixtures: " << text;
  return b ? *b : Bytes();
}

}  // namespace qm::fixtures
