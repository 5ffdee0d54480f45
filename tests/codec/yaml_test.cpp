// The YAML codec: plain-scalar resolution, the composer (kinds, raw text,
// styles, positions, limits, syntax errors), the generic value, the writer
// and its round trip, and records read on the two YAML roads.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codec/describe.h"
#include "codec/yaml.h"

namespace vs::yaml_test {

using codec::Content;
using yaml::Value;

// ------------------------------------------------------------------ resolution

struct Resolved {
  const char* text;
  // The kind is compared apart from the value because two kinds can share a comparable form: the
  // text `null` under Str and the Null kind would both give "null".
  Content::Kind kind;
  const char* value;  // the value in a comparable form
};

// Floats go through number_text and are compared as text, since a numeric comparison would fail
// for NaN, which is unequal to itself, and would take -0.0 for 0.0. Kinds without a scalar form
// give "?", which matches no row of the table.
std::string value_of(const Content& c) {
  switch (c.kind) {
    case Content::Null: return "null";
    case Content::Bool: return c.b ? "true" : "false";
    case Content::U64: return std::to_string(c.u);
    case Content::I64: return std::to_string(c.i);
    case Content::F64: return yaml::number_text(Value(c.f));
    case Content::Str: return c.s;
    default: return "?";
  }
}

TEST(YamlResolve, PlainScalarsTable) {
  // A sign alone does not choose I64: "-0" is U64 0, while "-5" is I64. Leading zeros make a text
  // ("017"), and so does a digit outside the base ("0o18"). The two float extremes differ:
  // "1e-400" underflows to 0.0, but "1e400" overflows and stays a text.
  const Resolved cases[] = {
      {"", Content::Null, "null"},
      {"~", Content::Null, "null"},
      {"null", Content::Null, "null"},
      {"Null", Content::Null, "null"},
      {"NULL", Content::Null, "null"},
      {"nUll", Content::Str, "nUll"},
      {"true", Content::Bool, "true"},
      {"True", Content::Bool, "true"},
      {"TRUE", Content::Bool, "true"},
      {"False", Content::Bool, "false"},
      {"yes", Content::Str, "yes"},
      {"on", Content::Str, "on"},
      {"y", Content::Str, "y"},
      {"tRUE", Content::Str, "tRUE"},
      {"0", Content::U64, "0"},
      {"-0", Content::U64, "0"},
      {"+5", Content::U64, "5"},
      {"-5", Content::I64, "-5"},
      {"0x1F", Content::U64, "31"},
      {"0x1f", Content::U64, "31"},
      {"-0x1F", Content::I64, "-31"},
      {"0o17", Content::U64, "15"},
      {"0b101", Content::U64, "5"},
      {"0o18", Content::Str, "0o18"},
      {"0x", Content::Str, "0x"},
      {"0X1F", Content::Str, "0X1F"},
      {"017", Content::Str, "017"},
      {"-007", Content::Str, "-007"},
      {"01234", Content::Str, "01234"},
      {"18446744073709551615", Content::U64, "18446744073709551615"},
      {"-9223372036854775808", Content::I64, "-9223372036854775808"},
      // Past the integer ranges a decimal number is a float.
      {"18446744073709551616", Content::F64, "1.8446744073709552e19"},
      {"1e3", Content::F64, "1000.0"},
      {".5", Content::F64, "0.5"},
      {"5.", Content::F64, "5.0"},
      {"+1.5", Content::F64, "1.5"},
      {"2.50", Content::F64, "2.5"},
      {"-0.0", Content::F64, "-0.0"},
      {"1e-400", Content::F64, "0.0"},
      {".inf", Content::F64, ".inf"},
      {".Inf", Content::F64, ".inf"},
      {"+.INF", Content::F64, ".inf"},
      {"-.inf", Content::F64, "-.inf"},
      {".nan", Content::F64, ".nan"},
      {".NaN", Content::F64, ".nan"},
      {".NAN", Content::F64, ".nan"},
      {"-.nan", Content::Str, "-.nan"},
      {"inf", Content::Str, "inf"},
      {"nan", Content::Str, "nan"},
      {"infinity", Content::Str, "infinity"},
      {"1e400", Content::Str, "1e400"},
      {"1_000", Content::Str, "1_000"},
      {".", Content::Str, "."},
      {"1.2.3", Content::Str, "1.2.3"},
  };
  for (const auto& t : cases) {
    // Each row is checked four ways: the kind, the value, the kept source text, and the separate
    // predicate plain_is_string, which has to agree with the resolver.
    Content c = yaml::resolve_plain(t.text);
    EXPECT_EQ(c.kind, t.kind) << t.text;
    EXPECT_EQ(value_of(c), t.value) << t.text;
    // The spelling survives whatever kind was chosen: "0x1F" has the value 31 but still holds
    // "0x1F" in `s`. Text fields on the direct road depend on this, where `name: 1.50` must read
    // as "1.50".
    EXPECT_EQ(c.s, t.text);
    EXPECT_EQ(yaml::plain_is_string(t.text), t.kind == Content::Str) << t.text;
  }
}

// ------------------------------------------------------------------ composing

Content compose_ok(std::string_view text) {
  // The checks here are EXPECT and not ASSERT because a fatal assertion needs a function returning
  // void. After a failure the caller gets a default Content, so its own checks still run, and any
  // pointer it takes from find() may be null.
  auto c = yaml::compose(text);
  EXPECT_TRUE(c.ok()) << text << "\n" << (c.ok() ? "" : c.error());
  return c.ok() ? std::move(c).value() : Content{};
}

// If the text composes after all, the result is "", so error() is not called on a success and the
// caller's comparison with the expected message fails as well.
std::string compose_err(std::string_view text) {
  auto c = yaml::compose(text);
  EXPECT_FALSE(c.ok()) << text;
  return c.ok() ? "" : c.error();
}

// Shows how style and tag steer the resolution. Quoted and block scalars stay texts, and `!!str`
// and the bare `!` turn a plain 12 into a text, while an unknown tag such as `!custom` is recorded
// and leaves 12 a number.
TEST(YamlCompose, ScalarsKeepTextStyleAndTag) {
  Content c = compose_ok(
      "a: 001\n"
      "b: null\n"
      "c: '12'\n"
      "d: \"true\"\n"
      "e: |\n  x\n"
      "f: >-\n  y\n  z\n"
      "g: !!str 12\n"
      "h: !custom 12\n"
      "i: ! 12\n"
      "j:\n");
  struct Want {
    const char* key;
    Content::Kind kind;
    Content::Style style;
    const char* s;
    const char* tag;
  };
  // Rows b and j are both Null but differ in `s`: "null" against "". That difference is what lets
  // the direct road refuse `args: ~` and yet read `args:` as an empty list. Row e keeps its one
  // final line feed, while `>-` in row f folds two lines into "y z" and drops the last line feed.
  const Want wants[] = {
      {"a", Content::Str, Content::Plain, "001", ""},
      {"b", Content::Null, Content::Plain, "null", ""},
      {"c", Content::Str, Content::Quoted, "12", ""},
      {"d", Content::Str, Content::Quoted, "true", ""},
      {"e", Content::Str, Content::Block, "x\n", ""},
      {"f", Content::Str, Content::Block, "y z", ""},
      {"g", Content::Str, Content::Plain, "12", "tag:yaml.org,2002:str"},
      {"h", Content::U64, Content::Plain, "12", "!custom"},
      {"i", Content::Str, Content::Plain, "12", "!"},
      {"j", Content::Null, Content::Plain, "", ""},
  };
  ASSERT_EQ(c.kind, Content::Map);
  ASSERT_EQ(c.entries.size(), std::size(wants));
  for (const auto& w : wants) {
    // The lookup goes by key, so the rows need not follow the document's order. The size check
    // above catches an entry that has no row.
    const Content* v = c.find(w.key);
    ASSERT_NE(v, nullptr) << w.key;
    EXPECT_EQ(v->kind, w.kind) << w.key;
    EXPECT_EQ(v->style, w.style) << w.key;
    EXPECT_EQ(v->s, w.s) << w.key;
    EXPECT_EQ(v->tag, w.tag) << w.key;
  }
  EXPECT_EQ(c.find("h")->u, 12u);
}

TEST(YamlCompose, EveryNodeCarriesItsStartAsPosition) {
  // Columns count characters: "é" and "—" are one column each.
  Content c = compose_ok(
      "name: demo\n"
      "é—: [1, 'two']\n"
      "steps:\n"
      "  - id: a\n"
      "    x: 5\n");
  // Joins line and column so that one comparison checks both and a failure prints both.
  auto pos = [](const Content& n) { return std::make_pair(n.start.line, n.start.col); };
  using P = std::pair<uint32_t, uint32_t>;
  EXPECT_TRUE(c.has_marks);
  EXPECT_EQ(pos(c), P(1, 1));
  EXPECT_EQ(pos(c.entries[0].first), P(1, 1));
  EXPECT_EQ(pos(c.entries[0].second), P(1, 7));
  EXPECT_EQ(pos(c.entries[1].first), P(2, 1));
  const Content& flow = c.entries[1].second;
  // In `é—: [1, 'two']` the two letters, the colon and the space take columns 1 to 4, so the
  // bracket is at 5. Counted in UTF-8 bytes it would be at 8, as the letters take 2 and 3 bytes.
  EXPECT_EQ(pos(flow), P(2, 5));
  EXPECT_EQ(pos(flow.items[0]), P(2, 6));
  EXPECT_EQ(pos(flow.items[1]), P(2, 9));
  const Content& steps = c.entries[2].second;
  // A block sequence starts at its first dash, column 3, while the item starts at its first key,
  // column 5.
  EXPECT_EQ(pos(steps), P(4, 3));
  EXPECT_EQ(pos(steps.items[0]), P(4, 5));
  EXPECT_EQ(pos(steps.items[0].entries[1].second), P(5, 8));
  // Both ends are the start.
  EXPECT_EQ(flow.end, flow.start);
  EXPECT_TRUE(flow.items[1].has_marks);
}

// The composer does not judge repeats. Later stages do, each in its own way: parse_value refuses
// them, and a record read on the direct road refuses a repeated declared field but lets the last
// one win in a map field.
TEST(YamlCompose, RepeatedKeysAreKept) {
  Content c = compose_ok("a: 1\nb: 2\na: 3\n");
  ASSERT_EQ(c.entries.size(), 3u);
  EXPECT_EQ(c.entries[2].first.s, "a");
  // With repeats present, find() gives the last one, here 3 and not 1.
  EXPECT_EQ(c.find("a")->u, 3u);
}

TEST(YamlCompose, DocumentsAndEmptyTexts) {
  // Nothing at all, a comment, a bare document marker and blank lines all compose to a Null root
  // and not to an error, so a caller that needs a mapping has to check the kind itself.
  for (const char* empty : {"", "# only a comment\n", "---\n", "\n\n"}) {
    Content c = compose_ok(empty);
    EXPECT_EQ(c.kind, Content::Null) << empty;
  }
  EXPECT_EQ(compose_ok("--- 5\n...\n").u, 5u);
  // The position is that of the second `---`, not of the content after it. The first document
  // needs no marker of its own for the second to be noticed.
  EXPECT_EQ(compose_err("a: 1\n---\nb: 2\n"),
            "expected a single document, found a second one at line 2 column 1");
  EXPECT_EQ(compose_err("--- 1\n--- 2\n"),
            "expected a single document, found a second one at line 2 column 1");
}

// An alias becomes a full copy of the anchored subtree, so readers of Content need no notion of
// aliases. As an anchor becomes known after its node is complete, a node cannot contain itself and
// the expansion ends.
TEST(YamlCompose, AliasesAreExpanded) {
  Content c = compose_ok(
      "base: &b\n"
      "  width: 800\n"
      "  args: [a]\n"
      "copy: *b\n"
      "word: &w hello\n"
      "list: [*w, *w]\n");
  const Content* copy = c.find("copy");
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(copy->kind, Content::Map);
  EXPECT_EQ(copy->find("width")->u, 800u);
  EXPECT_EQ(copy->find("args")->items.at(0).s, "a");
  // The copy reports the position of what it stands for (a node starts at
  // its anchor).
  EXPECT_EQ(copy->start, (codec::Mark{1, 7}));
  EXPECT_EQ(c.find("list")->items.at(1).s, "hello");
  EXPECT_EQ(compose_err("a: *nowhere\n"), "unknown anchor `nowhere` at line 1 column 4");
  // An anchor is known only once its node is complete.
  EXPECT_EQ(compose_err("a: &x [*x]\n"), "unknown anchor `x` at line 1 column 8");
}

// Expansion is bounded by the amount it would produce, not by the number of aliases written. Both
// sides are tested: texts that must be refused, and ordinary reuse that must still pass.
TEST(YamlCompose, AliasBombIsRefused) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level lists the previous one ten times. a0 holds 10 scalars, a1 stands for 100, and a9
  // would stand for 10^10, all from a text of a few hundred bytes.
  for (int i = 1; i < 10; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) text += (j ? ", " : "") + prev;
    text += "]\n";
  }
  std::string e = compose_err(text);
  // rfind with position 0 is a test for a prefix. The line and column are left open, because they
  // depend on where the budget runs out.
  EXPECT_EQ(e.rfind("repetition limit exceeded at line ", 0), 0u) << e;
  // Moderate reuse is fine: a 21-node block used 100 times.
  std::string fine = "b: &b {k0: 0, k1: 1, k2: 2, k3: 3, k4: 4, k5: 5, k6: 6, k7: 7, k8: 8, k9: 9}\nuses:\n";
  // The block has 21 nodes: the mapping, 10 keys and 10 values. A hundred uses make about 2,100
  // nodes, which must stay under the limit.
  for (int i = 0; i < 100; ++i) fine += "- *b\n";
  EXPECT_EQ(compose_ok(fine).find("uses")->items.size(), 100u);
  // A long text counts by its length: 2,000 aliases of a 30,000-byte text
  // would copy 60 MB.
  std::string long_text = "a: &a " + std::string(30000, 'x') + "\nb: [";
  for (int i = 0; i < 2000; ++i) long_text += i ? ", *a" : "*a";
  e = compose_err(long_text + "]\n");
  EXPECT_EQ(e.rfind("repetition limit exceeded at line 2 column ", 0), 0u) << e.substr(0, 200);
  // Short texts reused as often stay well within it.
  std::string short_text = "a: &a " + std::string(40, 'x') + "\nb: [";
  // The same 2,000 aliases now stand for 40 bytes each, 80,000 bytes in total against 60 MB above.
  // So it is the copied length, not the number of aliases, that got the long text refused.
  for (int i = 0; i < 2000; ++i) short_text += i ? ", *a" : "*a";
  EXPECT_EQ(compose_ok(short_text + "]\n").find("b")->items.size(), 2000u);
}

