// The generic record rules, shown on small records described here: field
// presence, duplicates, unknown keys, aliases, array forms, collected extras,
// the error texts of every kind and their positions on the JSON text road.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "codec/describe.h"
#include "support/record_roads.h"

namespace vs::codec_test {

// The two enums differ in the forms they accept: Shade may also be written as a map with one key,
// Mode only as a string.
enum class Shade : uint8_t { Light, Dark, Dim };
enum class Mode : uint8_t { Equals };

// Both fields are required and unknown keys are ignored, which makes this the record for presence,
// duplicates and order.
struct Pair {
  uint64_t a = 0;
  uint64_t b = 0;
};

// One required field, with unknown keys refused. It gives the singular "1 element" text and serves
// as the second alternative of the untagged test.
struct Seed {
  uint32_t seed = 0;
};

struct Clock {
  std::string at;
  std::optional<std::string> timezone;
};

// No field is required here, so both {} and [] read as a browser with nothing set. It also nests
// other records, to show how errors inside them are reported.
struct Browser {
  std::optional<std::tuple<uint32_t, uint32_t>> viewport;
  std::optional<std::string> user_agent;
  std::vector<std::string> args;
  std::optional<Clock> clock;
  std::optional<Seed> random;
  std::optional<std::string> downloads_dir;
};

struct Nothing {};

struct Target {
  std::string target;
  std::optional<bool> strict;
};

// Keys that match no declared field end up in the extra object instead of being dropped or
// refused.
struct Bag {
  std::string name;
  json::Object extra;
};

// One field for each kind of value whose error texts are tested. The generic value is a required
// field, yet null is a valid content for it.
struct Sample {
  uint8_t small = 0;
  int64_t offset = 0;
  double ratio = 0;
  bool on = false;
  std::vector<std::string> tags;
  std::optional<Shade> shade;
  std::optional<Mode> mode;
  std::optional<std::tuple<int64_t, uint64_t>> span;
  json::Value expect;
  std::map<std::string, std::string> headers;
};

}  // namespace vs::codec_test

