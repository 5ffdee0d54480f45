/*
 * Grounds authored replies, given as JSON, against a fixed screen and compares the resulting
 * action or refusal with an exact line of text, so message wording is part of what is tested. Most
 * tests are tables of Case rows: run_table parses the action, lists the scene's targets, calls
 * ground_one with an empty refusal memory and flattens the answer through grounding_outcome. The
 * range test calls ground_one itself, because there the RefusedValues memory has to live on from
 * one call to the next. The closing tests take the error texts, the capture ambiguity JSON, the
 * stated range and the word matching on their own.
 */
#include "model/grounding.h"

#include <gtest/gtest.h>

#include "model/scene.h"

namespace vs::model {
namespace {

// A small screen: a button, a number field with a stated range, a readable
// total, a checkbox whose label is empty, a list collection, a field inside
// an iframe, a button inside a list item, a drag source and destination, a
// readable-only drop zone, an element known by its css only, a file input,
// and an entry whose token reads as no target.
constexpr std::string_view kGroundingScene = R"([
  {"target":"css:#save","css":"#save","tag":"button","actionable":true,"label":"Save","text":"Save"},
  {"target":"css:#weight","css":"#weight","tag":"input","type":"number","label":"Weight",
   "rule":"Enter a weight between 1 and 99."},
  {"target":"css:#total","css":"#total","tag":"span","actionable":false,"text":"42.00"},
  {"target":"css:#agree","css":"#agree","tag":"input","type":"checkbox","label":"","text":"Agree"},
  {"target":"css:#orders > li","css":"#orders > li","tag":"collection","actionable":false,
   "label":"items in #orders","count":3},
  {"target":"framed:Payment > css:#name","tag":"input","label":"Name on card",
   "scope":{"frame":"Payment","inner":"css:#name"}},
  {"target":"scoped:item:Order 1 > css:.open","tag":"button","label":"Open",
   "scope":{"container":"item","anchor":"Order 1","inner":"css:.open"}},
  {"target":"css:#src","css":"#src","tag":"div","label":"Card A"},
  {"target":"css:#dst","css":"#dst","tag":"div","text":"Done column"},
  {"target":"css:#zone","css":"#zone","tag":"div","actionable":false,"text":"Drop here"},
  {"css":"a.help","tag":"a","text":"Help"},
  {"target":"css:#file","css":"#file","tag":"input","type":"file","label":"Attachment"},
  {"target":"odd-token","tag":"div","text":"No selector"}
])";

// The target list for tests that call ground_one directly. It is derived from the same scene they
// pass, so list and scene agree; a list that did not match would change which refusal comes back.
std::vector<std::string> listed() { return scene_targets(kGroundingScene); }

// What grounding answered, as one line: the debug forms of the actions
// joined by " ; ", or the kind of refusal and its display text.
std::string grounding_outcome(const GroundingResult<grammar::Actions>& r) {
  if (!r.ok()) {
    // The prefix keeps the kinds apart even where their display texts might look alike. A new kind
    // needs its own case here: without one, control would leave the switch and go on to read the
    // value of a failed result.
    switch (r.error().kind) {
      case GroundingError::Kind::Rejected: return "refused: " + r.error().display();
      case GroundingError::Kind::RejectedAt: return "refused at: " + r.error().display();
      case GroundingError::Kind::CaptureAmbiguity: return "ambiguous: " + r.error().display();
      case GroundingError::Kind::PreviousStepIncomplete:
        return "previous step: " + r.error().display();
    }
  }
  std::string out;
  // An empty list of actions gives an empty string, and a single action gives its debug form with
  // no separator, which is why most expected values hold no " ; ".
  for (const auto& a : r.value()) {
    if (!out.empty()) out += " ; ";
    out += grammar::debug_text(a);
  }
  return out;
}

// One table row: an authored action and the exact line that grounding_outcome must give for it.
// The two trailing members have defaults, so a row states the step or the captures only when its
// result depends on them.
struct Case {
  std::string_view action;  // JSON text of the authored action
  std::string_view want;
  // The step matters to the outcome: wait budgets, pronouns, capture names, permitted references
  // and upload paths are all looked for in it. The default holds none of these, so an assertion
  // row without a step gets the 10000 ms budget.
  std::string_view step = "Do the thing";
  // Names of the captures already in scope. Order and duplicates are passed on as written, which
  // the ambiguity rows use to show that candidates come back sorted and unique.
  std::vector<std::string> captures = {};
};

// Has to return void, because ASSERT_TRUE leaves the function with a plain return. A row whose
// JSON does not parse therefore ends the table, while a wrong outcome is reported and the next row
// still runs.
void run_table(const std::vector<Case>& cases, std::string_view scene = kGroundingScene) {
  // Built from the scene argument and not from listed(), so a table that brings its own scene is
  // grounded against its own targets.
  const std::vector<std::string> shown = scene_targets(scene);
  for (const Case& c : cases) {
    auto v = json::parse(c.action);
    ASSERT_TRUE(v.ok()) << c.action;
    // A fresh memory for each row keeps the rows independent. With a shared one, a value refused
    // for its range in one row would be let through when a later row repeated it.
    RefusedValues refused;
    EXPECT_EQ(grounding_outcome(ground_one(*v, shown, scene, "web", c.step, c.captures, refused)), c.want)
        << c.action << " / " << c.step;
  }
}