TEST(YamlCompose, DepthLimit) {
  // Builds n flow sequences, one inside the other, so the depth equals n and the k-th bracket
  // stands in column k.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // These two lines fix the boundary: 128 levels pass, and the 129th bracket is refused at its own
  // column.
  EXPECT_EQ(compose_ok(nested(128)).kind, Content::Seq);
  EXPECT_EQ(compose_err(nested(129)), "recursion limit exceeded at line 1 column 129");
  // An alias counts with the depth of what it stands for.
  std::string text = "a: &a " + nested(100) + "\nb: " + std::string(28, '[') + "*a" +
                     std::string(28, ']') + "\n";
  // The root mapping counts 1, the brackets 28 and the aliased value 100, which makes 129. The
  // error stands at the alias: `b: ` fills columns 1 to 3, the brackets 4 to 31, and `*a` begins
  // at 32.
  EXPECT_EQ(compose_err(text), "recursion limit exceeded at line 2 column 32");
  // One bracket fewer gives 1 + 27 + 100 = 128, the deepest nesting accepted.
  text = "a: &a " + nested(100) + "\nb: " + std::string(27, '[') + "*a" + std::string(27, ']') + "\n";
  EXPECT_TRUE(yaml::compose(text).ok());
}

TEST(YamlCompose, SyntaxErrorsTable) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"a: b: c", "mapping values are not allowed in this context at line 1 column 5"},
      {"a:\n  b: 1\n - c\n",
       "did not find expected key at line 3 column 2, while parsing a block mapping at line 1 column 1"},
      {"a:\n\tb: 2\n",
       "found character that cannot start any token at line 2 column 1, while scanning for the next "
       "token"},
      {"a: 1\n\tb: 2\n",
       "found a tab character that violates indentation at line 2 column 1, while scanning a plain "
       "scalar at line 1 column 4"},
      {"a: [1, 2\n",
       "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at line 1 "
       "column 4"},
      {"a: 'x", "found unexpected end of stream at line 1 column 6, while scanning a quoted scalar at "
                "line 1 column 4"},
      {"- a\nb: 1\n",
       "did not find expected '-' indicator at line 2 column 1, while parsing a block collection at "
       "line 1 column 1"},
      // The column counts characters.
      {"ké: \"é\" \"x\"",
       "did not find expected key at line 1 column 9, while parsing a block mapping at line 1 column 1"},
      // Reader errors are placed by their byte offset.
      {"ab:\n  \xff", "invalid leading UTF-8 octet at line 2 column 3"},
      {"a: \x01", "control characters are not allowed at line 1 column 4"},
  };
  // Messages are compared whole, so a change in wording, in position or in the order of the two
  // places fails here.
  for (const auto& t : cases) EXPECT_EQ(compose_err(t.text), t.error) << t.text;
}

