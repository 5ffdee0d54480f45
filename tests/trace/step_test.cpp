// The step line: Step, Sync, Artifacts and StepRecording on the trace-line
// and JSON-value roads, and both written forms.
#include <gtest/gtest.h>

#include "roads.h"
#include "trace/step.h"

namespace vs::trace_test {
namespace {

using trace::Step;

const std::string kAction = R"({"type":"click","params":{}})";
// Serves as input and as expected output, so it has to be exactly what the writer produces: six
// required members in declared order, no spaces, and empty lists and objects written out instead
// of dropped.
const std::string kMinimal =
    R"({"id":"s0001","intent":"Click Save","action":{"type":"click","params":{}},"selectors":[],)"
    R"("sync":{"pre":[],"post":[]},"artifacts":{}})";

// A minimal step line with `@` standing for further members after `artifacts`.
std::string step_with(std::string_view extra) {
  // `extra` lands directly before the closing brace, so it must bring its own leading comma, as in
  // `,"guards":[]`. An empty `extra` leaves a complete step.
  return fill(R"({"id":"s1","intent":"i","action":{"type":"click","params":{}},"selectors":[],)"
              R"("sync":{"pre":[],"post":[]},"artifacts":{}@})",
              extra);
}
// The output expected whenever the further members of an input are dropped or count as absent.
const std::string kBare = step_with("");

// Reaches the same text from two sides: by reading it and by building the record in code.
TEST(StepLine, MinimalStepWritesSixKeysInDeclaredOrder) {
  EXPECT_EQ(on_line<Step>(kMinimal), kMinimal);
  // Selectors, sync and artifacts are left untouched, so this also pins that a default step writes
  // them as an empty list, two empty lists and an empty object.
  Step s;
  s.id = trace::numbered_id('s', 1);
  s.intent = "Click Save";
  // An action opened for a kind without setting anything must still write "params":{}, because the
  // reader refuses an action that has no `params`.
  s.action = trace::Action::open(trace::Action::Kind::Click);
  EXPECT_EQ(trace::step_line(s), kMinimal);
}

TEST(StepLine, ReadsAndRewritesInDeclaredOrder) {
  // An empty `guards` list and null optionals are not written back, but an empty `surface` is a
  // value and stays. `recording` beside `artifacts` is just an undeclared key; it counts only
  // inside `artifacts`. In the full step `confidence` 1 comes out as 1.0, the keys of the
  // free-form `expect` are sorted from b, a to a, b, and the guard's null `expect` is kept as
  // null.
  const Case cases[] = {
      // Members in any order; `params` before `type`; undeclared keys at every
      // level dropped.
      {R"({"zz":{"a":[1]},"artifacts":{"q":1},"sync":{"post":[],"x":null,"pre":[]},"selectors":[],)"
       R"("action":{"params":{},"n":1,"type":"click"},"intent":"i","id":"s1"})",
       kBare},
      {step_with(R"(,"guards":[])"), kBare},
      {step_with(R"(,"surface":null,"repeat":null,"observed":null)"), kBare},
      {step_with(R"(,"surface":"")"),
       R"({"id":"s1","intent":"i","surface":"","action":{"type":"click","params":{}},"selectors":[],)"
       R"("sync":{"pre":[],"post":[]},"artifacts":{}})"},
      {step_with(R"(,"recording":1)"), kBare},
      // Everything present.
      {R"({"observed":{"fingerprint":{"app":"https://x","kind":"button"}},)"
       R"("repeat":{"id":"l0001","pass":2,"max":3,"condition":"done","expect":{"b":1,"a":0}},)"
       R"("guards":[{"id":"g0001","condition":"c","expect":null}],)"
       R"("artifacts":{"recording":{"end_ms":20,"start_ms":10},"post_screenshot":"b.png","pre_screenshot":"a.png"},)"
       R"("sync":{"post":[{"timeout_ms":5,"kind":"visual_stable"}],"pre":[{"kind":"element_exists","timeout_ms":5000}]},)"
       R"("selectors":[{"payload":{"css":"#save"},"confidence":1,"provenance":"web","tier":"native_id"}],)"
       R"("action":{"type":"type_text","params":{"text":"abc"}},"surface":"web1","intent":"Type","id":"s0002"})",
       R"({"id":"s0002","intent":"Type","surface":"web1","action":{"type":"type_text","params":{"text":"abc"}},)"
       R"("selectors":[{"tier":"native_id","provenance":"web","confidence":1.0,"payload":{"css":"#save"}}],)"
       R"("sync":{"pre":[{"kind":"element_exists","timeout_ms":5000}],"post":[{"kind":"visual_stable","timeout_ms":5}]},)"
       R"("artifacts":{"pre_screenshot":"a.png","post_screenshot":"b.png","recording":{"start_ms":10,"end_ms":20}},)"
       R"("guards":[{"id":"g0001","condition":"c","expect":null}],)"
       R"("repeat":{"id":"l0001","pass":2,"max":3,"condition":"done","expect":{"a":0,"b":1}},)"
       R"("observed":{"fingerprint":{"kind":"button","app":"https://x"}}})"},
  };
  // The input is streamed because all rows fail at this same line and the message would not
  // otherwise say which one it was.
  for (const auto& c : cases) EXPECT_EQ(on_line<Step>(c.input), c.expected) << c.input;
}

TEST(StepLine, RefusedSteps) {
  // With several members missing, the first in declared order is named: the step lacking both
  // `action` and `artifacts` reports `action`. Key names are case-sensitive, so "ID" is dropped as
  // undeclared and then `id` is missing. `guards` may be absent but not null. An empty array for
  // `sync` counts as its positional form with too few elements and so fails on length, while a
  // string there fails on type.
  const Case cases[] = {
      {"[]", "error: invalid length 0, expected struct Step with 10 elements"},
      {R"("s1")", R"(error: invalid type: string "s1", expected struct Step)"},
      {"null", "error: invalid type: null, expected struct Step"},
      {R"({"id":"s1","intent":"i","action":{"type":"click"},"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{}})",
       "error: missing field `params`"},
      {R"({"action":{"type":"click","params":{}},"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{}})",
       "error: missing field `id`"},
      // Values are read in input order, before required keys are tested.
      {R"({"action":{},"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{}})", "error: missing field `type`"},
      {R"({"id":"s1","intent":"i","selectors":[],"sync":{"pre":[],"post":[]}})", "error: missing field `action`"},
      {R"({"ID":"s1","intent":"i","action":{"type":"click","params":{}},"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{}})",
       "error: missing field `id`"},
      {R"({"id":"s1","id":"s1","intent":"i","action":{"type":"click","params":{}},"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{}})",
       "error: duplicate field `id`"},
      {R"({"id":"s1","intent":"i","action":{"type":"click","params":{}},"selectors":[],"sync":{"pre":[],"post":[]}})",
       "error: missing field `artifacts`"},
      {step_with(R"(,"guards":null)"), "error: invalid type: null, expected a sequence"},
      {step_with(R"(,"artifacts":{})"), "error: duplicate field `artifacts`"},
      {R"({"id":"s1","intent":"i","action":{"type":"click","params":{}},"selectors":null,"sync":{"pre":[],"post":[]},"artifacts":{}})",
       "error: invalid type: null, expected a sequence"},
      {R"({"id":"s1","intent":"i","action":{"type":"click","params":{}},"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":null})",
       "error: invalid type: null, expected struct Artifacts"},
      {R"({"id":1,"intent":"i","action":{"type":"click","params":{}},"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{}})",
       "error: invalid type: integer `1`, expected a string"},
      {R"({"id":"s1","intent":"i","action":{"type":"click","params":{}},"selectors":[],"sync":{"pre":[]},"artifacts":{}})",
       "error: missing field `post`"},
      {R"({"id":"s1","intent":"i","action":{"type":"click","params":{}},"selectors":[],"sync":{"pre":null,"post":[]},"artifacts":{}})",
       "error: invalid type: null, expected a sequence"},
      {R"({"id":"s1","intent":"i","action":{"type":"click","params":{}},"selectors":[],"sync":[],"artifacts":{}})",
       "error: invalid length 0, expected struct Sync with 2 elements"},
      {R"({"id":"s1","intent":"i","action":{"type":"click","params":{}},"selectors":[],"sync":"none","artifacts":{}})",
       R"(error: invalid type: string "none", expected struct Sync)"},
  };
  for (const auto& c : cases) EXPECT_EQ(on_line<Step>(c.input), c.expected) << c.input;
}