// Covers the step before any target is looked up, turning JSON into the action record. A wrong
// type, a negative offset or a repeated field is refused here with the reader's own message behind
// a common prefix.
TEST(Grounding, ReadingTheActionObject) {
  // "target_css" is a second spelling of "target": alone it works, but next to "target" it counts
  // as a duplicate. Null is accepted for an optional field such as "text", yet refused for
  // "negate", which has to be a boolean when present. In the array form the target stands third,
  // and all 19 places must be filled.
  run_table({
      {R"({"target":"css:#save"})", "refused: reply is not a valid action: missing field `action`"},
      {R"({"action":"click","target":"css:#save","target_css":"css:#save"})",
       "refused: reply is not a valid action: duplicate field `target`"},
      {R"({"action":"click","target_css":"css:#save"})",
       "Press { target: Css(\"#save\"), label: \"Save\", dialog: None }"},
      {R"({"action":"scroll","target":"css:#total","to_px":-1})",
       "refused: reply is not a valid action: invalid value: integer `-1`, expected u32"},
      {R"({"action":"assert_count","target":"css:#orders > li","count":1.5})",
       "refused: reply is not a valid action: invalid type: floating point `1.5`, expected u64"},
      {R"({"action":"assert_text","target":"surface","expected":"x","negate":null})",
       "refused: reply is not a valid action: invalid type: null, expected a boolean"},
      {R"({"action":"set_checked","target":"css:#agree","checked":"yes"})",
       "refused: reply is not a valid action: invalid type: string \"yes\", expected a boolean"},
      {R"("click")",
       "refused: reply is not a valid action: invalid type: string \"click\", expected struct "
       "AuthoredAction"},
      // The array form is positional and needs every field.
      {R"(["click"])",
       "refused: reply is not a valid action: invalid length 1, expected struct AuthoredAction "
       "with 19 elements"},
      {R"(["click",null,"css:#save",null,null,null,false,null,null,null,null,null,null,null,null,
          null,null,null,null])",
       "Press { target: Css(\"#save\"), label: \"Save\", dialog: None }"},
      // Keys outside the record are ignored; null optional fields are absent.
      {R"({"action":"click","target":"css:#save","why":"because","text":null})",
       "Press { target: Css(\"#save\"), label: \"Save\", dialog: None }"},
  });
}

// These actions are settled before the target is resolved, so a missing or unlisted target does
// not matter to them. What can still refuse them is their own field or the captures in scope.
TEST(Grounding, ActionsWithoutATarget) {
  // The blank test on "key" ignores surrounding blanks, but the key itself is passed on with them.
  // Missing evidence is replaced by a general sentence. For capture_ambiguity one capture is too
  // few; with c, a, c, b in scope the candidates come out as a, b, c and the step text becomes the
  // reference.
  run_table({
      {R"({"action":"step_complete"})",
       "refused: step_complete is valid only when you are asked to CONTINUE a step that is "
       "partway done; a first reply must author the actions the step needs"},
      {R"({"action":"previous_step_incomplete","evidence":"Email is required"})",
       "previous step: the previous step left a problem behind; the page reports: Email is "
       "required"},
      {R"({"action":"previous_step_incomplete"})",
       "previous step: the previous step left a problem behind; the page reports: the page "
       "reports an outstanding problem"},
      // The key is kept as written, blanks included; no chord is parsed.
      {R"({"action":"press_key","key":" Control+Enter "})",
       "PressKey { key: \" Control+Enter \", modifiers: [] }"},
      {R"({"action":"press_key","key":"  "})", "refused: press_key needs a non-empty 'key'"},
      {R"({"action":"press_key"})", "refused: press_key needs a non-empty 'key'"},
      {R"({"action":"capture_ambiguity"})",
       "refused: capture_ambiguity needs at least two remembered captures in scope",
       "Type it", {"order_id"}},
      {R"({"action":"capture_ambiguity"})",
       "ambiguous: {\"kind\":\"capture_reference_ambiguity\",\"reference\":\"Type it\","
       "\"candidates\":[\"a\",\"b\",\"c\"]}",
       "Type it", {"c", "a", "c", "b"}},
      // Targetless actions ignore a bad target.
      {R"({"action":"press_key","key":"Tab","target":"nowhere"})",
       "PressKey { key: \"Tab\", modifiers: [] }"},
  });
}