// ------------------------------------------------------------------ generic value

Value parse_ok(std::string_view text) {
  // Besides syntax errors, parse_value refuses repeated keys, so this helper suits texts with
  // unique keys. Tests of a refusal call parse_value directly.
  auto v = yaml::parse_value(text);
  EXPECT_TRUE(v.ok()) << text << "\n" << (v.ok() ? "" : v.error());
  return v.ok() ? std::move(v).value() : Value();
}

TEST(YamlValue, DebugFormsTable) {
  struct Case {
    const char* text;
    const char* debug;
  };
  // A scalar key is printed bare (`"k"`, `3`, `true`), while a scalar value carries its kind, as
  // in `Number(3)`. A collection used as a key keeps its full form. Floats keep a mark of their
  // kind: `1e3` prints as 1000.0 and cannot be taken for the integer 1000.
  const Case cases[] = {
      {"", "Null"},
      {"~", "Null"},
      {"false", "Bool(false)"},
      {"3", "Number(3)"},
      {"-3", "Number(-3)"},
      {"1.0", "Number(1.0)"},
      {"1e3", "Number(1000.0)"},
      {"1e16", "Number(1e16)"},
      {".inf", "Number(.inf)"},
      {"-.inf", "Number(-.inf)"},
      {".nan", "Number(.nan)"},
      {"alice", "String(\"alice\")"},
      {"'3'", "String(\"3\")"},
      {"017", "String(\"017\")"},
      {"\"a\\tb\\\"\"", "String(\"a\\tb\\\"\")"},
      {"[1]", "Sequence [Number(1)]"},
      {"[]", "Sequence []"},
      {"{}", "Mapping {}"},
      {"k: v\n3: ~\n", "Mapping {\"k\": String(\"v\"), 3: Null}"},
      {"true: 1\n1.5: 2\n~: 3\n[a]: 4\n",
       "Mapping {true: Number(1), 1.5: Number(2), Null: Number(3), Sequence [String(\"a\")]: Number(4)}"},
      {"b: [x, {c: null}]\na: 1\n",
       "Mapping {\"b\": Sequence [String(\"x\"), Mapping {\"c\": Null}], \"a\": Number(1)}"},
  };
  for (const auto& t : cases) EXPECT_EQ(yaml::debug(parse_ok(t.text)), t.debug) << t.text;
}

