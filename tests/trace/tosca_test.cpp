/*
 * Checks the export of recorded web and SAP traces to Tosca test case JSON. Two fixture traces go
 * the whole way: the file is split into lines, parse_trace_line reads them, export_trace converts
 * header and steps, and the written JSON and the skip list are compared with expected files. The
 * other tests build headers and steps in memory with small factory functions, then call
 * export_trace for rules that span steps, or export_step and the text helpers for a single rule.
 * Most comparisons are on serialized text, so key order and omitted members count as part of the
 * result.
 */
#include "support/fixtures.h"
#include "trace/tosca.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/unicode.h"
#include "trace/trace_line.h"

namespace vs::trace {
namespace {

using tosca::export_trace;

// A file that can't be read is a non-fatal failure and yields an empty string, so callers carry on
// and need no error path of their own.
std::string fixture(const std::string& name) {
  auto text = read_file(std::string(VS_FIXTURES) + "/tosca/" + name);
  EXPECT_TRUE(text.ok()) << name;
  return text.ok() ? *text : std::string();
}

// Steps keep their order in the file. The header stays default-constructed when no header line
// parses.
struct LoadedTrace {
  Header header;
  std::vector<Step> steps;
};

// A line that fails to parse is reported and dropped, and reading goes on with the next, so one
// run shows the errors of the whole file. If several header lines occur, the last one is kept.
LoadedTrace load(const std::string& name) {
  LoadedTrace t;
  const std::string text = fixture(name);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline ends at the end of the text; pos then becomes size + 1, which
    // ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    // parse_trace_line refuses an empty line with an end-of-input error, so blank lines have to be
    // passed over before the call.
    if (is_blank(line)) continue;
    auto parsed = parse_trace_line(line);
    EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().text());
    if (!parsed.ok()) continue;
    if (auto* h = std::get_if<Header>(&*parsed)) {
      t.header = *h;
    } else {
      t.steps.push_back(std::get<Step>(*parsed));
    }
  }
  return t;
}

// Blank lines are kept here, unlike in load, because each entry is compared by position with the
// skip list. A final newline adds no entry: "a\n\nb\n" gives "a", "" and "b", and an empty text
// gives an empty list.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.emplace_back(text, pos, end - pos);
    pos = end + 1;
  }
  return out;
}

// Each fixture's expected test case was written independently of this code,
// its hash computed over the compact bytes of its "steps".
TEST(ToscaExport, FixturesMatchByteForByte) {
  for (std::string stem : {"web", "sap"}) {
    SCOPED_TRACE(stem);
    // The stem picks three files: the trace to read, the expected test case and the expected skip
    // list.
    const LoadedTrace t = load(stem + ".trace.jsonl");
    auto r = export_trace(t.header, t.steps);
    // ASSERT leaves the whole test, not just this round of the loop, so a failed export of the
    // first stem leaves the second one unchecked.
    ASSERT_TRUE(r.ok()) << r.error();
    // The writer puts no newline after the value, while the expected file ends with one, hence the
    // addition.
    EXPECT_EQ(json::write(r->test_case, json::Style::Pretty) + "\n", fixture(stem + ".tosca.json"));
    EXPECT_EQ(r->skipped, lines(fixture(stem + ".skipped.txt")));
  }
}

// Leaving out the url means that no navigation step is exported; leaving out the spec removes one
// fallback for the application name. The fixed id "t-1" and name "web" turn up in expected texts
// below.
Header web_header(std::optional<std::string> url, std::optional<std::string> spec = std::nullopt) {
  Header h;
  h.trace_id = "t-1";
  h.app.name = "web";
  h.app.adapter = Adapter::Web;
  h.app.url = std::move(url);
  if (spec) h.spec = SpecRef{*spec, std::nullopt, std::nullopt};
  return h;
}

// Without selectors the step has no target, which is enough for key presses and launches but gets
// a click refused.
Step step(std::string id, std::string intent, Action action, std::vector<Selector> selectors = {}) {
  Step s;
  s.id = std::move(id);
  s.intent = std::move(intent);
  s.action = std::move(action);
  s.selectors = std::move(selectors);
  return s;
}

Selector css(std::string value) {
  Selector s;
  s.tier = SelectorTier::NativeId;
  s.payload["css"] = json::Value(std::move(value));
  return s;
}

Action click() { return Action::open(Action::Kind::Click); }
Action key(std::string k, std::vector<KeyModifier> mods = {}) {
  return Action::press_key(PressKeyParams{std::move(k), std::move(mods), {}});
}

