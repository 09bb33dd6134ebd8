/*
 * Pins down the JSON layer: the exact text of indented and compact, the inputs parse refuses, and
 * how Reader fills fields or reports errors. mustParse supplies the parsed input where a test
 * expects valid text. Error texts are compared by substring, so the wording of a cause that comes
 * from a decoder can change without breaking these cases.
 */
#include "core/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace qm::json {
namespace {

using ::testing::HasSubstr;

// ADD_FAILURE records the failure without returning; the ASSERT macros return with no value and so
// fit only void functions. The null value handed back after a failure lets the test run on to its
// own checks.
value mustParse(std::string_view text) {
  auto v = parse(text);
  if (!v) ADD_FAILURE() << v.error().message();
  return v ? *v : value();
}

TEST(JSONTest, IndentedWriter) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {R"("a\"b")", R"("a\"b")"},
      {R"({"a":[],"b":{},"c":null})", "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": null\n}"},
      {R"({"z":1,"a":{"y":[true,{"x":"\u0001"}]}})",
       "{\n"
       "  \"z\": 1,\n"
       "  \"a\": {\n"
       "    \"y\": [\n"
       "      true,\n"
       "      {\n"
       "        \"x\": \"\\u0001\"\n"
       "      }\n"
       "    ]\n"
       "  }\n"
       "}"},
      {"[[1,2],[]]", "[\n  [\n    1,\n    2\n  ],\n  []\n]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out = indented(mustParse(c.in));
    EXPECT_EQ(out, c.want);
    // Indenting never changes the value.
    EXPECT_EQ(compact(mustParse(out)), compact(mustParse(c.in)));
  }
}

TEST(JSONTest, CompactKeepsKeyOrder) {
  object o;
  o["b"] = 1;
  o["a"] = "x y";
  EXPECT_EQ(compact(o), R"({"b":1,"a":"x y"})");
}

TEST(JSONTest, ParseRefusesBadText) {
  // 40 levels exceed the limit of 32 in parse, though the brackets balance and the text is
  // otherwise valid.
  const std::string tooDeep = std::string(40, '[') + std::string(40, ']');
  // The quoted \xff is refused because that byte is not valid UTF-8.
  const std::string cases[] = {"", "{", "{} x", "[1,]", "{'a':1}", "\"\xff\"", tooDeep};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto v = parse(text);
    ASSERT_FALSE(v);
    EXPECT_THAT(v.error().message(), HasSubstr("invalid JSON"));
  }
}

TEST(JSONTest, ReaderReadsTypedFields) {
  // The number under "u" is the largest int64, the top of what integer accepts; AQI= is base64 for
  // the bytes 1 and 2.
  value v = mustParse(
      R"({"t":"x","b":true,"i":-3,"u":9223372036854775807,"by":"AQI=","tm":"2026-01-01T00:00:00Z",)"
      R"("l":["a","b"],"n":null})");
  std::string t, n = "kept";
  bool b = false;
  int64_t i = 0, u = 0;
  Bytes by;
  Time tm;
  std::optional<Time> missing;
  std::vector<std::string> l;
  Reader r(v, "R");
  r.text("t", t).boolean("b", b).integer("i", i).integer("u", u).bytes("by", by).timeField("tm",
                                                                                           tm);
  r.textList("l", l).text("n", n).optTime("absent", missing);
  ASSERT_TRUE(r.status()) << r.status().error().message();
  EXPECT_EQ(t, "x");
  EXPECT_TRUE(b);
  EXPECT_EQ(i, -3);
  EXPECT_EQ(u, INT64_MAX);
  EXPECT_EQ(by, (Bytes{1, 2}));
  EXPECT_EQ(tm, Time::fromUnix(1767225600));
  EXPECT_EQ(l, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(n, "kept");  // null leaves the field alone
  EXPECT_FALSE(missing);
}

TEST(JSONTest, ReaderErrors) {
  struct Case {
    const char* name;
    const char* text;
    std::function<void(Reader&)> read;
    const char* want;
  };
  std::string s;
  int64_t i = 0;
  bool b = false;
  Bytes by;
  Time tm;
  std::vector<std::string> l;
  // The fraction arrives as a double and the overflow case, one above INT64_MAX, as a uint64; both
  // end in wrongType. AQI lacks its padding and month 13 does not exist, so these two fail while
  // being decoded and carry the cause after the key. The null list item is an error because null
  // counts as missing only for a whole field, not inside a list.
  const Case cases[] = {
      {"not an object", "[]", [&](Reader& r) { r.text("a", s); }, "cannot read array as R"},
      {"text", R"({"a":1})", [&](Reader& r) { r.text("a", s); },
       "cannot read number into R.a (string)"},
      {"integer fraction", R"({"a":0.5})", [&](Reader& r) { r.integer("a", i); }, "R.a (integer)"},
      {"integer overflow", R"({"a":9223372036854775808})", [&](Reader& r) { r.integer("a", i); },
       "R.a (integer)"},
      {"boolean", R"({"a":"true"})", [&](Reader& r) { r.boolean("a", b); },
       "cannot read string into R.a (boolean)"},
      {"bytes", R"({"a":"AQI"})", [&](Reader& r) { r.bytes("a", by); }, "R.a: "},
      {"time", R"({"a":"2026-13-01T00:00:00Z"})", [&](Reader& r) { r.timeField("a", tm); },
       "R.a: "},
      {"list", R"({"a":"x"})", [&](Reader& r) { r.textList("a", l); }, "R.a (array)"},
      {"list item", R"({"a":["x",null]})", [&](Reader& r) { r.textList("a", l); }, "R.a: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    value v = mustParse(c.text);
    Reader r(v, "R");
    c.read(r);
    ASSERT_FALSE(r.status());
    EXPECT_THAT(r.status().error().message(), HasSubstr(c.want));
  }
}

// After the first error the reader stops: later fields are not touched and
// the first error is the one reported.
TEST(JSONTest, ReaderKeepsFirstError) {
  value v = mustParse(R"({"a":1,"b":"x","c":true})");
  std::string a, b;
  bool c = false;
  Reader r(v, "R");
  // Reading "b" as a boolean would fail as well; its error must not replace the one for "a".
  r.text("a", a).text("b", b).boolean("b", c).boolean("c", c);
  ASSERT_FALSE(r.status());
  EXPECT_THAT(r.status().error().message(), HasSubstr("R.a"));
  EXPECT_EQ(b, "");
  EXPECT_FALSE(c);
  EXPECT_EQ(r.field("c"), nullptr);
}

}  // namespace
}  // namespace qm::json