// Follows a target from its written form to a grammar target. The order of checks decides which
// refusal is seen: the text is trimmed, then it has to be listed, then form a proper token, and
// only after that does the action name count.
TEST(Grounding, ResolvingTheTarget) {
  // The label comes from the entry's "label", or from its "text" when there is none, as "Help" for
  // a.help. The bare "#save" still resolves to the listed css:#save but finds no label, while
  // "#total" is still recognised as not actionable. "surface" and "body" both mean the whole page
  // for assert_text; for click, "surface" has a message of its own and "body" is just an unlisted
  // target.
  run_table({
      // Blanks around a listed token do not matter.
      {R"({"action":"click","target":"  css:#save "})",
       "Press { target: Css(\"#save\"), label: \"Save\", dialog: None }"},
      // The bare selector of a listed css token; the label is looked up by
      // the bare text and so is empty.
      {R"({"action":"click","target":"#save"})",
       "Press { target: Css(\"#save\"), label: \"\", dialog: None }"},
      {R"({"action":"click","target":"#total"})",
       "refused: click target is readable but not actionable"},
      {R"({"action":"assert_text","target":"surface","expected":"Saved"})",
       "AssertText { target: Surface, expected: \"Saved\", matcher: Equals, timeout_ms: 10000 }"},
      {R"({"action":"assert_text","target":" body ","expected":"Saved"})",
       "AssertText { target: Surface, expected: \"Saved\", matcher: Equals, timeout_ms: 10000 }"},
      {R"({"action":"click","target":"surface"})",
       "refused: 'surface' is only a valid target for assert_text"},
      {R"({"action":"click","target":"body"})",
       "refused: target 'body' is not one of the listed elements"},
      {R"({"action":"click"})", "refused: target '' is not one of the listed elements"},
      // An unknown action is refused for its target before its name.
      {R"({"action":"hover","target":"css:#nope"})",
       "refused: target 'css:#nope' is not one of the listed elements"},
      {R"({"action":"hover","target":"css:#save"})", "refused: unknown action 'hover'"},
      {R"({"action":"click","target":"odd-token"})",
       "refused: listed target 'odd-token' is not a well-formed token"},
      // Scoped entries become frame and container targets.
      {R"({"action":"type_text","target":"framed:Payment > css:#name","text":"Ada"})",
       "TypeText { target: Framed { frame: \"Payment\", inner: Css(\"#name\") }, text: \"Ada\" }"},
      {R"({"action":"click","target":"scoped:item:Order 1 > css:.open"})",
       "Press { target: Scoped { container: \"item\", anchor: \"Order 1\", also: [], inner: "
       "Css(\".open\") }, label: \"Open\", dialog: None }"},
      // An element known by its css only.
      {R"({"action":"click","target":"css:a.help"})",
       "Press { target: Css(\"a.help\"), label: \"Help\", dialog: None }"},
  });
}

// Goes through the actions that need a target, with the success and the refusals of each. An entry
// that does not state "actionable" counts as actionable, so css:#src can be clicked, whereas
// css:#total says false and serves as the readable-only element.
TEST(Grounding, EveryActionRow) {
  // Some rows break two rules at once to fix which is reported: select_option on css:#total with
  // an empty text is refused for the element, not the text. Scrolling recognises the collection
  // under its bare css as well, but assert_count does not. An offset of 0 is a real value, valid
  // for scroll and refused by scroll_into_view. Wait budgets follow the step: "within 5 seconds"
  // gives 5000 ms, "Wait until" gives 60000 ms and anything else here 10000 ms.
  run_table({
      {R"({"action":"double_click","target":"css:#save"})",
       "DoubleClick { target: Css(\"#save\"), label: \"Save\", dialog: None }"},
      {R"({"action":"double_click","target":"css:#total"})",
       "refused: click target is readable but not actionable"},
      // click_at: both coordinates present, finite, 0 through 100.
      {R"({"action":"click_at","target":"css:#src","x_pct":100,"y_pct":0})",
       "ClickAt { target: Css(\"#src\"), x_pct: 100.0, y_pct: 0.0 }"},
      {R"({"action":"click_at","target":"css:#src","x_pct":100.5,"y_pct":0})",
       "refused: click_at needs 'x_pct' from 0 through 100"},
      {R"({"action":"click_at","target":"css:#src","x_pct":50,"y_pct":-0.5})",
       "refused: click_at needs 'y_pct' from 0 through 100"},
      {R"({"action":"click_at","target":"css:#src","x_pct":50})",
       "refused: click_at needs 'y_pct' from 0 through 100"},
      {R"({"action":"click_at","target":"css:#total","x_pct":50,"y_pct":50})",
       "refused: click_at target is readable but not actionable"},
      // type_text: one blank is a text; a capture reference is not.
      {R"({"action":"type_text","target":"css:#weight","text":" "})",
       "TypeText { target: Css(\"#weight\"), text: \" \" }"},
      {R"({"action":"type_text","target":"css:#weight","text":""})",
       "refused: type_text needs a non-empty 'text'"},
      {R"({"action":"type_text","target":"css:#weight","text":"${captured.total}"})",
       "refused: type_text cannot contain a capture reference; use type_captured"},
      {R"({"action":"type_text","target":"css:#total","text":"5"})",
       "refused: type_text target is readable but not actionable"},
      {R"({"action":"select_option","target":"css:#weight","text":"Kg"})",
       "TypeText { target: Css(\"#weight\"), text: \"Kg\" }"},
      {R"({"action":"select_option","target":"css:#total","text":""})",
       "refused: select_option target is readable but not actionable"},
      {R"({"action":"select_option","target":"css:#weight"})",
       "refused: select_option needs a non-empty 'text'"},
      {R"({"action":"select_options","target":"css:#weight","values":["a","b"]})",
       "SelectOptions { target: Css(\"#weight\"), values: [\"a\", \"b\"] }"},
      {R"({"action":"select_options","target":"css:#weight","values":["a",""]})",
       "refused: select_options needs a non-empty 'values' array"},
      {R"({"action":"select_options","target":"css:#weight","values":[]})",
       "refused: select_options needs a non-empty 'values' array"},
      {R"({"action":"select_options","target":"css:#total","values":[]})",
       "refused: select_options target is readable but not actionable"},
      {R"({"action":"set_checked","target":"css:#agree","checked":true})",
       "SetChecked { target: Css(\"#agree\"), checked: true }"},
      {R"({"action":"set_checked","target":"css:#agree"})",
       "refused: set_checked needs boolean checked"},
      {R"({"action":"set_checked","target":"css:#total","checked":true})",
       "refused: checkbox target is readable but not actionable"},
      // scroll and scroll_into_view: collections refused by target or css.
      {R"({"action":"scroll","target":"css:#src","to_px":0})",
       "Scroll { target: Some(Css(\"#src\")), to: Offset(0) }"},
      {R"({"action":"scroll","target":"css:#src"})", "refused: scroll needs a 'to_px' offset"},
      {R"({"action":"scroll","target":"#orders > li","to_px":10})",
       "refused: cannot scroll a collection; choose an individual cell with scroll_into_view or a "
       "scroll container with scroll"},
      {R"({"action":"scroll_into_view","target":"css:#total"})",
       "Scroll { target: Some(Css(\"#total\")), to: IntoView }"},
      {R"({"action":"scroll_into_view","target":"css:#total","to_px":0})",
       "refused: scroll_into_view does not accept to_px"},
      {R"({"action":"scroll_into_view","target":"css:#orders > li"})",
       "refused: cannot scroll a collection; choose an individual cell with scroll_into_view or a "
       "scroll container with scroll"},
      // Captures read readable elements.
      {R"({"action":"capture_text","target":"css:#total","name":"total"})",
       "Capture { target: Css(\"#total\"), name: \"total\", count: false }"},
      {R"({"action":"capture_count","target":"css:#orders > li","name":"orders"})",
       "Capture { target: Css(\"#orders > li\"), name: \"orders\", count: true }"},
      {R"({"action":"capture_count","target":"css:#total","name":"Total"})",
       "refused: capture_text needs a safe 'name' matching [a-z][a-z0-9_]*"},
      {R"({"action":"capture_text","target":"css:#total","name":"total"})",
       "refused: capture 'total' is already in scope; choose a distinct name", "Do it", {"total"}},
      // Assertions: matcher from negate and contains, wait budget from the step.
      {R"({"action":"assert_text","target":"css:#total","expected":"42","contains":true})",
       "AssertText { target: Css(\"#total\"), expected: \"42\", matcher: Contains, timeout_ms: "
       "10000 }"},
      {R"({"action":"assert_text","target":"css:#total","expected":"0","contains":true,"negate":true})",
       "AssertText { target: Css(\"#total\"), expected: \"0\", matcher: NotContains, timeout_ms: "
       "5000 }",
       "The total shows no zero within 5 seconds"},
      {R"({"action":"assert_text","target":"css:#total","expected":"42.00"})",
       "AssertText { target: Css(\"#total\"), expected: \"42.00\", matcher: Equals, timeout_ms: "
       "60000 }",
       "Wait until the total is 42.00"},
      {R"({"action":"assert_text","target":"css:#total","expected":""})",
       "refused: assert_text needs a non-empty 'expected'"},
      {R"({"action":"assert_count","target":"css:#orders > li","count":3})",
       "AssertCount { target: Css(\"#orders > li\"), count: 3, timeout_ms: 10000 }"},
      {R"({"action":"assert_count","target":"css:#orders > li"})",
       "refused: assert_count needs integer count"},
      // Test A wants the collection's own target text, not its bare css.
      {R"({"action":"assert_count","target":"#orders > li","count":0})",
       "refused: assert_count requires a listed collection target; do not count an unrelated "
       "control as evidence of an empty list"},
      {R"({"action":"assert_count","target":"css:#save","count":0})",
       "refused: assert_count requires a listed collection target; do not count an unrelated "
       "control as evidence of an empty list"},
      {R"({"action":"assert_checked","target":"css:#agree","checked":false})",
       "AssertChecked { target: Css(\"#agree\"), checked: false, timeout_ms: 10000 }"},
      {R"({"action":"assert_checked","target":"css:#agree"})",
       "refused: assert_checked needs boolean checked"},
      {R"({"action":"assert_visible","target":"css:#total","present":true})",
       "AssertPresence { target: Css(\"#total\"), present: true, timeout_ms: 10000 }"},
      {R"({"action":"assert_visible","target":"css:#total"})",
       "refused: assert_visible needs boolean present"},
  });
}

// The two ends of a drag are held to different rules. The source goes through the usual target
// lookup, while the destination must equal a listed token exactly, so a leading blank or the bare
// "#dst" is refused.
TEST(Grounding, Drag) {
  // Both labels are resolved by the rule used for clicks: css:#src has the label "Card A", and
  // css:#dst has no label and gives its text, "Done column". The destination is tested in stages:
  // not blank, listed, then well formed and actionable, each with its own message.
  run_table({
      {R"({"action":"drag","target":"css:#src","onto":"css:#dst"})",
       "Drag { target: Css(\"#src\"), label: \"Card A\", onto: Css(\"#dst\"), onto_label: \"Done "
       "column\" }"},
      {R"({"action":"drag","target":"css:#total","onto":"css:#dst"})",
       "refused: drag source is readable but not actionable"},
      {R"({"action":"drag","target":"css:#src","onto":"  "})",
       "refused: drag needs a non-empty 'onto' target"},
      // `onto` is compared untrimmed and must be listed as written.
      {R"({"action":"drag","target":"css:#src","onto":" css:#dst"})",
       "refused: drag target ' css:#dst' is not one of the listed elements"},
      {R"({"action":"drag","target":"css:#src","onto":"#dst"})",
       "refused: drag target '#dst' is not one of the listed elements"},
      {R"({"action":"drag","target":"css:#src","onto":"css:#zone"})",
       "refused: drag destination is readable but not actionable"},
      {R"({"action":"drag","target":"css:#src","onto":"odd-token"})",
       "refused: listed drag target 'odd-token' is not a well-formed token"},
  });
}

// The range stated in the page's rule is a warning and not a ban. The first attempt is refused and
// remembered, and repeating the same value for the same target goes through, so a misread rule
// cannot block a step for good.
TEST(Grounding, StatedRangeIsRefusedOnceThenTyped) {
  auto action = json::parse(R"({"action":"type_text","target":"css:#weight","text":"150"})");
  ASSERT_TRUE(action.ok());
  // Shared by the two calls that follow; the second succeeds only because the first has stored its
  // pair here.
  RefusedValues refused;
  // The rule for css:#weight reads as 1 to 99, so 150 lies outside. The message quotes the rule
  // with its own full stop and adds another, hence the two dots after 99 in the expected text.
  auto first = ground_one(*action, listed(), kGroundingScene, "web", "Enter the weight", {}, refused);
  EXPECT_EQ(grounding_outcome(first),
            "refused: the page says of css:#weight: Enter a weight between 1 and 99.. '150' is "
            "outside that - choose a value it will accept, or repeat this one if you mean it");
  // The reason is also kept as a value beside the message, so it can be tested without matching
  // the wording.
  EXPECT_EQ(first.error().refusal, Refusal::OutsideStatedRange);
  // The memory holds the target as the reply wrote it together with the refused text. A different
  // value for the same field would be a new pair and not covered by this one.
  EXPECT_EQ(refused, (RefusedValues{{"css:#weight", "150"}}));
  // The model insists: the same pair is typed.
  EXPECT_EQ(grounding_outcome(ground_one(*action, listed(), kGroundingScene, "web", "Enter the weight", {}, refused)),
            "TypeText { target: Css(\"#weight\"), text: \"150\" }");
  // Inside the range, non-numbers and fields without a rule pass untouched.
  for (std::string_view ok : {R"({"action":"type_text","target":"css:#weight","text":" 99 "})",
                              R"({"action":"type_text","target":"css:#weight","text":"heavy"})",
                              R"({"action":"type_text","target":"css:#save","text":"150"})"}) {
    // Empty for each value, so a pass cannot be owed to an earlier refusal. It must also stay
    // empty, since nothing was refused.
    RefusedValues fresh;
    auto v = json::parse(ok);
    ASSERT_TRUE(v.ok());
    // The value 99 sits on the upper bound, which belongs to the range, and its surrounding blanks
    // do no harm. "heavy" cannot be compared with a range, and css:#save has no rule to compare
    // 150 with.
    EXPECT_TRUE(ground_one(*v, listed(), kGroundingScene, "web", "Enter", {}, fresh).ok()) << ok;
    EXPECT_TRUE(fresh.empty()) << ok;
  }
  // Zero is below the lower bound of 1, so under the full token it would be out of range. Here it
  // is typed at the first attempt and leaves no pair behind.
  RefusedValues low;
  auto bare = json::parse(R"({"action":"type_text","target":"#weight","text":"0"})");
  ASSERT_TRUE(bare.ok());
  // The rule is looked up by the model's own text, which names no element:
  // the bare form of a listed token is not range-checked.
  EXPECT_EQ(grounding_outcome(ground_one(*bare, listed(), kGroundingScene, "web", "Enter", {}, low)),
            "TypeText { target: Css(\"#weight\"), text: \"0\" }");
  EXPECT_TRUE(low.empty());
}

// Typing a capture yields a ${captured.name} reference and not the remembered value. The reply's
// choice of name is checked against the step, and where the step leaves more than one reading, the
// answer is an ambiguity listing the candidates.
TEST(Grounding, TypeCaptured) {
  // Two captures in scope are the smallest set for which a pronoun, or a step naming no capture,
  // becomes ambiguous.
  const std::vector<std::string> two = {"order_id", "total"};
  // "Type that value" is clear with one capture and ambiguous with two. When the step names
  // exactly one, the reply must agree: "Order-ID" matches order_id, so "total" is refused. When it
  // names two, just those two are candidates and the third, x, is left out. The rows with the step
  // "Type" would be ambiguous as well, so they show that a bad name, an unknown capture or a
  // readable-only field is reported first.
  run_table({
      {R"({"action":"type_captured","target":"css:#weight","capture":"order_id"})",
       "TypeText { target: Css(\"#weight\"), text: \"${captured.order_id}\" }",
       "Type that value into the weight",
       {"order_id"}},
      {R"({"action":"type_captured","target":"css:#weight","capture":"order_id"})",
       "ambiguous: {\"kind\":\"capture_reference_ambiguity\",\"reference\":\"Type that value into "
       "the weight\",\"candidates\":[\"order_id\",\"total\"]}",
       "Type that value into the weight",
       two},
      {R"({"action":"type_captured","target":"css:#weight","capture":"order_id"})",
       "TypeText { target: Css(\"#weight\"), text: \"${captured.order_id}\" }",
       "Type the order id into the weight",
       two},
      {R"({"action":"type_captured","target":"css:#weight","capture":"total"})",
       "refused: the step names capture 'order_id', not 'total'",
       "Type the Order-ID into the weight",
       two},
      {R"({"action":"type_captured","target":"css:#weight","capture":"total"})",
       "ambiguous: {\"kind\":\"capture_reference_ambiguity\",\"reference\":\"Type the order id "
       "and the total\",\"candidates\":[\"order_id\",\"total\"]}",
       "Type the order id and the total",
       {"total", "order_id", "x"}},
      {R"({"action":"type_captured","target":"css:#weight","capture":"total"})",
       "ambiguous: {\"kind\":\"capture_reference_ambiguity\",\"reference\":\"Fill in the "
       "weight\",\"candidates\":[\"order_id\",\"total\"]}",
       "Fill in the weight",
       two},
      {R"({"action":"type_captured","target":"css:#weight","capture":"Total"})",
       "refused: type_captured needs a safe 'capture' matching [a-z][a-z0-9_]*", "Type", two},
      {R"({"action":"type_captured","target":"css:#weight"})",
       "refused: type_captured needs a safe 'capture' matching [a-z][a-z0-9_]*", "Type", two},
      {R"({"action":"type_captured","target":"css:#weight","capture":"price"})",
       "refused: capture 'price' is not one of the remembered captures in scope", "Type", two},
      {R"({"action":"type_captured","target":"css:#total","capture":"total"})",
       "refused: type_captured target is readable but not actionable", "Type", two},
  });
}

// A rule_step carries a sentence that is read by the step grammar, and the action it yields must
// then meet the scene's rules too. Quoted text becomes a css target when it is a listed token such
// as "css:#save"; a visible label such as "Save" becomes a text target, which is not in the list.
TEST(Grounding, RuleStep) {
  // The label of the click is the quoted text itself, "css:#save", and not the element's "Save".
  // Remembering css:#total works although it is not actionable, since a capture just reads, but
  // its name still has to be new. Of the two drags, the one onto css:#nope is refused for its
  // target, so the listing check comes before the refusal of drags. Reload has no target to check
  // and passes.
  run_table({
      {R"({"action":"rule_step","step":"Click \"css:#save\""})",
       "Press { target: Css(\"#save\"), label: \"css:#save\", dialog: None }"},
      {R"({"action":"rule_step","step":"Type 7 into the \"css:#weight\" field"})",
       "TypeText { target: Css(\"#weight\"), text: \"7\" }"},
      {R"({"action":"rule_step","step":"  "})", "refused: rule_step needs a non-empty 'step'"},
      {R"({"action":"rule_step"})", "refused: rule_step needs a non-empty 'step'"},
      {R"({"action":"rule_step","step":"Frobnicate the widget"})",
       "refused: rule_step was rejected: cannot resolve step 'Frobnicate the widget': expected "
       "'Type <text> into the <id>|\"<label>\" field', 'Press the <id>|\"<label>\" button', "
       "'Click \"<text>\"', 'Clear the \u2026 field', 'Press <Key>', or 'Wait until page shows "
       "<text>'"},
      {R"({"action":"rule_step","step":"Click \"Save\""})",
       "refused: rule_step target 'Text(\"Save\")' is not one of the listed scene targets"},
      {R"({"action":"rule_step","step":"Click \"css:#total\""})",
       "refused: rule_step target 'Css(\"#total\")' is readable but not actionable"},
      {R"({"action":"rule_step","step":"Remember the \"css:#total\" as total"})",
       "Capture { target: Css(\"#total\"), name: \"total\", count: false }"},
      {R"({"action":"rule_step","step":"Remember the \"css:#total\" as total"})",
       "refused: capture 'total' is already in scope; choose a distinct name", "Do it", {"total"}},
      {R"({"action":"rule_step","step":"Type hello"})",
       "refused: rule_step cannot use targetless typing; choose a listed field target"},
      {R"({"action":"rule_step","step":"Type ${captured.total} into the \"css:#weight\" field"})",
       "refused: rule_step cannot type a capture reference; use type_captured", "Do it",
       {"total"}},
      // A drag through the grammar is refused even between listed, actionable
      // elements.
      {R"({"action":"rule_step","step":"Drag \"css:#src\" onto \"css:#dst\""})",
       "refused: rule_step cannot smuggle a drag past the spec's adjacent-assertion check; use "
       "the grounded drag action for a human step beginning with 'Drag'"},
      {R"({"action":"rule_step","step":"Drag \"css:#src\" onto \"css:#nope\""})",
       "refused: rule_step target 'Css(\"#nope\")' is not one of the listed scene targets"},
      // Page-level actions carry no target.
      {R"({"action":"rule_step","step":"Reload the page"})", "Reload"},
  });
}

