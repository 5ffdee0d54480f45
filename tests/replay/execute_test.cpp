/*
 * Exercises execute_step one recorded step at a time against a scripted driver that keeps a log of
 * its calls. A case sets up elements, queued failures or captures, runs the step, then compares
 * the outcome's failure text, selector tier and degraded flag, often with the logged calls as
 * well. Two channels of failure are kept apart throughout: an outcome that carries a failure,
 * where the result itself is ok, and an error result, which ends the run. StepRun holds the state
 * that steps of one run share, so tests that execute several steps on it depend on their order.
 * Texts are mostly compared word for word, so a changed message in the executor shows up here.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "base/env.h"
#include "driver/basic_drivers.h"
#include "evidence/frame_recorder.h"
#include "replay/steps.h"
#include "step_fixture.h"
#include "support/http_server.h"
#include "trace/leak_scan.h"

namespace vs::replay {
namespace {

using driver::DriverError;
using driver::GateCode;
using test_support::ScriptedDialog;
using testing::condition;
using testing::gate;
using testing::css_rung;
using testing::rung;
using testing::Scripted;
using testing::step;
using trace::SelectorTier;

// One run's state around a scripted driver.
struct StepRun {
  // The script behind this member holds the elements, the queued failures and the call log;
  // `t.driver` is what the executor sees. Elements have to be added and failures queued before
  // exec, since the step runs to its end inside that call.
  Scripted t;
  std::string app_url = "https://shop.test/app/home";
  VisualPaths visual{Path("/nonexistent/baselines"), Path("/nonexistent/run")};
  // Steps write here, and the tests both preset it and read it back. It outlives a single exec,
  // which lets a test check that a failing capture leaves the value of an earlier one in place.
  trace::CaptureMap captures;
  trace::Corpus corpus;
  // Collects the secret values that steps resolve, and failure texts are masked against it.
  // Because it belongs to the run and not to one step, a value resolved by one step is still
  // masked in the failure of a later one.
  trace::SecretSet secrets;

  // The context is built anew for each call but works on this object's members, so captures and
  // secrets carry over from step to step. The initializer is positional: a field added to
  // StepContext has to be matched here and in the test that builds its context by hand.
  Result<StepOutcome, ReplayError> exec(const trace::Step& s, evidence::FrameRecorder* recorder = nullptr) {
    StepContext ctx{t.driver, app_url, visual, captures, corpus, recorder, secrets};
    return execute_step(ctx, s);
  }
  // The calls that act on the application: the log without existence
  // probes, gates, visibility and hit-test reads and dialog takers.
  std::vector<std::string> actions() const {
    // Names are matched whole, so a driver call missing from this set counts as an action. That is
    // why `fingerprint` shows up in the typing expectations. If the executor gains a new read-only
    // probe, it belongs here, or the exact call lists in the tests below stop matching.
    static const std::set<std::string> quiet = {"element_exists",        "actionability_gate",
                                                "typing_gate",           "take_unexpected_dialog",
                                                "take_fired_dialog",     "occluding_element",
                                                "element_visible",       "element_receives_events"};
    std::vector<std::string> out;
    for (const auto& line : t.script->log) {
      // The operation's name is what stands before the parenthesis: "invoke(css=#el)" is looked up
      // as "invoke". The whole line, arguments included, is what gets kept.
      if (!quiet.count(line.substr(0, line.find('(')))) out.push_back(line);
    }
    return out;
  }
};

using Lines = std::vector<std::string>;

// Passing steps: each action kind and the driver calls it makes.
TEST(ExecuteStep, ActionKindsOnAnElement) {
  struct Case {
    const char* action;
    // The full expected list in order, quiet probes left out. Because it is compared as a whole,
    // an extra call fails the case just as a missing one does.
    Lines calls;
    bool gated;  // the actionability wait runs before the action
  };
  // Several rows pin how odd parameters are read. A click needs both percentages, so `x_pct` alone
  // becomes a plain invoke. `into_view` set to true wins over `to`, and a `to_px` of -3 is passed
  // over in favour of `to`. The number in ["a",3,"b"] is dropped, leaving a|b. A `checked` that is
  // no boolean counts as true, and an upload path reaches the driver with ${HOME} unexpanded.
  const std::vector<Case> cases = {
      {R"({"type":"click","params":{}})", {"invoke(css=#el)"}, true},
      {R"({"type":"click","params":{"x_pct":10,"y_pct":90.5}})", {"click_at(css=#el, 10, 90.5)"}, true},
      {R"({"type":"click","params":{"x_pct":10}})", {"invoke(css=#el)"}, true},
      {R"({"type":"double_click","params":{}})", {"double_click(css=#el)"}, true},
      {R"({"type":"right_click","params":{}})", {"context_click(css=#el)"}, true},
      {R"({"type":"hover","params":{}})", {"hover(css=#el)"}, true},
      {R"({"type":"scroll","params":{"into_view":true,"to":"top"}})", {"scroll(css=#el, into_view)"}, false},
      {R"({"type":"scroll","params":{"into_view":false,"to_px":300}})", {"scroll(css=#el, 300px)"}, false},
      {R"({"type":"scroll","params":{"to_px":-3,"to":"bottom"}})", {"scroll(css=#el, bottom)"}, false},
      // Typing asks what the element is: a native select chooses its option
      // without the pointer's actionability wait.
      {R"({"type":"type_text","params":{"text":"abc"}})", {"fingerprint(css=#el)", "type_text(css=#el, abc)"}, true},
      {R"({"type":"type_text","params":{"text":"new","replace":true}})",
       {"fingerprint(css=#el)", "clear_text(css=#el)", "type_text(css=#el, new)"},
       true},
      {R"({"type":"type_text","params":{"text":"","replace":true}})", {"fingerprint(css=#el)", "clear_text(css=#el)"},
       true},
      // An empty text is typed, which empties the field, as when recorded.
      {R"({"type":"type_text","params":{"text":""}})", {"fingerprint(css=#el)", "type_text(css=#el, )"}, true},
      {R"({"type":"type_text","params":{"text":"ignored","values":["a",3,"b"]}})",
       {"select_options(css=#el, a|b)"},
       true},
      // The options recording chose are chosen, and no others: not by the
      // text, not by the names.
      {R"({"type":"type_text","params":{"text":"High","chosen":[{"text":"High","value":"3"}]}})",
       {"choose_options(css=#el, 3=High)"},
       true},
      {R"({"type":"type_text","params":{"text":"R","values":["R","Bl"],)"
       R"("chosen":[{"text":"Red","value":"r"},{"text":"Blue","value":"b"}]}})",
       {"choose_options(css=#el, r=Red|b=Blue)"},
       true},
      {R"({"type":"set_checked","params":{}})", {"set_checked(css=#el, true)"}, true},
      {R"({"type":"set_checked","params":{"checked":false}})", {"set_checked(css=#el, false)"}, true},
      {R"({"type":"set_checked","params":{"checked":"no"}})", {"set_checked(css=#el, true)"}, true},
      {R"({"type":"upload","params":{"path":"${HOME}/a.pdf"}})", {"set_files(css=#el, ${HOME}/a.pdf)"}, false},
      {R"({"type":"capture","params":{"name":"total"}})", {"read_text(css=#el)"}, false},
  };
  for (const auto& c : cases) {
    // A fresh run per row keeps the log to that row's calls, which the comparison of whole call
    // lists needs.
    StepRun run;
    run.t.add_css("#el", {.text = "42 EUR"});
    auto r = run.exec(step(c.action, {css_rung("#el")}));
    // Stops the test when there is no outcome, because the checks below read through `r`. The
    // action is printed with each check, as the rows share the same lines of code.
    ASSERT_TRUE(r.ok()) << c.action << ": " << r.error().text();
    EXPECT_EQ(r->failure, std::nullopt) << c.action;
    EXPECT_FALSE(r->degraded) << c.action;
    // css_rung gives its selector the native_id tier unless a second argument names another, so a
    // hit on the sole rung reports NativeId and no degradation.
    EXPECT_EQ(r->selector_tier, SelectorTier::NativeId) << c.action;
    EXPECT_EQ(run.actions(), c.calls) << c.action;
    // The two gates are counted together because a step may wait through either one. A gated
    // action must ask exactly once in total: the element has no gate scripted against it, so the
    // first answer lets the action through. Scroll, upload and capture must not ask at all.
    EXPECT_EQ(run.t.calls("actionability_gate").size() + run.t.calls("typing_gate").size(), c.gated ? 1u : 0u)
        << c.action;
    // Every passing action is followed by the unexpected-dialog check.
    EXPECT_EQ(run.t.script->log.back(), "take_unexpected_dialog()") << c.action;
  }
}

TEST(ExecuteStep, ActionKindsWithoutALadder) {
  // Sets the variable for the whole process and leaves it set. The tests that need a resolvable
  // secret use this same name and value, while those that need a missing one use
  // VS_EXEC_TEST_UNSET, so they don't depend on the order they run in.
  ASSERT_TRUE(env_set("VS_EXEC_TEST_SECRET", "pa55word").ok());
  struct Case {
    const char* action;
    Lines calls;
  };
  // The launch rows fix which parameter wins. A `reload` of true beats a `url`, but "yes" is no
  // boolean, so that row navigates. An address with its own host is passed on unchanged, and a
  // secret inside a relative address is filled in before navigation.
  const std::vector<Case> cases = {
      {R"({"type":"scroll","params":{"to":"top"}})", {"scroll(page, top)"}},
      // Focused typing resolves secrets only; a capture reference is typed
      // as written.
      {R"({"type":"type_text","params":{"text":"${captured.code}:${VS_EXEC_TEST_SECRET}"}})",
       {"type_focused(${captured.code}:pa55word)"}},
      {R"({"type":"type_text","params":{"text":""}})", {"type_focused()"}},
      // `mod` is the platform shortcut key, Ctrl here; `win` is Meta.
      {R"({"type":"press_key","params":{"key":"Enter","modifiers":["win","mod","shift"]}})",
       {"press_key(Enter, Meta+Ctrl+Shift)"}},
      {R"({"type":"launch","params":{"reload":true,"url":"/ignored"}})", {"reload()"}},
      {R"({"type":"launch","params":{"reload":"yes","url":"/orders/7"}})", {"navigate(https://shop.test/orders/7)"}},
      {R"({"type":"launch","params":{"url":"reports?u=${VS_EXEC_TEST_SECRET}"}})",
       {"navigate(https://shop.test/reports?u=pa55word)"}},
      {R"({"type":"launch","params":{"url":"https://other.test/x"}})", {"navigate(https://other.test/x)"}},
  };
  for (const auto& c : cases) {
    StepRun run;
    // The capture exists, so the first typing row shows that focused typing leaves
    // ${captured.code} alone by rule and not for want of a value.
    run.captures["code"] = "X1";
    auto r = run.exec(step(c.action));
    ASSERT_TRUE(r.ok()) << c.action << ": " << r.error().text();
    EXPECT_EQ(r->failure, std::nullopt) << c.action;
    // With no ladder there is no rung that could have matched, hence no tier to report, and
    // nothing to degrade from.
    EXPECT_EQ(r->selector_tier, std::nullopt) << c.action;
    EXPECT_FALSE(r->degraded) << c.action;
    EXPECT_EQ(run.actions(), c.calls) << c.action;
  }
}

TEST(ExecuteStep, TypedTextExpandsCapturesAndSecretsInOnePass) {
  ASSERT_TRUE(env_set("VS_EXEC_TEST_SECRET", "pa55word").ok());
  StepRun run;
  run.t.add_css("#q");
  // A captured value that itself looks like a reference stays literal.
  run.captures["code"] = "${VS_EXEC_TEST_SECRET}";
  // The text holds two references. The first becomes the captured string, which reads
  // ${VS_EXEC_TEST_SECRET}, and the second becomes pa55word. A second pass over the result, or
  // captures first and secrets afterwards, would turn both halves into the secret and leak it
  // through a page's own text.
  auto r = run.exec(
      step(R"({"type":"type_text","params":{"text":"${captured.code}/${VS_EXEC_TEST_SECRET}"}})", {css_rung("#q")}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->failure, std::nullopt);
  EXPECT_EQ(run.actions(), (Lines{"fingerprint(css=#q)", "type_text(css=#q, ${VS_EXEC_TEST_SECRET}/pa55word)"}));
}

TEST(ExecuteStep, FailureTextsNeverShowAResolvedSecret) {
  ASSERT_TRUE(env_set("VS_EXEC_TEST_SECRET", "pa55word").ok());
  StepRun run;
  run.t.add_css("#pw");
  // The driver echoes the typed value back in its complaint.
  run.t.script->fail_next("select_options", DriverError::browser("no option pa55word"));
  // This step is run for its side effect: resolving the reference puts pa55word among the run's
  // secrets. It types through type_text, so the failure queued for select_options stays waiting
  // for the next step.
  auto typed = run.exec(step(R"({"type":"type_text","params":{"text":"${VS_EXEC_TEST_SECRET}"}})", {css_rung("#pw")}));
  ASSERT_TRUE(typed.ok());
  // Here the value is written out literally, with no reference to resolve. The mask in the
  // expected text can therefore come from the previous step's secret alone, which shows that
  // masking covers whatever a driver message quotes and not just the current step's own
  // references.
  auto r = run.exec(step(R"({"type":"type_text","params":{"text":"","values":["pa55word"]}})", {css_rung("#pw")}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->failure, "browser driver failed: no option <masked>");
}

// What a failure reports travels with it: a missing secret by name,
// everything else plain (a surface that cannot run agent steps included).
TEST(ExecuteStep, FailuresCarryTheirCause) {
  // Makes sure the name is absent even if the surrounding environment happens to define it; the
  // expected causes depend on the lookup failing.
  ASSERT_TRUE(env_unset("VS_EXEC_TEST_UNSET").ok());
  using report::DetailCause;
  const DetailCause missing = DetailCause::missing_secret("VS_EXEC_TEST_UNSET");
  // The missing secret is met in three places: an address, a typed text and the reply to a
  // declared dialog. Each must yield the same cause with the variable's bare name. A capture that
  // was never stored is a fault of the flow and not of the environment, so it stays plain.
  const std::vector<std::pair<std::string, DetailCause>> cases = {
      {R"({"type":"launch","params":{"url":"/x/${VS_EXEC_TEST_UNSET}"}})", missing},
      {R"({"type":"type_text","params":{"text":"a ${VS_EXEC_TEST_UNSET}"}})", missing},
      {R"({"type":"click","params":{"dialog":{"disposition":"accept","reply":"${VS_EXEC_TEST_UNSET}"}}})", missing},
      {R"({"type":"type_text","params":{"text":"${captured.order}"}})", DetailCause::plain()},
      {R"({"type":"launch","params":{}})", DetailCause::plain()},
      {R"({"type":"agent_run","params":{"steps":[],"cassette":null}})", DetailCause::plain()},
  };
  for (const auto& [action, cause] : cases) {
    StepRun run;
    run.t.add_css("#el");
    auto r = run.exec(step(action, {css_rung("#el")}));
    ASSERT_TRUE(r.ok()) << action << ": " << r.error().text();
    ASSERT_TRUE(r->failure.has_value()) << action;
    // The cause is compared apart from the text, so a reader of results can react to a missing
    // secret without parsing the message.
    EXPECT_EQ(r->cause, cause) << action << ": " << *r->failure;
  }
}

// An agent segment's failure keeps its class: a check the segment could
// not certify is a capability error of the control, any other failure a
// plain one, whatever words it quotes.
TEST(ExecuteStep, AnAgentSegmentFailureKeepsItsClass) {
  using report::DetailCause;
  DriverError uncertified = DriverError::element_query(
      "agent surface helper: egress containment is not enforced on this platform/driver (x); assert_no_egress "
      "cannot certify");
  // The flag decides the class, not the message. The first case below quotes "policy not enforced"
  // in its text but leaves the flag alone, and must come out plain; this one sets the flag and
  // must come out as cannot_certify.
  uncertified.cannot_certify = true;
  const std::vector<std::pair<DriverError, DetailCause>> cases = {
      {DriverError::element_query("agent surface helper: reply does not contain `policy not enforced`"),
       DetailCause::plain()},
      {uncertified, DetailCause::cannot_certify()},
  };
  for (const auto& [error, cause] : cases) {
    StepRun run;
    // The result is set although the segment is made to fail, so the failure reported is the
    // queued error and not a refusal by a surface without agent support.
    run.t.script->agent_result = json::Value::array();
    run.t.script->fail_next("agent_segment", error);
    auto r = run.exec(step(R"({"type":"agent_run","params":{"steps":[],"cassette":{}}})"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The error's text has to arrive unaltered, since the class travels in the cause and needs no
    // wording added to the message.
    EXPECT_EQ(r->failure, error.text());
    EXPECT_EQ(r->cause, cause) << error.text();
  }
}

TEST(ExecuteStep, StepFailuresWithTheirTexts) {
  ASSERT_TRUE(env_unset("VS_EXEC_TEST_UNSET").ok());
  struct Case {
    const char* action;
    // Separates steps that fail while looking for a target from those that fail for another
    // reason. An empty ladder makes click and capture report that no rung resolved, even though
    // #el is on the page.
    bool ladder;  // the step carries a ladder whose rung finds #el
    const char* failure;
  };
  // Values of the wrong type are treated as if they were absent. A `url` of 42 gives the same text
  // as no `url`, and a capture name of 7 the same as no name. The scroll row carries three
  // unusable values at once: an unknown edge, a string for `into_view` and a fraction for `to_px`.
  // None of them is rounded or guessed at, so the step fails.
  const std::vector<Case> cases = {
      {R"({"type":"focus_window","params":{}})", false, "action not supported in this slice: FocusWindow({})"},
      {R"({"type":"wait","params":{}})", true, "action not supported in this slice: Wait({})"},
      {R"({"type":"launch","params":{}})", false, "launch step without url or reload"},
      {R"({"type":"launch","params":{"url":42}})", false, "launch step without url or reload"},
      {R"({"type":"launch","params":{"url":"/x/${VS_EXEC_TEST_UNSET}"}})", false,
       "secret ${VS_EXEC_TEST_UNSET} is not set in the environment"},
      {R"({"type":"type_text","params":{"text":"${VS_EXEC_TEST_UNSET}"}})", false,
       "secret ${VS_EXEC_TEST_UNSET} is not set in the environment"},
      {R"({"type":"type_text","params":{"text":"${captured.order}"}})", true,
       "capture 'order' was never remembered (no captures in scope)"},
      {R"({"type":"scroll","params":{"to":"middle","into_view":"yes","to_px":1.5}})", true,
       "scroll step has neither `to` nor `into_view`"},
      {R"({"type":"capture_download","params":{"name":7}})", false, "capture-download step has no name"},
      {R"({"type":"click","params":{}})", false, "no selector rung resolved to a live element"},
      {R"({"type":"capture","params":{"name":"x"}})", false, "no selector rung resolved to a live element"},
      {R"({"type":"agent_run","params":{"steps":[],"cassette":null}})", false,
       "UIA query failed: This surface cannot run agent steps"},
  };
  for (const auto& c : cases) {
    StepRun run;
    run.t.add_css("#el");
    auto r = run.exec(
        step(c.action, c.ladder ? std::vector<trace::Selector>{css_rung("#el")} : std::vector<trace::Selector>{}));
    // These are failures of the step, not of the run: the result is ok and the reason sits in the
    // outcome. An error result here would mean the executor had given up on the whole run.
    ASSERT_TRUE(r.ok()) << c.action << ": " << r.error().text();
    EXPECT_EQ(r->failure, c.failure) << c.action;
    // A failed action is not followed by the unexpected-dialog check.
    EXPECT_TRUE(run.t.calls("take_unexpected_dialog").empty()) << c.action;
  }
}

TEST(ExecuteStep, FailuresAfterTheLadderKeepItsTier) {
  struct Case {
    const char* action;
    const char* failure;
  };
  // Both steps find their target first and fail afterwards, on their own parameters. That order is
  // what lets the outcome say which rung matched even though no action took place.
  const std::vector<Case> cases = {
      {R"({"type":"capture","params":{"count":true}})", "capture step has no name"},
      // A dialog declaration that does not read fails the step instead of
      // letting the click run unarmed.
      {R"({"type":"click","params":{"dialog":{"disposition":"accept","colour":"red"}}})",
       "invalid dialog declaration: "},
  };
  for (const auto& c : cases) {
    StepRun run;
    run.t.add_css("#el");
    // The first rung has no element behind it, so the second one carries the step. This makes both
    // the Structural tier and the degraded flag visible; with a single matching rung a lost flag
    // would go unnoticed.
    auto r = run.exec(step(c.action, {css_rung("#gone"), css_rung("#el", "structural")}));
    ASSERT_TRUE(r.ok()) << c.action;
    ASSERT_TRUE(r->failure.has_value()) << c.action;
    // A rfind from position 0 that returns 0 means "starts with". Just the beginning is compared
    // because the dialog case goes on with the reason the declaration did not read.
    EXPECT_EQ(r->failure->rfind(c.failure, 0), 0u) << *r->failure;
    EXPECT_TRUE(r->degraded) << c.action;
    EXPECT_EQ(r->selector_tier, SelectorTier::Structural) << c.action;
    // Checks that the declaration is read before the click. Reading it afterwards would leave a
    // real dialog open with nobody ready to answer it.
    EXPECT_TRUE(run.t.calls("invoke").empty()) << c.action;
  }
}

TEST(ExecuteStep, FallbackRungMarksTheStepDegraded) {
  StepRun run;
  run.t.add_css("#save");
  // The tier reported is that of the rung that matched, not of the first in the ladder. The second
  // rung is a text_anchor whose payload is a css selector, so the driver call reads css=#save
  // while the tier is TextAnchor.
  auto r = run.exec(step(R"({"type":"click","params":{}})", {rung("native_id", R"({"automation_id":"save-old"})"),
                                                             rung("text_anchor", R"({"css":"#save"})")}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->failure, std::nullopt);
  EXPECT_TRUE(r->degraded);
  EXPECT_EQ(r->selector_tier, SelectorTier::TextAnchor);
  EXPECT_EQ(run.actions(), (Lines{"invoke(css=#save)"}));
}

TEST(ExecuteStep, FailedPreconditionStopsBeforeTheAction) {
  StepRun run;
  run.t.add_css("#save");
  // The precondition watches the first rung, which is gone, though the
  // ladder would have matched through the second.
  auto r = run.exec(step(R"({"type":"click","params":{}})", {css_rung("#old"), css_rung("#save")},
                         R"({"pre":[{"kind":"element_exists","timeout_ms":0,"selector_ref":0}],"post":[]})"));
  ASSERT_TRUE(r.ok());
  // A timeout of 0 makes the check a single look without waiting, and the number is repeated in
  // the text.
  EXPECT_EQ(r->failure, "precondition failed: element did not appear within 0ms");
  EXPECT_FALSE(r->degraded);
  // Preconditions run before the ladder is resolved, so no rung has matched yet and the outcome
  // has neither a tier nor a degradation.
  EXPECT_EQ(r->selector_tier, std::nullopt);
  EXPECT_TRUE(run.actions().empty());
}

TEST(ExecuteStep, FailedPostconditionKeepsTheTier) {
  StepRun run;
  run.t.add_css("#save");
  // The #toast rung is in the ladder so that the postcondition can point at it by index. The click
  // is satisfied by the first rung, so the step is not degraded although the second rung has no
  // element.
  auto r = run.exec(step(R"({"type":"click","params":{}})", {css_rung("#save"), css_rung("#toast")},
                         R"({"pre":[],"post":[{"kind":"element_exists","timeout_ms":0,"selector_ref":1}]})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->failure, "postcondition failed: element did not appear within 0ms");
  EXPECT_FALSE(r->degraded);
  EXPECT_EQ(r->selector_tier, SelectorTier::NativeId);
  // The click has really happened by the time the postcondition fails. A caller that repeats such
  // a step would click again.
  EXPECT_EQ(run.actions(), (Lines{"invoke(css=#save)"}));
}

TEST(ExecuteStep, FailureKindTellsAMissingTarget) {
  // The failure hints look for near misses only when the target was
  // missing; a text that merely says "not found" is not such a failure.
  struct Case {
    const char* name;
    const char* action;
    std::vector<trace::Selector> ladder;
    const char* sync;
    FailureKind kind;
  };
  const char* no_sync = R"({"pre":[],"post":[]})";
  // The middle pair shares one assertion and differs in the ladder alone: with #save the element
  // is not there to be read, with #el it is read and holds the wrong value. The last row may
  // surprise: a click whose ladder resolves to nothing counts as Other, so TargetMissing stands
  // for checks that waited for an element, not for each case of an absent one.
  const std::vector<Case> cases = {
      {"precondition", R"({"type":"click","params":{}})", {css_rung("#save")},
       R"({"pre":[{"kind":"element_exists","timeout_ms":0}],"post":[]})", FailureKind::TargetMissing},
      {"postcondition", R"({"type":"click","params":{}})", {css_rung("#el"), css_rung("#toast")},
       R"({"pre":[],"post":[{"kind":"element_exists","timeout_ms":0,"selector_ref":1}]})", FailureKind::TargetMissing},
      {"element never read",
       R"({"type":"assert","params":{"kind":"element_state","expect":{"value_equals":"Paid","timeout_ms":0}}})",
       {css_rung("#save")}, no_sync, FailureKind::TargetMissing},
      {"element read", R"({"type":"assert","params":{"kind":"element_state","expect":{"value_equals":"Paid","timeout_ms":0}}})",
       {css_rung("#el")}, no_sync, FailureKind::Other},
      {"no rung resolved", R"({"type":"click","params":{}})", {css_rung("#save")}, no_sync, FailureKind::Other},
  };
  for (const auto& c : cases) {
    StepRun run;
    // The page's own text contains "not found". The assertion that reads it must still be classed
    // as Other, which rules out deciding the kind by searching the message.
    run.t.add_css("#el", {.text = "order not found"});
    auto r = run.exec(step(c.action, c.ladder, c.sync));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    ASSERT_TRUE(r->failure.has_value()) << c.name;
    EXPECT_EQ(r->failure_kind, c.kind) << c.name << ": " << *r->failure;
  }
}

TEST(ExecuteStep, ActionabilityTimeoutComesFromTheFirstPresencePrecondition) {
  StepRun run;
  run.t.add_css("#save", {.gates = {gate(GateCode::Disabled, "disabled")}});
  auto r = run.exec(step(R"({"type":"click","params":{}})", {css_rung("#save")},
                         R"({"pre":[{"kind":"visual_stable","timeout_ms":9000},)"
                         R"({"kind":"element_exists","timeout_ms":300},)"
                         R"({"kind":"element_exists","timeout_ms":5000}],"post":[]})"));
  ASSERT_TRUE(r.ok());
  // The three timeouts differ so that the text tells which was taken. The 9000 belongs to a
  // condition that is not about presence and is skipped, 300 is the first element_exists, and the
  // later 5000 is not considered. Taking the maximum or the last one would change the number here.
  EXPECT_EQ(r->failure, "element exists but is disabled after 300ms");
  EXPECT_EQ(r->selector_tier, SelectorTier::NativeId);
  EXPECT_TRUE(run.actions().empty());
}

TEST(ExecuteStep, UnexpectedDialogFailsThePassingStepAndSkipsPostconditions) {
  StepRun run;
  // The dialog is tied to the click, so it opens during the action and is found by the check that
  // follows it. The step did not declare it, which is what makes it unexpected.
  run.t.add_css("#save").on_click.dialog = ScriptedDialog{"alert", "Saved!"};
  auto r = run.exec(step(R"({"type":"click","params":{}})", {css_rung("#save")},
                         R"({"pre":[],"post":[{"kind":"element_exists","timeout_ms":5000,"selector_ref":0}]})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->failure, "an unexpected dialog opened: Saved!");
  EXPECT_EQ(r->selector_tier, SelectorTier::NativeId);
  // The postcondition would have passed, as #save is still there. That the log ends with the
  // dialog check shows it was never probed: no element_exists call comes after.
  EXPECT_EQ(run.t.script->log.back(), "take_unexpected_dialog()");
}

TEST(ExecuteStep, DeclaredDialogIsArmedAndVerified) {
  StepRun run;
  run.t.add_css("#delete").on_click.dialog = ScriptedDialog{"confirm", "Delete order 7?"};
  // The declared message need not be the whole text: "order 7" is found inside "Delete order 7?".
  auto ok = run.exec(step(R"({"type":"click","params":{"dialog":{"disposition":"accept","message":"order 7"}}})",
                          {css_rung("#delete")}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->failure, std::nullopt);
  // Arming must come before the click, because the dialog opens while the click is under way and
  // has to be answered then. The fixed order in this list guards that.
  EXPECT_EQ(run.actions(), (Lines{"arm_dialog(accept)", "invoke(css=#delete)"}));

  // A separate run with an element that opens nothing. The hover itself succeeds, so the failure
  // comes from the check after the action: a declared dialog is a requirement, not a permission.
  StepRun quiet;
  quiet.t.add_css("#hover-me");
  auto missing =
      quiet.exec(step(R"({"type":"hover","params":{"dialog":{"disposition":"dismiss"}}})", {css_rung("#hover-me")}));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->failure, "the declared dialog did not open");
}

TEST(ExecuteStep, Drag) {
  struct Case {
    const char* what;
    std::vector<trace::Selector> source;
    const char* params;
    std::optional<std::string> failure;
    bool degraded;
  };
  // In the first row both ladders begin with a rung that has no element, so source and target are
  // each found by their second. A drop ladder that does not parse gives the same text as a missing
  // one. When neither end can be found, the source is the one reported, which shows it is resolved
  // first.
  const std::vector<Case> cases = {
      {"both found",
       {css_rung("#gone"), css_rung("#card", "structural")},
       R"({"onto":[{"tier":"native_id","provenance":"web","payload":{"css":"#gone"}},)"
       R"({"tier":"a11y","provenance":"web","payload":{"name":"Done"}}]})",
       std::nullopt,
       true},
      {"no onto", {css_rung("#card", "structural")}, "{}", "no selector rung resolved the drop target", false},
      {"onto not a ladder",
       {css_rung("#card", "structural")},
       R"({"onto":[{"tier":"bogus"}]})",
       "no selector rung resolved the drop target",
       false},
      {"neither", {css_rung("#gone")}, "{}", "no selector rung resolved the drag source", false},
  };
  for (const auto& c : cases) {
    StepRun run;
    run.t.add_css("#card");
    // The drop target is found by name and not by css, so the logged call drag(css=#card,
    // name=Done) tells the two ends apart.
    run.t.script->add(driver::UiaSelector::by_name("Done"));
    auto r = run.exec(step(std::string(R"({"type":"drag","params":)") + c.params + "}", c.source));
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(r->failure, c.failure) << c.what;
    EXPECT_EQ(r->degraded, c.degraded) << c.what;
    // Picks the expected tier from the wording of the expected failure. With no source there is no
    // rung to report; a missing target leaves the source's tier in place, since the tier of a drag
    // is that of its source. A new row whose failure mentions "source" falls into the first
    // branch.
    if (c.failure && std::string(*c.failure).find("source") != std::string::npos) {
      EXPECT_EQ(r->selector_tier, std::nullopt) << c.what;
    } else {
      EXPECT_EQ(r->selector_tier, SelectorTier::Structural) << c.what;
    }
    if (!c.failure) {
      EXPECT_EQ(run.actions(), (Lines{"drag(css=#card, name=Done)"})) << c.what;
    }
  }
}

TEST(ExecuteStep, DragWaitsForBothAndReportsTheSource) {
  StepRun run;
  // Both ends are blocked, for different reasons, so the text shows whose reason is reported:
  // "disabled" is the source's, "unstable" the target's.
  run.t.add_css("#card", {.gates = {gate(GateCode::Disabled, "disabled")}});
  run.t.add_css("#lane", {.gates = {gate(GateCode::Unstable, "unstable")}});
  auto r = run.exec(
      step(R"({"type":"drag","params":{"onto":[{"tier":"native_id","provenance":"web","payload":{"css":"#lane"}}]}})",
           {css_rung("#card")}, R"({"pre":[{"kind":"element_exists","timeout_ms":0}],"post":[]})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->failure, "element exists but is disabled after 0ms");
  // With a timeout of 0 each end is asked once. The target's gate is read even though the source
  // has already been found wanting, so the wait covers both ends together.
  EXPECT_EQ(run.t.calls("actionability_gate"),
            (Lines{"actionability_gate(css=#card)", "actionability_gate(css=#lane)"}));

  StepRun failing;
  failing.t.add_css("#card");
  failing.t.add_css("#lane");
  // A drag that the driver refuses fails the step and lets the run go on, unlike a click, where a
  // failing invoke ends it.
  failing.t.script->fail_next("drag", DriverError::input_injection("mouse stuck"));
  auto f = failing.exec(
      step(R"({"type":"drag","params":{"onto":[{"tier":"native_id","provenance":"web","payload":{"css":"#lane"}}]}})",
           {css_rung("#card")}));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->failure, "input injection failed: mouse stuck");
}

// A caption whose first match is hidden and whose second is covered: the
// failure says which ordinal reaches the one a click would reach.
TEST(ExecuteStep, AHiddenFirstMatchNamesTheOrdinalOfAVisibleOne) {
  StepRun run;
  const auto yes = driver::UiaSelector::by_name("Yes");
  // Matches are numbered in the order they are added. This first one is what the step resolves to,
  // and its gate supplies the reason quoted in the failure.
  run.t.script->add(yes, {.visible = false,
                          .gates = {gate(GateCode::NotRendered, "not rendered (target has no box during redraw)")}});
  run.t.script->add(yes, {.receives_events = false});
  run.t.script->add(yes, {.receives_events = true});
  auto r = run.exec(step(R"({"type":"click","params":{}})", {rung("text_anchor", R"({"text":"Yes"})")},
                         R"({"pre":[{"kind":"element_exists","timeout_ms":0}],"post":[]})"));
  ASSERT_TRUE(r.ok());
  // The ordinal is found by going past the first match, which is not visible, and the second,
  // which is visible but does not receive events. The third is both, hence "3rd". Naming the
  // second would send the author to an element that a click cannot reach.
  EXPECT_EQ(r->failure,
            "element exists but is not rendered (target has no box during redraw) after 0ms — a visible \"Yes\" is "
            "the 3rd match: write the 3rd \"Yes\"");
  // The third match is suggested, not used: the executor does not switch to another element on its
  // own.
  EXPECT_TRUE(run.t.calls("invoke").empty());
}

TEST(ExecuteStep, DriverFailuresEitherFailTheStepOrEndTheRun) {
  struct Case {
    const char* action;
    bool ladder;
    const char* op;  // the operation that fails
    // True when execute_step must return an error, false when it must return an outcome with a
    // failure text.
    bool run_error;
  };
  // The same operation can fall on either side. Scrolling the page ends the run when it fails, but
  // scrolling an element fails just the step. Choosing options, setting a check box, waiting for a
  // download and agent segments fail the step too, while pointer, keyboard, navigation and text
  // operations end the run, as do the existence and gate reads. A new action kind needs a
  // deliberate choice and a row here.
  const std::vector<Case> cases = {
      {R"({"type":"click","params":{}})", true, "invoke", true},
      {R"({"type":"click","params":{"x_pct":1,"y_pct":2}})", true, "click_at", true},
      {R"({"type":"hover","params":{}})", true, "hover", true},
      {R"({"type":"click","params":{}})", true, "element_exists", true},
      {R"({"type":"click","params":{}})", true, "actionability_gate", true},
      {R"({"type":"launch","params":{"reload":true}})", false, "reload", true},
      {R"({"type":"launch","params":{"url":"/x"}})", false, "navigate", true},
      {R"({"type":"scroll","params":{"to":"top"}})", false, "scroll", true},
      {R"({"type":"scroll","params":{"to":"top"}})", true, "scroll", false},
      {R"({"type":"type_text","params":{"text":"a"}})", false, "type_focused", true},
      {R"({"type":"type_text","params":{"text":"a"}})", true, "type_text", true},
      {R"({"type":"type_text","params":{"text":"a","replace":true}})", true, "clear_text", true},
      {R"({"type":"type_text","params":{"text":"a","values":["a"]}})", true, "select_options", false},
      {R"({"type":"type_text","params":{"text":"a","chosen":[{"text":"a","value":"1"}]}})", true, "choose_options", false},
      {R"({"type":"capture","params":{"name":"n"}})", true, "read_text", true},
      {R"({"type":"capture_download","params":{"name":"n"}})", false, "wait_for_download", false},
      {R"({"type":"set_checked","params":{}})", true, "set_checked", false},
      {R"({"type":"press_key","params":{"key":"Tab"}})", false, "press_key", true},
      {R"({"type":"upload","params":{"path":"/tmp/a"}})", true, "set_files", true},
      {R"({"type":"agent_run","params":{"steps":[],"cassette":{}}})", false, "agent_segment", false},
  };
  for (const auto& c : cases) {
    StepRun run;
    run.t.add_css("#el");
    run.t.script->agent_result = json::Value::array();
    // One and the same error is queued for each operation, so the difference in result comes from
    // how the executor treats the operation and not from the kind of error.
    run.t.script->fail_next(c.op, DriverError::browser("boom"));
    auto r = run.exec(
        step(c.action, c.ladder ? std::vector<trace::Selector>{css_rung("#el")} : std::vector<trace::Selector>{}));
    if (c.run_error) {
      ASSERT_FALSE(r.ok()) << c.action << " " << c.op;
      // The run error puts "driver error: " in front of the driver's text, whereas the step
      // failure below carries that text as it is.
      EXPECT_EQ(r.error().text(), "driver error: browser driver failed: boom") << c.action << " " << c.op;
    } else {
      ASSERT_TRUE(r.ok()) << c.action << " " << c.op;
      EXPECT_EQ(r->failure, "browser driver failed: boom") << c.action << " " << c.op;
    }
  }
}

TEST(ExecuteStep, RefusalsOfTheNoOpDriver) {
  driver::NoOpDriver noop;
  std::string app_url;
  VisualPaths visual;
  trace::CaptureMap captures;
  trace::Corpus corpus;
  trace::SecretSet secrets;
  // Built by hand because StepRun is bound to the scripted driver. No recorder is given, and the
  // steps below need neither the empty address nor the default paths.
  StepContext ctx{noop, app_url, visual, captures, corpus, nullptr, secrets};

  auto keys = execute_step(ctx, step(R"({"type":"press_key","params":{"key":"Enter"}})"));
  ASSERT_FALSE(keys.ok());
  // A refusal travels the same way as a real failure of that operation: press_key ends the run,
  // and the download further down fails its step.
  EXPECT_EQ(keys.error().text(), "driver error: UIA query failed: press_key is not supported by this driver");

  auto click = execute_step(ctx, step(R"({"type":"click","params":{}})", {css_rung("#save")}));
  ASSERT_TRUE(click.ok());
  // The refusal does not surface here. The ladder simply finds nothing on this driver, so the
  // click ends as a step whose target is missing.
  EXPECT_EQ(click->failure, "no selector rung resolved to a live element");

  auto download = execute_step(ctx, step(R"({"type":"capture_download","params":{"name":"f"}})"));
  ASSERT_TRUE(download.ok());
  EXPECT_EQ(download->failure,
            "UIA query failed: waiting for a download is not supported by this driver (web flows only)");
}

TEST(ExecuteStep, CaptureStoresTextAndCounts) {
  StepRun run;
  // The blanks at both ends are part of the test: the capture must store the text as read, without
  // trimming it or reading it as a number.
  run.t.add_css("#total", {.text = "  1,234.50 EUR "});
  // Adding the same selector again adds a further match. Three stay under the limit of 50 and
  // sixty go over it, so both sides of the limit are covered.
  for (int i = 0; i < 3; ++i) run.t.add_css("li.three");
  for (int i = 0; i < 60; ++i) run.t.add_css("li.many");
  // The first match is absent and the second present, which makes nth 2 resolve while a count from
  // the first match finds nothing. The step thus gets past its ladder and fails in the counting
  // itself.
  run.t.add_css("li.none", {.present = false});
  run.t.add_css("li.none");

  auto text = run.exec(step(R"({"type":"capture","params":{"name":"total"}})", {css_rung("#total")}));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->failure, std::nullopt);
  EXPECT_EQ(run.captures["total"], "  1,234.50 EUR ");

  auto three = run.exec(step(R"({"type":"capture","params":{"name":"rows","count":true}})", {css_rung("li.three")}));
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(three->failure, std::nullopt);
  EXPECT_EQ(run.captures["rows"], "3");

  // More matches than a count may record fail instead of storing the cap.
  auto many = run.exec(step(R"({"type":"capture","params":{"name":"rows","count":true}})", {css_rung("li.many")}));
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(many->failure, "more than 50 elements matched, so the count would be a guess - counts stop at 50");
  // The same name is used for both counts on purpose. The failed one must leave the earlier "3"
  // untouched; had it stored its cap, this would read 50.
  EXPECT_EQ(run.captures["rows"], "3");

  // The rung finds the second match; counting starts from the first, which
  // is gone.
  auto none = run.exec(step(R"({"type":"capture","params":{"name":"rows","count":true}})",
                            {rung("native_id", R"({"css":"li.none","nth":2})")}));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(
      none->failure,
      "nothing matched, so the count would be a guess - to assert emptiness use 'the \"<target>\" appears 0 times'");
}

TEST(ExecuteStep, CaptureDownloadWaitsAndRemembersThePath) {
  struct Case {
    // A piece of JSON with its own leading comma, put in after the name, or empty when the
    // parameter is to be left out. The closing braces follow it when the action is put together.
    const char* timeout;
    const char* wait;
  };
  // A timeout that is negative or not a whole number is treated like a missing one and gives the
  // default of 60 seconds. A usable one is taken as milliseconds, so 1500 is logged as 1.5s.
  const std::vector<Case> cases = {{"", "wait_for_download(60s)"},
                                   {R"(,"timeout_ms":-5)", "wait_for_download(60s)"},
                                   {R"(,"timeout_ms":2.5)", "wait_for_download(60s)"},
                                   {R"(,"timeout_ms":1500)", "wait_for_download(1.5s)"}};
  for (const auto& c : cases) {
    StepRun run;
    // The path the driver will hand back. The file need not exist, as the step stores the path as
    // a capture and does not open it.
    run.t.script->downloads.push_back("/tmp/downloads/report.pdf");
    auto r = run.exec(step(std::string(R"({"type":"capture_download","params":{"name":"report")") + c.timeout + "}}"));
    ASSERT_TRUE(r.ok()) << c.timeout;
    EXPECT_EQ(r->failure, std::nullopt) << c.timeout;
    EXPECT_EQ(r->selector_tier, std::nullopt);
    EXPECT_EQ(run.actions(), (Lines{c.wait})) << c.timeout;
    EXPECT_EQ(run.captures["report"], "/tmp/downloads/report.pdf");
  }
}

TEST(ExecuteStep, AgentRunHandsOverTheSegment) {
  StepRun run;
  run.t.script->agent_result = json::Value::object();
  run.captures["ticket"] = "T-9";
  auto r = run.exec(step(R"({"type":"agent_run","params":{"steps":[{"say":"hi"}],"cassette":{"turns":[]}}})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->failure, std::nullopt);
  EXPECT_EQ(r->selector_tier, std::nullopt);
  // The steps must reach the driver as recorded, in one call for the whole segment and not one
  // call per inner step.
  EXPECT_EQ(run.actions(), (Lines{R"(agent_segment([{"say":"hi"}], cassette))"}));
}

TEST(ExecuteStep, AssertionRungDecidesTierAndDegraded) {
  const char* present =
      R"({"type":"assert","params":{"kind":"element_state","expect":{"element_present":true,"timeout_ms":0}}})";
  // Differs from the first assertion by `selector_ref` alone. With the same page and ladder, the
  // rung at index 1 is now the one asked for, so finding it there is no longer a fallback.
  const char* present_ref =
      R"({"type":"assert","params":{"kind":"element_state","selector_ref":1,"expect":{"element_present":true,"timeout_ms":0}}})";
  StepRun run;
  run.t.add_css("#msg");
  auto fallback = run.exec(step(present, {css_rung("#old"), css_rung("#msg", "structural")}));
  ASSERT_TRUE(fallback.ok()) << fallback.error().text();
  EXPECT_EQ(fallback->failure, std::nullopt);
  EXPECT_TRUE(fallback->degraded);
  EXPECT_EQ(fallback->selector_tier, SelectorTier::Structural);

  // The declared rung is the assertion's own selector_ref.
  auto declared = run.exec(step(present_ref, {css_rung("#old"), css_rung("#msg", "structural")}));
  ASSERT_TRUE(declared.ok());
  EXPECT_EQ(declared->failure, std::nullopt);
  EXPECT_FALSE(declared->degraded);
  EXPECT_EQ(declared->selector_tier, SelectorTier::Structural);
}

// The accessibility rung a recording puts in front of the selector the
// author wrote is no target of the author's: when it misses and the
// author's own selector finds the element, the step is not degraded. Only
// a rung behind the author's selector carrying the step is a fallback.
TEST(ExecuteStep, OnlyARungBehindTheAuthorsSelectorDegradesTheStep) {
  const char* click = R"({"type":"click","params":{}})";
  const char* visible =
      R"({"type":"assert","params":{"kind":"element_state","selector_ref":0,"expect":{"element_present":true,"timeout_ms":0}}})";
  // No element with this role and name is added to the page, so the rung misses in each row. What
  // differs is whether the author's css right behind it matches or one further back has to.
  const trace::Selector named = rung("a11y", R"({"role":"navigation","name":"Module Navigation"})");
  struct Case {
    const char* what;
    const char* action;
    std::vector<trace::Selector> ladder;
    bool degraded;
    SelectorTier tier;
  };
  // With two rungs the css one matches and the step counts as sound. With three, #nav-old misses
  // as well and the text_anchor rung carries the step, which is degraded. The two check rows set
  // `selector_ref` to 0, the accessibility rung, and must still agree with the click rows.
  const std::vector<Case> cases = {
      {"click, the author's css", click, {named, css_rung("#navigation")}, false, SelectorTier::NativeId},
      {"check, the author's css", visible, {named, css_rung("#navigation")}, false, SelectorTier::NativeId},
      {"click, a fallback behind the author's css",
       click,
       {named, css_rung("#nav-old"), css_rung("#navigation", "text_anchor")},
       true,
       SelectorTier::TextAnchor},
      {"check, a fallback behind the author's css",
       visible,
       {named, css_rung("#nav-old"), css_rung("#navigation", "text_anchor")},
       true,
       SelectorTier::TextAnchor},
  };
  for (const auto& c : cases) {
    StepRun run;
    run.t.add_css("#navigation");
    auto r = run.exec(step(c.action, c.ladder));
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(r->failure, std::nullopt) << c.what;
    EXPECT_EQ(r->degraded, c.degraded) << c.what;
    EXPECT_EQ(r->selector_tier, c.tier) << c.what;
  }
}

TEST(ExecuteStep, ApiAssertionCapturesJoinTheRunsCaptures) {
  test::HttpServer server;
  // One reply is queued, enough for the single request the assertion makes. It must be in place
  // before the step runs.
  server.push(test::Reply::make(200, R"({"order":{"id":"A-17"}})"));
  StepRun run;
  run.captures["ticket"] = "T-9";
  // The address is put in at run time because it comes from the server just started. The capture
  // maps a name to a dotted path, so "order.id" walks into the nested object and yields A-17.
  const std::string action = R"({"type":"assert","params":{"kind":"api","request":{"method":"GET","url":")" +
                             server.url("/orders/latest") +
                             R"("},"status":200,"expect":{"capture":{"order_id":"order.id"}}}})";
  auto r = run.exec(step(action));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->failure, std::nullopt);
  EXPECT_EQ(r->selector_tier, std::nullopt);
  // Comparing the whole map checks two things at once: the new value is added, and the ticket
  // captured earlier survives. Replacing the map instead of merging into it would lose the ticket.
  EXPECT_EQ(run.captures, (trace::CaptureMap{{"order_id", "A-17"}, {"ticket", "T-9"}}));
}

TEST(ExecuteStep, RecorderPointerSitsOnTheClickPoint) {
  // The process id in the name keeps test processes that run side by side out of each other's
  // frames. Leftovers under the same name are removed first, since stray images would upset the
  // count below.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vs-exec-pointer-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  driver::RgbaImage white;
  white.width = 120;
  white.height = 120;
  // Four bytes per pixel, all 255, give an opaque white picture of 120 by 120. On an even
  // background the pointer is the sole thing that can differ.
  white.pixels.assign(size_t{120} * 120 * 4, 255);
  const driver::Rect box{10, 10, 101, 101};

  struct Case {
    const char* params;
    double x;
    double y;
  };
  // The second row gives one percentage only. The click then falls back to a plain invoke, and the
  // pointer has to follow it to the middle, 50 and 50, instead of mixing 10 with a default.
  const std::vector<Case> cases = {{R"({"x_pct":10,"y_pct":80})", 10, 80}, {R"({"x_pct":10})", 50, 50}};
  for (size_t i = 0; i < cases.size(); ++i) {
    // Each case writes to a directory of its own, so the single frame expected below cannot come
    // from the case before.
    const Path run_dir((dir / std::to_string(i)).string());
    auto recorder = evidence::FrameRecorder::with_options(run_dir, {}, {.highlight_cursor = true});
    ASSERT_TRUE(recorder.ok());
    StepRun run;
    run.t.add_css("#save", {.rects = {box}});
    run.t.script->screenshots.push_back(white);
    // The recorder has to know the step before it is executed; the pointer frame is then taken
    // from within execute_step, through the recorder passed to it.
    recorder->step_started(run.t.driver, "s0001");
    auto r = run.exec(step(std::string(R"({"type":"click","params":)") + cases[i].params + "}", {css_rung("#save")}),
                      &*recorder);
    ASSERT_TRUE(r.ok());
    // The pointer frame is taken before the click.
    Lines order;
    for (const auto& line : run.t.script->log) {
      if (line.rfind("element_rect", 0) == 0 || line.rfind("invoke", 0) == 0 || line.rfind("click_at", 0) == 0) {
        order.push_back(line.substr(0, line.find('(')));
      }
    }
    // The log is cut down to the rectangle read and the two kinds of click. The rectangle must
    // come first because a click may move or remove the element, and the pointer would then mark
    // the wrong place.
    EXPECT_EQ(order.front(), "element_rect") << cases[i].params;

    std::vector<std::filesystem::path> frames;
    // Searches the whole tree for images, so the test does not depend on how the recorder names or
    // nests its files.
    for (const auto& e : std::filesystem::recursive_directory_iterator(run_dir.str())) {
      if (e.path().extension() == ".png") frames.push_back(e.path());
    }
    ASSERT_EQ(frames.size(), 1u) << cases[i].params;
    auto frame = test_support::read_png_rgba(frames[0].string());
    ASSERT_TRUE(frame.ok());
    driver::RgbaImage expected = white;
    // The expected picture is drawn with the recorder's own helpers. The comparison therefore
    // checks where the pointer sits and that nothing else changed, while the look of the mark can
    // be altered without touching this test.
    evidence::draw_pointer(expected, evidence::pointer_mark(box, cases[i].x, cases[i].y));
    EXPECT_TRUE(frame->pixels == expected.pixels) << cases[i].params;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vs::replay