// The step list is empty, so the refusal can come from the header alone. The message spells the
// adapter as the enumerator, "Api", and not as trace files do, "api".
TEST(ToscaExport, RefusesOtherAdapters) {
  Header h = web_header(std::nullopt);
  const std::pair<Adapter, std::string_view> cases[] = {
      {Adapter::Uia, "Uia"}, {Adapter::Vision, "Vision"}, {Adapter::Api, "Api"},
      {Adapter::Agent, "Agent"}, {Adapter::Multi, "Multi"}};
  for (const auto& [adapter, shown] : cases) {
    h.app.adapter = adapter;
    auto r = export_trace(h, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Tosca export supports sap and web traces; this trace uses the " +
                             std::string(shown) + " adapter");
  }
}

TEST(ToscaExport, EmptyTraces) {
  // No URL and no steps: an empty "steps" array hashed as the two bytes "[]".
  auto none = export_trace(web_header(std::nullopt), {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(json::write(none->test_case),
            R"({"description":"Exported from vornstead trace t-1","hash":"09612b07b5ecb5a5",)"
            R"("name":"vornstead trace","steps":[],"testcasetype":"TestCase"})");
  EXPECT_TRUE(none->skipped.empty());

  // The header's URL becomes a navigation step of its own, even when nothing was recorded. Its
  // order is the text "1", not a number.
  auto opened = export_trace(web_header("https://a.example/x"), {});
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(json::write(*opened->test_case.get("steps")),
            R"([{"actions":[{"keyword":"NavigateBrowser","name":"Open URL","value":"https://a.example/x"}],)"
            R"("name":"Open https://a.example/x","order":"1"}])");
}

// The "application" of a web element shows which application name won.
std::string web_app_name(const Header& h) {
  // The click is looked up from the back because a header with a URL puts the navigation step in
  // front of it, while one without a URL does not.
  auto r = export_trace(h, {step("s0001", "go", click(), {css("#b")})});
  EXPECT_TRUE(r.ok());
  const auto& steps = r->test_case.get("steps")->as_array();
  return steps.back().get("actions")->as_array()[0].get("element")->get("application")->as_string();
}

TEST(ToscaExport, WebApplicationName) {
  EXPECT_EQ(web_app_name(web_header("https://shop.example:81/a")), "shop.example");
  EXPECT_EQ(web_app_name(web_header("http://host/a:b")), "host");
  EXPECT_EQ(web_app_name(web_header(std::nullopt, "checkout")), "checkout");
  EXPECT_EQ(web_app_name(web_header(std::nullopt)), "web");
  EXPECT_EQ(web_app_name(web_header("https:///path", "s")), "s");
  EXPECT_EQ(web_app_name(web_header("shop.example/a", "s")), "s");

  // A host that is a reference is not a name; the navigation keeps the
  // reference as a configuration parameter.
  auto r = export_trace(web_header("https://${SHOP_HOST}/login", "checkout"), {step("s0001", "go", click(), {css("#b")})});
  ASSERT_TRUE(r.ok());
  const auto& steps = r->test_case.get("steps")->as_array();
  // Step 0 is the navigation and step 1 the click. The reference is translated in the action's
  // value, while the step's name keeps the text as recorded.
  EXPECT_EQ(steps[0].get("actions")->as_array()[0].get("value")->as_string(), "https://{CP[SHOP_HOST]}/login");
  EXPECT_EQ(steps[0].get("name")->as_string(), "Open https://${SHOP_HOST}/login");
  EXPECT_EQ(steps[1].get("actions")->as_array()[0].get("element")->get("application")->as_string(),
            "checkout");
}

TEST(ToscaExport, GroupingByIntentAndForm) {
  // Three neighbouring clicks with one intent share one Tosca step holding three actions.
  const std::vector<Step> same = {step("s0001", "a", click(), {css("#x")}),
                                  step("s0002", "a", click(), {css("#y")}),
                                  step("s0003", "a", click(), {css("#z")})};
  auto r = export_trace(web_header(std::nullopt), same);
  ASSERT_TRUE(r.ok());
  const auto& one = r->test_case.get("steps")->as_array();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].get("actions")->as_array().size(), 3u);

  // A key press exports as a keyword action without an element, which is another form than a
  // click. It closes the group although the intent is the same, and the third click does not
  // rejoin the first, so three steps come out.
  const std::vector<Step> split = {step("s0001", "a", click(), {css("#x")}), step("s0002", "a", key("Tab")),
                                   step("s0003", "a", click(), {css("#z")})};
  auto s = export_trace(web_header(std::nullopt), split);
  ASSERT_TRUE(s.ok());
  const auto& three = s->test_case.get("steps")->as_array();
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[2].get("order")->as_string(), "3");
}