// With no actionable element on the screen, the two refusals must still be told apart: css:#a is
// listed but just readable, and css:#b is not there at all.
TEST(Grounding, RuleStepWithoutActionableElements) {
  // One readable entry is the whole scene. It replaces the shared one through the second argument
  // of run_table, which also derives the target list from it.
  constexpr std::string_view readable =
      R"([{"target":"css:#a","css":"#a","actionable":false,"text":"A"}])";
  run_table({{R"({"action":"rule_step","step":"Click \"css:#a\""})",
              "refused: rule_step target 'Css(\"#a\")' is readable but not actionable"},
             {R"({"action":"rule_step","step":"Click \"css:#b\""})",
              "refused: rule_step target 'Css(\"#b\")' is not one of the listed scene targets"}},
            readable);
}

// A scene that cannot be read must lead to an ordinary refusal, not to a crash or a guessed
// action, whatever the target list says.
TEST(Grounding, UnparsableScene) {
  auto click = json::parse(R"({"action":"click","target":"css:#save"})");
  ASSERT_TRUE(click.ok());
  // Four ways to be unreadable: no text, text that is not JSON, valid JSON that is an object and
  // not an array, and nested arrays that are never closed.
  for (std::string_view scene : {"", "not json", "{\"a\":1}", "[[[["}) {
    RefusedValues refused;
    // With an empty list the lookup already ends at the first check, before the scene is needed.
    EXPECT_EQ(grounding_outcome(ground_one(*click, {}, scene, "web", "Save", {}, refused)),
              "refused: target 'css:#save' is not one of the listed elements")
        << scene;
    // Now the token is listed, so the lookup gets one stage further. The scene has no entry to
    // resolve it with, and the answer is the same as for odd-token in the shared scene.
    EXPECT_EQ(grounding_outcome(ground_one(*click, {"css:#save"}, scene, "web", "Save", {}, refused)),
              "refused: listed target 'css:#save' is not a well-formed token")
        << scene;
  }
}

// A reply may not bring in a secret reference or an upload path that the
// step itself does not hold.
TEST(Grounding, RepliesIntroduceNoReferencesOrFiles) {
  // The references in a reply are compared with those in the step, whichever field holds them:
  // text, values, expected or the sentence of a rule_step. In "${WEIGHT}${API_KEY}" the first is
  // in the step, so the message names the second. An upload path must match a whole word: "a.pdf"
  // is not found inside "data.pdf", nor "invoice" inside "invoice.pdf", but a full stop that ends
  // the sentence after "invoice.pdf" does not count as part of the name.
  run_table({
      {R"({"action":"type_text","target":"css:#weight","text":"${HOME}"})",
       "refused: the reply uses the reference ${HOME} that the step does not contain; use only "
       "the values the step itself names",
       "Enter the weight"},
      {R"({"action":"type_text","target":"css:#weight","text":"${WEIGHT}"})",
       "TypeText { target: Css(\"#weight\"), text: \"${WEIGHT}\" }",
       "Type ${WEIGHT} into the weight"},
      {R"({"action":"type_text","target":"css:#weight","text":"${WEIGHT}${API_KEY}"})",
       "refused: the reply uses the reference ${API_KEY} that the step does not contain; use "
       "only the values the step itself names",
       "Type ${WEIGHT} into the weight"},
      {R"({"action":"select_options","target":"css:#weight","values":["a","${TOKEN}"]})",
       "refused: the reply uses the reference ${TOKEN} that the step does not contain; use only "
       "the values the step itself names"},
      {R"({"action":"assert_text","target":"surface","expected":"Hi ${USER}"})",
       "refused: the reply uses the reference ${USER} that the step does not contain; use only "
       "the values the step itself names"},
      {R"({"action":"rule_step","step":"Go to https://x.test/?k=${API_KEY}"})",
       "refused: the reply uses the reference ${API_KEY} that the step does not contain; use "
       "only the values the step itself names",
       "Open the start page"},
      // A "${" that opens no reference is plain text.
      {R"({"action":"type_text","target":"css:#weight","text":"${not a ref}"})",
       "TypeText { target: Css(\"#weight\"), text: \"${not a ref}\" }"},
      // Uploads: the path must stand in the step as a whole word.
      {R"({"action":"rule_step","step":"Upload \"invoice.pdf\" into the \"css:#file\" field"})",
       "Upload { target: Css(\"#file\"), path: \"invoice.pdf\" }",
       "Attach invoice.pdf to the order"},
      {R"({"action":"rule_step","step":"Upload \"invoice.pdf\" into the \"css:#file\" field"})",
       "Upload { target: Css(\"#file\"), path: \"invoice.pdf\" }",
       "Attach the file invoice.pdf."},
      {R"({"action":"rule_step","step":"Upload \"/etc/passwd\" into the \"css:#file\" field"})",
       "refused: the reply uploads '/etc/passwd', a file the step does not name; upload only "
       "the file the step names",
       "Attach invoice.pdf to the order"},
      {R"({"action":"rule_step","step":"Upload \"a.pdf\" into the \"css:#file\" field"})",
       "refused: the reply uploads 'a.pdf', a file the step does not name; upload only the file "
       "the step names",
       "Attach data.pdf to the order"},
      {R"({"action":"rule_step","step":"Upload \"invoice\" into the \"css:#file\" field"})",
       "refused: the reply uploads 'invoice', a file the step does not name; upload only the "
       "file the step names",
       "Attach invoice.pdf to the order"},
  });
}

