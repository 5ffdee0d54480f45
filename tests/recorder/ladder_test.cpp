/*
 * Checks how a recorded target becomes the ordered list of selectors in a trace step, and how that
 * list is changed afterwards. selectors_for builds the rungs from the app, the target and an
 * optional hint; the enrich calls then add what a driver reported to the rungs it fits, or put an
 * a11y rung on top. drop_secret_rungs takes rungs out again and has to renumber every selector_ref
 * in the step, because references are plain positions in the list. The last test covers the
 * separate path from a target or action to the query a driver receives, which may be none at all.
 */
#include "recorder/ladder.h"

#include <gtest/gtest.h>

#include "codec/json.h"
#include "trace/step.h"

namespace vs::recorder {
namespace {

using grammar::Target;

// The ladder as the trace writes it, so tiers, provenance, confidences and
// payload keys are all compared at once.
std::string ladder_text(const std::vector<trace::Selector>& ladder) {
  // The id is only filler, as just the selectors member is written out. Object keys come out
  // sorted, so the expected texts below must list them in that order.
  trace::Step s;
  s.id = "s0001";
  s.selectors = ladder;
  json::Value v = trace::step_value(s);
  return json::write(*v.get("selectors"));
}

TEST(SelectorLadder, RungsByTargetAndApp) {
  // The app name settles the provenance: notepad, windows and multi give uia, sap gives sap-com,
  // and web and api give their own names. An empty ladder, "[]", is the proper result for a
  // surface, since there is no element to find.
  struct Case {
    std::string app;
    Target target;
    std::optional<std::string> hint;
    std::string ladder;
  };
  // A hint matters only for automation ids here. With notepad it joins the first payload as a name
  // and adds a Button rung at 0.7 and a text rung at 0.5; with sap it adds just the text rung; css
  // and text targets ignore it. Cell, scoped and framed targets start at 0.9 instead of 1.0. A
  // scoped target around a cell has no text or css to pass on, so its payload names only the
  // container.
  const Case cases[] = {
      {"web", Target::css("#save"), "Save",
       R"([{"confidence":1.0,"payload":{"css":"#save"},"provenance":"web","tier":"native_id"}])"},
      {"notepad", Target::automation_id("15"), std::nullopt,
       R"([{"confidence":1.0,"payload":{"automation_id":"15"},"provenance":"uia","tier":"native_id"},)"
       R"({"confidence":0.7,"payload":{"control_type":"Edit","name":"Text Editor"},"provenance":"uia","tier":"structural"}])"},
      {"notepad", Target::automation_id("15"), "Text",
       R"([{"confidence":1.0,"payload":{"automation_id":"15","name":"Text"},"provenance":"uia","tier":"native_id"},)"
       R"({"confidence":0.7,"payload":{"control_type":"Edit","name":"Text Editor"},"provenance":"uia","tier":"structural"},)"
       R"({"confidence":0.7,"payload":{"control_type":"Button","name":"Text"},"provenance":"uia","tier":"structural"},)"
       R"({"confidence":0.5,"payload":{"text":"Text"},"provenance":"uia","tier":"text_anchor"}])"},
      {"sap", Target::automation_id("txtUser"), "User",
       R"([{"confidence":1.0,"payload":{"id":"txtUser"},"provenance":"sap-com","tier":"native_id"},)"
       R"({"confidence":0.5,"payload":{"text":"User"},"provenance":"sap-com","tier":"text_anchor"}])"},
      {"windows", Target::text("Save"), std::nullopt,
       R"([{"confidence":1.0,"payload":{"text":"Save"},"provenance":"uia","tier":"text_anchor"}])"},
      {"multi", Target::text("Save"), std::nullopt,
       R"([{"confidence":1.0,"payload":{"text":"Save"},"provenance":"uia","tier":"text_anchor"}])"},
      {"web", Target::text("Save"), "ignored",
       R"([{"confidence":1.0,"payload":{"text":"Save"},"provenance":"web","tier":"text_anchor"}])"},
      {"api", Target::text("Save"), std::nullopt,
       R"([{"confidence":1.0,"payload":{"text":"Save"},"provenance":"api","tier":"text_anchor"}])"},
      {"web", Target::surface(), "x", "[]"},
      {"web", Target::nth(2, Target::text("Delete")), std::nullopt,
       R"([{"confidence":1.0,"payload":{"nth":2,"text":"Delete"},"provenance":"web","tier":"text_anchor"}])"},
      {"web", Target::nth(2, Target::surface()), std::nullopt, "[]"},
      {"web", Target::cell("Total", "Order 1", {}), std::nullopt,
       R"([{"confidence":0.9,"payload":{"column_text":"Total","kind":"cell","row_anchor":"Order 1"},"provenance":"web","tier":"structural"}])"},
      {"web", Target::cell("Total", "Order 1", {"Paid"}), std::nullopt,
       R"([{"confidence":0.9,"payload":{"column_text":"Total","kind":"cell","row_anchor":"Order 1","row_anchor_also":["Paid"]},"provenance":"web","tier":"structural"}])"},
      {"web", Target::scoped("item", "Alice", {"Admin"}, Target::text("Edit")), std::nullopt,
       R"([{"confidence":0.9,"payload":{"anchor_also":["Admin"],"container":"item","container_anchor":"Alice","inner_text":"Edit","kind":"scoped"},"provenance":"web","tier":"structural"}])"},
      {"web", Target::scoped("css:.row", "Bob", {}, Target::cell("A", "B", {})), std::nullopt,
       R"([{"confidence":0.9,"payload":{"container":"css:.row","container_anchor":"Bob","kind":"scoped"},"provenance":"web","tier":"structural"}])"},
      {"web", Target::framed("Payment", Target::css("#pay")), std::nullopt,
       R"([{"confidence":0.9,"payload":{"frame":"Payment","inner_css":"#pay","kind":"framed"},"provenance":"web","tier":"structural"}])"},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, so the message has to name the app
  // and target that failed.
  for (const Case& c : cases)
    EXPECT_EQ(ladder_text(selectors_for(c.app, c.target, c.hint)), c.ladder)
        << c.app << " " << grammar::debug_text(c.target);
}

TEST(SelectorLadder, EnrichmentsFromDriverHints) {
  trace::Step step;
  step.selectors = selectors_for("web", Target::cell("Total", "Order 1", {}), std::nullopt);
  // Only hints that have a value become keys: the empty first one leaves no trace, and the second
  // is written as row_id.
  enrich_cell_hints(step, driver::CellHints{std::nullopt, "row-7"});
  EXPECT_EQ(json::write(json::Value(step.selectors[0].payload)),
            R"({"column_text":"Total","kind":"cell","row_anchor":"Order 1","row_id":"row-7"})");
  enrich_scope_hints(step, driver::ScopeHints{"c1", false});  // no scoped rung: unchanged
  EXPECT_FALSE(step.selectors[0].payload.contains("container_id"));

  // The a11y rung goes in at the front with full confidence, and the structural rung moves from 0
  // to 1. The empty last hint adds no key.
  enrich_a11y_hint(step, driver::A11yHints{"cell", "42.00", "row", std::nullopt});
  ASSERT_EQ(step.selectors.size(), 2u);
  EXPECT_EQ(step.selectors[0].tier, trace::SelectorTier::A11y);
  EXPECT_EQ(step.selectors[0].confidence, 1.0);
  EXPECT_EQ(json::write(json::Value(step.selectors[0].payload)),
            R"({"ancestor_role":"row","name":"42.00","role":"cell"})");
  EXPECT_EQ(step.selectors[1].tier, trace::SelectorTier::Structural);

  // The rule the text matched by goes on the text rungs only.
  trace::Step text;
  text.selectors = selectors_for("web", Target::nth(2, Target::text("Save")), std::nullopt);
  // Adding the a11y rung first puts a rung without text at position 0, so the text match has to
  // pick its rungs by tier and not simply take the first.
  enrich_a11y_hint(text, driver::A11yHints{"button", "Save", std::nullopt, std::nullopt});
  enrich_text_match(text, trace::TextMatch::Exact);
  ASSERT_EQ(text.selectors.size(), 2u);
  EXPECT_EQ(json::write(json::Value(text.selectors[0].payload)), R"({"name":"Save","role":"button"})");
  EXPECT_EQ(json::write(json::Value(text.selectors[1].payload)), R"({"match":"exact","nth":2,"text":"Save"})");
  // A second call replaces the earlier match value, so the last rule set is the one the trace
  // holds.
  enrich_text_match(text, trace::TextMatch::CaseFoldedPrefix);
  EXPECT_EQ(text.selectors[1].payload.at("match"), json::Value("case_folded_prefix"));

  trace::Step scoped;
  scoped.selectors =
      selectors_for("web", Target::scoped("item", "Alice", {}, Target::text("Edit")), std::nullopt);
  // The rung is a scoped one this time, but with no id in the hints there is still nothing to
  // write.
  enrich_scope_hints(scoped, driver::ScopeHints{std::nullopt, false});
  EXPECT_FALSE(scoped.selectors[0].payload.contains("container_id"));
  enrich_scope_hints(scoped, driver::ScopeHints{"user-1", false});
  EXPECT_EQ(scoped.selectors[0].payload.at("container_id"), json::Value("user-1"));
}

// Rungs holding a secret anywhere in their payload go; references to rungs
// follow the rungs that move up, and one to a rung that went points at the
// top.
TEST(SelectorLadder, SecretRungsAreLeftOutAndReferencesFollow) {
  // Provenance and confidence are the same for all rungs, so tier and payload alone tell them
  // apart.
  auto rung = [](trace::SelectorTier tier, json::Object payload) {
    return trace::Selector{tier, trace::Adapter::Web, 1.0, std::move(payload)};
  };
  trace::Step s;
  s.id = "s0001";
  // Rungs 0 and 2 hold the secret, the latter inside an array, so the search has to go into nested
  // values. Rungs 1 and 3 remain and become 0 and 1.
  s.selectors = {
      rung(trace::SelectorTier::A11y, {{"role", "button"}, {"name", "Hi tok-9"}}),
      rung(trace::SelectorTier::NativeId, {{"css", "#go"}}),
      rung(trace::SelectorTier::Structural, {{"kind", "scoped"}, {"anchor_also", json::Array{"x", "tok-9!"}}}),
      rung(trace::SelectorTier::TextAnchor, {{"text", "Go"}}),
  };
  // The three references cover the different outcomes: 3 follows its rung to 1, the pre wait's 2
  // named a dropped rung and falls back to 0, and the post wait's 1 follows its rung to 0.
  s.action = trace::Action::assert_(trace::assertion::ElementState{json::Value(json::Object{}), 3});
  s.sync.pre.push_back(trace::condition::ElementExists{100, 2});
  s.sync.post.push_back(trace::condition::ElementExists{100, 1});
  // Looks for the secret as part of a text, since both payloads wrap it in other characters.
  auto secret = [](std::string_view t) { return t.find("tok-9") != std::string_view::npos; };
  EXPECT_EQ(drop_secret_rungs(s, secret), 2u);
  EXPECT_EQ(ladder_text(s.selectors),
            R"([{"confidence":1.0,"payload":{"css":"#go"},"provenance":"web","tier":"native_id"},)"
            R"({"confidence":1.0,"payload":{"text":"Go"},"provenance":"web","tier":"text_anchor"}])");
  EXPECT_EQ(std::get<trace::assertion::ElementState>(*s.action.assertion()).selector_ref, 1u);
  EXPECT_EQ(std::get<trace::condition::ElementExists>(s.sync.pre[0]).selector_ref, 0u);
  EXPECT_EQ(std::get<trace::condition::ElementExists>(s.sync.post[0]).selector_ref, 0u);
  // The return value counts the rungs dropped by this call, here the two left over. No rung is
  // spared to keep the ladder from running empty.
  EXPECT_EQ(drop_secret_rungs(s, [](std::string_view) { return true; }), 2u);
  EXPECT_TRUE(s.selectors.empty());
}

TEST(SelectorLadder, DriverQueries) {
  // No element means no query. That also holds for an nth around a surface, for navigation, and
  // for a scroll without a target.
  EXPECT_EQ(target_selector(Target::surface()), std::nullopt);
  EXPECT_EQ(target_selector(Target::nth(2, Target::surface())), std::nullopt);
  EXPECT_EQ(action_selector(grammar::action::Navigate{"/x"}), std::nullopt);
  EXPECT_EQ(action_selector(grammar::action::Scroll{std::nullopt, grammar::ScrollTo{}}),
            std::nullopt);

  auto framed = target_selector(Target::framed("Payment", Target::css("#pay")));
  ASSERT_TRUE(framed);
  driver::UiaSelector only_frame;
  only_frame.frame = driver::FrameQuery{"Payment", "#pay", std::nullopt, std::nullopt};
  // Comparing the whole selector shows that "#pay" sits inside the frame query and that the
  // top-level fields stay unset.
  EXPECT_EQ(*framed, only_frame);

  auto nth = target_selector(Target::nth(3, Target::text("Row")));
  ASSERT_TRUE(nth);
  // A text target is passed to the driver as the element's name, with the position beside it.
  EXPECT_EQ(nth->name, "Row");
  EXPECT_EQ(nth->nth, 3u);

  auto scoped = target_selector(Target::scoped("item", "Alice", {"x"}, Target::automation_id("e")));
  ASSERT_TRUE(scoped && scoped->scope);
  // The inner automation id moves into the scope. If it were set at the top level as well, the
  // query would carry it twice, so those fields must be empty.
  EXPECT_EQ(scoped->scope->inner_id, "e");
  EXPECT_EQ(scoped->scope->anchor_also, std::vector<std::string>{"x"});
  EXPECT_FALSE(scoped->css || scoped->name || scoped->automation_id);

  // A drag has two targets but yields one query, and it is the first target's.
  grammar::action::Drag drag{Target::css("#a"), "", Target::css("#b"), ""};
  EXPECT_EQ(action_selector(drag)->css, "#a");
}

}  // namespace
}  // namespace vs::recorder