TEST(YamlValue, RepeatedKeysAreRefused) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Keys are compared after resolution: `1` and `0x1` are the same integer, `name` and `'name'`
  // the same text. The message shows the later key, as the row with the two zeros proves: `0.0`
  // comes first, yet -0.0 is named.
  const Case cases[] = {
      {"name: a\nname: b\n", "duplicate entry with key \"name\" at line 1 column 1"},
      {"name: a\n'name': b\n", "duplicate entry with key \"name\" at line 1 column 1"},
      {"1: a\n0x1: b\n", "duplicate entry with key 1 at line 1 column 1"},
      {"1.0: a\n1.00: b\n", "duplicate entry with key 1.0 at line 1 column 1"},
      {"true: a\nTrue: b\n", "duplicate entry with key true at line 1 column 1"},
      {"~: a\nnull: b\n", "duplicate entry with null key at line 1 column 1"},
      {"[a]: 1\n[a]: 2\n", "duplicate entry in YAML map at line 1 column 1"},
      // Nested: the path of the mapping, and its position.
      {"top:\n  list:\n    - {}\n    - x: 1\n      x: 2\n",
       "top.list[1]: duplicate entry with key \"x\" at line 4 column 7"},
      // Keys equal by value whatever their spelling: NaNs, the two zeros,
      // mappings in any order, sequences.
      {".nan: a\n.NaN: b\n", "duplicate entry with key .nan at line 1 column 1"},
      {"0.0: a\n-0.0: b\n", "duplicate entry with key -0.0 at line 1 column 1"},
      {"{a: 1, b: [2]}: x\n{b: [2], a: 1}: y\n", "duplicate entry in YAML map at line 1 column 1"},
      {"[1, [2]]: x\n[1, [2]]: y\n", "duplicate entry in YAML map at line 1 column 1"},
      // The first key that repeats an earlier one is the one reported.
      {"1: a\n2: b\ntrue: c\n2: d\n1: e\n", "duplicate entry with key 2 at line 1 column 1"},
  };
  for (const auto& t : cases) {
    auto v = yaml::parse_value(t.text);
    // A fatal check is needed here, because the next line reads error(), which has no meaning for
    // a success.
    ASSERT_FALSE(v.ok()) << t.text;
    EXPECT_EQ(v.error(), t.error) << t.text;
  }
  // Keys that only look alike are different keys.
  EXPECT_TRUE(yaml::parse_value("1: a\n'1': b\n1.0: c\n").ok());
  // Mapping keys ignore the order of their entries, but a different value or a different inner key
  // keeps them apart. For sequence keys the order counts, so [1, 2] and [2, 1] can stand side by
  // side.
  EXPECT_TRUE(yaml::parse_value("{a: 1}: x\n{a: 2}: y\n{b: 1}: z\n[1, 2]: p\n[2, 1]: q\n-1: r\n").ok());
  // Among many keys the repeat is found wherever it stands.
  std::string many;
  // The keys 0 to 4999 must pass without a false repeat. Then a second 4321 is appended, 679 keys
  // after the first, so a check that compared just neighbouring keys would miss it.
  for (int i = 0; i < 5000; ++i) many += std::to_string(i) + ": v\n";
  EXPECT_TRUE(yaml::parse_value(many).ok());
  EXPECT_EQ(yaml::parse_value(many + "4321: w\n").error(), "duplicate entry with key 4321 at line 1 column 1");
  // Syntax errors come through unchanged.
  EXPECT_EQ(yaml::parse_value("a: b: c").error(),
            "mapping values are not allowed in this context at line 1 column 5");
}

TEST(YamlValue, EqualityAndLookup) {
  // Numbers are equal only within a kind: the integer 1 and the float 1.0 differ, while `1.0` and
  // `1e0` are one float. The duplicate check follows the same rule and accepts `1` and `1.0` as
  // two keys.
  EXPECT_NE(parse_ok("1"), parse_ok("1.0"));
  EXPECT_EQ(parse_ok("1.0"), parse_ok("1e0"));
  EXPECT_NE(parse_ok("1"), parse_ok("'1'"));
  // Here NaN equals NaN, unlike a C++ double. Without this, a value that contains NaN would not
  // equal its own copy read back from the writer's text.
  EXPECT_EQ(parse_ok(".nan"), parse_ok(".NaN"));
  EXPECT_EQ(parse_ok("{a: 1, b: [2]}"), parse_ok("b: [2]\na: 1\n"));
  // A mapping that merely contains the entries of the other is not equal to it, whatever the order
  // of comparison of the remaining entries.
  EXPECT_NE(parse_ok("{a: 1, b: [2]}"), parse_ok("{a: 1, b: [2], c: 3}"));
  EXPECT_NE(parse_ok("[1, 2]"), parse_ok("[2, 1]"));
  EXPECT_EQ(Value(-4), parse_ok("-4"));
  EXPECT_EQ(Value(4), parse_ok("4"));  // non-negative integers are u64

  Value v = parse_ok("name: x\n3: three\nnested: {k: v}\n");
  ASSERT_NE(v.get("name"), nullptr);
  EXPECT_EQ(v.get("name")->as_string(), "x");
  EXPECT_EQ(v.get("3"), nullptr);  // a number key is not the text "3"
  ASSERT_NE(v.get(Value(3)), nullptr);
  EXPECT_EQ(v.get(Value(3))->as_string(), "three");
  EXPECT_EQ(v.get("nested")->get("k")->as_string(), "v");
  // get() on a value that is not a mapping, here the text "x", gives null and no error. A longer
  // chain of get() calls therefore has to check each step it is not sure of.
  EXPECT_EQ(v.get("name")->get("k"), nullptr);

  // Setting an existing key replaces the value in its old place, so "name" stays first. A new key
  // goes to the end. The debug text below checks both.
  v.set("name", Value("y"));
  v.set("added", Value(true));
  EXPECT_EQ(yaml::debug(v),
            "Mapping {\"name\": String(\"y\"), 3: String(\"three\"), \"nested\": Mapping {\"k\": "
            "String(\"v\")}, \"added\": Bool(true)}");
  Value fresh;
  // The first set() turns a default-made value into a mapping, so a caller can build one without
  // naming its kind beforehand.
  fresh.set("a", Value(1));
  EXPECT_EQ(yaml::debug(fresh), "Mapping {\"a\": Number(1)}");
}

// The generic road reads records from this conversion. What it drops explains how that road
// differs from the direct one: there are no marks to give a position, and a number no longer has
// its spelling.
TEST(YamlValue, ToContentHasResolvedKindsOnly) {
  Content c = yaml::to_content(parse_ok("a: 001\nb: 7\nc: [~]\n3: x\n"));
  ASSERT_EQ(c.kind, Content::Map);
  EXPECT_FALSE(c.has_marks);
  EXPECT_EQ(c.find("a")->kind, Content::Str);
  EXPECT_EQ(c.find("a")->s, "001");
  EXPECT_EQ(c.find("b")->kind, Content::U64);
  // The integer 7 comes with an empty `s`, so a text field cannot recover how it was written.
  // `001` had resolved to a text before the conversion and keeps its characters.
  EXPECT_EQ(c.find("b")->s, "");
  EXPECT_EQ(c.find("c")->items.at(0).kind, Content::Null);
  // Keys keep their kind too. A number key therefore reaches the record reader as an integer,
  // which it refuses on the generic road as no field identifier.
  EXPECT_EQ(c.entries[3].first.kind, Content::U64);
}

// ------------------------------------------------------------------ writing

