// Assertions (six kinds tagged by `kind`) and wait conditions (five kinds).
#include <gtest/gtest.h>

#include <limits>

#include "roads.h"
#include "trace/assertion.h"
#include "trace/step.h"

namespace vs::trace_test {
namespace {

using trace::Assertion;
using trace::Condition;

// The names follow the numbering of the kinds, which a trace line may use as the tag: `ocr_text`
// is 1 and `spreadsheet` is 5, as TagIndexOnlyOnATraceLine checks.
const std::string kAssertionKinds =
    "one of `element_state`, `ocr_text`, `visual_diff`, `sql`, `api`, `spreadsheet`";
// Likewise in index order, from `element_exists` at 0 to `visual_stable` at 4. `element_state` is
// in both lists, but at index 0 among the assertions and 1 here.
const std::string kConditionKinds =
    "one of `element_exists`, `element_state`, `window_title`, `ocr_text_present`, `visual_stable`";

// The tag sits among the fields instead of around them, so `kind` may come last and still decides
// how the rest is read. Members the chosen kind does not use are dropped, not kept as in action
// parameters: `note` and `text` vanish from an element_state.
TEST(AssertionRead, EnvelopeAndScreenKinds) {
  // For element_state a null `expect` is a value and is written back, while a null `selector_ref`
  // means absent. A region is exactly four integers, the first two signed and the last two not, so
  // `[-1,-2,3,4]` passes and `[1,2,-3,4]` fails. A whole-number threshold comes back as a
  // floating-point number, 1 as `1.0`. Empty `masks` are left out on writing, but null is refused.
  // `match` takes plain text, without the one-key object form that modifiers allow.
  const Case cases[] = {
      {R"({"expect":{"b":1,"a":2},"kind":"element_state"})", R"({"kind":"element_state","expect":{"a":2,"b":1}})"},
      {R"({"kind":"element_state","expect":null,"selector_ref":null})", R"({"kind":"element_state","expect":null})"},
      {R"({"kind":"element_state","expect":[],"selector_ref":0,"note":"n","text":1})",
       R"({"kind":"element_state","expect":[],"selector_ref":0})"},
      {R"({"kind":"element_state"})", "error: missing field `expect`"},
      {R"({"kind":"element_state","expect":1,"selector_ref":-1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"kind":"element_state","expect":1,"expect":1})", "error: duplicate field `expect`"},
      {R"({"kind":"ocr_text","text":"Total","match":null})", R"({"kind":"ocr_text","text":"Total"})"},
      {R"({"region":[-1,-2,3,4],"match":"regex","text":"T.*","kind":"ocr_text"})",
       R"({"kind":"ocr_text","text":"T.*","match":"regex","region":[-1,-2,3,4]})"},
      {R"({"kind":"ocr_text","text":"T","match":"Contains"})",
       "error: unknown variant `Contains`, expected one of `equals`, `contains`, `regex`"},
      {R"({"kind":"ocr_text","text":"T","match":{"contains":null}})", "error: invalid type: map, expected a string"},
      {R"({"kind":"ocr_text","text":"T","region":[1,2,3]})", "error: invalid length 3, expected a tuple of size 4"},
      {R"({"kind":"ocr_text","text":"T","region":[1,2,3,4,5]})", "error: invalid length 5, expected fewer elements in array"},
      {R"({"kind":"ocr_text","text":"T","region":[1,2,-3,4]})", "error: invalid value: integer `-3`, expected u64"},
      {R"({"kind":"ocr_text","text":"T","region":[1,2,3,4.0]})", "error: invalid type: floating point `4.0`, expected u64"},
      {R"({"kind":"visual_diff","baseline":"b.png","masks":[]})", R"({"kind":"visual_diff","baseline":"b.png"})"},
      {R"({"kind":"visual_diff","baseline":"b.png","masks":["#ad"],"threshold":1,"region":[0,0,0,0]})",
       R"({"kind":"visual_diff","baseline":"b.png","region":[0,0,0,0],"threshold":1.0,"masks":["#ad"]})"},
      {R"({"kind":"visual_diff","baseline":"b.png","masks":null})", "error: invalid type: null, expected a sequence"},
      {R"({"kind":"visual_diff","baseline":"b.png","threshold":null})", R"({"kind":"visual_diff","baseline":"b.png"})"},
      {R"({"kind":"element","expect":1})", "error: unknown variant `element`, expected " + kAssertionKinds},
      {R"({"kind":"Ocr_text","text":"x"})", "error: unknown variant `Ocr_text`, expected " + kAssertionKinds},
      {R"({"kind":"element_state","kind":"element_state","expect":1})", "error: duplicate field `kind`"},
      {R"({"expect":1})", "error: missing field `kind`"},
      {"{}", "error: missing field `kind`"},
      {R"({"kind":null,"expect":1})", "error: invalid type: null, expected variant identifier"},
      {R"({"kind":true,"expect":1})", "error: invalid type: boolean `true`, expected variant identifier"},
      {R"({"kind":0.0,"expect":1})", "error: invalid type: floating point `0.0`, expected variant identifier"},
      {R"({"kind":-1,"expect":1})", "error: invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":{},"expect":1})", "error: invalid type: map, expected variant identifier"},
      {R"({"kind":["sql"],"expect":1})", "error: invalid type: sequence, expected variant identifier"},
      {R"(["element_state",1])", "error: invalid type: sequence, expected internally tagged enum Assertion"},
      {"null", "error: invalid type: null, expected internally tagged enum Assertion"},
  };
  // The expected text of a successful row is in written order, with `kind` first and then the
  // fields of the kind, whatever the order of the input.
  for (const auto& c : cases) EXPECT_EQ(on_line<Assertion>(c.input), c.expected) << c.input;
}

// Covers sql, api and spreadsheet. A null `expect` is dropped for sql and api, in contrast to
// element_state, where it is kept. Where several required fields are missing, the error names the
// first in written order: `connection` before `query`, `method` before `url`.
TEST(AssertionRead, DataKinds) {
  // `status` must be an integer that fits 16 bits: 0 passes, while 70000 exceeds 65535 and 200.0
  // fails for being written as a fraction. Headers are sorted by byte, so `X` precedes `b`, and a
  // repeated header keeps its last value, `"3"` for `b`. Empty headers are left out on writing,
  // but null headers are an error. `body` is written before `headers`, its own members sorted too.
  const Case cases[] = {
      {R"({"kind":"sql","query":"select 1","connection":"db","timeout":5,"expect":{"timeout_ms":1,"equals":"1"}})",
       R"({"kind":"sql","connection":"db","query":"select 1","expect":{"equals":"1","timeout_ms":1}})"},
      {R"({"kind":"sql","connection":"db","query":"q","expect":null})", R"({"kind":"sql","connection":"db","query":"q"})"},
      {R"({"kind":"sql"})", "error: missing field `connection`"},
      {R"({"kind":"sql","connection":"db"})", "error: missing field `query`"},
      {R"({"kind":"sql","connection":"db","query":"q","query":"q"})", "error: duplicate field `query`"},
      {R"({"kind":"api","request":{"url":"u","method":"GET"},"status":0})",
       R"({"kind":"api","request":{"method":"GET","url":"u"},"status":0})"},
      {R"({"kind":"api","request":{"method":"POST","url":"u","headers":{},"body":null},"status":null,"expect":null})",
       R"({"kind":"api","request":{"method":"POST","url":"u"}})"},
      {R"({"kind":"api","request":{"method":"P","url":"u","headers":{"b":"1","X":"2","b":"3"},"body":{"z":[],"a":1}}})",
       R"({"kind":"api","request":{"method":"P","url":"u","body":{"a":1,"z":[]},"headers":{"X":"2","b":"3"}}})"},
      {R"({"kind":"api","request":{"method":"GET","url":"u"},"status":200.0})",
       "error: invalid type: floating point `200.0`, expected u16"},
      {R"({"kind":"api","request":{"method":"GET","url":"u"},"status":"200"})",
       R"(error: invalid type: string "200", expected u16)"},
      {R"({"kind":"api","request":{"method":"GET","url":"u"},"status":-1})", "error: invalid value: integer `-1`, expected u16"},
      {R"({"kind":"api","request":{"method":"GET","url":"u"},"status":70000})",
       "error: invalid value: integer `70000`, expected u16"},
      {R"({"kind":"api","request":{"method":"GET","url":"u","headers":null}})", "error: invalid type: null, expected a map"},
      {R"({"kind":"api","request":{"method":"GET","url":"u","headers":{"a":1}}})",
       "error: invalid type: integer `1`, expected a string"},
      {R"({"kind":"api","request":{}})", "error: missing field `method`"},
      {R"({"kind":"api","request":{"method":"GET"}})", "error: missing field `url`"},
      {R"({"kind":"api","status":200})", "error: missing field `request`"},
      {R"({"kind":"spreadsheet","path":"a.xlsx"})", R"({"kind":"spreadsheet","path":"a.xlsx"})"},
      {R"({"expect":{"contains":"x"},"row_contains":"r","column":"c","at":"B2","sheet":null,"path":"p","kind":"spreadsheet"})",
       R"({"kind":"spreadsheet","path":"p","at":"B2","column":"c","row_contains":"r","expect":{"contains":"x"}})"},
      {R"({"kind":"spreadsheet"})", "error: missing field `path`"},
  };
  for (const auto& c : cases) EXPECT_EQ(on_line<Assertion>(c.input), c.expected) << c.input;
}

// A number may stand for the kind when the source is a trace line, but not when it is a generic
// value. The distinction has to survive nesting, so the second half repeats the check with the
// assertion inside an action.
TEST(AssertionRead, TagIndexOnlyOnATraceLine) {
  // Index 1 is the second name in kAssertionKinds. The number is accepted on input, but the name
  // is what gets written.
  EXPECT_EQ(on_line<Assertion>(R"({"kind":1,"text":"T"})"), R"({"kind":"ocr_text","text":"T"})");
  EXPECT_EQ(on_line<Assertion>(R"({"kind":5,"path":"p"})"), R"({"kind":"spreadsheet","path":"p"})");
  // With six kinds, 5 is the last valid index, so 6 tests the first value past the end. A new kind
  // shifts both this number and the bound in the message.
  EXPECT_EQ(on_line<Assertion>(R"({"kind":6,"path":"p"})"),
            "error: invalid value: integer `6`, expected variant index 0 <= i < 6");
  // The same input that passed as a line above is refused here because it arrives as a generic
  // value.
  EXPECT_EQ(on_value<Assertion>(R"({"kind":1,"text":"T"})"),
            "error: invalid type: integer `1`, expected variant identifier");
  // Inside an action's params, as a step line and as a generic value.
  EXPECT_EQ(on_line<trace::Action>(R"({"type":"assert","params":{"text":"T","kind":1}})"),
            R"({"type":"assert","params":{"kind":"ocr_text","text":"T"}})");
  // With `params` first the assertion is held until `type` is known. The held content still counts
  // as coming from a trace line, so the index remains valid.
  EXPECT_EQ(on_line<trace::Action>(R"({"params":{"text":"T","kind":1},"type":"assert"})"),
            R"({"type":"assert","params":{"kind":"ocr_text","text":"T"}})");
  // A generic value refuses the index even inside an action. It is thus stricter than a line here,
  // though more lenient about the empty object that can stand for null in a modifier.
  EXPECT_EQ(on_value<trace::Action>(R"({"type":"assert","params":{"text":"T","kind":1}})"),
            "error: invalid type: integer `1`, expected variant identifier");
}

// Covers the sorted generic form and a number that JSON cannot express.
TEST(AssertionWrite, ValueFormAndNonFiniteThreshold) {
  // Sorted by name, `match` comes before `text`; the line form has them the other way round.
  EXPECT_EQ(as_value<Assertion>(R"({"kind":"ocr_text","text":"T","match":"equals"})"),
            R"({"kind":"ocr_text","match":"equals","text":"T"})");
  // The positions are baseline, region, threshold and masks. JSON has no infinity, so this
  // threshold cannot be written as a number.
  trace::assertion::VisualDiff v{"b.png", std::nullopt, std::numeric_limits<double>::infinity(), {}};
  const std::string line = codec::to_json(Assertion(v));
  EXPECT_EQ(line, R"({"kind":"visual_diff","baseline":"b.png","threshold":null})");
  // A null threshold reads as absent, so the round trip succeeds but loses the value: infinity is
  // written as null, and the second writing has no `threshold` at all.
  EXPECT_EQ(on_line<Assertion>(line), R"({"kind":"visual_diff","baseline":"b.png"})");
  EXPECT_EQ(trace::kind_name(Assertion(v)), "visual_diff");
}

// The diagnostic text shows absent fields as None and empty lists as `[]`, both of which the JSON
// form leaves out.
TEST(AssertionDebug, OneLineForms) {
  using namespace trace::assertion;
  // The field prints as `match_mode`, although its JSON member is called `match`.
  EXPECT_EQ(codec::debug(Assertion(OcrText{"Total", trace::MatchMode::Contains, std::nullopt})),
            R"(OcrText { text: "Total", match_mode: Some(Contains), region: None })");
  // A region prints as a tuple in parentheses, not as the array of the JSON form.
  EXPECT_EQ(codec::debug(Assertion(VisualDiff{"b.png", trace::Region{-1, 2, 3, 4}, 0.01, {"#ad", "#x"}})),
            R"(VisualDiff { baseline: "b.png", region: Some((-1, 2, 3, 4)), threshold: Some(0.01), masks: ["#ad", "#x"] })");
  // A small threshold switches to exponent form, 0.00005 as `5e-5`, while 0.01 above stays
  // decimal.
  EXPECT_EQ(codec::debug(Assertion(VisualDiff{"b.png", std::nullopt, 0.00005, {}})),
            R"(VisualDiff { baseline: "b.png", region: None, threshold: Some(5e-5), masks: [] })");
  // A `selector_ref` of 0 is a real reference and must print as `Some(0)`; treating zero as unset
  // would lose it.
  EXPECT_EQ(codec::debug(Assertion(ElementState{json::Value::object(), 0})),
            "ElementState { expect: Object {}, selector_ref: Some(0) }");
  EXPECT_EQ(codec::debug(Assertion(Sql{"db", "select 1", std::nullopt})),
            R"(Sql { connection: "db", query: "select 1", expect: None })");
}

// `timeout_ms` is required by every kind and is looked for before the kind's own fields: a
// window_title lacking both it and `equals` reports `timeout_ms`. On writing it comes directly
// after `kind`.
TEST(ConditionRead, Kinds) {
  // The timeout covers the full unsigned 64-bit range: 18446744073709551615 must come back digit
  // for digit, which a detour through a double would not manage. A number with a fraction or an
  // exponent is refused even if whole, so `5e3` fails and is reported as `5000.0`. Members of
  // other kinds are not type-checked: element_exists ignores a `region` that is text, while
  // visual_stable reads its region strictly.
  const Case cases[] = {
      {R"({"timeout_ms":5000,"kind":"element_exists"})", R"({"kind":"element_exists","timeout_ms":5000})"},
      {R"({"kind":"element_exists","timeout_ms":0,"selector_ref":null})", R"({"kind":"element_exists","timeout_ms":0})"},
      {R"({"kind":"element_exists","timeout_ms":1,"selector_ref":0})", R"({"kind":"element_exists","timeout_ms":1,"selector_ref":0})"},
      {R"({"kind":"element_exists","timeout_ms":1,"region":"not looked at","x":null})",
       R"({"kind":"element_exists","timeout_ms":1})"},
      {R"({"kind":"visual_stable","timeout_ms":1,"equals":5,"region":[-5,-5,10,10]})",
       R"({"kind":"visual_stable","timeout_ms":1,"region":[-5,-5,10,10]})"},
      {R"({"kind":"element_state","expect":null,"timeout_ms":1})", R"({"kind":"element_state","timeout_ms":1,"expect":null})"},
      {R"({"kind":"element_state","selector_ref":2,"expect":{"z":1,"a":{"d":0,"c":0}},"timeout_ms":1})",
       R"({"kind":"element_state","timeout_ms":1,"expect":{"a":{"c":0,"d":0},"z":1},"selector_ref":2})"},
      {R"({"kind":"window_title","timeout_ms":1,"equals":"Home"})", R"({"kind":"window_title","timeout_ms":1,"equals":"Home"})"},
      {R"({"kind":"ocr_text_present","text":"t","timeout_ms":18446744073709551615})",
       R"({"kind":"ocr_text_present","timeout_ms":18446744073709551615,"text":"t"})"},
      {R"({"kind":"window_title","equals":"Home"})", "error: missing field `timeout_ms`"},
      {R"({"kind":"window_title"})", "error: missing field `timeout_ms`"},
      {R"({"kind":"window_title","timeout_ms":1})", "error: missing field `equals`"},
      {R"({"kind":"element_state","timeout_ms":1})", "error: missing field `expect`"},
      {R"({"kind":"ocr_text_present","timeout_ms":1})", "error: missing field `text`"},
      {R"({"kind":"element_exists","timeout_ms":-1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"kind":"element_exists","timeout_ms":1.5})", "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"kind":"element_exists","timeout_ms":5000.0})", "error: invalid type: floating point `5000.0`, expected u64"},
      {R"({"kind":"element_exists","timeout_ms":5e3})", "error: invalid type: floating point `5000.0`, expected u64"},
      {R"({"kind":"element_exists","timeout_ms":"5000"})", R"(error: invalid type: string "5000", expected u64)"},
      {R"({"kind":"element_exists","timeout_ms":1,"timeout_ms":1})", "error: duplicate field `timeout_ms`"},
      {R"({"kind":"visual_stable","timeout_ms":1,"region":[1,2,-3,4]})", "error: invalid value: integer `-3`, expected u64"},
      {R"({"kind":"visual_stable","timeout_ms":1,"region":[1,2,3]})", "error: invalid length 3, expected a tuple of size 4"},
      {R"({"kind":"visual_stable","timeout_ms":1,"region":[1,2,3,4,5]})",
       "error: invalid length 5, expected fewer elements in array"},
      {R"({"kind":"visual_stable","timeout_ms":1,"region":[1.5,2,3,4]})",
       "error: invalid type: floating point `1.5`, expected i64"},
      {R"({"kind":"Element_Exists","timeout_ms":1})", "error: unknown variant `Element_Exists`, expected " + kConditionKinds},
      {R"({"kind":"wait","timeout_ms":1})", "error: unknown variant `wait`, expected " + kConditionKinds},
      {R"({"kind":"element_exists","timeout_ms":1,"kind":"element_exists"})", "error: duplicate field `kind`"},
      {"{}", "error: missing field `kind`"},
      {R"(["element_exists",1])", "error: invalid type: sequence, expected internally tagged enum Condition"},
      // On a trace line the tag may be the kind's index.
      {R"({"kind":4,"timeout_ms":1})", R"({"kind":"visual_stable","timeout_ms":1})"},
      {R"({"kind":0,"timeout_ms":1})", R"({"kind":"element_exists","timeout_ms":1})"},
      {R"({"kind":5,"timeout_ms":1})", "error: invalid value: integer `5`, expected variant index 0 <= i < 5"},
  };
  // Read as trace lines, which is why the last three rows may give the tag as a number.
  for (const auto& c : cases) EXPECT_EQ(on_line<Condition>(c.input), c.expected) << c.input;

  // A generic value takes the tag as text only.
  EXPECT_EQ(on_value<Condition>(R"({"kind":4,"timeout_ms":1})"),
            "error: invalid type: integer `4`, expected variant identifier");
  // The named tag works from a generic value too, and the result is written in line order, not
  // sorted.
  EXPECT_EQ(on_value<Condition>(R"({"kind":"visual_stable","timeout_ms":1})"), R"({"kind":"visual_stable","timeout_ms":1})");
}

// Conditions in a list keep their given order, while the members within one condition are
// rearranged on writing.
TEST(ConditionWrite, ListsKeepOrderAndValueFormSorts) {
  // The two adjacent literals form one input string. The window_title stays ahead of the
  // element_exists although its index and its name both sort later, and the empty `post` list is
  // still written.
  EXPECT_EQ(on_line<trace::Sync>(R"({"pre":[{"kind":"window_title","timeout_ms":2,"equals":"b"},)"
                                 R"({"kind":"element_exists","timeout_ms":1}],"post":[]})"),
            R"({"pre":[{"kind":"window_title","timeout_ms":2,"equals":"b"},{"kind":"element_exists","timeout_ms":1}],"post":[]})");
  // One bad entry fails the whole read, with no partial list. The entry lacks `timeout_ms` as
  // well, but the unknown tag is reported first.
  EXPECT_EQ(on_line<trace::Sync>(R"({"pre":[{"kind":"element_exists","timeout_ms":1},{"kind":"wait"}],"post":[]})"),
            "error: unknown variant `wait`, expected " + kConditionKinds);
  // In the generic form `region` moves ahead of `timeout_ms`; the region's own four numbers keep
  // their places.
  EXPECT_EQ(as_value<Condition>(R"({"kind":"visual_stable","timeout_ms":1,"region":[1,2,3,4]})"),
            R"({"kind":"visual_stable","region":[1,2,3,4],"timeout_ms":1})");

  // The absent second field, `selector_ref`, leaves no member in the line.
  Condition c = trace::condition::ElementExists{5000, std::nullopt};
  EXPECT_EQ(codec::to_json(c), R"({"kind":"element_exists","timeout_ms":5000})");
  EXPECT_EQ(trace::kind_name(c), "element_exists");
  // Assigning another kind replaces the held condition completely, so the checks below must show
  // no trace of the 5000 ms one.
  c = trace::condition::VisualStable{250, trace::Region{0, -1, 2, 3}};
  EXPECT_EQ(codec::to_json(c), R"({"kind":"visual_stable","timeout_ms":250,"region":[0,-1,2,3]})");
  // Unlike the line form, the diagnostic text names the type itself, `VisualStable`, and has no
  // `kind` field.
  EXPECT_EQ(codec::debug(c), "VisualStable { timeout_ms: 250, region: Some((0, -1, 2, 3)) }");
}

}  // namespace
}  // namespace vs::trace_test
