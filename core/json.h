// Reading and writing the JSON form of records. Writers build a
// boost::json::object in key order; readers go through Reader, which checks
// each field's JSON type and keeps the first error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"

namespace qm::json {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Parses one JSON text; anything after the value is an error.
Result<value> Parse(std::string_view text);

// Compact text, no spaces.
std::string Compact(const value& v);
// Two spaces of indent per level, ": " after keys, "[]" and "{}" for empty
// containers, no trailing newline.
std::string Indented(const value& v);

// Field writers for the encodings shared by every record.
inline value BytesValue(const Bytes& b);
value TimeValue(const Time& t);

// Reads typed fields from one JSON object. A missing key or a JSON null
// leaves the field at its empty value; a value of the wrong JSON type is an
// error naming the key. After the first error, further reads do nothing.
class Reader {
 public:
  // `what` names the record in error texts ("PairRequest").
  Reader(const value& v, std::string_view what);

  Reader& Text(std::string_view key, std::string& out);
  Reader& OptText(std::string_view key, std::optional<std::string>& out);
  Reader& Bool(std::string_view key, bool& out);
  Reader& OptBool(std::string_view key, std::optional<bool>& out);
  Reader& Int(std::string_view key, int64_t& out);
  Reader& Bytes(std::string_view key, qm::Bytes& out);  // standard base64
  Reader& TimeField(std::string_view key, Time& out);
  Reader& OptTime(std::string_view key, std::optional<Time>& out);
  Reader& TextList(std::string_view key, std::vector<std::string>& out);

  // A nested record: `read(const value&) -> Result<T>`.
  template <typename T, typename F>
  Reader& Record(std::string_view key, std::optional<T>& out, F read) {
    if (const value* v = Field(key)) {
      auto r = read(*v);
      if (!r) return Fail(key, r.error());
      out = std::move(*r);
    }
    return *this;
  }
  template <typename T, typename F>
  Reader& List(std::string_view key, std::vector<T>& out, F read) {
    if (const value* v = Field(key)) {
      if (!v->is_array()) return WrongType(key, "array");
      std::vector<T> items;
      for (const value& item : v->get_array()) {
        auto r = read(item);
        if (!r) return Fail(key, r.error());
        items.push_back(std::move(*r));
      }
      out = std::move(items);
    }
    return *this;
  }

  // The raw value of a key, or nullptr when it is missing or null, or after
  // an error.
  const value* Field(std::string_view key);
  const object* Object() const { return obj_; }
  Status status() const { return status_; }

  Reader& WrongType(std::string_view key, std::string_view expected);
  Reader& Fail(std::string_view key, const Error& cause);

 private:
  const object* obj_ = nullptr;
  std::string what_;
  Status status_;
};

// Parses `text` and reads it with `read(const value&) -> Result<T>`.
template <typename T, typename F>
Result<T> ParseWith(std::string_view text, F read) {
  auto v = Parse(text);
  if (!v) return v.error();
  return read(*v);
}

}  // namespace qm::json

#include "base/encoding.h"

namespace qm::json {
inline value BytesValue(const Bytes& b) { return value(Base64Encode(b)); }
}  // namespace qm::json