// A guard and a repeat sit on two different steps, yet the note is written once. It stands ahead
// of the line for s0001, although that step comes before both. The repeated click is absent from
// the list because it exports normally.
TEST(ToscaExport, GuardNoteOnceAndFirst) {
  Step guarded = step("s0002", "b", Action::open(Action::Kind::Hover));
  guarded.guards.push_back(Guard{"g0001", "shown", json::Value(true), {}});
  Step repeated = step("s0003", "c", click(), {css("#c")});
  repeated.repeat = Repeat{"l0001", 1, 3, "until", json::Value(true), {}};
  auto r = export_trace(web_header(std::nullopt), {step("s0001", "a", Action::open(Action::Kind::Wait)),
                                                   guarded, repeated});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->skipped, (std::vector<std::string>{
                            "repeat:/when: blocks are exported as the one recorded path",
                            "s0001 (a): not exported, wait has no Tosca equivalent",
                            "s0002 (b): not exported, hover has no Tosca equivalent"}));
}

// The reason a single web step is skipped, or "" when it exports.
std::string skip_reason(const Action& a, std::vector<Selector> selectors = {css("#id")}) {
  // export_step returns the bare reason; the "s0001 (a): not exported, " prefix seen in the test
  // above is added by export_trace.
  auto r = tosca::export_step(step("s1", "i", a, std::move(selectors)), false, "app", "https://h/x");
  return r.ok() ? std::string() : r.error();
}

TEST(ToscaExportStep, KeysAndTargets) {
  // Enter alone does have a spelling, so it is the modifier that causes the refusal, though the
  // message names just the key.
  EXPECT_EQ(skip_reason(key("Enter", {KeyModifier::Ctrl})), "key Enter has no Tosca spelling");
  EXPECT_EQ(skip_reason(key("Enter", {KeyModifier::Mod})), "key Enter has no Tosca spelling");
  // Key names are case-sensitive, and the number after F has to lie between 1 and 12, which rules
  // out F0, F13 and F-1.
  for (std::string k : {"F13", "F0", "enter", "f5", "F", "F-1", "Space"}) {
    EXPECT_EQ(skip_reason(key(k)), "key " + k + " has no Tosca spelling") << k;
  }
  // "F+5" and "F05" both count as 5 and are in range, but the output repeats the name as written
  // instead of the number.
  const std::pair<std::string, std::string> spelled[] = {
      {"Tab", "{TAB}"}, {"Escape", "{ESC}"}, {"Enter", "{ENTER}"},
      {"F12", "{F12}"}, {"F+5", "{F+5}"},   {"F05", "{F05}"}};
  for (const auto& [k, want] : spelled) {
    auto r = tosca::export_step(step("s1", "i", key(k)), false, "app", "");
    ASSERT_TRUE(r.ok()) << k;
    EXPECT_EQ(json::write(r->action), R"({"keyword":"SendKey","name":"Send keys","value":")" + want + "\"}");
  }

  EXPECT_EQ(skip_reason(click(), {}), "the web target has no DOM id");
  EXPECT_EQ(skip_reason(click(), {css("#login-button")}), "");
  // A plain id is "#" followed by a non-empty name without further selector syntax. A hyphen is
  // fine, while a dot, a space or a leading tag name is not.
  for (std::string bad : {"#a.b", ".login", "#", "#a b", "div#x"}) {
    EXPECT_EQ(skip_reason(click(), {css(bad)}), "css selector " + bad + " is not a plain DOM id");
  }
}