TEST(YamlWrite, DocumentLayout) {
  // Builds one document that puts the layouts next to each other, since many mistakes show only in
  // what follows a value: a sequence before a key, a block text before a key, a mapping inside a
  // sequence item.
  Content doc = Content::map();
  doc.put("name", Content::str("demo"));
  doc.put("count", Content::u64(3));
  doc.put("offset", Content::i64(-4));
  doc.put("ratio", Content::f64(2.0));
  doc.put("none", Content::null());
  doc.put("flag", Content::boolean(true));
  doc.put("tags", Content::seq());
  doc.put("meta", Content::map());
  Content added = Content::seq();
  for (const char* id : {"c", "d"}) {
    Content item = Content::map();
    item.put("id", Content::str(id));
    item.put("verdict", Content::str("fail"));
    // Children are finished before they are moved into the parent. After the move `item` must not
    // be used again, which is why each pass of the loop makes a new one.
    added.push(std::move(item));
  }
  doc.put("added", std::move(added));
  Content inner = Content::map();
  inner.put("x", Content::str("42"));
  Content list = Content::seq();
  list.push(Content::u64(1));
  Content pair = Content::seq();
  pair.push(Content::str("a"));
  pair.push(Content::str("b"));
  list.push(std::move(pair));
  inner.put("list", std::move(list));
  Content nested = Content::map();
  nested.put("inner", std::move(inner));
  doc.put("nested", std::move(nested));
  doc.put("notes", Content::str("line one\nline two"));
  doc.put("last", Content::str("z"));

  // The expected text holds several layout rules. Entries keep the order of the put() calls,
  // dashes stand at the column of their parent key, a nested sequence starts on the same line (`-
  // - a`), and empty collections use the flow form. 2.0 keeps its decimal so that it reads back as
  // a float.
  EXPECT_EQ(yaml::write(doc),
            "name: demo\n"
            "count: 3\n"
            "offset: -4\n"
            "ratio: 2.0\n"
            "none: null\n"
            "flag: true\n"
            "tags: []\n"
            "meta: {}\n"
            "added:\n"
            "- id: c\n"
            "  verdict: fail\n"
            "- id: d\n"
            "  verdict: fail\n"
            "nested:\n"
            "  inner:\n"
            "    x: '42'\n"
            "    list:\n"
            "    - 1\n"
            "    - - a\n"
            "      - b\n"
            "notes: |-\n"
            "  line one\n"
            "  line two\n"
            "last: z\n");
  EXPECT_EQ(yaml::write(Content::seq()), "[]\n");
  EXPECT_EQ(yaml::write(Content::map()), "{}\n");
  EXPECT_EQ(yaml::write(Content::u64(5)), "5\n");
}

// How one value is written under a key.
std::string line_for(const Content& v) {
  // Cuts 3 characters of `k: ` from the front and the line feed from the back, hence the 4. `k:
  // '42'` with its line feed has 8 characters, which leaves the 4 of `'42'`. This fits values
  // written on the key's own line.
  Content m = Content::map();
  m.put("k", v);
  std::string out = yaml::write(m);
  EXPECT_EQ(out.rfind("k: ", 0), 0u) << out;
  EXPECT_EQ(out.back(), '\n');
  return out.substr(3, out.size() - 4);
}

TEST(YamlWrite, ScalarFormsTable) {
  struct Case {
    const char* text;
    const char* written;
  };
  // A text is quoted when it would otherwise read as another kind (`42`, `~`, `.inf`) or break the
  // syntax (`a: b`, `#x`, outer spaces). `yes`, `inf` and `1_000` need no quotes, because the
  // resolver takes them for texts anyway. A tab calls for double quotes, where it can be escaped.
  const Case strings[] = {
      {"42", "'42'"},
      {"true", "'true'"},
      {"", "''"},
      {"~", "'~'"},
      {"null", "'null'"},
      {"1e3", "'1e3'"},
      {"017", "'017'"},
      {"-1.5", "'-1.5'"},
      {".inf", "'.inf'"},
      {"0x1F", "'0x1F'"},
      {"yes", "yes"},
      {"inf", "inf"},
      {"1_000", "1_000"},
      {"plain text", "plain text"},
      {"it's", "it's"},
      {"a: b", "'a: b'"},
      {"#x", "'#x'"},
      {"********", "'********'"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"- x", "'- x'"},
      {"a\tb", "\"a\\tb\""},
      {"Größe — ok", "Größe — ok"},
  };
  for (const auto& t : strings) EXPECT_EQ(line_for(Content::str(t.text)), t.written) << t.text;

  struct Num {
    double v;
    const char* written;
  };
  // The numbers are compared as written text, which lets NaN and the sign of -0.0 be checked in
  // the same loop as the rest.
  const Num floats[] = {{2.0, "2.0"},   {0.5, "0.5"},     {1e16, "1e16"},        {1e-7, "1e-7"},
                        {-0.0, "-0.0"}, {INFINITY, ".inf"}, {-INFINITY, "-.inf"}, {NAN, ".nan"}};
  for (const auto& t : floats) EXPECT_EQ(line_for(Content::f64(t.v)), t.written) << t.written;

  // Long text stays on one line.
  std::string long_text;
  // Makes 40 times 5 characters plus "end", 203 in total, with many spaces at which a writer with
  // a line width would fold.
  for (int i = 0; i < 40; ++i) long_text += "word ";
  long_text += "end";
  EXPECT_EQ(line_for(Content::str(long_text)), long_text);
}

TEST(YamlWrite, MultiLineTextKeepsItsFinalLineFeeds) {
  struct Case {
    const char* text;
    const char* written;
  };
  // The mark after the bar tells how many final line feeds the text has: `|-` none, `|` one, `|+`
  // more. The text that begins with a space needs the indent stated as `|2-`, since a reader would
  // otherwise take its 3 spaces for the indentation and lose one.
  const Case cases[] = {
      {"a\nb", "k: |-\n  a\n  b\nz: 1\n"},
      {"a\nb\n", "k: |\n  a\n  b\nz: 1\n"},
      {"a\nb\n\n", "k: |+\n  a\n  b\n\nz: 1\n"},
      {" a\nb", "k: |2-\n   a\n  b\nz: 1\n"},
      // Where a block cannot hold the text exactly, it is double-quoted.
      {"a \nb", "k: \"a \\nb\"\nz: 1\n"},
      {"a\r\nb", "k: \"a\\r\\nb\"\nz: 1\n"},
  };
  for (const auto& t : cases) {
    Content m = Content::map();
    m.put("k", Content::str(t.text));
    // The key after the text shows that the block ends where it should and does not take in the
    // next entry.
    m.put("z", Content::u64(1));
    EXPECT_EQ(yaml::write(m), t.written) << t.text;
  }
  // A block that keeps empty lines at the very end is closed with "...",
  // so that text appended later (a final empty line) stays out of it.
  Content m = Content::map();
  m.put("k", Content::str("a\n\n"));
  EXPECT_EQ(yaml::write(m), "k: |+\n  a\n\n...\n");
  // Adds one more line feed after the closing "..." and reads the text again. Without the marker
  // that line would belong to the `|+` block, and the value would come back with three line feeds
  // and not two.
  EXPECT_EQ(yaml::compose(yaml::write(m) + "\n")->find("k")->s, "a\n\n");
}

