// The setup records on the two YAML roads: straight from the text (flow
// specs, suite manifests) and from a generic YAML value (expanded specs).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "support/record_roads.h"
#include "trace/setup.h"

namespace {

using namespace vs::trace;

using vs::test::from_text;
using vs::test::from_value;

using Read = std::function<std::string(std::string_view)>;

// One YAML document with the result expected on each of two roads. They can differ in two ways:
// the text road adds a path and a position to its errors, and it still sees how a scalar was
// written, while a generic value has already turned it into a number, boolean or null.
struct SetupYamlCase {
  std::string yaml;
  // Type-erased like `value_road`, so that rows for different record types can share one table.
  Read text_road;
  std::string from_text;
  Read value_road;
  // Some results of this road begin with `value` instead of `=` or `!`. These are the
  // duplicate-entry errors, and they do carry a position, unlike the `!` errors of this road.
  std::string from_value;
  // Makes GoogleTest show the YAML of a failing case instead of the bytes of the struct.
  friend void PrintTo(const SetupYamlCase& c, std::ostream* os) { *os << c.yaml; }
};

// Carries no state; the tables below attach to it under their own prefixes.
class SetupYaml : public ::testing::TestWithParam<SetupYamlCase> {};

// Both checks are EXPECT, so a failure on the first road does not hide the result of the second.
// The streamed words tell which road failed, as the YAML shown for the case is the same for both.
TEST_P(SetupYaml, BothRoads) {
  const SetupYamlCase& c = GetParam();
  EXPECT_EQ(c.text_road(c.yaml), c.from_text) << "read straight from the text";
  EXPECT_EQ(c.value_road(c.yaml), c.from_value) << "read from the generic value";
}

// One record type on both roads.
template <class T>
SetupYamlCase both(std::string yaml, std::string text_result, std::string value_result) {
  // The text road's result comes before the value road's. All three arguments are strings, so
  // swapping the last two would compile and only show up as failing cases.
  return SetupYamlCase{std::move(yaml), from_text<T>, std::move(text_result), from_value<T>, std::move(value_result)};
}
// For input on which the roads agree to the letter. That fits successful reads; a refusal on the
// text road ends in a position that the value road mostly lacks, so refusals go through `both`.
template <class T>
SetupYamlCase same(std::string yaml, std::string result) {
  // `result` is copied into both arguments. Moving it into one could leave the other empty,
  // because the order in which arguments are evaluated is not fixed.
  return both<T>(std::move(yaml), result, result);
}

using OptBrowser = std::optional<BrowserSetup>;
using OptControl = std::optional<Control>;

// The tail shared by the refusals of undeclared browser keys, in declared order. It is a
// std::string because the rows join it to literals with `+`, which two literals do not allow. A
// new browser member has to be added here too.
const std::string kBrowserKeys = "expected one of `viewport`, `user_agent`, `args`, `clock`, `random`, `downloads_dir`";

// The text road reads a plain 100 as "100" for a text field; the generic value holds an integer
// and refuses it. Quoted "800" is text on both roads, so it never fits a u32. True and FALSE are
// booleans, but yes is a string. Positions point at the offending token: in `clock: {at: a, at:
// b}` the second key starts at column 16, while the duplicate error of the value road gives column
// 8, the opening brace. `args: ~` is refused from the text but is an empty list from the value.
// `random` skips undeclared keys, yet the value road requires even those to be text.
INSTANTIATE_TEST_SUITE_P(
    Browser, SetupYaml,
    ::testing::Values(
        same<BrowserSetup>("viewport: {width: 800, height: 600, device_scale_factor: 2}\nargs: [--lang=de]\n",
                           R"(= {"viewport":{"width":800,"height":600,"device_scale_factor":2.0},"args":["--lang=de"]})"),
        same<BrowserSetup>("{}", "= {}"),
        // A null block is no block.
        same<OptBrowser>("", "= null"),
        same<OptBrowser>("~", "= null"),
        same<OptBrowser>("null", "= null"),
        // Numbers and booleans come from plain scalars only.
        both<BrowserSetup>("viewport:\n  width: \"800\"\n  height: 600\n",
                           "! viewport.width: invalid type: string \"800\", expected u32 at line 2 column 10",
                           "! invalid type: string \"800\", expected u32"),
        both<BrowserSetup>("viewport: {width: 1, height: 2, mobile: yes}\n",
                           "! viewport.mobile: invalid type: string \"yes\", expected a boolean at line 1 column 41",
                           "! invalid type: string \"yes\", expected a boolean"),
        same<BrowserSetup>("viewport: {width: 1, height: 2, mobile: True, touch: FALSE}\n",
                           R"(= {"viewport":{"width":1,"height":2,"mobile":true,"touch":false}})"),
        // Undeclared keys are refused with the declared ones in order.
        both<BrowserSetup>("headless: true\n", "! unknown field `headless`, " + kBrowserKeys + " at line 1 column 1",
                           "! unknown field `headless`, " + kBrowserKeys),
        both<BrowserSetup>("viewport: {width: 1, height: 2, depth: 3}\n",
                           "! viewport: unknown field `depth`, expected one of `width`, `height`, "
                           "`device_scale_factor`, `mobile`, `touch` at line 1 column 33",
                           "! unknown field `depth`, expected one of `width`, `height`, `device_scale_factor`, "
                           "`mobile`, `touch`"),
        both<BrowserSetup>("clock: {at: x, tz: UTC}\n",
                           "! clock: unknown field `tz`, expected `at` or `timezone` at line 1 column 16",
                           "! unknown field `tz`, expected `at` or `timezone`"),
        // A text field given another scalar: its text as written, or refused.
        both<BrowserSetup>("clock: {at: 2026-01-15T09:00:00Z, timezone: 100}\n",
                           R"(= {"clock":{"at":"2026-01-15T09:00:00Z","timezone":"100"}})",
                           "! invalid type: integer `100`, expected a string"),
        both<BrowserSetup>("clock: {at: null}\n", R"(= {"clock":{"at":"null"}})",
                           "! invalid type: unit value, expected a string"),
        both<BrowserSetup>("clock:\n  at:\n", R"(= {"clock":{"at":""}})",
                           "! invalid type: unit value, expected a string"),
        both<BrowserSetup>("user_agent: 5\nargs: [1, true]\n", R"(= {"user_agent":"5","args":["1","true"]})",
                           "! invalid type: integer `5`, expected a string"),
        same<BrowserSetup>("clock: {at: x, timezone: ~}\nuser_agent:\n", R"(= {"clock":{"at":"x"}})"),
        // args: a null word is refused straight from the text, an empty
        // value is the empty list.
        both<BrowserSetup>("args: ~\n", "! args: invalid type: unit value, expected a sequence at line 1 column 7",
                           "= {}"),
        same<BrowserSetup>("args:\n", "= {}"),
        // Keys that are not text.
        both<BrowserSetup>("1: x\n", "! unknown field `1`, " + kBrowserKeys + " at line 1 column 1",
                           "! invalid type: integer `1`, expected field identifier"),
        both<BrowserSetup>("random: {seed: 3, 7: x, true: [1]}\n", R"(= {"random":{"seed":3}})",
                           "! invalid type: integer `7`, expected field identifier"),
        same<BrowserSetup>("random: {seed: 3, algorithm: {a: [1, 2]}}\n", R"(= {"random":{"seed":3}})"),
        both<BrowserSetup>("? [a]\n: 1\n", "! invalid type: sequence, expected field identifier at line 1 column 3",
                           "! invalid type: sequence, expected field identifier"),
        // A repeated key.
        both<BrowserSetup>("clock: {at: a, at: b}\n", "! clock: duplicate field `at` at line 1 column 16",
                           "value clock: duplicate entry with key \"at\" at line 1 column 8"),
        // No array form in YAML.
        both<BrowserSetup>("viewport: [800, 600]\n",
                           "! viewport: invalid type: sequence, expected struct ViewportSetup at line 1 column 11",
                           "! invalid type: sequence, expected struct ViewportSetup"),
        both<BrowserSetup>("random: {}\n", "! random: missing field `seed` at line 1 column 9", "! missing field `seed`"),
        both<BrowserSetup>("random: {seed: -1}\n",
                           "! random.seed: invalid value: integer `-1`, expected u32 at line 1 column 16",
                           "! invalid value: integer `-1`, expected u32")));

// Errors start with the path to the failing spot, such as [0].status for the first rule. Inside
// `body` scalars keep their own type: 1 stays a number, quoted "2" a string, and ~ a null within
// the list, but a null as the whole `body` means no body. A bare dash reads as a record without
// members, so it reports the missing `url_contains` and not a wrong type. In `  status: 70000` the
// value starts at column 11 and exceeds the u16 limit of 65535. On the value road 123 already
// fails for `url_contains`, so `method: true` is never reached.
INSTANTIATE_TEST_SUITE_P(
    Mocks, SetupYaml,
    ::testing::Values(
        same<std::vector<MockRule>>(
            "- url_contains: /api/cart\n  status: 404\n  body: {b: [1, \"2\", 2.5, true, x, ~], a: {n: 1}}\n",
            R"(= [{"url_contains":"/api/cart","status":404,"body":{"a":{"n":1},"b":[1,"2",2.5,true,"x",null]}}])"),
        same<std::vector<MockRule>>("- url_contains: /a\n  method: ~\n  content_type: null\n  body: ~\n",
                                    R"(= [{"url_contains":"/a","status":200}])"),
        both<std::vector<MockRule>>("- [/a, GET]\n",
                                    "! [0]: invalid type: sequence, expected struct MockRule at line 1 column 3",
                                    "! invalid type: sequence, expected struct MockRule"),
        both<std::vector<MockRule>>("-\n", "! [0]: missing field `url_contains` at line 1 column 2",
                                    "! missing field `url_contains`"),
        both<std::vector<MockRule>>("- url_contains: /a\n  status: \"404\"\n",
                                    "! [0].status: invalid type: string \"404\", expected u16 at line 2 column 11",
                                    "! invalid type: string \"404\", expected u16"),
        both<std::vector<MockRule>>("- url_contains: /a\n  status: 70000\n",
                                    "! [0].status: invalid value: integer `70000`, expected u16 at line 2 column 11",
                                    "! invalid value: integer `70000`, expected u16"),
        both<std::vector<MockRule>>("- url_contains: /a\n  headers: {}\n",
                                    "! [0]: unknown field `headers`, expected one of `url_contains`, `method`, "
                                    "`status`, `content_type`, `body` at line 2 column 3",
                                    "! unknown field `headers`, expected one of `url_contains`, `method`, "
                                    "`status`, `content_type`, `body`"),
        both<std::vector<MockRule>>("- url_contains: 123\n  method: true\n",
                                    R"(= [{"url_contains":"123","method":"true","status":200}])",
                                    "! invalid type: integer `123`, expected a string")));

INSTANTIATE_TEST_SUITE_P(
    Controls, SetupYaml,
    ::testing::Values(same<OptControl>("", "= null"), same<OptControl>("id: C-1\ntitle: ~\n", R"(= {"id":"C-1"})"),
                      both<OptControl>("id: 12\ndescription: true\n", R"(= {"id":"12","description":"true"})",
                                       "! invalid type: integer `12`, expected a string"),
                      both<OptControl>("id: C-1\nowner: x\n",
                                       "! unknown field `owner`, expected one of `id`, `title`, `description` at line 2 column 1",
                                       "! unknown field `owner`, expected one of `id`, `title`, `description`"),
                      both<OptControl>("title: t\n", "! missing field `id` at line 1 column 1", "! missing field `id`"),
                      both<OptControl>("[C-1]\n", "! invalid type: sequence, expected struct Control at line 1 column 1",
                                       "! invalid type: sequence, expected struct Control")));

// A suite manifest's identities, read straight from its text.
INSTANTIATE_TEST_SUITE_P(
    Identities, SetupYaml,
    ::testing::Values(
        both<Identities>("buyer:\n  cookies:\n    - {name: sid, value: 123, domain: ~}\n    - {name: true, value: null}\n"
                         "  local_storage: {b: '${B}', a: 1}\n",
                         R"(= {"buyer":{"cookies":[{"name":"sid","value":"123"},{"name":"true","value":"null"}],"local_storage":{"a":"1","b":"${B}"}}})",
                         "! invalid type: integer `123`, expected a string"),
        same<Identities>("guest:\nadmin:\n  cookies:\n  local_storage:\n", R"(= {"admin":{},"guest":{}})"),
        both<Identities>("a:\n  cookies: ~\n", "! a.cookies: invalid type: unit value, expected a sequence at line 2 column 12",
                         "= {\"a\":{}}"),
        both<Identities>("a:\n  local_storage: null\n",
                         "! a.local_storage: invalid type: unit value, expected a map at line 2 column 18", "= {\"a\":{}}"),
        both<Identities>("a:\n  cookies:\n    - name: sid\n", "! a.cookies[0]: missing field `value` at line 3 column 7",
                         "! missing field `value`"),
        both<Identities>("a:\n  origin: x\n  cookies: [{name: n, value: v, path: /}]\n",
                         R"(= {"a":{"cookies":[{"name":"n","value":"v"}]}})", R"(= {"a":{"cookies":[{"name":"n","value":"v"}]}})"),
        both<Identities>("a: {cookies: [{name: x, value: \"1\"}]}\na: {cookies: [{name: y, value: \"2\"}]}\n",
                         R"(= {"a":{"cookies":[{"name":"y","value":"2"}]}})",
                         "value duplicate entry with key \"a\" at line 1 column 1")));

}  // namespace