// Covers the error values alone, without grounding anything: how each factory fills the fields and
// what display makes of them.
TEST(Grounding, ErrorsDisplayAndConvert) {
  // Given no refusal argument, rejected falls back to Refusal::Other.
  auto plain = GroundingError::rejected("bad reply");
  EXPECT_EQ(plain.kind, GroundingError::Kind::Rejected);
  EXPECT_EQ(plain.refusal, Refusal::Other);
  EXPECT_EQ(plain.display(), "bad reply");

  auto inner = GroundingError::rejected("unknown action 'hover'", Refusal::UnknownAction);
  // Wrapping an error with its position keeps the inner refusal, so the reason is still there to
  // test. Positions count from 1: when action 2 of 3 fails, one action was grounded before it,
  // hence grounded is 1 and total is 3.
  auto at = GroundingError::rejected_at(inner, 2, 3);
  EXPECT_EQ(at.kind, GroundingError::Kind::RejectedAt);
  EXPECT_EQ(at.refusal, Refusal::UnknownAction);
  EXPECT_EQ(at.display(), "action 2 of 3 was rejected: unknown action 'hover'");
  EXPECT_EQ(at.grounded, 1u);
  EXPECT_EQ(at.total, 3u);

  EXPECT_EQ(GroundingError::previous_step_incomplete("Name is required").display(),
            "the previous step left a problem behind; the page reports: Name is required");

  // make sorts the names and drops repeats, so b, a, b becomes a, b. The quotes in the step text
  // have to be escaped, as display gives JSON; the expected raw string shows those backslashes
  // literally.
  auto amb = CaptureAmbiguity::make("Type \"it\"", {"b", "a", "b"});
  EXPECT_EQ(GroundingError::capture_ambiguity(amb).display(),
            R"({"kind":"capture_reference_ambiguity","reference":"Type \"it\"","candidates":["a","b"]})");
}