TEST(ToscaExportStep, ElementStateChecks) {
  auto check = [](std::string expect) {
    return Action::assert_(assertion::ElementState{*json::parse(expect), 0});
  };
  EXPECT_EQ(skip_reason(check(R"({"enabled":false})")), R"(the check {"enabled":false} has no Tosca equivalent)");
  EXPECT_EQ(skip_reason(check(R"("text")")), R"(the check "text" has no Tosca equivalent)");
  // The surface scope decides before value_equals is looked at, which would export on its own.
  EXPECT_EQ(skip_reason(check(R"({"scope":"surface","value_equals":"x"})")),
            "page-wide checks have no Tosca module to verify against");
  // The check is judged before the target.
  EXPECT_EQ(skip_reason(check(R"({"scope":"surface"})"), {}),
            "page-wide checks have no Tosca module to verify against");

  // The element is erased so that the expected texts show just the mode and value. After a failed
  // export the value is no object, and the erase is skipped.
  auto exported = [&](std::string expect) {
    auto r = tosca::export_step(step("s1", "i", check(expect), {css("#f")}), false, "app", "");
    EXPECT_TRUE(r.ok()) << expect;
    json::Value a = r.ok() ? r->action : json::Value();
    if (a.is_object()) a.as_object().erase("element");
    return json::write(a);
  };
  EXPECT_EQ(exported(R"({"value_equals":"${captured.id}"})"),
            R"({"actionmode":"Verify","name":"f","value":"{B[id]}"})");
  // value_contains becomes a wildcard pattern and takes precedence over checked, which leaves no
  // mark in the output.
  EXPECT_EQ(exported(R"({"value_contains":"x","checked":true})"),
            R"({"actionmode":"Verify","name":"f","value":"*x*"})");
  EXPECT_EQ(exported(R"({"checked":false})"), R"({"actionmode":"Verify","name":"f","value":"False"})");
  EXPECT_EQ(exported(R"({"present":true})"), R"({"actionmode":"Exist","name":"f"})");
  // Absence keeps the Exist mode and is expressed by a "not" operator beside it.
  EXPECT_EQ(exported(R"({"present":false})"),
            R"({"actionmode":"Exist","expression":{"operator":"not"},"name":"f"})");
  EXPECT_EQ(exported(R"({"enabled":true})"), R"({"actionmode":"Enabled","name":"f"})");
  // An empty expected value drops the "value" member altogether.
  EXPECT_EQ(exported(R"({"value_equals":""})"), R"({"actionmode":"Verify","name":"f"})");
}

TEST(ToscaExportStep, ModuleValues) {
  auto value_of = [](Action a) {
    auto r = tosca::export_step(step("s1", "i", std::move(a), {css("#f")}), false, "app", "");
    EXPECT_TRUE(r.ok());
    json::Value v = r.ok() ? r->action : json::Value();
    if (v.is_object()) v.as_object().erase("element");
    return json::write(v);
  };
  // The text is translated first and the submit flag then appends {ENTER}, so "Hello
  // ${captured.name}" becomes "Hello {B[name]}{ENTER}".
  EXPECT_EQ(value_of(Action::type_text({"Hello ${captured.name}", true, {}})),
            R"({"actionmode":"Input","name":"f","value":"Hello {B[name]}{ENTER}"})");
  EXPECT_EQ(value_of(Action::type_text({"", false, {}})), R"({"actionmode":"Input","name":"f"})");
  // A name that is not a string counts as empty, and "outputvalue" is still written, unlike an
  // empty "value".
  EXPECT_EQ(value_of(Action::open(Action::Kind::Capture, {{"name", json::Value(5)}})),
            R"({"actionmode":"Buffer","name":"f","outputvalue":""})");
  // A "checked" that is not a boolean reads as true. The input is spelled in lower case, whereas
  // the check above writes "False".
  EXPECT_EQ(value_of(Action::open(Action::Kind::SetChecked, {{"checked", json::Value("no")}})),
            R"({"actionmode":"Input","name":"f","value":"true"})");
  EXPECT_EQ(value_of(Action::open(Action::Kind::DoubleClick)),
            R"({"actionmode":"Input","name":"f","value":"DoubleClick"})");
  EXPECT_EQ(value_of(Action::open(Action::Kind::RightClick)),
            R"({"actionmode":"Input","name":"f","value":"RightClick"})");

  // Actions without an equivalent are named by their kind, assertions by theirs.
  EXPECT_EQ(skip_reason(Action::open(Action::Kind::Drag)), "drag has no Tosca equivalent");
  EXPECT_EQ(skip_reason(Action::assert_(assertion::Api{{"GET", "https://x", std::nullopt, {}}, 200, std::nullopt})),
            "api assertion has no Tosca equivalent");
  EXPECT_EQ(skip_reason(Action::upload({"/tmp/a", {}})), "upload has no Tosca equivalent");
}

