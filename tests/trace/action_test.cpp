// Step actions: the adjacently tagged envelope, the parameter records of
// type_text, press_key, upload and agent_run, declared dialogs and the
// one-line diagnostic form.
#include <gtest/gtest.h>

#include "roads.h"
#include "trace/action.h"

namespace vs::trace_test {
namespace {

using trace::Action;
using trace::Dialog;

// The tail of the unknown-variant message, shared by the two Envelope rows that misspell the kind,
// one with `type` first and one with `params` first. It is compared as exact text, so a change to
// the names or their order has to match the reader's message. The order is also that of `kinds` in
// EveryKindRoundTrips, where each position is checked against the numeric value of the kind.
const std::string kAllKinds =
    "one of `agent_run`, `launch`, `focus_window`, `click`, `double_click`, `right_click`, `hover`, "
    "`drag`, `scroll`, `type_text`, `capture`, `capture_download`, `set_checked`, `press_key`, "
    "`upload`, `wait`, `assert`";

// Reads whole actions from a trace line and compares either the line written back or the error
// text. Either member may come first on input, but `type` is written first. When both are missing,
// as in `{}`, the error names `type`. A repeated `type` or `params` is an error even after both
// have been read, and even if the repeat holds the same value.
TEST(ActionRead, Envelope) {
  // Each row pairs an input with the expected output, where a leading "error: " marks a refusal.
  // In the row with the skipped members, the `type` nested inside `a` is not taken for the tag,
  // and the kept parameters come out sorted at both levels: `x` before `y`, and `c` before `d`
  // inside `y`.
  const Case cases[] = {
      {R"({"params":{},"type":"click"})", R"({"type":"click","params":{}})"},
      {R"({"type":"click","params":{}})", R"({"type":"click","params":{}})"},
      {R"({"type":"click"})", "error: missing field `params`"},
      {R"({"type":"wait","x":1})", "error: missing field `params`"},
      {R"({"params":{}})", "error: missing field `type`"},
      {"{}", "error: missing field `type`"},
      {R"({"type":"click","params":null})", "error: invalid type: null, expected a map"},
      {R"({"type":"launch","params":[]})", "error: invalid type: sequence, expected a map"},
      {R"({"type":"Click","params":{}})", "error: unknown variant `Click`, expected " + kAllKinds},
      {R"({"params":{},"type":"Click"})", "error: unknown variant `Click`, expected " + kAllKinds},
      {R"({"type":"click","type":"click","params":{}})", "error: duplicate field `type`"},
      {R"({"params":{},"params":{},"type":"click"})", "error: duplicate field `params`"},
      {R"({"type":"click","params":{},"type":"wait"})", "error: duplicate field `type`"},
      {R"({"type":"click","params":{},"params":{}})", "error: duplicate field `params`"},
      {R"({"params":{},"type":"click","params":{}})", "error: duplicate field `params`"},
      // Members beside `type` and `params` are skipped wherever they stand.
      {R"({"a":{"type":1},"type":"click","b":null,"params":{"y":{"d":1,"c":[2]},"x":1},"c":[]})",
       R"({"type":"click","params":{"x":1,"y":{"c":[2],"d":1}}})"},
      // The kind as a one-key object.
      {R"({"type":{"hover":null},"params":{}})", R"({"type":"hover","params":{}})"},
      {R"({"type":{"hover":true},"params":{}})", "error: invalid type: boolean `true`, expected unit"},
      {R"({"type":{},"params":{}})", "error: invalid value: map, expected map with a single key"},
      {R"({"type":{"hover":null,"click":null},"params":{}})",
       "error: invalid value: map, expected map with a single key"},
      // The kind is text only.
      {R"({"type":3,"params":{}})", "error: invalid type: integer `3`, expected variant identifier"},
      {R"({"type":null,"params":{}})", "error: invalid type: null, expected variant identifier"},
      // The array form: exactly the kind and its parameters.
      {R"(["scroll",{"to":"top"}])", R"({"type":"scroll","params":{"to":"top"}})"},
      {R"(["scroll"])", "error: invalid length 1, expected adjacently tagged enum Action"},
      {"[]", "error: invalid length 0, expected adjacently tagged enum Action"},
      {R"(["scroll",{},{}])", "error: invalid length 3, expected fewer elements in array"},
      {"5", "error: invalid type: integer `5`, expected adjacently tagged enum Action"},
      {R"("click")", R"(error: invalid type: string "click", expected adjacently tagged enum Action)"},
      // Each parameter record names itself when the value is of the wrong kind.
      {R"({"type":"type_text","params":[]})", "error: invalid type: sequence, expected struct TypeTextParams"},
      {R"({"type":"press_key","params":"a"})", R"(error: invalid type: string "a", expected struct PressKeyParams)"},
      {R"({"type":"upload","params":["a.pdf"]})", "error: invalid type: sequence, expected struct UploadParams"},
      {R"({"type":"agent_run","params":5})", "error: invalid type: integer `5`, expected struct AgentRunParams"},
      {R"({"type":"assert","params":[]})", "error: invalid type: sequence, expected internally tagged enum Assertion"},
      {R"({"params":{"kind":"ocr_text"},"type":"assert"})", "error: missing field `text`"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed input tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(on_line<Action>(c.input), c.expected) << c.input;
}

// Takes every kind through both ways of reading and expects the same text back. That works only
// because the parameters below are already in written form: declared fields first in their fixed
// order, then other members sorted by name. In type_text, `text` and `submit` lead and `replace`
// and `values` follow.
TEST(ActionRead, EveryKindRoundTrips) {
  // The order of the rows is part of the test, since the position of a row must equal the number
  // of its kind: agent_run is 0, click is 3, assert is 16. A new kind goes in at the place its
  // enumerator has.
  const std::pair<std::string, std::string> kinds[] = {
      {"agent_run", R"({"steps":[{"a":1}],"cassette":"c.json"})"},
      {"launch", R"({"url":"https://x"})"},
      {"focus_window", "{}"},
      {"click", R"({"dialog":{"disposition":"accept","match":"contains"},"x_pct":5,"y_pct":7.5})"},
      {"double_click", "{}"},
      {"right_click", "{}"},
      {"hover", "{}"},
      {"drag", R"({"onto":[{"payload":{"css":"#b"},"provenance":"web","tier":"native_id"}]})"},
      {"scroll", R"({"to_px":120})"},
      {"type_text", R"({"text":"abc","submit":true,"replace":true,"values":["a"]})"},
      {"capture", R"({"count":true,"name":"n"})"},
      {"capture_download", R"({"name":"f","timeout_ms":100})"},
      {"set_checked", R"({"checked":false})"},
      {"press_key", R"({"key":"Enter","modifiers":["ctrl","mod"]})"},
      {"upload", R"({"path":"a.pdf","note":null})"},
      {"wait", "{}"},
      {"assert", R"({"kind":"element_state","expect":{"element_present":true},"selector_ref":0})"},
  };
  // Counts rows alongside the loop and is raised once per pass, in the comparison with the kind's
  // number.
  size_t index = 0;
  for (const auto& [kind, params] : kinds) {
    // The one string serves as input and expected output, so any reordering or loss on the way
    // shows up as a difference.
    std::string line = R"({"type":")" + kind + R"(","params":)" + params + "}";
    EXPECT_EQ(on_line<Action>(line), line);
    // The same text by way of a generic value, which sorts its members and so puts `params` before
    // `type`. The result is still written with `type` first.
    EXPECT_EQ(on_value<Action>(line), line);
    // The helpers above return text, so the action is read once more here to get at the object and
    // its `kind`. The ASSERTs guard the dereferences that follow and end the test at the first row
    // that fails to parse or read.
    auto c = json::parse_content(line);
    ASSERT_TRUE(c.ok());
    auto a = codec::read<Action>(*c, codec::Road::trace_line());
    ASSERT_TRUE(a.ok()) << line;
    // EXPECT_EQ evaluates its arguments once, so the increment inside it is sound. Removing this
    // check would also stop the count.
    EXPECT_EQ(static_cast<size_t>(a->kind), index++);
    EXPECT_EQ(trace::kind_name(a->kind), kind);
  }
}

// An action has two written forms. The line form has a fixed order with `type` first, while the
// generic value sorts its members, so `params` precedes `type`. Code that compares the two as text
// has to allow for this.
TEST(ActionWrite, ValueFormPutsParamsFirst) {
  Action a = Action::open(Action::Kind::Click, {{"x_pct", json::Value(5)}});
  EXPECT_EQ(codec::to_json(a), R"({"type":"click","params":{"x_pct":5}})");
  EXPECT_EQ(json::write(codec::to_value(a)), R"({"params":{"x_pct":5},"type":"click"})");
  // Sorting reaches into the parameter record as well: `path` leads in the line form, but here it
  // falls between the extra members `a` and `z`.
  EXPECT_EQ(as_value<Action>(R"({"type":"upload","params":{"z":1,"path":"p","a":2}})"),
            R"({"params":{"a":2,"path":"p","z":1},"type":"upload"})");
}

// Checks the one-line diagnostic text. Kinds without a record of their own print their parameters
// as a map of typed JSON values, while the others print a named record with its fields in declared
// order, including empty and absent ones.
TEST(ActionDebug, KindNameAndParameters) {
  // The input is a built action rather than text, so the shared `Case` does not fit.
  struct DebugCase {
    Action action;
    std::string debug;
  };
  trace::assertion::OcrText ocr{"Total", trace::MatchMode::Contains, std::nullopt};
  // Points to watch in the rows: Launch is given `url` first but prints `reload` first, because
  // open parameters are sorted; modifiers print as enumerator names such as `Ctrl`, not as the
  // `ctrl` of the JSON form; a quote inside a string is escaped; and an empty `extra` prints as
  // `{}`.
  const DebugCase cases[] = {
      {Action::open(Action::Kind::Wait), "Wait({})"},
      {Action::open(Action::Kind::FocusWindow), "FocusWindow({})"},
      {Action::open(Action::Kind::Click, {{"x_pct", json::Value(5)}}), R"(Click({"x_pct": Number(5)}))"},
      {Action::open(Action::Kind::Launch, {{"url", json::Value("u")}, {"reload", json::Value(true)}}),
       R"(Launch({"reload": Bool(true), "url": String("u")}))"},
      {Action::upload({"a.pdf", {}}), R"(Upload(UploadParams { path: "a.pdf", extra: {} }))"},
      {Action::agent_run({json::Value::array(), json::Value()}),
       "AgentRun(AgentRunParams { steps: Array [], cassette: Null })"},
      {Action::type_text({"a\"b", true, {}}), R"(TypeText(TypeTextParams { text: "a\"b", submit: Some(true), extra: {} }))"},
      {Action::press_key({"Enter", {trace::KeyModifier::Ctrl, trace::KeyModifier::Shift}, {{"x", json::Value(1.5)}}}),
       R"(PressKey(PressKeyParams { key: "Enter", modifiers: [Ctrl, Shift], extra: {"x": Number(1.5)} }))"},
      {Action::assert_(ocr), R"(Assert(OcrText { text: "Total", match_mode: Some(Contains), region: None }))"},
  };
  for (const auto& c : cases) EXPECT_EQ(codec::debug(c.action), c.debug);
}

// A null `submit` counts as absent and is left out on writing, while `false` is a value and stays.
// Members other than `text` and `submit` are kept and written after them in byte order, so `TEXT`
// precedes `Text`, and neither matches the lower-case field. A repeated extra member keeps its
// last value, but a repeated declared field is an error.
TEST(TextParams, TypeText) {
  const Case cases[] = {
      {R"({"text":"abc"})", R"({"text":"abc"})"},
      {R"({"text":"abc","submit":null})", R"({"text":"abc"})"},
      {R"({"submit":false,"text":"abc"})", R"({"text":"abc","submit":false})"},
      {R"({"z":1,"text":"t","b":[true]})", R"({"text":"t","b":[true],"z":1})"},
      {R"({"Text":"x","text":"t","TEXT":null})", R"({"text":"t","TEXT":null,"Text":"x"})"},
      {R"({"text":"t","v":1,"v":{"b":2,"a":1}})", R"({"text":"t","v":{"a":1,"b":2}})"},
      {R"({"text":"","":""})", R"({"text":"","":""})"},
      {R"({"text":"a","text":"a"})", "error: duplicate field `text`"},
      {R"({"text":"a","submit":null,"submit":null})", "error: duplicate field `submit`"},
      // In input order: the duplicate is met before `text` is missed.
      {R"({"submit":true,"submit":true})", "error: duplicate field `submit`"},
      {R"({"submit":true})", "error: missing field `text`"},
      {R"({"text":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"text":"a","submit":"yes"})", R"(error: invalid type: string "yes", expected a boolean)"},
      {R"(["a"])", "error: invalid type: sequence, expected struct TypeTextParams"},
  };
  for (const auto& c : cases) {
    // Successful rows give just the parameters, so the envelope is added around them. Errors stay
    // as they are, because the reader's message carries no mention of the enclosing action.
    std::string want = c.expected.starts_with("error")
                           ? c.expected
                           : R"({"type":"type_text","params":)" + c.expected + "}";
    // `type` stands first here on purpose: the record is then read straight from the line. With
    // `params` first the rules differ slightly, as EmptyObjectStandsForNullOnlyInKeptParams shows.
    EXPECT_EQ(on_line<Action>(R"({"type":"type_text","params":)" + c.input + "}"), want) << c.input;
  }
}

// `modifiers` may be absent or empty, and both are written as no member at all, but null is
// refused, unlike a null `submit`. The list is kept as given, so a repeated `ctrl` stays twice. An
// entry is a lower-case name or an object with that name as its single key and null as its value;
// `{"shift":null}` is written back as `"shift"`.
TEST(TextParams, PressKeyAndModifiers) {
  const Case cases[] = {
      {R"({"key":"Enter"})", R"({"key":"Enter"})"},
      {R"({"key":"Enter","modifiers":[]})", R"({"key":"Enter"})"},
      {R"({"key":"","modifiers":["ctrl","ctrl","win"]})", R"({"key":"","modifiers":["ctrl","ctrl","win"]})"},
      {R"({"z":0,"modifiers":[{"shift":null}],"a":0,"key":"k"})", R"({"key":"k","modifiers":["shift"],"a":0,"z":0})"},
      {R"({"key":"k","modifiers":null})", "error: invalid type: null, expected a sequence"},
      {R"({"key":"k","modifiers":"ctrl"})", R"(error: invalid type: string "ctrl", expected a sequence)"},
      {R"({"key":"k","modifiers":["Ctrl"]})",
       "error: unknown variant `Ctrl`, expected one of `ctrl`, `alt`, `shift`, `win`, `mod`"},
      {R"({"key":"k","modifiers":["meta"]})",
       "error: unknown variant `meta`, expected one of `ctrl`, `alt`, `shift`, `win`, `mod`"},
      {R"({"key":"k","modifiers":[{"shift":null,"alt":null}]})",
       "error: invalid value: map, expected map with a single key"},
      {R"({"key":"k","modifiers":[{}]})", "error: invalid value: map, expected map with a single key"},
      {R"({"key":"k","modifiers":[{"shift":false}]})", "error: invalid type: boolean `false`, expected unit"},
      {R"({"key":"k","modifiers":[1]})", "error: invalid type: integer `1`, expected string or map"},
      {R"({"key":"k","modifiers":[null]})", "error: invalid type: null, expected string or map"},
      {R"({"key":"k","modifiers":[["ctrl"]]})", "error: invalid type: sequence, expected string or map"},
      {R"({"key":"k","modifiers":[],"modifiers":[]})", "error: duplicate field `modifiers`"},
      {R"({"modifiers":["alt"]})", "error: missing field `key`"},
      {R"([])", "error: invalid type: sequence, expected struct PressKeyParams"},
  };
  for (const auto& c : cases) {
    // Told apart by the prefix, so an expected error must begin with "error" and expected
    // parameters must not.
    std::string want = c.expected.starts_with("error")
                           ? c.expected
                           : R"({"type":"press_key","params":)" + c.expected + "}";
    EXPECT_EQ(on_line<Action>(R"({"type":"press_key","params":)" + c.input + "}"), want) << c.input;
  }
}

// When `params` comes before `type`, its content has to be held until the kind is known. Content
// held that way accepts an empty object where null is required; content read directly does not.
// The same members can therefore be valid or invalid depending on their order in the line.
TEST(TextParams, EmptyObjectStandsForNullOnlyInKeptParams) {
  const std::string written = R"({"type":"press_key","params":{"key":"a","modifiers":["shift"]}})";
  // Here `params` comes first, so `{"shift":{}}` passes for `{"shift":null}` and is written as the
  // plain name.
  EXPECT_EQ(on_line<Action>(R"({"params":{"key":"a","modifiers":[{"shift":{}}]},"type":"press_key"})"), written);
  // The same members with `type` first are read directly, and the empty object is refused.
  EXPECT_EQ(on_line<Action>(R"({"type":"press_key","params":{"key":"a","modifiers":[{"shift":{}}]}})"),
            "error: invalid type: map, expected unit");
  // A generic value always has `params` before `type`.
  EXPECT_EQ(on_value<Action>(R"({"type":"press_key","params":{"key":"a","modifiers":[{"shift":{}}]}})"), written);
  // Only an empty one.
  EXPECT_EQ(on_line<Action>(R"({"params":{"key":"a","modifiers":[{"shift":{"x":1}}]},"type":"press_key"})"),
            "error: invalid type: map, expected unit");
  // The record read on its own is not kept content.
  EXPECT_EQ(on_value<trace::PressKeyParams>(R"({"key":"a","modifiers":[{"shift":{}}]})"),
            "error: invalid type: map, expected unit");
}

// The two records treat unknown members in opposite ways: upload keeps them, agent_run refuses
// them.
TEST(ActionParams, UploadAndAgentRun) {
  // The duplicate rule depends on the member: two `z` members leave the last value, 2, whereas a
  // second `path` is an error.
  const Case upload[] = {
      {R"({"z":1,"path":"a.pdf","b":2})", R"({"path":"a.pdf","b":2,"z":1})"},
      {R"({"path":"a.pdf","z":1,"z":2})", R"({"path":"a.pdf","z":2})"},
      {R"({"path":"a.pdf","":0})", R"({"path":"a.pdf","":0})"},
      {R"({"path":"a.pdf","path":"b.pdf"})", "error: duplicate field `path`"},
      {"{}", "error: missing field `path`"},
      {R"({"path":null})", "error: invalid type: null, expected a string"},
  };
  for (const auto& c : upload) {
    std::string want =
        c.expected.starts_with("error") ? c.expected : R"({"type":"upload","params":)" + c.expected + "}";
    EXPECT_EQ(on_line<Action>(R"({"type":"upload","params":)" + c.input + "}"), want) << c.input;
  }
  // `steps` and `cassette` take any JSON value, so `"x"` is accepted for `steps`. A null
  // `cassette` is a value and is written back, while a missing one is an error. The record may
  // also be an array of exactly two elements in the order steps, cassette; too short and too long
  // give different messages.
  const Case agent[] = {
      {R"({"steps":[],"cassette":null})", R"({"steps":[],"cassette":null})"},
      {R"({"cassette":{"b":1,"a":2},"steps":"x"})", R"({"steps":"x","cassette":{"a":2,"b":1}})"},
      {R"([[],null])", R"({"steps":[],"cassette":null})"},
      {R"({"steps":[]})", "error: missing field `cassette`"},
      {"{}", "error: missing field `steps`"},
      {R"({"cassette":1})", "error: missing field `steps`"},
      {R"({"steps":[],"cassette":null,"model":"m"})", "error: unknown field `model`, expected `steps` or `cassette`"},
      {R"({"steps":1,"steps":2,"cassette":null})", "error: duplicate field `steps`"},
      {R"({"steps":1,"cassette":2,"cassette":3})", "error: duplicate field `cassette`"},
      {R"([[]])", "error: invalid length 1, expected struct AgentRunParams with 2 elements"},
      {R"([[],null,1])", "error: invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : agent) {
    // An array input is still expected as an object, since writing has just the one form.
    std::string want =
        c.expected.starts_with("error") ? c.expected : R"({"type":"agent_run","params":)" + c.expected + "}";
    EXPECT_EQ(on_line<Action>(R"({"type":"agent_run","params":)" + c.input + "}"), want) << c.input;
  }
}

// The declared dialog of a click whose `dialog` member is `text`: its
// generic value written compactly, or the reader's error.
std::string dialog(std::string_view text) {
  auto v = json::parse(text);
  // A prefix of its own keeps a mistake in a row's JSON from passing for an error of the dialog
  // reader.
  if (!v.ok()) return "parse: " + v.error();
  // The value goes into the parameters unread, so whatever the dialog reader objects to comes up
  // in the next call and not while the action is built.
  Action a = Action::open(Action::Kind::Click, {{"dialog", *v}});
  // Three outcomes are possible: an error, a success without a dialog, and a success with one.
  auto d = trace::read_dialog(a);
  if (!d.ok()) {
    // The other accessor reports no error and gives an empty optional for the same action. EXPECT
    // is needed because ASSERT returns void and would not compile in a function that returns a
    // string.
    EXPECT_FALSE(trace::dialog_of(a).has_value()) << text;
    return "error: " + d.error();
  }
  // One star reaches the optional inside the result, and the two below reach the dialog itself.
  if (!*d) return "none";
  return json::write(trace::dialog_value(**d));
}

// An absent `match` becomes "contains", and that default is written out. Null means absent for
// `message` and `reply`, but is refused for `match`. Unknown members are errors, unlike in the
// click parameters around the dialog.
TEST(DialogRead, DeclarationsAndWhatDropsThem) {
  // The array form follows the order disposition, message, match, reply and may stop early:
  // `["dismiss"]` is enough. A null in third place fails because it lands on `match`. A
  // disposition may also be a one-key object, but its value must be null, and an empty object is
  // not accepted for it here.
  const Case cases[] = {
      {R"({"disposition":"accept"})", R"({"disposition":"accept","match":"contains"})"},
      {R"({"reply":"${PW}","message":"Sure?","match":"contains","disposition":"dismiss"})",
       R"({"disposition":"dismiss","match":"contains","message":"Sure?","reply":"${PW}"})"},
      {R"({"disposition":"accept","match":"exact"})", R"({"disposition":"accept","match":"exact"})"},
      {R"({"disposition":"accept","message":null,"reply":null})", R"({"disposition":"accept","match":"contains"})"},
      {R"({"disposition":{"dismiss":null}})", R"({"disposition":"dismiss","match":"contains"})"},
      {R"({"disposition":{"dismiss":{}}})", "error: invalid type: map, expected unit"},
      {R"(["dismiss"])", R"({"disposition":"dismiss","match":"contains"})"},
      {R"(["accept","m","contains","r"])", R"({"disposition":"accept","match":"contains","message":"m","reply":"r"})"},
      {R"(["accept","m",null])", "error: invalid type: null, expected a string"},
      {R"({"disposition":"accept","note":1})",
       "error: unknown field `note`, expected one of `disposition`, `message`, `match`, `reply`"},
      {R"({"disposition":"Accept"})", "error: unknown variant `Accept`, expected `accept` or `dismiss`"},
      {R"({"disposition":"accept","match":null})", "error: invalid type: null, expected a string"},
      {R"({"message":"m"})", "error: missing field `disposition`"},
      {R"({"disposition":true})", "error: invalid type: boolean `true`, expected string or map"},
      {"[]", "error: invalid length 0, expected struct Dialog with 4 elements"},
      {R"(["accept",null,"contains",null,1])", "error: invalid length 5, expected fewer elements in array"},
      {R"("accept")", R"(error: invalid type: string "accept", expected struct Dialog)"},
      {"null", "error: invalid type: null, expected struct Dialog"},
  };
  for (const auto& c : cases) EXPECT_EQ(dialog(c.input), c.expected) << c.input;

  // No dialog results from a click without the member, nor from a type_text that carries a
  // `dialog` text among its extra members.
  EXPECT_FALSE(trace::dialog_of(Action::open(Action::Kind::Click, {{"x_pct", json::Value(1)}})).has_value());
  EXPECT_FALSE(trace::dialog_of(Action::type_text({"x", std::nullopt, {{"dialog", json::Value("accept")}}})).has_value());
}

TEST(DialogWrite, SortedInsideTheStepLine) {
  // `match` and `reply` are left untouched, so the expected texts below also pin their defaults,
  // "contains" and absent.
  Dialog d;
  d.disposition = trace::DialogDisposition::Dismiss;
  d.message = "Sure?";
  // `x_pct` is given first, yet the line below has `dialog` first, because open parameters are
  // written sorted.
  Action a = Action::open(Action::Kind::Click, {{"x_pct", json::Value(5)}, {"dialog", trace::dialog_value(d)}});
  EXPECT_EQ(codec::to_json(a),
            R"({"type":"click","params":{"dialog":{"disposition":"dismiss","match":"contains","message":"Sure?"},"x_pct":5}})");
  // The diagnostic form uses declared order, with `message` before `match`, and shows the absent
  // `reply` as None, where the JSON form sorts and leaves it out.
  EXPECT_EQ(codec::debug(d), R"(Dialog { disposition: Dismiss, message: Some("Sure?"), match: "contains", reply: None })");
  // Must stop the test on failure, since the next line dereferences the optional.
  ASSERT_TRUE(trace::dialog_of(a).has_value());
  EXPECT_EQ(trace::dialog_of(a)->message, "Sure?");
}

}  // namespace
}  // namespace vs::trace_test