// The reason text is a format that is read again, so writing and reading must agree. The whole
// value is compared after the round trip, then the reader is given texts that make never produced.
TEST(Grounding, CaptureAmbiguityReadsBack) {
  auto amb = CaptureAmbiguity::make("Type it", {"total", "order_id"});
  auto back = read_capture_ambiguity(amb.reason());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, amb);

  // Local to this test, where it hides the table row type of the same name above.
  struct Case {
    std::string_view text;
    std::string_view want;  // the error, or empty when the text reads
  };
  // Unknown keys are ignored and an empty candidate list is accepted. The columns count from 1 and
  // point at the place where the problem shows: a missing field at the closing brace, column 28; a
  // duplicate at the end of the repeated key, column 50; a wrong type at the value itself, column
  // 43.
  const Case cases[] = {
      {R"({"kind":"capture_reference_ambiguity","reference":"r","candidates":[],"extra":1})", ""},
      {R"({"kind":"k","reference":"r"})", "missing field `candidates` at line 1 column 28"},
      {R"({"kind":"k","reference":"r","candidates":[],"kind":"k"})",
       "duplicate field `kind` at line 1 column 50"},
      {R"({"kind":"k","reference":"r","candidates":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 43"},
  };
  for (const Case& c : cases) {
    auto r = read_capture_ambiguity(c.text);
    // The error is read only after ASSERT_FALSE has made sure that there is one.
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.want) << c.text;
    }
  }
}

