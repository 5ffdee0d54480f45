// The JSON text parser: syntax errors with their positions, nesting depth,
// and the integer/float kind each number is read as.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "codec/json.h"
#include "json_text_cases.h"

namespace vs {
namespace {

using codec::Content;

// The parser's error text, or "ok" when the text parses.
std::string parse_error(std::string_view text) {
  // Success and failure both become one string, so a table can hold either "ok" or a full error
  // text and compare them the same way.
  auto c = json::parse_content(text);
  return c.ok() ? "ok" : c.error();
}

// The expected error includes the position, so a changed wording and a shift of one column both
// fail.
struct SyntaxCase {
  std::string text;
  std::string error;
};

// Columns count bytes from 1. In {"a" 1} the digit is byte 6, so the absent colon is reported at
// column 6. When the text runs out, the column is the number of bytes on the last line, which is 0
// for an empty text or right after a line feed. A bad UTF-8 sequence is reported at its first
// byte, a number out of range at its last digit, and a lone surrogate at the last hex digit of the
// escape that settles it.
TEST(JsonParse, SyntaxErrorsNameTheOffendingByte) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1}x)", "trailing characters at line 1 column 8"},
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"ab\xC0\x80\"", "invalid unicode code point at line 1 column 4"},
      {"[\"\xE2\x82\"]", "invalid unicode code point at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"1.8e308", "number out of range at line 1 column 7"},
      // Lines count from 1; the column restarts after each line feed.
      {"{\n\"a\" 1}", "expected `:` at line 2 column 5"},
      {"{\"a\":1}\n\n  x", "trailing characters at line 3 column 3"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
      // Strict RFC 8259: no BOM, no comments, no NaN, no leading '+' or '.'.
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"// c\n{}", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      // Only space, tab, CR and LF are white space.
      {"\f1", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// The first text puts all four white space characters before the value and a space and a line feed
// after it. Only acceptance is checked here, not the value read.
TEST(JsonParse, AcceptsWhiteSpaceAroundOneValue) {
  for (std::string_view t : {" \t\r\n{} \n", "[ 1 , 2 ]", "\"\"", "null", "true", "false", "0", "-0.5e+2"})
    EXPECT_EQ(parse_error(t), "ok") << t;
}

// For example, nested('[', ']', 3) gives [[[]]]. The depth must not be negative, because the cast
// to size_t would turn it into a huge count.
std::string nested(char open, char close, int depth) {
  return std::string(static_cast<size_t>(depth), open) + std::string(static_cast<size_t>(depth), close);
}

// Depths of 100 and 200 lie well to either side of the limit, for arrays and for objects. The
// exact edge, 128 accepted and 129 refused, is held by the shared browser texts.
TEST(JsonParse, NestingIsLimited) {
  EXPECT_EQ(parse_error(nested('[', ']', 100)), "ok");
  std::string objects;
  for (int i = 0; i < 100; ++i) objects += "{\"a\":";
  // The innermost object needs a value after its colon, so a 1 goes in before the 100 closing
  // braces.
  objects += "1" + std::string(100, '}');
  EXPECT_EQ(parse_error(objects), "ok");

  // Only the start of the message is compared, so the column where the limit strikes is left open
  // here.
  EXPECT_NE(parse_error(nested('[', ']', 200)).find("recursion limit exceeded at line 1 column "),
            std::string::npos);
  std::string deep;
  // These objects are never closed. The depth error must therefore come while the braces are still
  // opening, or the parser would report the end of the text instead.
  for (int i = 0; i < 200; ++i) deep += "{\"a\":";
  EXPECT_NE(parse_error(deep).find("recursion limit exceeded"), std::string::npos);
}

// The kind follows from the spelling and the range. A plain integer is U64, or I64 when negative,
// and one that fits neither becomes F64. A fraction or an exponent makes it F64 even when the
// value is whole, as with 5e3.
TEST(JsonParse, NumberKinds) {
  struct Case {
    std::string text;
    Content::Kind kind;
    std::string written;  // compact form written back
  };
  // The integer cases sit on both sides of the limits: 18446744073709551615 is the largest 64-bit
  // unsigned value, and one more turns into a float and loses digits. A number too small for a
  // double, such as 1e-400, becomes zero with its sign kept, while one too large is a syntax
  // error.
  const Case cases[] = {
      {"0", Content::U64, "0"},
      {"5", Content::U64, "5"},
      {"18446744073709551615", Content::U64, "18446744073709551615"},
      {"18446744073709551616", Content::F64, "1.8446744073709552e19"},
      {"-1", Content::I64, "-1"},
      {"-9223372036854775808", Content::I64, "-9223372036854775808"},
      {"-9223372036854775809", Content::F64, "-9.223372036854776e18"},
      {"-0", Content::F64, "-0.0"},
      {"-0.0", Content::F64, "-0.0"},
      {"1.0", Content::F64, "1.0"},
      {"5000.0", Content::F64, "5000.0"},
      {"5e3", Content::F64, "5000.0"},
      {"5E+3", Content::F64, "5000.0"},
      {"1e-400", Content::F64, "0.0"},
      {"-1e-400", Content::F64, "-0.0"},
      {"1e-320", Content::F64, "1e-320"},
      {"0.1", Content::F64, "0.1"},
  };
  for (const auto& c : cases) {
    auto r = json::parse_content(c.text);
    // The check must stop the test, because the lines below read through the result.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(r->kind, c.kind) << c.text;
    EXPECT_EQ(json::write(*r), c.written) << c.text;
  }
  auto neg_zero = json::parse_content("-0");
  ASSERT_TRUE(neg_zero.ok());
  // Negative zero compares equal to zero, so only the sign bit shows that the minus sign survived.
  EXPECT_TRUE(std::signbit(neg_zero->f));
}

// A generic value holds one entry per key, so b ends up as 3.5 and its first value 1 is gone. Its
// keys are written sorted, which puts a before b.
TEST(JsonParse, GenericValueKeepsKindsAndLastRepeatedKey) {
  auto v = json::parse(R"({"b":1,"a":-2,"b":3.5,"c":[true,null,"x"]})");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->get("a")->is_i64());
  EXPECT_TRUE(v->get("b")->is_f64());
  EXPECT_EQ(v->get("b")->as_f64(), 3.5);
  EXPECT_EQ(json::write(*v), R"({"a":-2,"b":3.5,"c":[true,null,"x"]})");
  // Looking up an absent key gives a null pointer, so callers must test the result before reading
  // through it.
  EXPECT_EQ(v->get("zz"), nullptr);
}

TEST(JsonParse, ContentKeepsOrderRepeatsAndPositions) {
  auto c = json::parse_content("{\"b\":1,\n \"a\":\"xy\",\"b\":2}");
  ASSERT_TRUE(c.ok());
  // The size is asserted first because the next lines index the entries directly.
  ASSERT_EQ(c->entries.size(), 3u);
  EXPECT_EQ(c->entries[0].first.s, "b");
  EXPECT_EQ(c->entries[1].first.s, "a");
  EXPECT_EQ(c->entries[2].first.s, "b");
  // The last of repeated keys is the one found.
  EXPECT_EQ(c->find("b")->u, 2u);
  const Content& a = c->entries[1].second;
  EXPECT_EQ(a.start, (codec::Mark{2, 5}));
  EXPECT_EQ(a.end, (codec::Mark{2, 9}));
  EXPECT_EQ(c->end, (codec::Mark{2, 16}));
  // Written back as read: order and repeats kept.
  EXPECT_EQ(json::write(*c), R"({"b":1,"a":"xy","b":2})");
}

TEST(JsonParse, StringEscapesDecode) {
  auto v = json::parse(R"(["\"\\\/\b\f\n\r\t","\u00e9\u20ac","\ud83d\ude00","é"])");
  ASSERT_TRUE(v.ok());
  const auto& a = v->as_array();
  EXPECT_EQ(a[0].as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(a[2].as_string(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(a[3].as_string(), "\xC3\xA9");
}

// What the browser sends, read the same whether the scanner meets escapes,
// multi-byte characters or refusals inside a fast run or at its end.
TEST(JsonParse, BrowserTexts) {
  for (const auto& c : json_cases::browser_texts()) {
    auto v = json::parse(c.text);
    // An empty error marks a text that must parse. The two branches assert the outcome first,
    // since one then reads the value and the other the error.
    if (c.error.empty()) {
      ASSERT_TRUE(v.ok()) << c.name << ": " << v.error();
      EXPECT_EQ(json::write(*v), c.read) << c.name;
    } else {
      ASSERT_FALSE(v.ok()) << c.name;
      EXPECT_EQ(v.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace vs