namespace vs::codec {

using namespace vs::codec_test;

// Both name lists follow the order of the enumerators and must stay in step with them. The
// lowercase names are the JSON form, the capitalized ones the debug form.
template <>
struct UnitEnum<Shade> {
  static constexpr std::string_view name = "Shade";
  static constexpr std::array<std::string_view, 3> names = {"light", "dark", "dim"};
  static constexpr std::array<std::string_view, 3> debug_names = {"Light", "Dark", "Dim"};
  // This admits the map form, so {"dim":null} reads as dim. The key must be the only one and its
  // value must be null.
  static constexpr bool one_key = true;
};

// Without one_key the map form is refused: {"equals":null} fails with "expected a string".
template <>
struct UnitEnum<Mode> {
  static constexpr std::string_view name = "Mode";
  static constexpr std::array<std::string_view, 1> names = {"equals"};
  static constexpr std::array<std::string_view, 1> debug_names = {"Equals"};
};

// No unknown rule is given, and keys that are not declared are then skipped.
template <>
struct Record<Pair> {
  static constexpr std::string_view name = "Pair";
  // The order of this list matters in three places: array elements are matched to it by position,
  // absent required fields are reported in it, and JSON is written in it.
  static constexpr auto fields = std::tuple{field("a", &Pair::a), field("b", &Pair::b)};
};

template <>
struct Record<Seed> {
  static constexpr std::string_view name = "Seed";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr auto fields = std::tuple{field("seed", &Seed::seed)};
};

template <>
struct Record<Clock> {
  static constexpr std::string_view name = "Clock";
  static constexpr Unknown unknown = Unknown::Refuse;
  // The timezone is optional but has no default. An object may leave the key out, while an array
  // must still hold an element for it, even if only null.
  static constexpr auto fields =
      std::tuple{field("at", &Clock::at), field("timezone", &Clock::timezone).opt()};
};

template <>
struct Record<Browser> {
  using T = Browser;
  static constexpr std::string_view name = "Browser";
  static constexpr Unknown unknown = Unknown::Refuse;
  // With a default on each field, the array form may stop after any of them. The args field is not
  // optional, so it is given as a list, and an empty one is left out when written.
  static constexpr auto fields = std::tuple{
      field("viewport", &T::viewport).opt().def(), field("user_agent", &T::user_agent).opt().def(),
      field("args", &T::args).def().skip_empty(),  field("clock", &T::clock).opt().def(),
      field("random", &T::random).opt().def(),     field("downloads_dir", &T::downloads_dir).opt().def()};
};

// An empty field list is allowed. Such a record reads from {} or [] and refuses any key or
// element.
template <>
struct Record<Nothing> {
  static constexpr std::string_view name = "Nothing";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr auto fields = std::tuple{};
};

template <>
struct Record<Target> {
  static constexpr std::string_view name = "Target";
  // The second key is only another spelling for reading. Output and errors use target whichever
  // one the input had.
  static constexpr auto fields = std::tuple{field("target", &Target::target).also("target_css"),
                                            field("strict", &Target::strict).opt()};
};

template <>
struct Record<Bag> {
  static constexpr std::string_view name = "Bag";
  static constexpr Unknown unknown = Unknown::Collect;
  // This names the member that receives the collected keys. It is not in the field list, so it has
  // no JSON key of its own.
  static constexpr auto extra = &Bag::extra;
  static constexpr auto fields = std::tuple{field("name", &Bag::name)};
};

template <>
struct Record<Sample> {
  using T = Sample;
  static constexpr std::string_view name = "Sample";
  // The skip rules affect only what is written as JSON; the debug form shows these fields even
  // when false or empty. The debug name replaces the label in that form alone, so the JSON key
  // stays shade while debug prints tone.
  static constexpr auto fields = std::tuple{
      field("small", &T::small),
      field("offset", &T::offset),
      field("ratio", &T::ratio),
      field("on", &T::on).def().skip_false(),
      field("tags", &T::tags).def().skip_empty(),
      field("shade", &T::shade).opt().debug("tone"),
      field("mode", &T::mode).opt(),
      field("span", &T::span).opt(),
      field("expect", &T::expect),
      field("headers", &T::headers).def().skip_empty()};
};

}  // namespace vs::codec

