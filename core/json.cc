/*
 * Turns JSON text into boost::json values and back, and reads typed fields out of one object. Text
 * comes in through parse, a Reader is set on the resulting object, and its chained calls fill
 * variables owned by the caller. Each read goes through field, which yields nothing once status_
 * holds an error, so a caller may chain reads freely and check status() once at the end. On the
 * way out, compact and indented keep the key order of the value.
 */
#include "core/json.h"

#include <boost/json.hpp>

#include "base/encoding.h"

namespace qm::json {

Result<value> parse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::parse_options opts;
  // Deeper nesting is a parse error, which also bounds the recursion of writeIndented for values
  // that come from here: 40 opening brackets are refused.
  opts.max_depth = 32;
  value v = boost::json::parse(text, ec, {}, opts);
  if (ec) return Error::make("invalid JSON: " + ec.message());
  return v;
}

std::string compact(const value& v) { return boost::json::serialize(v); }

namespace {

// The line break comes before the text, not after it, so the finished output has no trailing
// newline. Level 2 gives a newline and four spaces.
void indent(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<size_t>(level) * 2, ' ');
}

void writeIndented(std::string& out, const value& v, int level) {
  if (v.is_object()) {
    const object& o = v.get_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& kv : o) {
      if (!first) out += ',';
      first = false;
      indent(out, level + 1);
      // Wrapping the key in a value lets the serialiser add quotes and escapes, so a key that
      // contains a quote stays valid JSON.
      out += boost::json::serialize(value(kv.key()));
      out += ": ";
      writeIndented(out, kv.value(), level + 1);
    }
    indent(out, level);
    out += '}';
  } else if (v.is_array()) {
    const array& a = v.get_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const value& item : a) {
      if (!first) out += ',';
      first = false;
      indent(out, level + 1);
      writeIndented(out, item, level + 1);
    }
    indent(out, level);
    out += ']';
  } else {
    out += boost::json::serialize(v);
  }
}

}  // namespace

std::string indented(const value& v) {
  std::string out;
  writeIndented(out, v, 0);
  return out;
}

value timeValue(const Time& t) { return value(t.format()); }

namespace {

std::string_view kindName(const value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

}  // namespace

// Keeps a pointer into v, so v must outlive the Reader and must not be changed while it reads. A
// value that is not an object, null included, sets the error here and leaves obj_ null.
Reader::Reader(const value& v, std::string_view what) : what_(what) {
  if (v.is_object()) {
    obj_ = &v.get_object();
  } else {
    status_ = Error::make("cannot read " + std::string(kindName(v)) + " as " + what_);
  }
}

const value* Reader::field(std::string_view key) {
  if (!status_ || obj_ == nullptr) return nullptr;
  auto it = obj_->find(key);
  if (it == obj_->end() || it->value().is_null()) return nullptr;
  return &it->value();
}

Reader& Reader::wrongType(std::string_view key, std::string_view expected) {
  if (!status_) return *this;
  const value* v = obj_ ? obj_->if_contains(key) : nullptr;
  status_ = Error::make("cannot read " + std::string(v ? kindName(*v) : "value") + " into " +
                        what_ + "." + std::string(key) + " (" + std::string(expected) + ")");
  return *this;
}

Reader& Reader::fail(std::string_view key, const Error& cause) {
  if (status_) status_ = Error::wrap(what_ + "." + std::string(key), cause);
  return *this;
}

Reader& Reader::text(std::string_view key, std::string& out) {
  if (const value* v = field(key)) {
    if (!v->is_string()) return wrongType(key, "string");
    out = std::string(v->get_string());
  }
  return *this;
}

Reader& Reader::optText(std::string_view key, std::optional<std::string>& out) {
  if (const value* v = field(key)) {
    if (!v->is_string()) return wrongType(key, "string");
    out = std::string(v->get_string());
  }
  return *this;
}

Reader& Reader::boolean(std::string_view key, bool& out) {
  if (const value* v = field(key)) {
    if (!v->is_bool()) return wrongType(key, "boolean");
    out = v->get_bool();
  }
  return *this;
}

Reader& Reader::optBool(std::string_view key, std::optional<bool>& out) {
  if (const value* v = field(key)) {
    if (!v->is_bool()) return wrongType(key, "boolean");
    out = v->get_bool();
  }
  return *this;
}

Reader& Reader::integer(std::string_view key, int64_t& out) {
  if (const value* v = field(key)) {
    // The Boost parser gives int64 when the number fits and uint64 only above that, so
    // 9223372036854775808 arrives as uint64 and fails the range check below. A uint64 within range
    // can come from a value built in code. Doubles are refused even when whole, such as 3.0.
    if (v->is_int64()) {
      out = v->get_int64();
    } else if (v->is_uint64() && v->get_uint64() <= uint64_t{INT64_MAX}) {
      out = static_cast<int64_t>(v->get_uint64());
    } else {
      return wrongType(key, "integer");
    }
  }
  return *this;
}

Reader& Reader::bytes(std::string_view key, qm::Bytes& out) {
  if (const value* v = field(key)) {
    if (!v->is_string()) return wrongType(key, "base64 string");
    auto b = base64Decode(v->get_string());
    if (!b) return fail(key, b.error());
    out = std::move(*b);
  }
  return *this;
}

Reader& Reader::timeField(std::string_view key, Time& out) {
  if (const value* v = field(key)) {
    if (!v->is_string()) return wrongType(key, "time string");
    auto t = Time::parse(v->get_string());
    if (!t) return fail(key, t.error());
    out = *t;
  }
  return *this;
}

Reader& Reader::optTime(std::string_view key, std::optional<Time>& out) {
  if (field(key) != nullptr) {
    Time t;
    timeField(key, t);
    // field returned a value, so status_ was good before timeField ran; an error now belongs to
    // this key, and out is left alone.
    if (status_) out = t;
  }
  return *this;
}

Reader& Reader::textList(std::string_view key, std::vector<std::string>& out) {
  return list(key, out, [](const value& item) -> Result<std::string> {
    if (!item.is_string()) return Error::make("list item is not a string");
    return std::string(item.get_string());
  });
}

}  // namespace qm::json