// Writes `text` as a mapping value, a key, a sequence item and the root, and
// reads each back.
void expect_round_trip(const std::string& text) {
  // Entries are later read by index in the order put here: 0 is the value, 1 the key, 2 the
  // sequence. A further put() has to change the expected count of 3 as well. The text should
  // differ from "k" and "s", which are already keys.
  Content m = Content::map();
  m.put("k", Content::str(text));
  m.put(text, Content::u64(1));
  Content seq = Content::seq();
  seq.push(Content::str(text));
  // A second item makes the writer go on after the text, so an item that runs too far would
  // swallow this one.
  seq.push(Content::str("after"));
  m.put("s", std::move(seq));
  for (const Content& doc : {m, Content::str(text)}) {
    std::string out = yaml::write(doc);
    auto back = yaml::compose(out);
    // In a helper, a fatal check leaves just the helper, not the test that called it. A caller
    // with a loop has to look at the failure state itself if it wants to stop.
    ASSERT_TRUE(back.ok()) << debug_quote(text) << "\n" << out << back.error();
    if (doc.kind == Content::Str) {
      EXPECT_EQ(back->kind, Content::Str) << debug_quote(text) << "\n" << out;
      EXPECT_EQ(back->s, text) << debug_quote(text) << "\n" << out;
      continue;
    }
    ASSERT_EQ(back->entries.size(), 3u) << out;
    const Content& v = back->entries[0].second;
    // The kind is checked next to the text because `s` keeps the spelling for other kinds too. A
    // "42" written without quotes would come back with the right `s` but as U64.
    EXPECT_EQ(v.kind, Content::Str) << debug_quote(text) << "\n" << out;
    EXPECT_EQ(v.s, text) << debug_quote(text) << "\n" << out;
    const Content& k = back->entries[1].first;
    EXPECT_EQ(k.kind, Content::Str) << debug_quote(text) << "\n" << out;
    EXPECT_EQ(k.s, text) << debug_quote(text) << "\n" << out;
    const Content& item = back->entries[2].second.items.at(0);
    EXPECT_EQ(item.kind, Content::Str) << debug_quote(text) << "\n" << out;
    EXPECT_EQ(item.s, text) << debug_quote(text) << "\n" << out;
  }
}

TEST(YamlWrite, TextsReadBackExactly) {
  // Gathers the texts most likely to go wrong: those that resolve to another kind, those that
  // start with an indicator, the document markers, outer spaces, other line breaks and control
  // characters. Each passes through the four places that expect_round_trip writes to.
  const char* texts[] = {
      "42", "true", "", "~", "yes", "01", "a: b", "#x", "********", "line one\nline two",
      "line one\nline two\n", "two finals\n\n", "\n", "\n\n", "\nlead", " a\nb", "a\n ", "Größe — ok",
      " lead", "trail ", "a\tb", "\t", " ", "- x", "? x", "|", ">", "...", "---", "%x", "@x", "`x",
      "!x", "&x", "*x", "a #b", "a# b", "[x]", "{x}", "x,y", "\"q\"", "'", "x\r\ny", "x\ry",
      "x\xC2\x85y", "x\xE2\x80\xA8y", "\x01", "\x7f", "\xC2\xA0x", "\xEF\xBB\xBFx", "key:", ":x",
      "null", "NULL", ".NaN", "-.inf", "0o17", "0b1", "+5", "-0", "1.", "-007", "1e400"};
  for (const char* t : texts) expect_round_trip(t);
}

TEST(YamlWrite, RandomTextsReadBackExactly) {
  // Texts built from the characters that matter to YAML's syntax.
  const std::vector<std::string> pieces = {"a", "1", "0", " ", "\n", "\t", ":", "#", "-", "?", "'",
                                           "\"", "\\", "[", "]", "{", "}", ",", "!", "&", "*", "|",
                                           ">", "%", "@", "`", ".", "~", "é", "—", "\r", "e", "x"};
  // The fixed seed makes every run test the same texts, so a failure can be repeated. The
  // remainder is used in place of a standard distribution, whose results may differ between
  // library implementations, while the engine's sequence is set by the standard.
  std::mt19937 rng(20240531);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    // Gives 0 to 6 pieces, so the empty text takes part too, and the texts stay short enough to
    // read in a failure message.
    int n = static_cast<int>(rng() % 7);
    for (int j = 0; j < n; ++j) text += pieces[rng() % pieces.size()];
    expect_round_trip(text);
    // Stops at the first text that fails, since the helper's own checks do not end this loop and
    // thousands of reports could follow.
    if (HasFailure()) return;
  }
}

TEST(YamlWrite, ValuesReadBackEqual) {
  const char* texts[] = {
      "name: x\ncount: 3\nratio: 2.5\nneg: -4\nbig: 18446744073709551615\nnone: ~\nyes: true\n",
      "1: one\ntrue: t\n~: n\n1.5: f\n[a, b]: seq\n{k: v}: map\n",
      "list:\n- [1, [2, []]]\n- {}\n- {a: {b: {c: .inf}}}\n",
      "text: \"a\\nb\\n\\n\"\nempty: ''\nquoted: '017'\n",
  };
  for (const char* t : texts) {
    Value v = parse_ok(t);
    std::string out = yaml::write_value(v);
    // Compares the values and not the texts, because the writer picks its own spelling: a flow
    // list may come back as a block and `~` as `null`. The result must still parse to an equal
    // value, including keys that are no texts.
    EXPECT_EQ(parse_ok(out), v) << t << "\n" << out;
  }
  // Fixes the exact spelling of keys that are no texts: they are written plain, since quotes would
  // turn 1 and true into texts, and the `~` key becomes `null`.
  EXPECT_EQ(yaml::write_value(parse_ok("1: one\ntrue: t\n~: n\n")), "1: one\ntrue: t\nnull: n\n");
}

TEST(YamlWrite, InlineScalar) {
  struct Case {
    const char* text;
    const char* written;
  };
  // An inline scalar stays on one line, so a text with line feeds is double-quoted here where
  // write() would use a block. In single quotes each inner quote is doubled: `'quoted'` gets two
  // at each end plus the outer pair, which makes three.
  const Case cases[] = {
      {"plain", "plain"},  {"42", "'42'"},          {"", "''"},
      {"a: b", "'a: b'"},  {"it's", "it's"},         {"'quoted'", "'''quoted'''"},
      {"a\nb", "\"a\\nb\""}, {"a\nb\n\n", "\"a\\nb\\n\\n\""}, {"Größe", "Größe"},
  };
  for (const auto& t : cases) {
    std::string s = yaml::scalar(t.text);
    EXPECT_EQ(s, t.written) << t.text;
    // It reads back as the text when placed after a key.
    auto back = yaml::compose("k: " + s + "\n");
    ASSERT_TRUE(back.ok()) << s;
    EXPECT_EQ(back->find("k")->s, t.text);
    EXPECT_EQ(back->find("k")->kind, Content::Str);
  }
}

// ------------------------------------------------------------------ records on the two roads

struct Target {
  // The one field here that must be present, since its description has no opt() or def().
  std::string id;
  std::optional<std::string> text;
  std::optional<std::string> role;
};

struct Step {
  std::string name;
  std::optional<Target> target;
};

// The fields cover the kinds of member a record can have here: required, optional, numbers of two
// widths, a boolean, a float, a list, a map and nested records. The zero values are what a test
// sees when the key is absent.
struct Suite {
  std::string name;
  std::optional<std::string> nick;
  uint32_t width = 0;
  // The 16 bits set the range the tests probe: 65535 is accepted, while 70000 and -1 are reported
  // as an invalid value and not cut to size.
  uint16_t port = 0;
  bool stop_on_failure = false;
  double scale = 0;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::vector<Step> steps;
};

}  // namespace vs::yaml_test