namespace vs::codec_test {
namespace {

using codec::Road;

using vs::test::on_line;
using vs::test::on_value;

// Reads a record from JSON text and writes it back, so one string shows either the fields as read
// or the error with its position.
template <class T>
std::string on_text(std::string_view text) {
  auto r = codec::from_json_text<T>(text);
  if (!r.ok()) return "error: " + r.error();
  return codec::to_json(*r);
}

struct Case {
  std::string input;
  std::string expected;
};

TEST(RecordPositions, JsonTextErrorsCarryTheReadersPosition) {
  // The position is the last byte read when the error is noticed. For a repeated key that is the
  // key's closing quote: in the first text the second b ends at column 16. An absent field is
  // known only at the closing brace, and a wrong scalar is reported at its own last byte.
  const Case cases[] = {
      {R"({"b":1,"a":2,"b":3})", "error: duplicate field `b` at line 1 column 16"},
      {R"({"b":1})", "error: missing field `a` at line 1 column 7"},
      {R"({"a":"x"})", R"(error: invalid type: string "x", expected u64 at line 1 column 8)"},
      {R"({"a":-5})", "error: invalid value: integer `-5`, expected u64 at line 1 column 7"},
      {R"({"a":1.5})", "error: invalid type: floating point `1.5`, expected u64 at line 1 column 8"},
      // A sequence or map that was not wanted is reported before it.
      {R"({"a":[1]})", "error: invalid type: sequence, expected u64 at line 1 column 5"},
      {R"({"a":{}})", "error: invalid type: map, expected u64 at line 1 column 5"},
      {"5", "error: invalid type: integer `5`, expected struct Pair at line 1 column 1"},
      {"{\n  \"a\": 1\n}", "error: missing field `b` at line 3 column 1"},
      {"{\"a\": 1,\n \"b\": true}", "error: invalid type: boolean `true`, expected u64 at line 2 column 10"},
      // A too-short array is known short at its closing bracket.
      {"[1]", "error: invalid length 1, expected struct Pair with 2 elements at line 1 column 3"},
      {"[7, 8, 9]", "error: invalid length 3, expected fewer elements in array at line 1 column 9"},
      // Syntax errors come from the parser unchanged.
      {R"({"a":1,})", "error: trailing comma at line 1 column 8"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {R"({"a":1,"b":2,"c":3})", R"({"a":1,"b":2})"},
  };
  for (const auto& c : cases) EXPECT_EQ(on_text<Pair>(c.input), c.expected) << c.input;

  // The column is the closing quote of the refused key, so the value after it has not been looked
  // at yet.
  EXPECT_EQ(on_text<Clock>(R"({"at":"x", "zz":1})"),
            "error: unknown field `zz`, expected `at` or `timezone` at line 1 column 15");
  // Names match by exact case. Dark is the debug name of this enumerator, and the reader does not
  // accept it.
  EXPECT_EQ(on_text<Sample>(R"({"shade":"Dark"})"),
            "error: unknown variant `Dark`, expected one of `light`, `dark`, `dim` at line 1 column 15");
  // Positions inside a nested record are counted from the start of the whole text, not from the
  // nested object.
  EXPECT_EQ(on_text<Browser>(R"({"clock":{"at":1}})"),
            "error: invalid type: integer `1`, expected a string at line 1 column 16");
  // Column 27 is the brace that closes the clock, not the one that closes the browser at 28,
  // because the inner record finds its own field absent first.
  EXPECT_EQ(on_text<Browser>(R"({"clock":{"timezone":"UTC"}})"),
            "error: missing field `at` at line 1 column 27");
}

TEST(RecordPositions, OtherRoadsShowNone) {
  auto v = json::parse(R"({"a":"x"})");
  ASSERT_TRUE(v.ok());
  // Reading from a generic value gives an error whose mark is empty, and the rendered text then
  // ends without a position.
  auto r = codec::from_value<Pair>(*v);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().mark.has_value());
  EXPECT_EQ(r.error().render(Road::json_value()), R"(invalid type: string "x", expected u64)");

  // The same inputs as in the test above give the same messages here, only without the line and
  // column.
  EXPECT_EQ(on_line<Pair>(R"({"b":1,"a":2,"b":3})"), "error: duplicate field `b`");
  EXPECT_EQ(on_line<Pair>(R"({"b":1})"), "error: missing field `a`");
}

TEST(RecordRead, PresenceDuplicatesAndUnknownKeys) {
  // Errors come in reading order: a wrong value at the first a wins over the repeat that follows,
  // while a good first value lets the repeat be reported before its own wrong value is. Key
  // matching is case-sensitive, so A is just another ignored key.
  const Case cases[] = {
      // Required fields are tested in declared order after the last entry.
      {"{}", "error: missing field `a`"},
      {R"({"b":1,"zz":[{}]})", "error: missing field `a`"},
      // Input order decides which error comes first.
      {R"({"a":"x","a":1})", R"(error: invalid type: string "x", expected u64)"},
      {R"({"a":1,"a":"x"})", "error: duplicate field `a`"},
      {R"({"b":2,"a":1})", R"({"a":1,"b":2})"},
      {R"({"zz":null,"a":1,"b":2,"A":3})", R"({"a":1,"b":2})"},
      {"null", "error: invalid type: null, expected struct Pair"},
      {R"("a")", R"(error: invalid type: string "a", expected struct Pair)"},
  };
  for (const auto& c : cases) EXPECT_EQ(on_line<Pair>(c.input), c.expected) << c.input;

  // A null counts as an occurrence.
  EXPECT_EQ(on_line<Clock>(R"({"at":"x","timezone":null,"timezone":null})"),
            "error: duplicate field `timezone`");
  EXPECT_EQ(on_line<Clock>(R"({"at":"x","timezone":null})"), R"({"at":"x"})");
  // Output follows the declared order, not the order of the input.
  EXPECT_EQ(on_line<Clock>(R"({"timezone":"UTC","at":"x"})"), R"({"at":"x","timezone":"UTC"})");
}

TEST(RecordRead, UnknownFieldTextsListTheDeclaredKeys) {
  // The wording depends on how many keys the record declares: one is named alone, two are joined
  // by "or", more are listed after "one of", and none gives "there are no fields".
  EXPECT_EQ(on_line<Seed>(R"({"zz":1})"), "error: unknown field `zz`, expected `seed`");
  EXPECT_EQ(on_line<Clock>(R"({"zz":1})"), "error: unknown field `zz`, expected `at` or `timezone`");
  EXPECT_EQ(on_line<Browser>(R"({"zz":1})"),
            "error: unknown field `zz`, expected one of `viewport`, `user_agent`, `args`, `clock`, "
            "`random`, `downloads_dir`");
  EXPECT_EQ(on_line<Nothing>(R"({"zz":1})"), "error: unknown field `zz`, there are no fields");
  EXPECT_EQ(on_line<Nothing>("{}"), "{}");
  // Refused as soon as it is met, before a missing field is noticed.
  EXPECT_EQ(on_line<Clock>(R"({"Timezone":"UTC"})"),
            "error: unknown field `Timezone`, expected `at` or `timezone`");
  // The list names the keys of the clock, the record that met the unknown key, and not those of
  // the browser around it.
  EXPECT_EQ(on_value<Browser>(R"({"clock":{"at":"x","tz":"UTC"}})"),
            "error: unknown field `tz`, expected `at` or `timezone`");
}

// Both spellings fill one field and share one "already seen" state. A repeat is thus refused in
// any mix, even target_css twice, and the error still says target.
TEST(RecordRead, AliasIsTheSameField) {
  const Case cases[] = {
      {R"({"target_css":"#a"})", R"({"target":"#a"})"},
      {R"({"target":"#a"})", R"({"target":"#a"})"},
      {R"({"target":"#a","target_css":"#b"})", "error: duplicate field `target`"},
      {R"({"target_css":"#a","target_css":"#b"})", "error: duplicate field `target`"},
      {R"({"strict":true})", "error: missing field `target`"},
  };
  for (const auto& c : cases) EXPECT_EQ(on_line<Target>(c.input), c.expected) << c.input;
  // A generic value cannot repeat a key, but may hold both spellings.
  EXPECT_EQ(on_value<Target>(R"({"target":"#a","target_css":"#b"})"), "error: duplicate field `target`");
}

TEST(RecordRead, ArrayForms) {
  const Case pair[] = {
      {"[1,2]", R"({"a":1,"b":2})"},
      {"[]", "error: invalid length 0, expected struct Pair with 2 elements"},
      {"[1]", "error: invalid length 1, expected struct Pair with 2 elements"},
      {"[1,2,3]", "error: invalid length 3, expected fewer elements in array"},
      {R"([1,"x"])", R"(error: invalid type: string "x", expected u64)"},
  };
  // Both roads must give the same text, since neither shows a position that could tell them apart.
  for (const auto& c : pair) {
    EXPECT_EQ(on_line<Pair>(c.input), c.expected) << c.input;
    EXPECT_EQ(on_value<Pair>(c.input), c.expected) << c.input;
  }
  // Too few elements names the record and the count it wants; too many reports the full length of
  // the input, here 2 for a record of one field.
  EXPECT_EQ(on_line<Seed>("[]"), "error: invalid length 0, expected struct Seed with 1 element");
  EXPECT_EQ(on_line<Seed>("[7]"), R"({"seed":7})");
  EXPECT_EQ(on_line<Seed>("[7,8]"), "error: invalid length 2, expected fewer elements in array");
  // Defaulted fields may be left off the end; an optional one must be there
  // but may be null.
  EXPECT_EQ(on_line<Browser>("[]"), "{}");
  // Elements are matched by position, and the nested clock may use its array form too. The last
  // two fields, random and downloads_dir, are left off and take their defaults.
  EXPECT_EQ(on_line<Browser>(R"([[1,2],null,["--x"],["10:00",null]])"),
            R"({"viewport":[1,2],"args":["--x"],"clock":{"at":"10:00"}})");
  // The record has six fields and the first six elements are all acceptable, so only the seventh
  // causes the error.
  EXPECT_EQ(on_line<Browser>("[null,null,[],null,null,null,null]"),
            "error: invalid length 7, expected fewer elements in array");
  EXPECT_EQ(on_line<Clock>(R"(["x"])"), "error: invalid length 1, expected struct Clock with 2 elements");
  EXPECT_EQ(on_line<Clock>(R"(["x",null])"), R"({"at":"x"})");
  EXPECT_EQ(on_line<Nothing>("[]"), "{}");
  // Records that collect extras take objects only.
  EXPECT_EQ(on_line<Bag>(R"(["n"])"), "error: invalid type: sequence, expected struct Bag");
}

TEST(RecordRead, CollectedExtras) {
  // A repeated extra key keeps its last value, so z ends as 3, whereas a repeated declared field
  // is refused. The declared field is written first and the extras follow sorted, the empty key
  // ahead of b. Name with a capital is taken as an extra, which leaves name absent.
  const Case cases[] = {
      {R"({"z":1,"name":"n","b":{"y":2,"x":1},"z":3,"":null})",
       R"({"name":"n","":null,"b":{"x":1,"y":2},"z":3})"},
      {R"({"Name":"x"})", "error: missing field `name`"},
      {R"({"name":"a","name":"a"})", "error: duplicate field `name`"},
      {R"({"name":1})", "error: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(on_line<Bag>(c.input), c.expected) << c.input;

  auto v = json::parse(R"({"name":"n","z":[1],"a":true})");
  ASSERT_TRUE(v.ok());
  auto bag = codec::from_value<Bag>(*v);
  ASSERT_TRUE(bag.ok());
  // Only z and a count as extras; the declared name is not copied among them.
  EXPECT_EQ(bag->extra.size(), 2u);
  // The debug form shows the extras as one map under the member's name, while JSON puts them on
  // the same level as name.
  EXPECT_EQ(codec::debug(*bag), R"(Bag { name: "n", extra: {"a": Bool(true), "z": Array [Number(1)]} })");
  // As a generic value the named field sorts among the extras.
  EXPECT_EQ(json::write(codec::to_value(*bag)), R"({"a":true,"name":"n","z":[1]})");
}

TEST(RecordRead, WrongKindsAndRanges) {
  // The record's other fields are missing: the bad value is met first.
  const Case cases[] = {
      {R"({"small":"5"})", R"(error: invalid type: string "5", expected u8)"},
      {R"({"small":256})", "error: invalid value: integer `256`, expected u8"},
      {R"({"small":-1})", "error: invalid value: integer `-1`, expected u8"},
      {R"({"small":1.0})", "error: invalid type: floating point `1.0`, expected u8"},
      {R"({"small":5e3})", "error: invalid type: floating point `5000.0`, expected u8"},
      {R"({"small":null})", "error: invalid type: null, expected u8"},
      {R"({"offset":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"offset":-9223372036854775809})",
       "error: invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {R"({"ratio":"1"})", R"(error: invalid type: string "1", expected f64)"},
      {R"({"ratio":true})", "error: invalid type: boolean `true`, expected f64"},
      {R"({"on":null})", "error: invalid type: null, expected a boolean"},
      {R"({"on":1})", "error: invalid type: integer `1`, expected a boolean"},
      {R"({"tags":null})", "error: invalid type: null, expected a sequence"},
      {R"({"tags":{}})", "error: invalid type: map, expected a sequence"},
      {R"({"tags":["a",1]})", "error: invalid type: integer `1`, expected a string"},
      {R"({"shade":5})", "error: invalid type: integer `5`, expected string or map"},
      {R"({"shade":[]})", "error: invalid type: sequence, expected string or map"},
      {R"({"shade":{}})", "error: invalid value: map, expected map with a single key"},
      {R"({"shade":{"light":null,"dark":null}})", "error: invalid value: map, expected map with a single key"},
      {R"({"shade":{"light":true}})", "error: invalid type: boolean `true`, expected unit"},
      {R"({"shade":{"light":{}}})", "error: invalid type: map, expected unit"},
      {R"({"shade":{"Light":null}})", "error: unknown variant `Light`, expected one of `light`, `dark`, `dim`"},
      {R"({"mode":"x"})", "error: unknown variant `x`, expected `equals`"},
      {R"({"mode":{"equals":null}})", "error: invalid type: map, expected a string"},
      {R"({"span":[1]})", "error: invalid length 1, expected a tuple of size 2"},
      {R"({"span":[1,2,3]})", "error: invalid length 3, expected fewer elements in array"},
      {R"({"span":[1,-2]})", "error: invalid value: integer `-2`, expected u64"},
      {R"({"span":[1.5,2]})", "error: invalid type: floating point `1.5`, expected i64"},
      {R"({"span":{}})", "error: invalid type: map, expected a tuple of size 2"},
      {R"({"headers":null})", "error: invalid type: null, expected a map"},
      {R"({"headers":{"a":1}})", "error: invalid type: integer `1`, expected a string"},
      {R"({"small":1,"offset":-2,"ratio":1})", "error: missing field `expect`"},
  };
  // Each input runs through both roads, which must agree on the error text.
  for (const auto& c : cases) {
    EXPECT_EQ(on_line<Sample>(c.input), c.expected) << c.input;
    EXPECT_EQ(on_value<Sample>(c.input), c.expected) << c.input;
  }
}

// Alternatives are tried in the order of the variant, and the first that reads wins. Pair ignores
// unknown keys, so it takes the text that also has a seed; Seed alone would refuse a and b. The
// array [4] is too short for Pair and fits Seed.
TEST(RecordRead, UntaggedTriesEachAlternativeAndDropsTheirErrors) {
  using Either = std::variant<Pair, Seed>;
  auto read = [](std::string_view text) -> std::string {
    // The text is parsed once into content, which the alternatives can then each be read from.
    auto c = json::parse_content(text);
    if (!c.ok()) return "parse: " + c.error();
    // The name is passed in because a std::variant has none of its own to put in the error text.
    auto r = codec::read_untagged<Either>("PairOrSeed", *c, Road::json_text());
    if (!r.ok()) return "error: " + r.error().render(Road::json_text());
    return r->index() == 0 ? "pair " + codec::to_json(std::get<0>(*r)) : "seed " + codec::to_json(std::get<1>(*r));
  };
  EXPECT_EQ(read(R"({"a":1,"b":2,"seed":3})"), R"(pair {"a":1,"b":2})");
  EXPECT_EQ(read(R"({"seed":3})"), R"(seed {"seed":3})");
  EXPECT_EQ(read("[4]"), R"(seed {"seed":4})");
  // No detail and no position, even on the JSON text road.
  EXPECT_EQ(read(R"({"seed":"x"})"), "error: data did not match any variant of untagged enum PairOrSeed");
  EXPECT_EQ(read("\n\n[]"), "error: data did not match any variant of untagged enum PairOrSeed");
}

TEST(RecordWrite, DeclaredOrderLeavesOutWhatTheRulesSay) {
  // The inputs give the fields out of order to show that the declared order is restored. In the
  // second one the header b occurs twice and keeps its last value, 3: repeats are refused for
  // record fields but not for the keys of a map. The shade given as a map is written back as the
  // plain string dim.
  const Case cases[] = {
      // An integer read into a float field is written as a float; null is a
      // value for a generic field; false, empty lists and absent options go.
      {R"({"expect":null,"ratio":1,"offset":-2,"small":1,"on":false,"tags":[],"shade":null})",
       R"({"small":1,"offset":-2,"ratio":1.0,"expect":null})"},
      {R"({"headers":{"b":"2","a":"1","b":"3"},"expect":{"y":1,"x":[]},"span":[-1,2],"mode":"equals",)"
       R"("shade":{"dim":null},"tags":["t"],"on":true,"ratio":0.5,"offset":9223372036854775807,"small":255})",
       R"({"small":255,"offset":9223372036854775807,"ratio":0.5,"on":true,"tags":["t"],"shade":"dim",)"
       R"("mode":"equals","span":[-1,2],"expect":{"x":[],"y":1},"headers":{"a":"1","b":"3"}})"},
      {R"({"small":0,"offset":-9223372036854775808,"ratio":-0.0,"expect":"x"})",
       R"({"small":0,"offset":-9223372036854775808,"ratio":-0.0,"expect":"x"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(on_line<Sample>(c.input), c.expected) << c.input;

  // Apart from these two members the sample keeps its initial values, so the output also shows
  // which untouched fields are still written: the zeros are, while false, the empty containers and
  // the unset options are not.
  Sample s;
  s.ratio = std::numeric_limits<double>::quiet_NaN();
  s.expect = json::Value::object();
  // A float that is not finite is written as null.
  EXPECT_EQ(codec::to_json(s), R"({"small":0,"offset":0,"ratio":null,"expect":{}})");
  // Going through a generic value loses the declared order and sorts the keys, but the same fields
  // are left out and the NaN still ends up as null.
  EXPECT_EQ(json::write(codec::to_value(s)), R"({"expect":{},"offset":0,"ratio":null,"small":0})");
}

TEST(RecordWrite, PrettyKeepsDeclaredOrder) {
  Clock c{"10:00", "UTC"};
  // The pretty style changes only the white space, so key order and the rules for leaving fields
  // out are the same as in the compact one.
  EXPECT_EQ(codec::to_json(c, json::Style::Pretty), "{\n  \"at\": \"10:00\",\n  \"timezone\": \"UTC\"\n}");
}

TEST(RecordDebug, OneLineForms) {
  Sample s;
  s.small = 1;
  s.offset = -2;
  s.ratio = 1.0;
  // No field is left out here, unlike in JSON: false, empty containers and unset options are all
  // shown. Unset options print None and set ones are wrapped in Some.
  EXPECT_EQ(codec::debug(s),
            "Sample { small: 1, offset: -2, ratio: 1.0, on: false, tags: [], tone: None, mode: None, "
            "span: None, expect: Null, headers: {} }");
  s.on = true;
  // This value tells the two float layouts apart: debug prints 5e-5, while the JSON writer still
  // uses plain digits at this size. One formatter cannot stand in for the other.
  s.ratio = 0.00005;
  s.tags = {"a", "b\"c"};
  s.shade = Shade::Dark;
  s.mode = Mode::Equals;
  s.span = std::tuple<int64_t, uint64_t>{-10, 20};
  // The generic value starts out null, so it is made an object before a key is set in it.
  s.expect = json::Value::object();
  s.expect["k"] = 5;
  s.headers = {{"h", "v"}};
  EXPECT_EQ(codec::debug(s),
            R"(Sample { small: 1, offset: -2, ratio: 5e-5, on: true, tags: ["a", "b\"c"], tone: Some(Dark), )"
            R"(mode: Some(Equals), span: Some((-10, 20)), expect: Object {"k": Number(5)}, headers: {"h": "v"} })");
  EXPECT_EQ(codec::debug(Clock{"x", std::nullopt}), R"(Clock { at: "x", timezone: None })");
  EXPECT_EQ(codec::debug(Clock{"x", "odd"}), R"(Clock { at: "x", timezone: Some("odd") })");
  Browser b;
  // A nested record is printed in full inside Some, and the line feed in its string is escaped,
  // which keeps the whole form on one line.
  b.clock = Clock{"a\n", std::nullopt};
  EXPECT_EQ(codec::debug(b),
            R"(Browser { viewport: None, user_agent: None, args: [], clock: Some(Clock { at: "a\n", timezone: None }), )"
            R"(random: None, downloads_dir: None })");
}

}  // namespace
}  // namespace vs::codec_test
