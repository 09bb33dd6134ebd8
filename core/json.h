// Reading and writing the JSON form of records. Writers build a
// boost::json::object in key order; readers go through Reader, which checks
// each field's JSON type and keeps the first error.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"

namespace qm::json {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Parses one JSON text; anything after the value is an error.
Result<value> parse(std::string_view text);

// Compact text, no spaces.
std::string compact(const value& v);
// Two spaces of indent per level, ": " after keys, "[]" and "{}" for empty
// containers, no trailing newline.
std::string indented(const value& v);

// Field writers for the encodings shared by every record.
inline value bytesValue(const Bytes& b);
value timeValue(const Time& t);

// Reads typed fields from one JSON object. A missing key or a JSON null
// leaves the field at its empty value; a value of the wrong JSON type is an
// error naming the key. After the first error, further reads do nothing.
class Reader {
 public:
  // `what` names the record in error texts ("PairRequest").
  Reader(const value& v, std::string_view what);

  Reader& text(std::string_view key, std::string& out);
  Reader& optText(std::string_view key, std::optional<std::string>& out);
  Reader& boolean(std::string_view key, bool& out);
  Reader& optBool(std::string_view key, std::optional<bool>& out);
  Reader& integer(std::string_view key, int64_t& out);
  Reader& bytes(std::string_view key, qm::Bytes& out);  // standard base64
  Reader& timeField(std::string_view key, Time& out);
  Reader& optTime(std::string_view key, std::optional<Time>& out);
  Reader& textList(std::string_view key, std::vector<std::string>& out);

  // A nested record: `read(const value&) -> Result<T>`.
  template <typename T, typename F>
  Reader& record(std::string_view key, std::optional<T>& out, F read) {
    if (const value* v = field(key)) {
      auto r = read(*v);
      if (!r) return fail(key, r.error());
      out = std::move(*r);
    }
    return *this;
  }
  template <typename T, typename F>
  Reader& list(std::string_view key, std::vector<T>& out, F read) {
    if (const value* v = field(key)) {
      if (!v->is_array()) return wrongType(key, "array");
      std::vector<T> items;
      for (const value& item : v->get_array()) {
        auto r = read(item);
        if (!r) return fail(key, r.error());
        items.push_back(std::move(*r));
      }
      out = std::move(items);
    }
    return *this;
  }

  // The raw value of a key, or nullptr when it is missing or null, or after
  // an error.
  const value* field(std::string_view key);
  const boost::json::object* object() const { return obj_; }
  Status status() const { return status_; }

  Reader& wrongType(std::string_view key, std::string_view expected);
  Reader& fail(std::string_view key, const Error& cause);

 private:
  const boost::json::object* obj_ = nullptr;
  std::string what_;
  Status status_;
};

// Parses `text` and reads it with `read(const value&) -> Result<T>`.
template <typename T, typename F>
Result<T> parseWith(std::string_view text, F read) {
  auto v = parse(text);
  if (!v) return v.error();
  return read(*v);
}

}  // namespace qm::json

#include "base/encoding.h"

namespace qm::json {
inline value bytesValue(const Bytes& b) { return value(base64Encode(b)); }
}  // namespace qm::json
