// The two JSON writers, generic equality, leaf text and the debug form of
// generic values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "codec/describe.h"
#include "codec/json.h"

namespace vs {
namespace {

using json::Value;

TEST(JsonWrite, EscapesOnlyQuoteBackslashAndControls) {
  struct Case {
    std::string text;
    std::string written;
  };
  // The text that starts with a NUL is built with an explicit length of 3. From a plain literal
  // the string would stop at the NUL and be empty.
  const Case cases[] = {
      {"a/\xC3\xA9\x1b", "\"a/\xC3\xA9\\u001b\""},
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      // DEL, U+2028 and every other non-ASCII character go out as UTF-8.
      {"\x7f\xE2\x80\xA8\xE2\x82\xAC", "\"\x7f\xE2\x80\xA8\xE2\x82\xAC\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(Value(c.text)), c.written) << c.written;
}

// Long texts go through eight bytes at a time: every byte that is escaped,
// and bytes just around the ones that are, at every offset of a run and at
// either end of the text.
TEST(JsonWrite, EscapesAtEveryOffsetOfALongText) {
  struct Byte {
    std::string raw;
    std::string written;
  };
  // The unescaped neighbours catch a range check that is off by one: space follows 0x1f, ! and #
  // surround the quote, and [ and ] surround the backslash. The lone 0xFF goes out unchanged, so
  // the writer does not refuse invalid UTF-8.
  const Byte bytes[] = {
      {std::string(1, '\0'), "\\u0000"}, {"\x01", "\\u0001"}, {"\x1f", "\\u001f"}, {"\"", "\\\""},
      {"\\", "\\\\"},                  {"\b", "\\b"},         {"\t", "\\t"},         {"\n", "\\n"},
      {"\f", "\\f"},                      {"\r", "\\r"},         {" ", " "},              {"!", "!"},
      {"#", "#"},                          {"[", "["},              {"]", "]"},              {"\x7f", "\x7f"},
      {"\xC3\xA9", "\xC3\xA9"},            {"\xFF", "\xFF"},
  };
  for (const auto& b : bytes) {
    // Up to 17 leading bytes move the tested byte through two whole groups of eight and into a
    // third.
    for (size_t before = 0; before <= 17; ++before) {
      // The tail sets the gap to a second copy that ends the text. With 3 bytes before and 7
      // after, a one-byte case lands at offsets 3 and 11; a tail of 0 puts the two copies side by
      // side.
      for (size_t after : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}}) {
        const std::string head(before, 'a'), tail(after, 'z');
        const std::string written = json::write(Value(head + b.raw + tail + b.raw));
        EXPECT_EQ(written, "\"" + head + b.written + tail + b.written + "\"") << b.written << " " << before << " " << after;
      }
    }
  }
}

// Digits are the shortest that read back to the same double, so 0.1 + 0.2 needs 17 of them. The
// layout is plain at 1e15 and 0.00001 and has an exponent at 1e16 and 1e-6. A whole number in
// plain layout keeps .0, without which it would be read back as an integer. JSON has no NaN or
// infinity, so they become null.
TEST(JsonWrite, FloatLayout) {
  struct Case {
    double value;
    std::string written;
  };
  const Case cases[] = {
      {2.0, "2.0"},
      {50.0, "50.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {12.34, "12.34"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.5, "0.5"},
      {1e-5, "0.00001"},
      {0.000015, "0.000015"},
      {1e-6, "1e-6"},
      {1e21, "1e21"},
      {1.5e-7, "1.5e-7"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(Value(c.value)), c.written) << c.written;
}

TEST(JsonWrite, IntegersArePlainDecimal) {
  EXPECT_EQ(json::write(Value(uint64_t{18446744073709551615u})), "18446744073709551615");
  // The smallest int64_t has no positive counterpart in that type, so a writer that simply negated
  // it before printing the digits would overflow.
  EXPECT_EQ(json::write(Value::i64(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(json::write(Value(0)), "0");
  // A non-negative signed integer is held as u64.
  EXPECT_TRUE(Value(7).is_u64());
  EXPECT_TRUE(Value(-7).is_i64());
}

// The keys y and x are given out of order so that sorting shows. If the parse fails this returns
// null, and the tests that compare the written text fail on that.
Value sample() {
  auto v = json::parse(R"({"b":[1,{"y":null,"x":true}],"a":{},"c":[],"d":"s"})");
  return v.ok() ? *v : Value();
}

TEST(JsonWrite, CompactHasNoWhiteSpaceAndSortedKeys) {
  EXPECT_EQ(json::write(sample()), R"({"a":{},"b":[1,{"x":true,"y":null}],"c":[],"d":"s"})");
  EXPECT_EQ(json::write(Value()), "null");
  EXPECT_EQ(json::write(Value::array()), "[]");
  EXPECT_EQ(json::write(Value::object()), "{}");
}

// A space follows the colon only in this style. Empty arrays and objects stay on one line at any
// level shown, and a lone scalar is written as in the compact style.
TEST(JsonWrite, PrettyTwoSpacesPerLevelNoFinalNewline) {
  EXPECT_EQ(json::write(sample(), json::Style::Pretty),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": true,\n"
            "      \"y\": null\n"
            "    }\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"d\": \"s\"\n"
            "}");
  EXPECT_EQ(json::write(Value(1.0), json::Style::Pretty), "1.0");
  EXPECT_EQ(json::write(Value::array(), json::Style::Pretty), "[]");
}

// Unlike a generic value, parsed content is not sorted: z stays before a and q before p, in both
// styles.
TEST(JsonWrite, ContentKeepsItsOwnOrder) {
  auto c = json::parse_content(R"({"z":1,"a":[{"q":2,"p":3}]})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(json::write(*c), R"({"z":1,"a":[{"q":2,"p":3}]})");
  EXPECT_EQ(json::write(*c, json::Style::Pretty),
            "{\n  \"z\": 1,\n  \"a\": [\n    {\n      \"q\": 2,\n      \"p\": 3\n    }\n  ]\n}");
}

TEST(JsonValue, ObjectKeysSortByBytes) {
  // Byte order, not signed-char order: "é" (0xC3 0xA9) sorts after "z".
  Value v = Value::object();
  // Assigning through a new key adds the entry. The keys go in out of order, and the empty key
  // must come out first, then Z (0x5A), then z (0x7A).
  v["\xC3\xA9"] = 1;
  v["z"] = 2;
  v["Z"] = 3;
  v[""] = 4;
  EXPECT_EQ(json::write(v), "{\"\":4,\"Z\":3,\"z\":2,\"\xC3\xA9\":1}");
}

// This helper returns a value, so it cannot use the ASSERT macros, which leave a function with a
// plain return. A failed parse is recorded and null is returned in its place.
Value parsed(std::string_view t) {
  auto v = json::parse(t);
  EXPECT_TRUE(v.ok()) << t;
  return v.ok() ? *v : Value();
}

// Kinds are compared before values, so 1 and 1.0 differ although the numbers match. Floats compare
// as numbers, which makes 0.0 equal to -0.0 even though they are written differently. Key order
// does not count in objects, but element order does in arrays.
TEST(JsonValue, EqualityByKindAndValue) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"1.0", "1e0", true},
      {"-1", "-1.0", false},
      {"0.0", "-0.0", true},
      {"null", "false", false},
      {R"("1")", "1", false},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":1})", R"({"b":1})", false},
      {"[1,2]", "[2,1]", false},
      {"[1,[2]]", "[1,[2]]", true},
      {"[]", "{}", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::equal(parsed(c.a), parsed(c.b)), c.equal) << c.a << " vs " << c.b;
}

// A string gives its bare characters, without quotes or escapes, and an empty string gives empty
// text. Other values give their compact JSON, so a string inside an array keeps its quotes.
TEST(JsonValue, LeafAsText) {
  struct Case {
    std::string json;
    std::string text;
  };
  const Case cases[] = {
      {"null", "null"},      {R"("a \"b\"")", "a \"b\""}, {R"("")", ""},
      {"true", "true"},      {"5", "5"},                  {"2.5", "2.5"},
      {"1e21", "1e21"},      {"2.0", "2.0"},              {"[1,\"x\"]", "[1,\"x\"]"},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::leaf_as_text(parsed(c.json)), c.text) << c.json;
}

// Scalars are wrapped in the name of their kind, except null, while arrays and objects put the
// name in front of the brackets. Strings are quoted and escaped, and object keys come out sorted.
TEST(JsonValue, DebugForm) {
  struct Case {
    std::string json;
    std::string debug;
  };
  const Case cases[] = {
      {"null", "Null"},
      {"true", "Bool(true)"},
      {"5", "Number(5)"},
      {"-5", "Number(-5)"},
      {"5.0", "Number(5.0)"},
      {"1e21", "Number(1e21)"},
      {R"("x")", R"(String("x"))"},
      {R"("a\"b\\c\n")", R"(String("a\"b\\c\n"))"},
      {"[1,null]", "Array [Number(1), Null]"},
      {"[]", "Array []"},
      {"{}", "Object {}"},
      {R"({"b":[],"a":1})", R"(Object {"a": Number(1), "b": Array []})"},
  };
  for (const auto& c : cases) EXPECT_EQ(codec::debug(parsed(c.json)), c.debug) << c.json;
}

}  // namespace
}  // namespace vs