// The test namespace is closed before this point because a template may be specialized only in a
// namespace that encloses it, and vs::yaml_test does not enclose vs::codec. The descriptions also
// have to come before the first read that uses them.
template <>
struct vs::codec::Record<vs::yaml_test::Target> {
  using T = vs::yaml_test::Target;
  // This name shows up in messages: a sequence given for the target is refused with "expected
  // struct Target".
  static constexpr std::string_view name = "Target";
  static constexpr Unknown unknown = Unknown::Refuse;
  // The order matters beyond reading: an unknown key is answered with the list of fields in this
  // order, `id`, `text`, `role`, and the tests compare that list.
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("text", &T::text).opt(), field("role", &T::role).opt()};
};

template <>
struct vs::codec::Record<vs::yaml_test::Step> {
  using T = vs::yaml_test::Step;
  static constexpr std::string_view name = "Step";
  static constexpr Unknown unknown = Unknown::Refuse;
  // The target may be absent, but if it is given it is read by its own description, and its errors
  // carry the longer path, such as `steps[2].target`.
  static constexpr auto fields = std::tuple{field("name", &T::name), field("target", &T::target).opt()};
};

template <>
struct vs::codec::Record<vs::yaml_test::Suite> {
  using T = vs::yaml_test::Suite;
  static constexpr std::string_view name = "Suite";
  static constexpr Unknown unknown = Unknown::Refuse;
  // opt() and def() both allow the key to be absent but treat null differently. `nick: ~` leaves
  // the optional empty, while `width: ~` is refused with "expected u32". A plain field() such as
  // `name` must be present.
  static constexpr auto fields = std::tuple{
      field("name", &T::name),          field("nick", &T::nick).opt(),
      field("width", &T::width).def(),  field("port", &T::port).def(),
      field("stop_on_failure", &T::stop_on_failure).def(),
      field("scale", &T::scale).def(),  field("args", &T::args).def(),
      field("env", &T::env).def(),      field("steps", &T::steps).def()};
};

