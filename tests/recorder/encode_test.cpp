/*
 * Checks how a resolved action becomes a trace step, and the small helpers around that step. Most
 * tests build a step with `step_for` and then look at its written line, its JSON value or single
 * fields, with the expected text spelled out in place. The rest call helpers directly: those that
 * keep secret values out of observed fingerprints, those that word summaries and failed checks,
 * and those that record which options a select step chose. Apart from the environment variables
 * one test sets for itself, the tests share no state and can run in any order.
 */
#include "recorder/encode.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/env.h"

namespace vs::recorder {
namespace {

namespace A = grammar::action;
using grammar::ResolvedAction;
using grammar::Target;
using grammar::TextMatch;

// The trace line of an action encoded as step 1 of a web flow (unless told).
std::string encoded_line(const ResolvedAction& a, std::string_view app = "web", uint64_t timeout = 5000) {
  // The id and the intent are fixed, so the expected lines all open alike and differ only in
  // action, selectors and sync. The default timeout of 5000 is the number that shows up in the
  // expected wait.
  return trace::step_line(step_for(1, "the step", app, a, timeout));
}

// Each case is checked twice: the action must give exactly the expected line, and the step must
// survive a trip through its JSON value and back without changing that line.
TEST(StepEncoding, ActionsAsTraceLines) {
  // The last member stays unset, and the expected line has no key for it: only disposition, match
  // and message are written.
  trace::Dialog dialog{trace::DialogDisposition::Accept, "Sure?", "contains", std::nullopt};
  struct Case {
    ResolvedAction action;
    std::string line;
  };
  // Pointer, typing and capture actions with a target wait for the element first. The targeted
  // checks below expect `none` instead, as they carry their own `timeout_ms` inside `expect`.
  const std::string wait = R"("sync":{"pre":[{"kind":"element_exists","timeout_ms":5000}],"post":[]})";
  const std::string none = R"("sync":{"pre":[],"post":[]})";
  // Holds the selector list together with its trailing comma, since a sync block follows it in
  // each case. Actions without an element write an empty list in its place.
  const std::string css = R"("selectors":[{"tier":"native_id","provenance":"web","confidence":1.0,"payload":{"css":"#f"}}],)";
  // Some forms are easy to miss: a clear is a `type_text` with empty text and `replace`, a
  // selection puts its first option in `text` and all of them in `values`, and a reload is a
  // `launch`. The whole number 50 is written as 50.0, NaN as null, and the label "  Save " appears
  // nowhere in a css step.
  const Case cases[] = {
      {A::Press{Target::css("#f"), "  Save ", dialog},
       R"({"id":"s0001","intent":"the step","action":{"type":"click","params":{"dialog":{"disposition":"accept","match":"contains","message":"Sure?"}}},)" +
           css + wait + R"(,"artifacts":{}})"},
      {A::TypeText{Target::css("#f"), "${PASSWORD}"},
       R"({"id":"s0001","intent":"the step","action":{"type":"type_text","params":{"text":"${PASSWORD}"}},)" +
           css + wait + R"(,"artifacts":{}})"},
      {A::TypeFocused{"hello"},
       R"({"id":"s0001","intent":"the step","action":{"type":"type_text","params":{"text":"hello"}},"selectors":[],)" +
           none + R"(,"artifacts":{}})"},
      {A::Clear{Target::css("#f")},
       R"({"id":"s0001","intent":"the step","action":{"type":"type_text","params":{"text":"","replace":true}},)" +
           css + wait + R"(,"artifacts":{}})"},
      {A::SelectOptions{Target::css("#f"), {"Red", "Blue"}},
       R"({"id":"s0001","intent":"the step","action":{"type":"type_text","params":{"text":"Red","values":["Red","Blue"]}},)" +
           css + wait + R"(,"artifacts":{}})"},
      {A::ClickAt{Target::css("#f"), 25.5, 50},
       R"({"id":"s0001","intent":"the step","action":{"type":"click","params":{"x_pct":25.5,"y_pct":50.0}},)" +
           css + wait + R"(,"artifacts":{}})"},
      {A::ClickAt{Target::css("#f"), NAN, 50},
       R"({"id":"s0001","intent":"the step","action":{"type":"click","params":{"x_pct":null,"y_pct":50.0}},)" +
           css + wait + R"(,"artifacts":{}})"},
      {A::Capture{Target::css("#f"), "total", true},
       R"({"id":"s0001","intent":"the step","action":{"type":"capture","params":{"count":true,"name":"total"}},)" +
           css + wait + R"(,"artifacts":{}})"},
      {A::CaptureDownload{"report", 30000},
       R"({"id":"s0001","intent":"the step","action":{"type":"capture_download","params":{"name":"report","timeout_ms":30000}},"selectors":[],)" +
           none + R"(,"artifacts":{}})"},
      {A::PressKey{"Enter", {trace::KeyModifier::Ctrl}},
       R"({"id":"s0001","intent":"the step","action":{"type":"press_key","params":{"key":"Enter","modifiers":["ctrl"]}},"selectors":[],)" +
           none + R"(,"artifacts":{}})"},
      {A::Navigate{"${BASE_URL}/login"},
       R"({"id":"s0001","intent":"the step","action":{"type":"launch","params":{"url":"${BASE_URL}/login"}},"selectors":[],)" +
           none + R"(,"artifacts":{}})"},
      {A::Reload{},
       R"({"id":"s0001","intent":"the step","action":{"type":"launch","params":{"reload":true}},"selectors":[],)" +
           none + R"(,"artifacts":{}})"},
      {A::Scroll{std::nullopt, grammar::ScrollTo::pixels(300)},
       R"({"id":"s0001","intent":"the step","action":{"type":"scroll","params":{"to_px":300}},"selectors":[],)" +
           none + R"(,"artifacts":{}})"},
      {A::AssertText{Target::surface(), "Welcome", TextMatch::of(TextMatch::Kind::Contains), 10000},
       R"({"id":"s0001","intent":"the step","action":{"type":"assert","params":{"kind":"element_state","expect":{"scope":"surface","timeout_ms":10000,"value_contains":"Welcome"}}},"selectors":[],)" +
           none + R"(,"artifacts":{}})"},
      {A::AssertText{Target::css("#f"), "3", TextMatch::of(TextMatch::Kind::NumericEquals), 10000},
       R"({"id":"s0001","intent":"the step","action":{"type":"assert","params":{"kind":"element_state","expect":{"normalize":"numeric","timeout_ms":10000,"value_equals":"3"},"selector_ref":0}},)" +
           css + none + R"(,"artifacts":{}})"},
      {A::AssertAttribute{Target::css("#f"), "disabled", grammar::AttrCheck::equals("x", true), 10},
       R"({"id":"s0001","intent":"the step","action":{"type":"assert","params":{"kind":"element_state","expect":{"attribute":"disabled","negate":true,"timeout_ms":10,"value_equals":"x"},"selector_ref":0}},)" +
           css + none + R"(,"artifacts":{}})"},
      {A::AssertSql{"main", "select 1", std::nullopt, 5000},
       R"({"id":"s0001","intent":"the step","action":{"type":"assert","params":{"kind":"sql","connection":"main","query":"select 1","expect":{"timeout_ms":5000}}},"selectors":[],)" +
           none + R"(,"artifacts":{}})"},
  };
  // A failure prints the action's debug text, as the cases have no names.
  for (const Case& c : cases) {
    EXPECT_EQ(encoded_line(c.action), c.line) << grammar::debug_text(c.action);
    // Replay reads back exactly what the recorder wrote.
    trace::Step step = step_for(1, "the step", "web", c.action, 5000);
    // Goes through the JSON value and not the line text. A key that the reader did not know or
    // changed would be missing or different when the step is written again. The arguments above
    // must stay equal to the defaults of `encoded_line`, or the second comparison fails for the
    // wrong reason.
    auto back = trace::step_from_value(trace::step_value(step));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(trace::step_line(back.value()), c.line);
  }
}

// Fields left unset, such as headers, body and `retry`, must leave no key behind. The status is
// written beside the request, not inside `expect`, and the step timeout of 5000 appears nowhere
// because there is no element to wait for.
TEST(StepEncoding, ApiAssertionKeepsOnlyWhatItHas) {
  A::AssertApi api;
  api.method = "GET";
  api.url = "${API}/orders";
  api.status = 200;
  api.capture = {{"order_id", "$.id"}};
  api.count_at_least = 1;
  api.timeout_ms = 10000;
  trace::Step s = step_for(3, "api GET ${API}/orders", "api", api, 5000);
  // This writes the JSON value, where keys come out in alphabetical order at each level, starting
  // with `action`. The line from `step_line` has its own order and starts with `id`, so the two
  // texts of one step are not interchangeable.
  EXPECT_EQ(json::write(trace::step_value(s)),
            R"({"action":{"params":{"expect":{"capture":{"order_id":"$.id"},"count_at_least":1,)"
            R"("timeout_ms":10000},"kind":"api","request":{"method":"GET",)"
            R"("url":"${API}/orders"},"status":200},"type":"assert"},"artifacts":{},)"
            R"("id":"s0003","intent":"api GET ${API}/orders","selectors":[],)"
            R"("sync":{"post":[],"pre":[]}})");
}

// Step numbers are padded to four digits and simply grow beyond that: 12 gives s0012 and 10000
// gives s10000, not a cut or wrapped number.
TEST(StepEncoding, IdsHintsVisionRelationsAndTimeout) {
  EXPECT_EQ(step_for(12, "x", "web", A::Reload{}, 0).id, "s0012");
  EXPECT_EQ(step_for(10000, "x", "web", A::Reload{}, 0).id, "s10000");

  auto hint_of = [](std::string label) {
    trace::Step s = step_for(1, "x", "notepad", A::Press{Target::automation_id("b"), label, {}}, 0);
    // The pointer reaches into the local step, so the text has to be copied into the returned
    // string before the step goes away.
    const json::Value* name = s.selectors[0].payload.contains("name")
                                  ? &s.selectors[0].payload.at("name")
                                  : nullptr;
    return name ? name->as_string() : std::string("<none>");
  };
  // Spaces around the label are trimmed. A label that is itself a css: or id: selector is no
  // visible name and gives no hint, and neither does one made only of spaces. The prefix is
  // matched by case, so "CSS:#save" passes as an ordinary name.
  EXPECT_EQ(hint_of("  Save "), "Save");
  EXPECT_EQ(hint_of("css:#save"), "<none>");
  EXPECT_EQ(hint_of("id:save"), "<none>");
  EXPECT_EQ(hint_of("CSS:#save"), "CSS:#save");
  EXPECT_EQ(hint_of("   "), "<none>");

  // Under vision the text on screen is a field's label, so clearing looks to the right of it,
  // while a press lands inside the text itself. Web selectors carry no relation.
  trace::Step clear = step_for(1, "x", "vision", A::Clear{Target::text("Name")}, 0);
  EXPECT_EQ(clear.selectors[0].payload.at("relation"), json::Value("right_of"));
  trace::Step press = step_for(1, "x", "vision", A::Press{Target::text("Name"), "", {}}, 0);
  EXPECT_EQ(press.selectors[0].payload.at("relation"), json::Value("inside"));
  trace::Step web = step_for(1, "x", "web", A::Clear{Target::text("Name")}, 0);
  EXPECT_FALSE(web.selectors[0].payload.contains("relation"));

  trace::Step timed = step_for(1, "x", "web", A::Press{Target::css("#a"), "", {}}, 1500);
  // Fatal, because the next line takes the first element.
  ASSERT_EQ(timed.sync.pre.size(), 1u);
  // The timeout given to the step becomes the limit of its wait. `std::get` throws if the wait is
  // of another kind, which also fails the test.
  EXPECT_EQ(std::get<trace::condition::ElementExists>(timed.sync.pre[0]).timeout_ms, 1500u);
}

// Covers the path that keeps resolved values out of a trace: `resolved_values` collects what the
// flow's references stand for, and `observed` then drops fingerprint fields that contain one of
// them.
TEST(StepEncoding, ResolvedValuesAndObservedFingerprint) {
  // `RV_LONG` is used twice, to show that its value is collected once. The captured reference and
  // the unset variable have no environment value to collect.
  auto spec = flow::FlowSpec::parse(
      "name: f\napp: web\nurl: ${RV_URL}\nsteps:\n  - Type \"${RV_SHORT}\" into \"a\"\n"
      "  - Type \"${RV_LONG}\" into \"b\"\n  - Type \"${RV_LONG}\" into \"c\"\n"
      "  - Type \"${captured.x}\" into \"d\"\n  - Type \"${RV_UNSET}\" into \"e\"\n");
  ASSERT_TRUE(spec) << spec.error().text();
  // The variables are set only after parsing, so the flow must still hold the references and the
  // lookup must happen inside `resolved_values`.
  ASSERT_TRUE(env_set("RV_URL", "http://127.0.0.1:1"));
  ASSERT_TRUE(env_set("RV_SHORT", "abc"));
  ASSERT_TRUE(env_set("RV_LONG", "abcd"));
  ASSERT_TRUE(env_unset("RV_UNSET"));
  std::vector<std::string> values = resolved_values(spec.value());
  // "abc" is missing and "abcd" is present, so a value of three characters is too short to be
  // collected and one of four is enough. The url comes last although it stands first in the flow.
  EXPECT_EQ(values, (std::vector<std::string>{"abcd", "http://127.0.0.1:1"}));

  // A name of 200 characters is cut to 80. The title holds a collected value in the middle of
  // other words, and the whole field is dropped instead of being masked in part.
  trace::Fingerprint fp;
  fp.name = std::string(200, 'n');
  fp.title = "Logged in as abcd";
  auto o = observed(fp, values);
  ASSERT_TRUE(o && o->fingerprint);
  EXPECT_EQ(o->fingerprint->name, std::string(80, 'n'));
  EXPECT_EQ(o->fingerprint->title, std::nullopt);

  // When dropping leaves no field at all, there is no observation, the same result as for an empty
  // or a missing fingerprint.
  trace::Fingerprint secret_only;
  secret_only.label = "abcd";
  EXPECT_EQ(observed(secret_only, values), std::nullopt);
  EXPECT_EQ(observed(trace::Fingerprint{}, values), std::nullopt);
  EXPECT_EQ(observed(std::nullopt, values), std::nullopt);
}

TEST(StepEncoding, LoopTextsAndPredicates) {
  EXPECT_EQ(action_summary(A::Press{Target::text("Save"), "Save", {}}), "clicked Text(\"Save\")");
  // Text that is a reference is summarised as "<reference>", so neither its value nor the
  // variable's name appears.
  EXPECT_EQ(action_summary(A::TypeText{Target::css("#pw"), "${PW}"}),
            "typed \"<reference>\" into Css(\"#pw\")");
  EXPECT_EQ(action_summary(A::SelectOptions{Target::text("Colour"), {"Red", "Blue"}}),
            "selected [\"Red\", \"Blue\"] in Text(\"Colour\")");
  EXPECT_EQ(action_summary(A::Capture{Target::nth(2, Target::text("Row")), "row", false}),
            "remembered Nth(2, Text(\"Row\")) as row");
  EXPECT_EQ(action_summary(A::SetChecked{Target::text("Agree"), false}),
            "set Text(\"Agree\") to checked=false");
  // An action without wording of its own falls back to "performed" and its debug text.
  EXPECT_EQ(action_summary(A::Navigate{"/x"}), "performed Navigate { path: \"/x\" }");

  // Only actions that write into a field give a token, and only when the target is an id or a css
  // selector. A field found by its text gives none, and neither does a press, even on a css
  // target.
  EXPECT_EQ(write_token(A::TypeText{Target::automation_id("user"), "x"}), "id:user");
  EXPECT_EQ(write_token(A::Clear{Target::css("#q")}), "css:#q");
  EXPECT_EQ(write_token(A::TypeText{Target::text("User"), "x"}), std::nullopt);
  EXPECT_EQ(write_token(A::Press{Target::css("#q"), "", {}}), std::nullopt);

  // Either a URL or a well-formed reference counts as an address. The spaces inside the braces of
  // the last example keep it from being a reference.
  EXPECT_TRUE(names_an_address("https://example.test"));
  EXPECT_TRUE(names_an_address("${BASE_URL}/login"));
  EXPECT_FALSE(names_an_address("the login page"));
  EXPECT_FALSE(names_an_address("${ not a ref}"));

  EXPECT_EQ(describe_style("color", "red", false), "style color is 'red'");
  EXPECT_EQ(describe_style("color", "red", true), "style color is not 'red'");
  EXPECT_EQ(describe_capture("total", "40", std::nullopt), "text matching capture 'total' ('40')");
  // The offset's sign becomes the operator and its size follows without a needless fraction: 5.0
  // reads "+ 5" and -0.5 reads "- 0.5". With no offset the wording changes to a text match.
  EXPECT_EQ(describe_capture("total", "40", 5.0), "capture 'total' ('40') + 5");
  EXPECT_EQ(describe_capture("total", "40", -0.5), "capture 'total' ('40') - 0.5");

  using grammar::AttrCheck;
  // One check with what was found on the page, and the two halves of the message expected for it.
  struct Attr {
    AttrCheck check;
    bool found;
    std::optional<std::string> value;
    std::string expected, actual;
  };
  // The rows go from the element to the attribute: a missing element is reported before anything
  // about the attribute, and an element without the attribute says so instead of showing an empty
  // value. A check for absence names the attribute but leaves out its value "x".
  const Attr attrs[] = {
      {AttrCheck::presence(true), false, std::nullopt, "attribute `href` to be checked",
       "element not found"},
      {AttrCheck::presence(false), true, "x", "attribute `href` absent", "attribute `href` present"},
      {AttrCheck::equals("/a", false), true, "/b", "attribute `href` = '/a'", "attribute `href` = '/b'"},
      {AttrCheck::equals("/a", true), true, std::nullopt, "attribute `href` not '/a'",
       "the element has no `href` attribute"},
  };
  for (const Attr& a : attrs) {
    auto [expected, actual] = describe_attribute("href", a.check, a.found, a.value);
    EXPECT_EQ(expected, a.expected);
    EXPECT_EQ(actual, a.actual);
  }
  // The order is by character code, which puts capitals before small letters.
  EXPECT_EQ(in_scope({"b", "a", "C"}), "C, a, b");
}

// A select step keeps the options it chose beside the names it chose them
// by; a name that only began its option is noted; a name through a
// reference keeps nothing, since it may name another option on the next run.
TEST(StepEncoding, ChosenOptionsAndTheNoteOfALooseName) {
  using Chosen = std::vector<trace::ChosenOption>;
  // Typing counts as choosing a single name, while a selection gives its names in the order
  // written. A press chooses nothing.
  EXPECT_EQ(choice_names(A::TypeText{Target::text("Priority"), "High"}), std::vector<std::string>{"High"});
  EXPECT_EQ(choice_names(A::SelectOptions{Target::text("Colour"), {"Red", "Bl"}}),
            (std::vector<std::string>{"Red", "Bl"}));
  EXPECT_EQ(choice_names(A::TypeText{Target::text("Priority"), "${captured.level}"}), std::nullopt);
  EXPECT_EQ(choice_names(A::Press{Target::text("Save"), "Save", {}}), std::nullopt);

  // `keep_chosen` changes a finished step in place. The closing braces in the expected text also
  // show that nothing follows `chosen` when the action was typed.
  trace::Step step = step_for(1, "the step", "web", A::TypeText{Target::css("#p"), "High"}, 5000);
  keep_chosen(step, Chosen{{"6", "High - customer"}});
  EXPECT_NE(trace::step_line(step).find(
                R"({"type":"type_text","params":{"text":"High","chosen":[{"text":"High - customer","value":"6"}]}})"),
            std::string::npos)
      << trace::step_line(step);
  // A selection of one option still writes its `values` list, and `chosen` goes between `text` and
  // that list.
  trace::Step many = step_for(1, "the step", "web", A::SelectOptions{Target::css("#c"), {"Red"}}, 5000);
  keep_chosen(many, Chosen{{"r", "Red"}});
  EXPECT_NE(trace::step_line(many).find(R"("params":{"text":"Red","chosen":[{"text":"Red","value":"r"}],"values":["Red"]})"),
            std::string::npos)
      << trace::step_line(many);

  // The names a step asked for, the options that were chosen, and the note this should give, if
  // any.
  struct Case {
    std::vector<std::string> names;
    Chosen chosen;
    std::optional<std::string> note;
  };
  // A name is exact if it equals the option's text or its value, with spaces around it ignored: "
  // 3 " matches value 3. Otherwise the note quotes the name that did not match, here "Bl" but not
  // "Red", and then lists all the options chosen, with the wording in the plural when there are
  // several.
  const std::vector<Case> cases = {
      {{"High"}, {{"3", "High"}}, std::nullopt},
      {{" 3 "}, {{"3", "High"}}, std::nullopt},
      {{"High"}, {{"6", "High - customer"}}, R"(no option reads "High"; the option chosen reads "High - customer")"},
      {{"Red", "Bl"}, {{"r", "Red"}, {"b", "Blue"}}, R"(no option reads "Bl"; the options chosen read "Red", "Blue")"},
  };
  // The first name labels a failure, so each case needs at least one.
  for (const Case& c : cases) EXPECT_EQ(loose_choice_note(c.names, c.chosen), c.note) << c.names.front();
}

}  // namespace
}  // namespace vs::recorder
