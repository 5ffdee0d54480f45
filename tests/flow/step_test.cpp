// The eighteen step forms: reading one YAML node, the one-line intent, the
// JSON forms and their read-back, secret selectors, and the YAML form of a
// conversation's deliveries.
#include <gtest/gtest.h>

#include <string>

#include "codec/json.h"
#include "codec/yaml.h"
#include "flow/step.h"

namespace {

using namespace vs::flow;
namespace yaml = vs::yaml;
namespace json = vs::json;

// "= <compact JSON of the step>" or "! <refusal>".
std::string read_step(std::string_view node) {
  // Two stages can refuse a node, and the prefix tells them apart: text the YAML parser rejects
  // gives `yaml ...`, while a node that parses but is no valid step gives `! ...`. A case
  // expecting `! ...` therefore fails if its YAML is itself malformed.
  auto v = yaml::parse_value(node);
  if (!v.ok()) return "yaml " + v.error();
  // The parsed value is moved into from_yaml, so `v` must not be read after this line.
  auto s = FlowStep::from_yaml(std::move(v).value());
  if (!s.ok()) return "! " + s.error();
  // step_json is used here, not json::write(step_value(...)), because the two order keys
  // differently and the expected texts rely on the step_json order, such as `when` before `steps`.
  return "= " + step_json(*s);
}

// Fills the `{forms}` placeholder of an expected text with kStepForms, so the cases need not
// repeat that long list. Only the first placeholder is replaced, and a text without one comes back
// unchanged.
std::string forms(std::string_view pattern) {
  std::string out(pattern);
  auto at = out.find("{forms}");
  // The 7 is the length of `{forms}`, braces included. It has to change together with the
  // placeholder, or part of it would stay in the text or the characters after it would be lost.
  if (at != std::string::npos) out.replace(at, 7, kStepForms);
  return out;
}

// One row of the tables below: the YAML source of a node and the outcome read_step must give for
// it. The expected text starts with `= ` or `! ` and may hold one `{forms}` placeholder.
struct StepCase {
  std::string node;
  std::string expected;
  // GoogleTest finds this function by argument-dependent lookup and uses it to show the parameter
  // of a failing case. Without it the report would show the raw bytes of the struct instead of the
  // YAML node.
  friend void PrintTo(const StepCase& c, std::ostream* os) { *os << c.node; }
};

// The fixture holds no state. It exists so that both tables, Forms and Records, run through the
// one test body below.
class StepRead : public ::testing::TestWithParam<StepCase> {};

// The expected text passes through forms() for each case, which is harmless for those without the
// placeholder. Comparing whole strings pins the exact wording of the refusals as well as the
// accepted JSON.
TEST_P(StepRead, ReadsOrRefuses) { EXPECT_EQ(read_step(GetParam().node), forms(GetParam().expected)); }

// Edges worth knowing before changing a row: `max` is a u32, so 0 is accepted while -1 and
// 4294967296 (one above the largest value) are refused. A null `steps` reads as an empty list, but
// an absent one beside `in` or `repeat` is a different matter: fields are checked in turn, so
// `repeat:` with nothing under it complains of `until` first. A null delivery field counts as
// absent. Refusals in nested bodies gather one prefix per level, outermost first, as in `in
// `repeat` step: in `when` step: ...`.
INSTANTIATE_TEST_SUITE_P(
    Forms, StepRead,
    ::testing::Values(
        // Strings: plain (as written, not trimmed) and the bare assert_no_egress.
        StepCase{"'  Log in as alice '", R"(= "  Log in as alice ")"},
        StepCase{"''", R"(= "")"},
        StepCase{"'  assert_no_egress  '", R"(= "assert_no_egress")"},
        StepCase{"Assert_no_egress", R"(= "Assert_no_egress")"},
        // Text forms.
        StepCase{"rules: click '#save'", R"(= {"rules":"click '#save'"})"},
        StepCase{"assert: ' total is 5 '", R"(= {"assert":" total is 5 "})"},
        StepCase{"prompt: book a room", R"(= {"prompt":"book a room"})"},
        StepCase{"assert_tool_call: search(q=x)", R"~(= {"assert_tool_call":"search(q=x)"})~"},
        StepCase{"assert_no_tool_call: delete", R"(= {"assert_no_tool_call":"delete"})"},
        StepCase{"rules: 5", "! `rules:` takes a string (the deterministic action text)"},
        StepCase{"assert: true", "! `assert:` takes a string (the expectation text)"},
        StepCase{"prompt: ~", "! `prompt:` takes a string (the user turn)"},
        StepCase{"assert_tool_call: [a]", "! `assert_tool_call:` takes a string (see the docs)"},
        StepCase{"assert_no_tool_call: {a: b}", "! `assert_no_tool_call:` takes a string (a tool name)"},
        // Nodes that are no step.
        StepCase{"~", "! a step must be {forms}; got null"},
        StepCase{"42", "! a step must be {forms}; got a number"},
        StepCase{"1.5", "! a step must be {forms}; got a number"},
        StepCase{"false", "! a step must be {forms}; got a boolean"},
        StepCase{"[a, b]", "! a step must be {forms}; got a sequence"},
        // Key counts and unknown keys.
        StepCase{"{}", "! a step mapping must have exactly one key, got ; recognized step forms are {forms}"},
        StepCase{"{rules: a, steps: []}",
             "! a step mapping must have exactly one key, got `rules`, `steps`; recognized step forms are {forms}"},
        StepCase{"{a: 1, b: 2, c: 3}",
             "! a step mapping must have exactly one key, got `a`, `b`, `c`; recognized step forms are {forms}"},
        StepCase{"assert_no_egress: yes", "! unknown step key `assert_no_egress`; recognized step forms are {forms}"},
        StepCase{"when: x", "! unknown step key `when`; recognized step forms are {forms}"},
        StepCase{"steps: []", "! unknown step key `steps`; recognized step forms are {forms}"},
        StepCase{"Rules: a", "! unknown step key `Rules`; recognized step forms are {forms}"},
        StepCase{"in: web",
             "! `in:` names a surface and needs its own `steps:` list beside it (`- in: gui` then an indented "
             "`steps:`)"},
        StepCase{"foreach: {values: [a], steps: [b]}",
             "! `foreach:` is only valid as a top-level entry in a spec's `steps:` list (nested foreach is not "
             "supported)"},
        // Block forms: either key order; `when` before `in`.
        StepCase{"{when: cart is empty, steps: [Add an item]}",
             R"(= {"when":"cart is empty","steps":["Add an item"]})"},
        StepCase{"{steps: [a], when: c}", R"(= {"when":"c","steps":["a"]})"},
        StepCase{"{when: c, steps: ~}", R"(= {"when":"c","steps":[]})"},
        StepCase{"{in: web, steps: [Open the page]}", R"(= {"in":"web","steps":["Open the page"]})"},
        StepCase{"{in: web, when: c}", "! in `when` step: unknown field `in`, expected `when` or `steps`"},
        StepCase{"{when: c, other: 1}", "! in `when` step: unknown field `other`, expected `when` or `steps`"},
        StepCase{"{in: web, stesp: []}", "! in `in` step: unknown field `stesp`, expected `in` or `steps`"},
        StepCase{"{when: c, steps: x}", "! in `when` step: invalid type: string \"x\", expected a sequence"},
        StepCase{"repeat: {until: done, max: 3, steps: [Next page]}",
             R"(= {"repeat":{"until":"done","max":3,"steps":["Next page"]}})"},
        StepCase{"repeat: {until: done, max: 0, steps: ~}", R"(= {"repeat":{"until":"done","max":0,"steps":[]}})"},
        StepCase{"repeat: {until: done, steps: []}", "! in `repeat` step: missing field `max`"},
        StepCase{"repeat:", "! in `repeat` step: missing field `until`"},
        StepCase{"repeat: {until: d, max: 1, steps: [], while: x}",
             "! in `repeat` step: unknown field `while`, expected one of `until`, `max`, `steps`"},
        StepCase{"repeat: {until: d, max: -1, steps: []}",
             "! in `repeat` step: invalid value: integer `-1`, expected u32"},
        StepCase{"repeat: {until: d, max: 4294967296, steps: []}",
             "! in `repeat` step: invalid value: integer `4294967296`, expected u32"},
        StepCase{"repeat: {until: d, max: 1.5, steps: []}",
             "! in `repeat` step: invalid type: floating point `1.5`, expected u32"},
        StepCase{"repeat: {until: 5, max: 1, steps: []}",
             "! in `repeat` step: invalid type: integer `5`, expected a string"},
        // Prefixes compose through nested bodies.
        StepCase{"repeat: {until: d, max: 2, steps: [{when: c, steps: [{rules: 1}]}]}",
             "! in `repeat` step: in `when` step: `rules:` takes a string (the deterministic action text)"},
        // Conversations.
        StepCase{"conversation: '  interactive '", R"(= {"conversation":"interactive"})"},
        StepCase{"conversation: [{user: hi, assert: greets}, {user: bye}]",
             R"(= {"conversation":[{"user":"hi","assert":"greets"},{"user":"bye"}]})"},
        StepCase{"conversation: [{user: hi, assert: ~}]", R"(= {"conversation":[{"user":"hi"}]})"},
        StepCase{"conversation: ~",
             "! `conversation:` needs at least one delivery (a `user:` message) or the literal `interactive`"},
        StepCase{"conversation: []",
             "! `conversation:` needs at least one delivery (a `user:` message) or the literal `interactive`"},
        StepCase{"conversation: chatty",
             "! in `conversation` step: invalid type: string \"chatty\", expected a sequence"},
        StepCase{"conversation: [{assert: x}]", "! in `conversation` step: missing field `user`"},
        StepCase{"conversation: [hello]",
             "! in `conversation` step: invalid type: string \"hello\", expected struct DeliverySpec"},
        StepCase{"conversation: [{user: a, reply: b}]",
             "! in `conversation` step: unknown field `reply`, expected one of `user`, `assert`, "
             "`assert_tool_call`, `assert_no_tool_call`"},
        // Side effects.
        StepCase{"assert_no_side_effect: ' fs_write '", R"(= {"assert_no_side_effect":"fs_write"})"},
        StepCase{"assert_no_side_effect: http_request", R"(= {"assert_no_side_effect":"http_request"})"},
        StepCase{"assert_no_side_effect: FS_WRITE",
             "! `FS_WRITE` is not a capturable side-effect kind; `assert_no_side_effect:` takes `fs_write` or "
             "`http_request`"},
        StepCase{"assert_no_side_effect: db_change",
             "! `db_change` is reserved for a later phase, not yet capturable; `assert_no_side_effect:` takes "
             "`fs_write` or `http_request`"},
        StepCase{"assert_no_side_effect: [fs_write]",
             "! `assert_no_side_effect:` takes one kind (`fs_write` or `http_request`)"},
        // Secret leaks.
        StepCase{"assert_no_secret_leak: '${DB_PASSWORD}'", R"(= {"assert_no_secret_leak":"${DB_PASSWORD}"})"},
        StepCase{"assert_no_secret_leak: [' ${A} ', '${B_2}']", R"(= {"assert_no_secret_leak":[" ${A} ","${B_2}"]})"},
        StepCase{"assert_no_secret_leak: []", "! `assert_no_secret_leak:` names at least one `${VAR}` secret"},
        StepCase{"assert_no_secret_leak: ['${A}', 5]",
             "! `assert_no_secret_leak:` list entries are `${VAR}` strings; got a number"},
        StepCase{"assert_no_secret_leak: {a: b}",
             "! `assert_no_secret_leak:` takes a `${VAR}` selector or a list of them; got a mapping"},
        StepCase{"assert_no_secret_leak: ['${A}', DB_PASSWORD]",
             "! `DB_PASSWORD` is not a `${VAR}` selector; `assert_no_secret_leak` names a secret variable, e.g. "
             "`${DB_PASSWORD}`"}));

// Forms whose value is a record of named fields. Required fields are reported one at a time: an
// empty assert_sql asks for `connection`, and once that is given it asks for `query`. `equals` is
// a string for SQL and spreadsheets, so a bare 1 or 5 is refused, while the API form takes the
// number 3 as it is. Numbers are checked against the width of their field: status 70000 exceeds
// the u16 limit of 65535. Null optional fields and an empty `mask` leave no trace in the JSON, and
// header and capture names come out sorted, whatever order they were written in.
INSTANTIATE_TEST_SUITE_P(
    Records, StepRead,
    ::testing::Values(
        StepCase{"assert_sql: {connection: erp, query: select 1, equals: '1', timeout_seconds: 5}",
             R"(= {"assert_sql":{"connection":"erp","query":"select 1","equals":"1","timeout_seconds":5}})"},
        StepCase{"assert_sql:", "! in `assert_sql` step: missing field `connection`"},
        StepCase{"assert_sql: {connection: erp}", "! in `assert_sql` step: missing field `query`"},
        StepCase{"assert_sql: {connection: erp, query: q, expect: 1}",
             "! in `assert_sql` step: unknown field `expect`, expected one of `connection`, `query`, `equals`, "
             "`timeout_seconds`"},
        StepCase{"assert_sql: {connection: erp, query: q, equals: 1}",
             "! in `assert_sql` step: invalid type: integer `1`, expected a string"},
        StepCase{"assert_sql: {connection: erp, query: q, timeout_seconds: -3}",
             "! in `assert_sql` step: invalid value: integer `-3`, expected u64"},
        StepCase{"assert_sql: [a]", "! in `assert_sql` step: invalid type: sequence, expected struct SqlAssertSpec"},
        StepCase{"assert_api: {request: GET /orders, equals: 3, body: {a: [1, x]}, status: ~, headers: ~}",
             R"(= {"assert_api":{"request":"GET /orders","body":{"a":[1,"x"]},"equals":3}})"},
        StepCase{"assert_api: {request: GET /x, status: 70000}",
             "! in `assert_api` step: invalid value: integer `70000`, expected u16"},
        StepCase{"assert_api: {request: GET /x, status: '200'}",
             "! in `assert_api` step: invalid type: string \"200\", expected u16"},
        StepCase{"assert_api: {request: GET /x, capture: {id: items.0.id, a: x}, headers: {B: '2', A: '1'}, retry: "
             "true}",
             R"(= {"assert_api":{"request":"GET /x","headers":{"A":"1","B":"2"},"retry":true,"capture":{"a":"x","id":"items.0.id"}}})"},
        StepCase{"assert_api: {}", "! in `assert_api` step: missing field `request`"},
        StepCase{"assert_spreadsheet: {path: out.xlsx, sheet: Orders, column: Total, row_contains: A-1, equals: '5'}",
             R"(= {"assert_spreadsheet":{"path":"out.xlsx","sheet":"Orders","column":"Total","row_contains":"A-1","equals":"5"}})"},
        StepCase{"assert_spreadsheet: {path: out.xlsx, equals: 5}",
             "! in `assert_spreadsheet` step: invalid type: integer `5`, expected a string"},
        StepCase{"assert_spreadsheet: {sheet: a}", "! in `assert_spreadsheet` step: missing field `path`"},
        StepCase{"assert_screenshot: {name: cart, mask: ['#clock'], threshold: 0.5}",
             R"(= {"assert_screenshot":{"name":"cart","mask":["#clock"],"threshold":0.5}})"},
        StepCase{"assert_screenshot: {name: cart, mask: []}", R"(= {"assert_screenshot":{"name":"cart"}})"},
        StepCase{"assert_screenshot: {name: cart, mask: '#clock'}",
             "! in `assert_screenshot` step: invalid type: string \"#clock\", expected a sequence"},
        StepCase{"assert_screenshot: {mask: []}", "! in `assert_screenshot` step: missing field `name`"}));

// The one-line texts by which a step is named.
TEST(StepIntent, Templates) {
  // Each pair is a YAML node and its intent. Blanks inside the stored text survive, so ` total is
  // 5` keeps its leading space. Secret selectors are joined with a comma and a space, which is why
  // `${A}` and ` ${B}` end up with two spaces between them. Counts are put in without adjusting
  // the noun: one delivery reads `1 deliveries` and one nested step `1 steps`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"assert_sql: {connection: erp, query: select 1}", "sql erp: select 1"},
      {"assert_api: {request: GET /orders}", "api GET /orders"},
      {"assert_spreadsheet: {path: a.xlsx}", "spreadsheet a.xlsx"},
      {"assert_screenshot: {name: cart}", "screenshot matches cart"},
      {"assert: ' total is 5'", " total is 5"},
      {"rules: 'click #save'", "click #save"},
      {"' Log in '", " Log in "},
      {"prompt: hi", "prompt: hi"},
      {"conversation: [{user: a}]", "conversation: 1 deliveries"},
      {"conversation: [{user: a}, {user: b}]", "conversation: 2 deliveries"},
      {"conversation: interactive", "conversation: interactive"},
      {"assert_tool_call: search", "assert_tool_call: search"},
      {"assert_no_tool_call: rm", "assert_no_tool_call: rm"},
      {"assert_no_egress", "assert_no_egress"},
      {"assert_no_side_effect: fs_write", "assert_no_side_effect: fs_write"},
      {"assert_no_secret_leak: ['${A}', ' ${B}']", "assert_no_secret_leak: ${A},  ${B}"},
      {"repeat: {until: no next page, max: 10, steps: [Next]}", "repeat until no next page (max 10)"},
      {"{when: a banner shows, steps: [Close it]}", "when a banner shows"},
      {"{in: web, steps: [Open]}", "in web: 1 steps"},
  };
  for (const auto& [node, intent] : cases) {
    // The parse result is dereferenced at once, so each node in the table has to be valid YAML.
    auto s = FlowStep::from_yaml(*yaml::parse_value(node));
    // A refused node ends the test here, since `s` holds no step to ask for its intent. A wrong
    // intent is only recorded, and the remaining rows still run.
    ASSERT_TRUE(s.ok()) << node << ": " << s.error();
    EXPECT_EQ(s->intent(), intent) << node;
  }
}

// Reading a selector has two separate refusals: one for text that lacks the `${` and `}` frame,
// and one for a framed name that breaks the naming rule. The result is the bare name, without the
// frame.
TEST(SecretSelector, NamesAndRefusals) {
  EXPECT_EQ(*parse_secret_selector("${DB_PASSWORD}"), "DB_PASSWORD");
  // Blanks around the selector, the tab included, are dropped before the frame is checked. A
  // leading underscore is a valid start, and digits may follow it.
  EXPECT_EQ(*parse_secret_selector("  ${_x9}\t"), "_x9");
  // Both message tails begin with a backtick because the loops put an opening backtick and the
  // offending text in front. For `DB` the whole message starts "`DB` is not a `${VAR}` selector".
  const std::string not_selector =
      "` is not a `${VAR}` selector; `assert_no_secret_leak` names a secret variable, e.g. `${DB_PASSWORD}`";
  const std::string bad_name = "` is not a valid `${VAR}` selector; the name must match [A-Za-z_][A-Za-z0-9_]*";
  // Each of these misses part of the frame: the dollar sign, a brace, or all of it. The lone `${`
  // belongs here because its closing brace is absent, unlike `${}`, which is framed but has an
  // empty name.
  for (std::string t : {"DB", "${DB", "$DB}", "{DB}", "${", ""})
    EXPECT_EQ(parse_secret_selector(t).error(), "`" + t + not_selector) << t;
  // Here the frame is complete and the name is at fault: empty, starting with a digit, or holding
  // a hyphen, a letter outside ASCII or a space. The blanks around `${Größe}` reappear in the
  // message, so it quotes the text as given, not the trimmed form.
  for (std::string t : {"${}", "${1DB}", "${DB-X}", " ${Größe} ", "${A B}"})
    EXPECT_EQ(parse_secret_selector(t).error(), "`" + t + bad_name) << t;
}

// These words follow `got ` directly in refusals such as `got a number`, so they carry their own
// article, and null has none. Integers and floating point values share one wording, and a
// default-constructed Value is null.
TEST(StepKindWords, EveryKind) {
  EXPECT_EQ(yaml_kind(yaml::Value()), "null");
  EXPECT_EQ(yaml_kind(yaml::Value(true)), "a boolean");
  EXPECT_EQ(yaml_kind(yaml::Value(-3)), "a number");
  EXPECT_EQ(yaml_kind(yaml::Value(0.5)), "a number");
  EXPECT_EQ(yaml_kind(yaml::Value("x")), "a string");
  EXPECT_EQ(yaml_kind(yaml::Value::sequence()), "a sequence");
  EXPECT_EQ(yaml_kind(yaml::Value::mapping()), "a mapping");
}

// The StepRead cases insert kStepForms itself into their expected texts, so they would go along
// with an edit to it unnoticed. This length check is what makes a change that adds or removes
// characters show up.
TEST(StepForms, FixedText) { EXPECT_EQ(kStepForms.size(), 478u); }

// Every form written as a generic JSON value reads back as the same step;
// the compact text keeps the written key order, the value sorts its keys.
TEST(StepJson, GenericValueReadsBack) {
  // The nodes take in both shapes of a secret check (one selector and a list), both shapes of a
  // conversation, bodies nested three levels deep, and numbers with and without a fraction. A form
  // added to the reader needs a node here to have its round trip tested.
  const std::vector<std::string> nodes = {
      "plain words",
      "assert_no_egress",
      "conversation: interactive",
      "assert_no_secret_leak: '${A}'",
      "assert_no_secret_leak: ['${A}', '${B}']",
      "{when: c, steps: [a, {rules: b}, {repeat: {until: u, max: 2, steps: [x]}}]}",
      "{in: api, steps: [{assert_api: {request: GET /x, equals: {n: 1.5}, count: 2}}]}",
      "conversation: [{user: a, assert_tool_call: t}, {user: b, assert_no_tool_call: u}]",
      "assert_sql: {connection: c, query: q, timeout_seconds: 3}",
      "assert_spreadsheet: {path: p, at: B2, contains: x}",
      "assert_screenshot: {name: n, mask: [a, b], threshold: 2}",
      "assert_no_side_effect: http_request",
      "prompt: go",
      "assert: seen",
      "assert_tool_call: t(x)",
      "assert_no_tool_call: t",
      "rules: r",
  };
  for (const auto& node : nodes) {
    auto s = FlowStep::from_yaml(*yaml::parse_value(node));
    ASSERT_TRUE(s.ok()) << node << ": " << s.error();
    // First path: the step becomes a value in memory and is read back from it, with no text in
    // between.
    json::Value v = step_value(*s);
    auto back = step_from_value(v);
    ASSERT_TRUE(back.ok()) << node << ": " << back.error();
    // Steps are compared by value, so a field lost or altered on the way fails here even when the
    // reader accepted the result.
    EXPECT_EQ(*back, *s) << node;
    // Second path: the step goes through its compact text and the JSON parser, so what step_json
    // writes must be valid JSON that means the same step.
    auto again = step_from_value(*json::parse(step_json(*s)));
    ASSERT_TRUE(again.ok()) << node;
    EXPECT_EQ(*again, *s) << node;
  }
  // The order in step_json belongs to the form, not to the YAML source: the Forms case `{steps:
  // [a], when: c}` also prints `when` first. The generic value sorts instead, which puts `steps`
  // ahead.
  auto when = FlowStep::from_yaml(*yaml::parse_value("{when: c, steps: [a]}"));
  EXPECT_EQ(step_json(*when), R"({"when":"c","steps":["a"]})");
  EXPECT_EQ(json::write(step_value(*when)), R"({"steps":["a"],"when":"c"})");
  // Sorting reaches nested objects too: `equals` moves ahead of `query` here, while step_json
  // keeps `query` first, as the first Records case shows.
  auto sql = FlowStep::from_yaml(*yaml::parse_value("assert_sql: {connection: c, query: q, equals: e, timeout_seconds: 1}"));
  EXPECT_EQ(json::write(step_value(*sql)),
            R"({"assert_sql":{"connection":"c","equals":"e","query":"q","timeout_seconds":1}})");
}

// A list of steps is read entry by entry with the same rules as a single step, and strings and
// objects may be mixed.
TEST(StepJson, ListsMustBeArrays) {
  auto list = steps_from_value(*json::parse(R"(["a", {"rules": "b"}])"));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
  // The refusal of a non-array says `map`, whereas yaml_kind calls the same shape `a mapping`. The
  // two wordings come from different checks and should not be merged by accident.
  EXPECT_EQ(steps_from_value(*json::parse(R"({"a": 1})")).error(), "invalid type: map, expected a sequence");
  // One bad entry refuses the whole list, although "a" before it is fine. The entry's own message
  // is passed on without an index or prefix.
  EXPECT_EQ(steps_from_value(*json::parse(R"(["a", 3])")).error(), forms("a step must be {forms}; got a number"));
  EXPECT_EQ(json::write(steps_value(*list)), R"(["a",{"rules":"b"}])");
}

// deliveries_yaml returns only the list of deliveries, so the test puts a `conversation:` line
// above it and reads the whole as a step. Equality with the original vector is the real check; the
// layout of the text is left open.
TEST(Deliveries, YamlReadsBackThroughAConversationStep) {
  // The values are picked to break careless quoting. `Book 'a' room: tomorrow` holds quotes and a
  // colon followed by a space, which would start a mapping if left bare. `42` must return as a
  // string, not a number. One text spans two lines, and the empty string in the second delivery
  // must stay distinct from an absent field.
  std::vector<DeliverySpec> d = {
      {"Book 'a' room: tomorrow", std::string("confirms\nthe booking"), std::nullopt, std::nullopt},
      {"42", std::nullopt, std::string("book(room=1)"), std::string("")},
      {"yes", std::nullopt, std::nullopt, std::nullopt},
  };
  std::string text = deliveries_yaml(d);
  EXPECT_TRUE(text.ends_with("\n"));
  auto step = FlowStep::from_yaml(*yaml::parse_value("conversation:\n" + text));
  ASSERT_TRUE(step.ok()) << text << step.error();
  // get returns a pointer that is null when the step is of another kind, so it is checked before
  // the deliveries are read through it.
  ASSERT_NE(step->get<ConversationStep>(), nullptr);
  EXPECT_EQ(step->get<ConversationStep>()->deliveries, d) << text;
}

// body() and text() both return pointers, and null means that the form has no such part. A repeat
// step has nested steps but no single text, so the first gives its two steps and the second gives
// null.
TEST(StepAccessors, TextAndBody) {
  auto r = FlowStep::from_yaml(*yaml::parse_value("repeat: {until: u, max: 1, steps: [a, b]}"));
  ASSERT_NE(r->body(), nullptr);
  EXPECT_EQ(r->body()->size(), 2u);
  EXPECT_EQ(r->text(), nullptr);
  EXPECT_TRUE(r->is(FlowStep::Kind::Repeat));
  auto side = FlowStep::from_yaml(*yaml::parse_value("assert_no_side_effect: ' fs_write'"));
  // text() yields the stored kind, trimmed when the step was read, so the blank written before
  // `fs_write` is gone.
  EXPECT_EQ(*side->text(), "fs_write");
  EXPECT_EQ(FlowStep::plain("x").kind(), FlowStep::Kind::Plain);
}

}  // namespace
