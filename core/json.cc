#include "core/json.h"

#include <boost/json.hpp>

#include "base/encoding.h"

namespace qm::json {

Result<value> Parse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::parse_options opts;
  opts.max_depth = 32;
  value v = boost::json::parse(text, ec, {}, opts);
  if (ec) return Error::New("invalid JSON: " + ec.message());
  return v;
}

std::string Compact(const value& v) { return boost::json::serialize(v); }

namespace {

void Indent(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<size_t>(level) * 2, ' ');
}

void WriteIndented(std::string& out, const value& v, int level) {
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
      Indent(out, level + 1);
      out += boost::json::serialize(value(kv.key()));
      out += ": ";
      WriteIndented(out, kv.value(), level + 1);
    }
    Indent(out, level);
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
      Indent(out, level + 1);
      WriteIndented(out, item, level + 1);
    }
    Indent(out, level);
    out += ']';
  } else {
    out += boost::json::serialize(v);
  }
}

}  // namespace

std::string Indented(const value& v) {
  std::string out;
  WriteIndented(out, v, 0);
  return out;
}

value TimeValue(const Time& t) { return value(t.Format()); }

namespace {

std::string_view KindName(const value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

}  // namespace

Reader::Reader(const value& v, std::string_view what) : what_(what) {
  if (v.is_object()) {
    obj_ = &v.get_object();
  } else {
    status_ = Error::New("json: cannot read " + std::string(KindName(v)) + " as " + what_);
  }
}


const value* Reader::Field(std::string_view key) {
  if (!status_ || obj_ == nullptr) return nullptr;
  auto it = obj_->find(key);
  if (it == obj_->end() || it->value().is_null()) return nullptr;
  return &it->value();
}

Reader& Reader::WrongType(std::string_view key, std::string_view expected) {
  if (!status_) return *this;
  const value* v = obj_ ? obj_->if_contains(key) : nullptr;
  status_ = Error::New("json: cannot read " + std::string(v ? KindName(*v) : "value") + " into " +
                       what_ + "." + std::string(key) + " (" + std::string(expected) + ")");
  return *this;
}

Reader& Reader::Fail(std::string_view key, const Error& cause) {
  if (status_) status_ = Error::Wrap(what_ + "." + std::string(key), cause);
  return *this;
}

Reader& Reader::Text(std::string_view key, std::string& out) {
  if (const value* v = Field(key)) {
    if (!v->is_string()) return WrongType(key, "string");
    out = std::string(v->get_string());
  }
  return *this;
}

Reader& Reader::OptText(std::string_view key, std::optional<std::string>& out) {
  if (const value* v = Field(key)) {
    if (!v->is_string()) return WrongType(key, "string");
    out = std::string(v->get_string());
  }
  return *this;
}

Reader& Reader::Bool(std::string_view key, bool& out) {
  if (const value* v = Field(key)) {
    if (!v->is_bool()) return WrongType(key, "boolean");
    out = v->get_bool();
  }
  return *this;
}

Reader& Reader::OptBool(std::string_view key, std::optional<bool>& out) {
  if (const value* v = Field(key)) {
    if (!v->is_bool()) return WrongType(key, "boolean");
    out = v->get_bool();
  }
  return *this;
}

Reader& Reader::Int(std::string_view key, int64_t& out) {
  if (const value* v = Field(key)) {
    if (v->is_int64()) {
      out = v->get_int64();
    } else if (v->is_uint64() && v->get_uint64() <= uint64_t{INT64_MAX}) {
      out = static_cast<int64_t>(v->get_uint64());
    } else {
      return WrongType(key, "integer");
    }
  }
  return *this;
}

Reader& Reader::Bytes(std::string_view key, qm::Bytes& out) {
  if (const value* v = Field(key)) {
    if (!v->is_string()) return WrongType(key, "base64 string");
    auto b = Base64Decode(v->get_string());
    if (!b) return Fail(key, b.error());
    out = std::move(*b);
  }
  return *this;
}

Reader& Reader::TimeField(std::string_view key, Time& out) {
  if (const value* v = Field(key)) {
    if (!v->is_string()) return WrongType(key, "time string");
    auto t = Time::Parse(v->get_string());
    if (!t) return Fail(key, t.error());
    out = *t;
  }
  return *this;
}

Reader& Reader::OptTime(std::string_view key, std::optional<Time>& out) {
  if (Field(key) != nullptr) {
    Time t;
    TimeField(key, t);
    if (status_) out = t;
  }
  return *this;
}

Reader& Reader::TextList(std::string_view key, std::vector<std::string>& out) {
  return List(key, out, [](const value& item) -> Result<std::string> {
    if (!item.is_string()) return Error::New("json: list item is not a string");
    return std::string(item.get_string());
  });
}

}  // namespace qm::json