TEST(ToscaExportStep, LaunchAndSapElements) {
  auto launch = [](std::string url) { return Action::open(Action::Kind::Launch, {{"url", json::Value(url)}}); };
  // A path starting with "/" replaces the whole path of the base URL, so "/a/b" disappears and
  // host and port stay.
  auto web = tosca::export_step(step("s1", "i", launch("/orders")), false, "app", "https://h:9/a/b");
  ASSERT_TRUE(web.ok());
  EXPECT_EQ(web->action.get("value")->as_string(), "https://h:9/orders");
  EXPECT_TRUE(web->keyword);
  // A url that is not a string counts as none, and a launch without a url is a reload.
  EXPECT_EQ(skip_reason(Action::open(Action::Kind::Launch, {{"url", json::Value(1)}})),
            "a reload has no Tosca keyword");

  // The same launch action is a transaction start when the SAP flag is true; "/O" is dropped and
  // "VA02" remains.
  auto sap = tosca::export_step(step("s1", "i", launch("/OVA02")), true, "SAP", "");
  ASSERT_TRUE(sap.ok());
  EXPECT_EQ(json::write(sap->action), R"({"keyword":"StartTransaction","name":"Start transaction","value":"VA02"})");

  // Joins business type, name and properties into one text, so that a single comparison covers
  // what is derived from the id.
  auto sap_target = [](std::string id) {
    Selector s;
    s.tier = SelectorTier::NativeId;
    s.provenance = Adapter::SapCom;
    s.payload["id"] = json::Value(std::move(id));
    auto r = tosca::export_step(step("s1", "i", Action::open(Action::Kind::Click), {s}), true, "SAP", "");
    EXPECT_TRUE(r.ok());
    const json::Value* el = r.ok() ? r->action.get("element") : nullptr;
    return el ? el->get("business_type")->as_string() + " " + el->get("name")->as_string() + " " +
                    json::write(*el->get("properties"))
              : std::string();
  };
  // The last path segment is split into a type prefix and a name: "txtRF02D-KUNNR" gives TextBox
  // and "RF02D-KUNNR". For "tbl" nothing is left after the prefix, so the whole segment serves as
  // the name and the Name property is left out.
  EXPECT_EQ(sap_target("wnd[0]/usr/txtRF02D-KUNNR"),
            R"(TextBox RF02D-KUNNR [{"name":"RelativeId","value":"wnd[0]/usr/txtRF02D-KUNNR"},{"name":"Name","value":"RF02D-KUNNR"}])");
  EXPECT_EQ(sap_target("wnd[0]/usr/radOPT1"), R"(RadioButton OPT1 [{"name":"RelativeId","value":"wnd[0]/usr/radOPT1"},{"name":"Name","value":"OPT1"}])");
  EXPECT_EQ(sap_target("tbl"), R"(Table tbl [{"name":"RelativeId","value":"tbl"}])");
  EXPECT_EQ(sap_target("wnd[0]/usr/shellX"), R"(Button X [{"name":"RelativeId","value":"wnd[0]/usr/shellX"},{"name":"Name","value":"X"}])");
}

TEST(ToscaHelpers, ToscaValue) {
  // A reference runs from "${" to the next "}", so "${${A}" holds the name "${A". An empty or
  // unclosed reference is copied as it stands. The "captured." prefix is case-sensitive and
  // selects a buffer; other names become configuration parameters.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "plain"},
      {"${A}", "{CP[A]}"},
      {"${captured.id}-${B}", "{B[id]}-{CP[B]}"},
      {"${}", "${}"},
      {"${}x}", "${}x}"},
      {"${a b.c}", "{CP[a b.c]}"},
      {"${${A}", "{CP[${A]}"},
      {"$${A} ${B", "${CP[A]} ${B"},
      {"${captured.}", "{B[]}"},
      {"${Captured.x}", "{CP[Captured.x]}"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tosca::tosca_value(in), out) << in;
}

TEST(ToscaHelpers, TransactionAndAbsolute) {
  // A leading "/n" or "/o" in either case, or a lone "/", is removed and the rest is put in upper
  // case. Without the slash the n belongs to the code, so "nva01" stays "NVA01".
  const std::pair<std::string_view, std::string_view> tx[] = {
      {"/nva01", "VA01"}, {"/OVA02", "VA02"}, {"se16", "SE16"}, {"/", ""}, {"/Nx", "X"}, {"/va01", "VA01"},
      {"nva01", "NVA01"}};
  for (const auto& [in, out] : tx) EXPECT_EQ(tosca::transaction(in), out) << in;

  // The base is cut at the first "/" after the scheme, or at the first "/" when it has none.
  // Targets that don't begin with "/" are returned unchanged.
  EXPECT_EQ(tosca::absolute("https://h:8/a/b", "/c"), "https://h:8/c");
  EXPECT_EQ(tosca::absolute("https://h", "/c"), "https://h/c");
  EXPECT_EQ(tosca::absolute("h/a", "/c"), "h/c");
  EXPECT_EQ(tosca::absolute("", "/c"), "/c");
  EXPECT_EQ(tosca::absolute("https://h/a", "c"), "c");
  EXPECT_EQ(tosca::absolute("https://h/a", "https://o/c"), "https://o/c");
}

}  // namespace
}  // namespace vs::trace