// Reads a numeric range out of a rule written as prose. Wording without a usable pair of numbers
// gives no range, so the caller has nothing to hold a value against.
TEST(GroundingText, StatedRange) {
  using Range = std::optional<std::pair<double, double>>;
  // The word match ignores case and extra blanks, and punctuation after the second number is
  // dropped: "2.5.,;" gives 2.5, with the inner dot kept. Bounds in falling order, as in "between
  // 20 and 10", give no range and are not swapped, while equal bounds such as 3 and 3 are
  // accepted. Other phrasings, such as "from 1 to 9", are not recognised.
  const std::pair<std::string_view, Range> cases[] = {
      {"Enter a weight between 10 and 20.", std::pair{10.0, 20.0}},
      {"between 20 and 10", std::nullopt},
      {"Between 1.5 And 3", std::pair{1.5, 3.0}},
      {"Pick a value BETWEEN -5 AND 5; decimals allowed", std::pair{-5.0, 5.0}},
      {"between 1 and 2.5.,;", std::pair{1.0, 2.5}},
      {"between 3 and 3", std::pair{3.0, 3.0}},
      {"between  7  and  9", std::pair{7.0, 9.0}},
      {"between ten and 20", std::nullopt},
      {"between 1 and", std::nullopt},
      {"between 1 and twenty", std::nullopt},
      {"from 1 to 9", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [rule, want] : cases) EXPECT_EQ(stated_range(rule), want) << rule;
}

// The three helpers compare words and not characters, so case, hyphens and underscores make no
// difference but a longer word is not a match.
TEST(GroundingText, WordForms) {
  // ASCII letters are lowered and digits kept, and any run of other characters becomes one space,
  // with none left at the ends. The letter "Ä" falls among the others, which leaves "rger".
  EXPECT_EQ(normalized_words("Order-No. #42 (Ärger)"), "order no 42 rger");
  EXPECT_EQ(normalized_words("  __  "), "");
  EXPECT_EQ(normalized_words("order_id"), "order id");

  // A pronoun has to stand as a word of its own: "it" is not found in "item", nor "that" in
  // "Thatcher". Punctuation ends a word, so "THAT." and "this-value" both count, and "italic this"
  // counts because of its second word.
  const std::pair<std::string_view, bool> pronouns[] = {
      {"Type it into the field", true},  {"Paste THAT.", true},
      {"Use the same value again", true}, {"Type item into the field", false},
      {"Type the total", false},          {"italic this", true},
      {"Use this-value", true},           {"Thatcher", false},
  };
  for (const auto& [step, want] : pronouns) EXPECT_EQ(has_capture_pronoun(step), want) << step;

  // "id" is here because it is also the last word of "order id", so a step that names order_id
  // mentions both.
  const std::vector<std::string> scope = {"order_id", "total", "id"};
  // The step is compared as "type the order id and the total". The result follows the order of the
  // scope: "id" comes last although it stands before "total" in the step.
  EXPECT_EQ(mentioned_captures("Type the Order-ID and the TOTAL", scope),
            (std::vector<std::string>{"order_id", "total", "id"}));
  // A plural is another word, so "totals" does not mention the capture total.
  EXPECT_EQ(mentioned_captures("Type the totals", scope), std::vector<std::string>{});
  EXPECT_EQ(mentioned_captures("total", scope), std::vector<std::string>{"total"});
}

}  // namespace
}  // namespace vs::model