TEST(StepLine, ArtifactsAndRecording) {
  // The `@` stands for the value of `artifacts`. Reading happens through a whole step, so the rows
  // also show that a nested error comes out bare, without a path to where it arose.
  const std::string pattern =
      R"({"id":"s1","intent":"i","action":{"type":"click","params":{}},"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":@})";
  // Times are u64: 18446744073709551615 survives to the last digit, while one more no longer fits,
  // is parsed as a floating-point number and is refused as a wrong type. For the same reason 1e3
  // fails although it is whole, and -1 is an invalid value. By position, `artifacts` needs both
  // screenshot slots, so [null,null] is accepted and [null] is not; just the recording after them
  // may be left out. A recording needs both of its numbers.
  const Case cases[] = {
      {"{}", "{}"},
      {R"({"pre_screenshot":null,"recording":null})", "{}"},
      {R"({"recording":{"start_ms":1}})", "error: missing field `end_ms`"},
      {R"({"recording":{"end_ms":1}})", "error: missing field `start_ms`"},
      {R"({"recording":{"start_ms":1,"end_ms":2,"fps":30}})", R"({"recording":{"start_ms":1,"end_ms":2}})"},
      // No order between the two is enforced.
      {R"({"recording":{"start_ms":9,"end_ms":2}})", R"({"recording":{"start_ms":9,"end_ms":2}})"},
      {R"({"recording":{"start_ms":0,"end_ms":18446744073709551615}})",
       R"({"recording":{"start_ms":0,"end_ms":18446744073709551615}})"},
      {R"({"recording":{"start_ms":-1,"end_ms":0}})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"recording":{"start_ms":1.5,"end_ms":0}})", "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"recording":{"start_ms":1e3,"end_ms":0}})", "error: invalid type: floating point `1000.0`, expected u64"},
      {R"({"recording":{"start_ms":18446744073709551616,"end_ms":0}})",
       "error: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"recording":{"start_ms":"1","end_ms":0}})", R"(error: invalid type: string "1", expected u64)"},
      {R"({"recording":[5,6]})", R"({"recording":{"start_ms":5,"end_ms":6}})"},
      {R"({"recording":[5]})", "error: invalid length 1, expected struct StepRecording with 2 elements"},
      {R"({"recording":[5,6,7]})", "error: invalid length 3, expected fewer elements in array"},
      {"[null,null]", "{}"},
      {R"(["a.png",null,[1,2]])", R"({"pre_screenshot":"a.png","recording":{"start_ms":1,"end_ms":2}})"},
      {"[null]", "error: invalid length 1, expected struct Artifacts with 3 elements"},
      {"[null,null,null,null]", "error: invalid length 4, expected fewer elements in array"},
      {R"({"post_screenshot":5})", "error: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    // An error text is compared as it stands. Any other expectation is only the artifacts part and
    // has to be put into the step before comparing.
    std::string want = c.expected.starts_with("error") ? c.expected : fill(pattern, c.expected);
    EXPECT_EQ(on_line<Step>(fill(pattern, c.input)), want) << c.input;
  }
}

TEST(StepLine, PositionalForm) {
  // A positional step needs its first seven elements, up to `artifacts`; guards, repeat and
  // observed may be left out. An unused `surface` still needs a null in its slot: without it the
  // action moves into third place and is refused as a map where a string is expected. The second
  // row uses arrays at the nested levels too: ["wait",{}] is type and params, [[],[]] is pre and
  // post, and the final [] becomes an empty `observed`, which is written as {}.
  const Case cases[] = {
      {R"(["s1","i",null,{"type":"click","params":{}},[],{"pre":[],"post":[]},{}])", kBare},
      {R"(["s1","i","web",["wait",{}],[],[[],[]],[null,null],[],null,[]])",
       R"({"id":"s1","intent":"i","surface":"web","action":{"type":"wait","params":{}},"selectors":[],)"
       R"("sync":{"pre":[],"post":[]},"artifacts":{},"observed":{}})"},
      {R"(["s1","i",null,{"type":"click","params":{}},[],{"pre":[],"post":[]}])",
       "error: invalid length 6, expected struct Step with 10 elements"},
      {R"(["s1","i",{"type":"click","params":{}},[],{"pre":[],"post":[]},{}])",
       "error: invalid type: map, expected a string"},
      {R"(["s1","i",null,{"type":"click","params":{}},[],{"pre":[],"post":[]},{},[],null,null,null])",
       "error: invalid length 11, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    // The same expectation has to hold on both roads, errors included, which works because neither
    // adds a position.
    EXPECT_EQ(on_line<Step>(c.input), c.expected) << c.input;
    EXPECT_EQ(on_value<Step>(c.input), c.expected) << c.input;
  }
}

TEST(StepValue, KeysSortedAtEveryDepth) {
  const std::string line =
      R"({"id":"s1","intent":"i","surface":"s","action":{"type":"click","params":{"x_pct":2,"y_pct":1}},)"
      R"("selectors":[{"tier":"a11y","provenance":"uia","payload":{"role":"button"}}],)"
      R"("sync":{"pre":[{"kind":"element_exists","timeout_ms":5000}],"post":[]},)"
      R"("artifacts":{"recording":{"start_ms":1,"end_ms":2}},"guards":[{"id":"g1","condition":"c","expect":{}}],)"
      R"("repeat":{"id":"l1","pass":1,"max":2,"condition":"c","expect":null},"observed":{}})";
  // The content of `line` with sorted keys: `action` now leads, `params` stands before `type` and
  // `post` before `pre`. Reading this form therefore meets `params` before the kind of action is
  // known.
  const std::string value =
      R"({"action":{"params":{"x_pct":2,"y_pct":1},"type":"click"},"artifacts":{"recording":{"end_ms":2,"start_ms":1}},)"
      R"("guards":[{"condition":"c","expect":{},"id":"g1"}],"id":"s1","intent":"i","observed":{},)"
      R"("repeat":{"condition":"c","expect":null,"id":"l1","max":2,"pass":1},)"
      R"("selectors":[{"payload":{"role":"button"},"provenance":"uia","tier":"a11y"}],"surface":"s",)"
      R"("sync":{"post":[],"pre":[{"kind":"element_exists","timeout_ms":5000}]}})";
  // Only object keys are reordered; lists such as selectors and guards keep their order.
  EXPECT_EQ(as_value<Step>(line), value);
  // Read back from the value and written as a line: declared order again.
  EXPECT_EQ(on_value<Step>(value), line);

  // The same trip through the step functions themselves, without the test helpers, from value to
  // record and on to both written forms.
  auto parsed = json::parse(value);
  ASSERT_TRUE(parsed.ok());
  auto step = trace::step_from_value(*parsed);
  ASSERT_TRUE(step.ok()) << step.error();
  EXPECT_EQ(trace::step_line(*step), line);
  // Compares the trees and not their text, so this shows that nothing was added, lost or changed
  // in type on the way through the record.
  EXPECT_TRUE(json::equal(trace::step_value(*step), *parsed));
}

TEST(StepValue, ErrorsAreTheReadersTexts) {
  // The `@` stands for the action; the rest of the step is valid, so an error can come only from
  // what is filled in.
  const std::string pattern =
      R"({"id":"s1","intent":"i","action":@,"selectors":[],"sync":{"pre":[{"kind":"element_exists","timeout_ms":1}],"post":[]},"artifacts":{}})";
  // Variant names are case-sensitive, so "Click" is unknown. The message lists the kinds in a
  // fixed order, so adding, renaming or moving one changes this text. 5000.0 is refused for u64
  // although it is whole. The largest u64 must pass through the generic value exactly, which a
  // double could not do, and it is accepted as a start later than its end.
  const Case cases[] = {
      {fill(pattern, R"({"type":"click"})"), "error: missing field `params`"},
      {fill(pattern, R"({"params":{},"type":"Click"})"),
       "error: unknown variant `Click`, expected one of `agent_run`, `launch`, `focus_window`, `click`, "
       "`double_click`, `right_click`, `hover`, `drag`, `scroll`, `type_text`, `capture`, `capture_download`, "
       "`set_checked`, `press_key`, `upload`, `wait`, `assert`"},
      {R"({"id":"s1","intent":"i","action":{"type":"wait","params":{}},"selectors":[],"sync":{"pre":[{"kind":"element_exists","timeout_ms":5000.0}],"post":[]},"artifacts":{}})",
       "error: invalid type: floating point `5000.0`, expected u64"},
      {R"({"id":"s1","intent":"i","action":{"type":"wait","params":{}},"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{"recording":{"start_ms":18446744073709551615,"end_ms":0}}})",
       R"({"id":"s1","intent":"i","action":{"type":"wait","params":{}},"selectors":[],"sync":{"pre":[],"post":[]},"artifacts":{"recording":{"start_ms":18446744073709551615,"end_ms":0}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(on_value<Step>(c.input), c.expected) << c.input;

  auto v = json::parse(R"({"id":"s1"})");
  ASSERT_TRUE(v.ok());
  auto r = trace::step_from_value(*v);
  ASSERT_FALSE(r.ok());
  // `intent` is named because it is the first absent member in declared order; the action and
  // others are missing as well. The text has no `error: ` in front, since the test helpers add
  // that.
  EXPECT_EQ(r.error(), "missing field `intent`");
}

// Only reading from text yields positions, so these cases use that road. In the first, column 38
// is the digit 1 itself.
TEST(StepText, ErrorsInsideKeptContentPointAtItsEnd) {
  // An error in `params` read after `type` comes from the stream; one in
  // `params` kept before `type`, or inside a tagged condition, at the end of
  // the kept value.
  EXPECT_EQ(on_text<trace::Action>(R"({"type":"type_text","params":{"text":1}})"),
            "error: invalid type: integer `1`, expected a string at line 1 column 38");
  // Column 20 is the brace that closes `params`. Its content can be checked only once `type` is
  // known, and by then just the end of the kept value is left to point at.
  EXPECT_EQ(on_text<trace::Action>(R"({"params":{"text":1},"type":"type_text"})"),
            "error: invalid type: integer `1`, expected a string at line 1 column 20");
  // Column 42 is the closing brace of the whole condition, far from the wrong "x" at columns 15 to
  // 17. A condition has its fields beside `kind`, so the whole object is what gets kept.
  EXPECT_EQ(on_text<trace::Condition>(R"({"timeout_ms":"x","kind":"element_exists"})"),
            R"(error: invalid type: string "x", expected u64 at line 1 column 42)");
  // The object ends at column 25 and a space follows. The position must stay on the brace and not
  // move on to the trailing space.
  EXPECT_EQ(on_text<trace::Condition>(R"({"kind":"element_exists"} )"),
            "error: missing field `timeout_ms` at line 1 column 25");
  // Column 16 is the closing quote of "exists": a bad tag is reported from the stream as soon as
  // it is read, not at the end of the object.
  EXPECT_EQ(on_text<trace::Condition>(R"({"kind":"exists","timeout_ms":1})"),
            "error: unknown variant `exists`, expected one of `element_exists`, `element_state`, "
            "`window_title`, `ocr_text_present`, `visual_stable` at line 1 column 16");
}

// Four digits is a minimum reached by padding with zeros, not a limit.
TEST(StepIds, LetterAndAtLeastFourDigits) {
  EXPECT_EQ(trace::numbered_id('s', 1), "s0001");
  EXPECT_EQ(trace::numbered_id('g', 12), "g0012");
  // A longer number is written in full and never cut. Past 9999, ids compared as text no longer
  // follow their numbers: "s10000" sorts before "s9999".
  EXPECT_EQ(trace::numbered_id('l', 12345), "l12345");
}

}  // namespace
}  // namespace vs::trace_test