namespace vs::yaml_test {

// The record read straight from the text, or the error as a user sees it.
Result<Suite, std::string> direct(std::string_view text) {
  // A composer error is passed on unchanged, without a path, as there is no record yet. Only a
  // text that composes reaches the reader.
  auto c = yaml::compose(text);
  if (!c.ok()) return err(c.error());
  // One road object serves both the read and the rendering. This road makes the reader take plain
  // scalars as written and the message carry a path and a position.
  const codec::Road road = codec::Road::yaml_text();
  auto r = codec::read<Suite>(*c, road);
  if (!r.ok()) return err(r.error().render(road));
  return std::move(r).value();
}

// The record read from the generic value of the text.
Result<Suite, std::string> generic(std::string_view text) {
  // Repeated keys are refused in this first step, before the record description is consulted, so
  // the message speaks of a duplicate entry and not of a duplicate field.
  auto v = yaml::parse_value(text);
  if (!v.ok()) return err(v.error());
  const codec::Road road = codec::Road::yaml_value();
  auto r = codec::read<Suite>(yaml::to_content(*v), road);
  if (!r.ok()) return err(r.error().render(road));
  return std::move(r).value();
}

// A success gives "(read)", which equals no expected message, so an input wrongly accepted shows
// up as a readable mismatch.
std::string error_of(const Result<Suite, std::string>& r) { return r.ok() ? "(read)" : r.error(); }

TEST(YamlRecords, TextFieldsTakePlainScalarsAsWrittenOnTheDirectRoad) {
  struct Case {
    const char* text;
    const char* name;
  };
  // For a text field this road uses the spelling and ignores the resolved kind. `1.50` keeps its
  // zero, `~` is the text "~", and a key with no value gives the empty text.
  const Case cases[] = {
      {"name: 123\n", "123"},   {"name: 001\n", "001"}, {"name: 0100\n", "0100"},
      {"name: null\n", "null"}, {"name: ~\n", "~"},     {"name:\n", ""},
      {"name: true\n", "true"}, {"name: 1.50\n", "1.50"}, {"name: .inf\n", ".inf"},
      {"name: 'x'\n", "x"},
  };
  for (const auto& t : cases) {
    auto r = direct(t.text);
    ASSERT_TRUE(r.ok()) << t.text << error_of(r);
    EXPECT_EQ(r->name, t.name) << t.text;
  }
  EXPECT_EQ(error_of(generic("name: 123\n")), "invalid type: integer `123`, expected a string");
  EXPECT_EQ(error_of(generic("name: true\n")), "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(error_of(generic("name:\n")), "invalid type: unit value, expected a string");
  // The message says 1.5 although the text had 1.50, since just the number is left on this road.
  EXPECT_EQ(error_of(generic("name: 1.50\n")), "invalid type: floating point `1.5`, expected a string");
  // A leading zero already makes `001` a text in the resolver, so this road accepts it where it
  // refuses `123`.
  EXPECT_EQ(generic("name: 001\n")->name, "001");
  // A list of texts follows the same rule.
  EXPECT_EQ(direct("name: a\nargs: [1, x, ~]\n")->args, (std::vector<std::string>{"1", "x", "~"}));
  EXPECT_EQ(error_of(generic("name: a\nargs: [x, 1]\n")), "invalid type: integer `1`, expected a string");
}

TEST(YamlRecords, ScalarKindsOnBothRoads) {
  struct Case {
    const char* text;
    const char* direct;  // the error on the direct road
    const char* generic;
  };
  // Each row gives the same cause twice. The direct message adds the path in front and the
  // position of the value behind. "Invalid type" means the wrong kind, and "invalid value" the
  // right kind out of range, as with 70000 for u16. Quoted numbers and booleans are not converted.
  const Case cases[] = {
      {"name: a\nwidth: \"800\"\n", "width: invalid type: string \"800\", expected u32 at line 2 column 8",
       "invalid type: string \"800\", expected u32"},
      {"name: a\nport: 70000\n", "port: invalid value: integer `70000`, expected u16 at line 2 column 7",
       "invalid value: integer `70000`, expected u16"},
      {"name: a\nport: -1\n", "port: invalid value: integer `-1`, expected u16 at line 2 column 7",
       "invalid value: integer `-1`, expected u16"},
      {"name: a\nstop_on_failure: yes\n",
       "stop_on_failure: invalid type: string \"yes\", expected a boolean at line 2 column 18",
       "invalid type: string \"yes\", expected a boolean"},
      {"name: a\nstop_on_failure: 'true'\n",
       "stop_on_failure: invalid type: string \"true\", expected a boolean at line 2 column 18",
       "invalid type: string \"true\", expected a boolean"},
      {"name: a\nstop_on_failure: 1e3\n",
       "stop_on_failure: invalid type: floating point `1000.0`, expected a boolean at line 2 column 18",
       "invalid type: floating point `1000.0`, expected a boolean"},
      {"name: a\nwidth: 2.50\n", "width: invalid type: floating point `2.5`, expected u32 at line 2 column 8",
       "invalid type: floating point `2.5`, expected u32"},
      {"name: a\nwidth: -.inf\n", "width: invalid type: floating point `-inf`, expected u32 at line 2 column 8",
       "invalid type: floating point `-inf`, expected u32"},
      {"name: a\nwidth: ~\n", "width: invalid type: unit value, expected u32 at line 2 column 8",
       "invalid type: unit value, expected u32"},
      {"name: a\nscale: '2'\n", "scale: invalid type: string \"2\", expected f64 at line 2 column 8",
       "invalid type: string \"2\", expected f64"},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(error_of(direct(t.text)), t.direct) << t.text;
    EXPECT_EQ(error_of(generic(t.text)), t.generic) << t.text;
  }
  for (auto read : {direct, generic}) {
    // Shows the forms both roads accept: 0x320 is 3 * 256 + 2 * 16 = 800, 65535 is the largest
    // u16, and the integer 2 is taken for the float field.
    auto r = read("name: a\nwidth: 0x320\nport: 65535\nstop_on_failure: True\nscale: 2\n");
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_EQ(r->width, 800u);
    EXPECT_EQ(r->port, 65535);
    EXPECT_TRUE(r->stop_on_failure);
    EXPECT_EQ(r->scale, 2.0);
  }
}

TEST(YamlRecords, NullsAndEmptyValues) {
  for (auto read : {direct, generic}) {
    // Every spelling of null leaves the optional unset, just as the absent key in the last text
    // does.
    for (const char* text : {"name: a\nnick: ~\n", "name: a\nnick:\n", "name: a\nnick: null\n",
                             "name: a\nnick: NULL\n", "name: a\n"}) {
      auto r = read(text);
      ASSERT_TRUE(r.ok()) << text << error_of(r);
      EXPECT_FALSE(r->nick.has_value()) << text;
    }
    // An empty value is an empty list, map or record.
    auto r = read("name: a\nargs:\nenv:\nsteps:\n");
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_TRUE(r->args.empty());
    EXPECT_TRUE(r->env.empty());
    EXPECT_TRUE(r->steps.empty());
  }
  // A null word is refused for a list or map on the direct road, and is an
  // empty one on the generic road.
  EXPECT_EQ(error_of(direct("name: a\nargs: ~\n")),
            "args: invalid type: unit value, expected a sequence at line 2 column 7");
  EXPECT_EQ(error_of(direct("name: a\nenv: null\n")),
            "env: invalid type: unit value, expected a map at line 2 column 6");
  // The generic value holds `~` and a missing value as the same Null, so this road cannot refuse
  // one and accept the other.
  EXPECT_TRUE(generic("name: a\nargs: ~\n")->args.empty());
  EXPECT_TRUE(generic("name: a\nenv: null\n")->env.empty());
  // A list item with no value is a record without keys.
  EXPECT_EQ(error_of(direct("name: a\nsteps:\n- name: s\n-\n")),
            "steps[1]: missing field `name` at line 4 column 2");
  // The empty item is a record with nothing in it, and so it fails on its required `name` and not
  // on its type.
  EXPECT_EQ(error_of(generic("name: a\nsteps:\n- name: s\n-\n")), "missing field `name`");
  // Quoted empty text is text, not an empty list.
  EXPECT_EQ(error_of(direct("name: a\nargs: ''\n")),
            "args: invalid type: string \"\", expected a sequence at line 2 column 7");
}

TEST(YamlRecords, KeysAndRepeats) {
  // A number, boolean or null key is its text on the direct road.
  EXPECT_EQ(error_of(direct("name: a\n3: x\n")),
            "unknown field `3`, expected one of `name`, `nick`, `width`, `port`, `stop_on_failure`, "
            "`scale`, `args`, `env`, `steps` at line 2 column 1");
  EXPECT_EQ(error_of(generic("name: a\n3: x\n")),
            "invalid type: integer `3`, expected field identifier");
  EXPECT_EQ(error_of(generic("name: a\ntrue: x\n")),
            "invalid type: boolean `true`, expected field identifier");
  EXPECT_EQ(error_of(generic("name: a\n~: x\n")), "invalid type: unit value, expected field identifier");
  // A sequence has no single text to serve as a field name, so even the direct road refuses it as
  // a key.
  EXPECT_EQ(error_of(direct("name: a\n[x]: 1\n")),
            "invalid type: sequence, expected field identifier at line 2 column 1");
  // Map fields take keys and values by their spelling: `1` and `true` become the keys "1" and
  // "true", and the value 2 becomes "2".
  EXPECT_EQ(direct("name: a\nenv: {1: one, true: yes, 'k': 2}\n")->env,
            (std::map<std::string, std::string>{{"1", "one"}, {"true", "yes"}, {"k", "2"}}));
  EXPECT_EQ(direct("\"name\": a\n")->name, "a");

  // Repeats: a declared key is refused on the direct road; in a map field
  // the last wins; the generic road refuses both while composing.
  EXPECT_EQ(error_of(direct("name: a\nwidth: 1\nname: b\n")), "duplicate field `name` at line 3 column 1");
  EXPECT_EQ(error_of(generic("name: a\nwidth: 1\nname: b\n")),
            "duplicate entry with key \"name\" at line 1 column 1");
  EXPECT_EQ(direct("name: a\nenv:\n  K: 1\n  K: 2\n")->env.at("K"), "2");
  EXPECT_EQ(error_of(generic("name: a\nenv:\n  K: 1\n  K: 2\n")),
            "env: duplicate entry with key \"K\" at line 3 column 3");
  // A null counts as an occurrence.
  EXPECT_EQ(error_of(direct("name: a\nnick: ~\nnick: b\n")), "duplicate field `nick` at line 3 column 1");
}

TEST(YamlRecords, ErrorsCarryPathAndPosition) {
  const char* text =
      "name: demo\n"
      "steps:\n"
      "  - name: a\n"
      "  - name: b\n"
      "  - name: c\n"
      "    target:\n"
      "      css: '#x'\n";
  EXPECT_EQ(error_of(direct(text)),
            "steps[2].target: unknown field `css`, expected one of `id`, `text`, `role` at line 7 column 7");
  EXPECT_EQ(error_of(generic(text)), "unknown field `css`, expected one of `id`, `text`, `role`");
  // A missing field is reported at the mapping that lacks it.
  EXPECT_EQ(error_of(direct("name: demo\nsteps:\n  - target:\n      id: x\n")),
            "steps[0]: missing field `name` at line 3 column 5");
  EXPECT_EQ(error_of(direct("nick: x\n")), "missing field `name` at line 1 column 1");
  // For a wrong type the position is that of the value and not of its key: `target` starts at
  // column 5, the bracket at 13.
  EXPECT_EQ(error_of(direct("name: demo\nsteps:\n  - name: a\n    target: [x]\n")),
            "steps[0].target: invalid type: sequence, expected struct Target at line 4 column 13");
  // Map entries appear in the path by their key, as `env.K`, in the same form as record fields.
  EXPECT_EQ(error_of(direct("name: x\nenv:\n  K: [1]\n")),
            "env.K: invalid type: sequence, expected a string at line 3 column 6");
  // At the root there is no path.
  EXPECT_EQ(error_of(direct("- a\n")), "invalid type: sequence, expected struct Suite at line 1 column 1");
  // Composer errors come through as they are.
  EXPECT_EQ(error_of(direct("name: a: b\n")),
            "mapping values are not allowed in this context at line 1 column 8");
}

}  // namespace vs::yaml_test
