// Performing resolved actions while recording, against the scripted driver
// (and a loopback HTTP server for the API check): the driver calls of each
// action kind, the references filled in for them, and the texts a check
// that never holds fails with.

#include "recorder/perform.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/env.h"
#include "driver/verdicts.h"
#include "recorder/waits.h"
#include "support/http_server.h"
#include "support/scripted_driver.h"

namespace vs::recorder {
namespace {

namespace A = grammar::action;
using driver::DriverError;
using driver::UiaSelector;
using grammar::ResolvedAction;
using grammar::Target;
using grammar::TextMatch;
using test_support::Script;
using test_support::ScriptedDriver;

// Holds everything a PerformContext refers to, so a test sets up the script and these fields, runs
// an action, then reads the script's log and the captures. Tests change the fields between runs to
// vary the budget, the launch address or the replan answer.
class Perform : public ::testing::Test {
 protected:
  EnvSaver env;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  ScriptedDriver driver{script};
  trace::CaptureMap captures;
  trace::SecretSet secrets;
  std::ostringstream warnings;
  std::string launch = "https://shop.test/app/home";
  // Zero unless a test sets it. The waiting tests use 300 where the target never becomes ready,
  // which also fixes the "after 300ms" in the message, and 10000 where it does, so a slow machine
  // does not run out of budget.
  uint64_t step_timeout_ms = 0;
  // Left empty, a press that something covers is a failure. Once set and answering true, the same
  // press returns a Replan instead.
  std::function<bool(std::string_view)> may_replan;
  // Not owned. A test that sets it must keep the corpus alive for as long as it runs actions.
  trace::Corpus* leak_corpus = nullptr;

  void SetUp() override {
    env.set("VS_T_SECRET", "hunter22");
    env.set("VS_T_HOST", "https://h.test");
    env.unset("VS_T_UNSET");
    // The API check sends a real request to a loopback server, and a proxy setting inherited from
    // the shell could route it elsewhere. Both spellings are cleared because HTTP clients differ
    // in which one they read.
    for (const char* v : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                          "https_proxy", "NO_PROXY", "no_proxy"})
      env.unset(v);
  }

  // A fresh context is built for each call from the fields as they stand, so a change made between
  // two runs takes effect on the next. Captures written by one action stay for later ones. An ok
  // result may still hold a Replan, which means the action was not carried out.
  Result<std::optional<Replan>, RecordError> run(const ResolvedAction& action) {
    PerformContext ctx{driver, captures, secrets, launch, "the step", step_timeout_ms};
    ctx.may_replan = may_replan;
    ctx.leak_corpus = leak_corpus;
    ctx.warnings = &warnings;
    return perform(ctx, action);
  }
  // The failure of an action that must fail.
  RecordError failure(const ResolvedAction& action) {
    // If the action unexpectedly succeeds, the check fails and a default error is returned, so
    // error() is not called on an ok result and the caller's comparison can still run.
    auto r = run(action);
    EXPECT_FALSE(r.ok());
    return r.ok() ? RecordError() : r.error();
  }
};

// The step name has to be the one that run() puts in the context, or no comparison with a real
// failure would match.
RecordError failed(std::string expected, std::string actual) {
  return RecordError::assertion_failed("the step", std::move(expected), std::move(actual));
}

TEST_F(Perform, ActionsCallTheDriverWithFilledInValues) {
  script->add(UiaSelector::by_css("#save"), {.receives_events = true});
  script->add(UiaSelector::by_css("#q"));
  script->add(UiaSelector::by_css("#box"), {.text = "Order A-17"});
  // Three equal elements, used by the count capture at the end of the test.
  script->add(UiaSelector::by_css("li"));
  script->add(UiaSelector::by_css("li"));
  script->add(UiaSelector::by_css("li"));
  script->downloads.push_back("/tmp/report.csv");
  // A captured value is inserted as it is, never read again for references.
  captures["order"] = "${VS_T_SECRET}";
  struct Case {
    ResolvedAction action;
    std::vector<std::string> log;
  };
  // Each row lists the whole log an action should leave, in order, so an extra or missing driver
  // call fails it too. Gates come before the act they guard, and a drag gates its source, then its
  // destination. In the first typing row the capture yields the literal text ${VS_T_SECRET}, while
  // the reference written in the step itself becomes hunter22, giving "${VS_T_SECRET} hunter22".
  const std::vector<Case> cases = {
      {A::Press{Target::css("#save"), "Save", std::nullopt},
       {"actionability_gate(css=#save)", "element_receives_events(css=#save)", "invoke(css=#save)"}},
      {A::TypeText{Target::css("#q"), "${captured.order} ${VS_T_SECRET}"},
       {"typing_gate(css=#q)", "type_text(css=#q, ${VS_T_SECRET} hunter22)"}},
      {A::TypeFocused{"${VS_T_SECRET}"}, {"type_focused(hunter22)"}},
      {A::Clear{Target::css("#q")}, {"typing_gate(css=#q)", "clear_text(css=#q)"}},
      {A::Hover{Target::css("#q"), "q", std::nullopt}, {"actionability_gate(css=#q)", "hover(css=#q)"}},
      {A::DoubleClick{Target::css("#q"), "q", std::nullopt}, {"actionability_gate(css=#q)", "double_click(css=#q)"}},
      {A::ContextClick{Target::css("#q"), "q", std::nullopt}, {"actionability_gate(css=#q)", "context_click(css=#q)"}},
      {A::SetChecked{Target::css("#q"), true}, {"actionability_gate(css=#q)", "set_checked(css=#q, true)"}},
      // mod is the platform's Ctrl, win its Meta.
      {A::PressKey{"Enter", {trace::KeyModifier::Mod, trace::KeyModifier::Win}},
       {"press_key(Enter, Ctrl+Meta)"}},
      {A::Navigate{"/orders"}, {"navigate(https://shop.test/orders)"}},
      {A::Navigate{"${VS_T_HOST}/x"}, {"navigate(https://h.test/x)"}},
      {A::Reload{}, {"reload()"}},
      {A::Capture{Target::css("#box"), "box", false}, {"read_text(css=#box)"}},
      {A::CaptureDownload{"file", 2000}, {"wait_for_download(2s)"}},
      {A::Upload{Target::css("#q"), "/tmp/a.pdf"}, {"set_files(css=#q, /tmp/a.pdf)"}},
      {A::SelectOptions{Target::css("#q"), {"red", "blue"}},
       {"actionability_gate(css=#q)", "select_options(css=#q, red|blue)"}},
      {A::ClickAt{Target::css("#q"), 10, 90}, {"actionability_gate(css=#q)", "click_at(css=#q, 10, 90)"}},
      {A::Drag{Target::css("#q"), "q", Target::css("#box"), "box"},
       {"actionability_gate(css=#q)", "actionability_gate(css=#box)", "drag(css=#q, css=#box)"}},
      {A::Scroll{std::nullopt, grammar::ScrollTo::of(grammar::ScrollTo::Kind::Bottom)},
       {"scroll(page, bottom)"}},
  };
  for (const Case& c : cases) {
    script->log.clear();
    auto r = run(c.action);
    ASSERT_TRUE(r.ok()) << static_cast<int>(c.action.kind()) << ": " << r.error().display();
    // No action in the table asks for a new plan.
    EXPECT_EQ(*r, std::nullopt);
    EXPECT_EQ(script->log, c.log) << static_cast<int>(c.action.kind());
  }
  EXPECT_EQ(captures["box"], "Order A-17");
  EXPECT_EQ(captures["file"], "/tmp/report.csv");

  // With the last field true, the capture stores how many elements match instead of their text, so
  // the three li elements give the string "3".
  ASSERT_TRUE(run(A::Capture{Target::css("li"), "items", true}).ok());
  EXPECT_EQ(captures["items"], "3");
}

TEST_F(Perform, ActionsThatCannotBePerformed) {
  const std::string count_advice =
      "nothing matched, so the count would be a guess - to assert emptiness write 'assert: the "
      "\"<target>\" appears 0 times'";
  // The length is checked on the test's own literal, so a slip where the two pieces join or in the
  // escaped quotes shows up here before the text is compared with a real failure.
  EXPECT_EQ(count_advice.size(), 115u);
  captures["a"] = "1";
  struct Case {
    std::string launch;
    ResolvedAction action;
    RecordError error;
  };
  // No #q has been scripted yet, so the typing and drag rows also show which problem is reported
  // first: the bad reference or the impossible drop target, not the missing element. Each row
  // copies its launch address when the table is built, so overwriting the field in the loop does
  // not alter later rows.
  const std::vector<Case> cases = {
      {"about:blank", A::Navigate{"/orders"}, RecordError(record_error::NoPage{"the step"})},
      {launch, A::Capture{Target::css(".none"), "n", true},
       failed("at least one matching element to count", count_advice)},
      {launch, A::TypeText{Target::css("#q"), "${captured.nope}"},
       failed("a remembered capture to type", "capture 'nope' was never remembered (in scope: a)")},
      {launch, A::TypeText{Target::css("#q"), "${VS_T_UNSET}"},
       RecordError(record_error::SecretNotSet{"VS_T_UNSET"})},
      {launch, A::Drag{Target::css("#q"), "q", Target::surface(), "page"},
       failed("the drop target to resolve to an element",
              "it names nothing that can be dropped onto")},
  };
  for (const Case& c : cases) {
    launch = c.launch;
    EXPECT_EQ(failure(c.action), c.error) << static_cast<int>(c.action.kind());
  }
  // The relative address had no page to resolve against, and it was refused before the driver was
  // asked to navigate.
  EXPECT_TRUE(script->navigations.empty());

  // Here the element exists and the driver itself fails. Its error is passed on as a driver error,
  // not reworded as an assertion or a step failure.
  script->add(UiaSelector::by_css("#q"));
  script->fail_next("clear_text", DriverError::browser("tab crashed"));
  EXPECT_EQ(failure(A::Clear{Target::css("#q")}),
            RecordError::driver(DriverError::browser("tab crashed")));
}

// A count capture stores at most 50; more fail the step with replay's text
// rather than store a count that would be a guess.
TEST_F(Perform, CountCapturesStopAtFifty) {
  const ResolvedAction count = A::Capture{Target::css("li.row"), "rows", true};
  // Fifty is the last count accepted; the limit is crossed only by the next element.
  for (int i = 0; i < 50; ++i) script->add(UiaSelector::by_css("li.row"));
  ASSERT_TRUE(run(count).ok());
  EXPECT_EQ(captures["rows"], "50");

  // The stored "50" is removed first, so the check at the end proves that the failed capture wrote
  // nothing, not just that it left the old value alone. The ten elements added below join the
  // fifty already there, making sixty.
  captures.clear();
  for (int i = 0; i < 10; ++i) script->add(UiaSelector::by_css("li.row"));
  EXPECT_EQ(failure(count),
            failed("at most 50 matching elements to count",
                   "more than 50 elements matched, so the count would be a guess - counts stop at 50"));
  EXPECT_EQ(captures.count("rows"), 0u);
}

// A target that stays disabled for the whole step budget is refused with
// the replay's text; one enabled within it is acted on. Other gate reasons
// are left to the action.
TEST_F(Perform, ADisabledTargetIsWaitedForThenRefusedWithTheReplaysText) {
  step_timeout_ms = 300;
  const driver::GateReason disabled{driver::GateCode::Disabled, "disabled"};
  const driver::GateReason covered{driver::GateCode::Obscured, "obscured (another element would receive the click)"};
  // The drag starts from an element that is ready and ends on the disabled one, so it is refused
  // only if the destination is waited for as well.
  const std::vector<ResolvedAction> actions = {
      A::Press{Target::css("#off"), "Off", std::nullopt},
      A::TypeText{Target::css("#off"), "x"},
      A::Drag{Target::css("#ok"), "ok", Target::css("#off"), "off"},
  };
  for (const ResolvedAction& action : actions) {
    // Elements and log are rebuilt for each action so that one action's gate readings and driver
    // calls do not carry over to the next. A single entry in gates keeps being reported for as
    // long as the action waits.
    script->elements.clear();
    script->add(UiaSelector::by_css("#ok"));
    script->add(UiaSelector::by_css("#off"), {.gates = {disabled}});
    script->log.clear();
    EXPECT_EQ(failure(action), RecordError::step("the step", "element exists but is disabled after 300ms"))
        << static_cast<int>(action.kind());
    // The refusal must come before the act, so none of the three acting calls may appear, whatever
    // gate readings were logged.
    for (const auto& line : script->log) {
      EXPECT_FALSE(line.starts_with("invoke(") || line.starts_with("type_text(") || line.starts_with("drag("))
          << line;
    }
  }

  // Enabled on the third reading, well within the budget.
  step_timeout_ms = 10000;
  script->elements.clear();
  // An empty entry in gates means ready, so the readings run disabled, disabled, ready. The
  // element must also receive events, or the press would get past the gate and then be refused as
  // covered.
  script->add(UiaSelector::by_css("#off"), {.receives_events = true, .gates = {disabled, disabled, std::nullopt}});
  ASSERT_TRUE(run(actions[0]).ok());
  script->elements.clear();
  // The gate reports the element as covered throughout, yet the press goes ahead because the
  // element receives the click. A press judges cover by where the click lands, not by this gate
  // reason.
  script->add(UiaSelector::by_css("#off"), {.receives_events = true, .gates = {covered}});
  ASSERT_TRUE(run(actions[0]).ok());
  EXPECT_EQ(script->log.back(), "invoke(css=#off)");
}

// Typing, and every pointer action but a press, waits for its target as
// its replay does, by the driver's gate: a target something still covers
// when the budget is spent is refused with the replay's text, naming what
// covers it; one uncovered within the budget is acted on. A drag waits for
// both its ends.
TEST_F(Perform, ActionsWaitForTheirTargetAsTheirReplayDoes) {
  const driver::GateReason covered{driver::GateCode::Obscured, "obscured (another element would receive the click)"};
  struct Case {
    ResolvedAction action;
    std::string acts;
  };
  // The second field is the log line of the act itself. It serves twice: it must be absent while
  // the target stays covered, and it must be the last line once the target is uncovered.
  const std::vector<Case> cases = {
      {A::TypeText{Target::css("#q"), "Gamma"}, "type_text(css=#q, Gamma)"},
      {A::Clear{Target::css("#q")}, "clear_text(css=#q)"},
      {A::DoubleClick{Target::css("#q"), "q", std::nullopt}, "double_click(css=#q)"},
      {A::ContextClick{Target::css("#q"), "q", std::nullopt}, "context_click(css=#q)"},
      {A::Hover{Target::css("#q"), "q", std::nullopt}, "hover(css=#q)"},
      {A::ClickAt{Target::css("#q"), 10, 90}, "click_at(css=#q, 10, 90)"},
      {A::SetChecked{Target::css("#q"), true}, "set_checked(css=#q, true)"},
      {A::Drag{Target::css("#ok"), "ok", Target::css("#q"), "q"}, "drag(css=#ok, css=#q)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acts);
    step_timeout_ms = 300;
    script->elements.clear();
    script->log.clear();
    script->add(UiaSelector::by_css("#ok"));
    // The gate reason gives the first part of the message and the occluder supplies the ending
    // after the dash, so both are scripted. In the drag row this is the destination, while #ok,
    // the source, is ready from the start.
    script->add(UiaSelector::by_css("#q"), {.occluder = "div.veil", .gates = {covered}});
    EXPECT_EQ(failure(c.action), RecordError::step("the step",
                                                   "element exists but is obscured (another element would receive "
                                                   "the click) after 300ms — a div.veil would receive the click"));
    for (const auto& line : script->log) EXPECT_NE(line, c.acts);

    step_timeout_ms = 10000;
    script->elements.clear();
    script->add(UiaSelector::by_css("#ok"));
    // Covered at the first reading and ready at the second, so the action has to read the gate
    // again instead of giving up at once.
    script->add(UiaSelector::by_css("#q"), {.gates = {covered, std::nullopt}});
    ASSERT_TRUE(run(c.action).ok());
    EXPECT_EQ(script->log.back(), c.acts);
  }
}

// A press waits out a hidden target as its replay does and refuses it as
// hidden, naming the element found; a covered one is left to where its
// click lands.
TEST_F(Perform, APressOnAHiddenTargetIsRefusedAsHidden) {
  step_timeout_ms = 300;
  const driver::GateReason hidden{driver::GateCode::Hidden, "hidden (not shown on the page, so no input can reach it)"};
  // The element is both hidden and out of reach of the click, with html named as what would take
  // it. The hidden reason must win: the failure speaks of the element being hidden and does not
  // mention html.
  script->add(UiaSelector::by_css("#yes"), {.receives_events = false, .occluder = "html", .gates = {hidden}});
  script->find(UiaSelector::by_css("#yes"))->fingerprint = trace::Fingerprint{.kind = "button", .label = "Yes"};
  EXPECT_EQ(failure(A::Press{Target::css("#yes"), "Yes", std::nullopt}),
            RecordError::step("the step", "element exists but is hidden (not shown on the page, so no input can "
                                          "reach it) after 300ms — the element found is button \"Yes\""));
  for (const auto& line : script->log) EXPECT_FALSE(line.starts_with("invoke(")) << line;
}

TEST_F(Perform, OccludedPress) {
  // No gate reason is scripted, so the press passes its gate and is stopped only by the question
  // of which element receives the click.
  script->add(UiaSelector::by_css("#save"), {.receives_events = false, .occluder = "div.modal"});
  const ResolvedAction press = A::Press{Target::css("#save"), "Save", std::nullopt};

  // Not an assertion: a step that cannot be done, naming the element the
  // step found (by what it is when the driver can tell, else by the
  // selector) and what would take the click.
  const std::string why =
      ", and it stayed that way for the whole wait. The click was not recorded, because a click that lands on "
      "an occluder records a success the page never saw";
  // Without a fingerprint the element can be named only by its selector, here [css=#save]. Once a
  // fingerprint is set below, the same refusal names button "Save" instead.
  EXPECT_EQ(failure(press),
            RecordError::step("the step", "cannot be done while recording: a div.modal would receive the click "
                                          "meant for [css=#save]" + why));
  script->find(UiaSelector::by_css("#save"))->fingerprint = trace::Fingerprint{.kind = "button", .label = "Save"};
  EXPECT_EQ(failure(press).display(),
            "step 'the step': cannot be done while recording: a div.modal would receive the click meant for "
            "button \"Save\"" + why);
  // The click still misses the element, but the driver cannot say what takes it, so the message
  // falls back to "another element". The occluder is put back afterwards for the replan cases.
  script->find(UiaSelector::by_css("#save"))->occluder.reset();
  EXPECT_EQ(failure(press),
            RecordError::step("the step", "cannot be done while recording: another element would receive the "
                                          "click meant for button \"Save\"" + why));
  script->find(UiaSelector::by_css("#save"))->occluder = "div.modal";

  // The callback notes the key it is asked about and agrees, which turns the refusal into a
  // Replan. The key is built from the selector, giving "occluded:css=#save", and the reason uses
  // the selector too, even though a fingerprint is known by now.
  std::vector<std::string> keys;
  may_replan = [&](std::string_view key) {
    keys.emplace_back(key);
    return true;
  };
  auto r = run(press);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::optional<Replan>(Replan{
                    "occluded:css=#save",
                    "click on css=#save - a div.modal would receive that click instead, and it "
                    "stayed that way for the whole wait"}));
  // The callback is asked once for the press, with the same key that the Replan carries.
  EXPECT_EQ(keys, std::vector<std::string>{"occluded:css=#save"});
  // The log has not been cleared since the test began, so this covers the refused presses as well
  // as the replanned one: none of them clicked.
  for (const auto& line : script->log) EXPECT_FALSE(line.starts_with("invoke(")) << line;

  script->find(UiaSelector::by_css("#save"))->occluder.reset();
  r = run(press);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value().reason,
            "click on css=#save - another element would receive that click, and it stayed "
            "that way for the whole wait");
}

TEST_F(Perform, ChecksThatNeverHold) {
  // The letter a occurs twice, so the check for three occurrences reports "found 2".
  script->surface_text = "a b a";
  script->url = "https://shop.test/cart";
  script->add(UiaSelector::by_css("#total"), {.text = "41", .enabled = false});
  script->add(UiaSelector::by_css("#hidden"), {.visible = false});
  // More than the fifty at which counting stops, so the failure says "50 or more" and not 60.
  for (int i = 0; i < 60; ++i) script->add(UiaSelector::by_css("li"));
  // Inserted as x then b, but listed by name: the failure text reads "in scope: b, x".
  captures["x"] = "1";
  captures["b"] = "2";
  // The page cannot be read into a frame of another origin, so this check must fail with the
  // driver's own explanation of the frame, not with a missing element or an empty text.
  Target framed = Target::framed("Payment", Target::css("#card"));
  script->frames["Payment"] = {.cross_origin = true};
  struct Case {
    ResolvedAction action;
    std::string expected;
    std::string actual;
  };
  // Every timeout here is zero, so the rows fail without waiting. A row gives what the check
  // wanted and what it found, and the wording changes with the target: "page" for the surface,
  // "element" for anything else.
  const std::vector<Case> cases = {
      {A::AssertText{Target::css("#total"), "42", TextMatch::of(TextMatch::Kind::Contains), 0},
       "element shows '42'", "'41'"},
      {A::AssertText{Target::surface(), "b", TextMatch::of(TextMatch::Kind::NotContains), 0},
       "page does not show 'b'", "'a b a'"},
      {A::AssertText{Target::css("#total"), "41", TextMatch::of(TextMatch::Kind::NotContains), 0},
       "element does not show '41'", "'41'"},
      {A::AssertText{Target::surface(), "a", TextMatch::count_equals(3), 0}, "'a' 3 times",
       "found 2"},
      {A::AssertText{Target::surface(), "/orders", TextMatch::of(TextMatch::Kind::UrlEquals), 0},
       "page shows '/orders'", "'https://shop.test/cart'"},
      {A::AssertText{framed, "4242", TextMatch::of(TextMatch::Kind::Contains), 0},
       "element shows '4242'", driver::frame_miss("Payment", driver::FrameProbe::cross_origin())},
      {A::AssertCount{Target::css("li"), 3, 0}, "3 matching elements", "50 or more"},
      {A::AssertCount{Target::css("#total"), 2, 0}, "2 matching elements", "1"},
      {A::AssertCaptured{Target::css("#total"), "nope", std::nullopt, 0},
       "capture 'nope' to have been remembered", "in scope: b, x"},
      {A::AssertCaptured{Target::css("#total"), "b", std::nullopt, 0},
       "text matching capture 'b' ('2')", "element shows '41'"},
      {A::AssertEnabled{Target::css("#total"), true, 0}, "element enabled", "element disabled"},
      {A::AssertChecked{Target::css("#none"), true, 0}, "checkbox checked",
       "no element matched [css=#none]"},
      {A::AssertStyle{Target::css("#none"), "color", "red", false, 0}, "style color is 'red'",
       "element not found"},
      {A::AssertPresence{Target::css("#hidden"), true, 0}, "element visible",
       "element is present but not rendered"},
      {A::AssertPresence{Target::css("#none"), true, 0}, "element visible",
       "element never appeared"},
      {A::AssertPresence{Target::css("#total"), false, 0}, "element not visible",
       "element still on screen"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure(c.action), failed(c.expected, c.actual)) << c.expected;
  }
  // With nothing remembered at all, the text says so instead of printing an empty list after "in
  // scope:".
  captures.clear();
  EXPECT_EQ(failure(A::AssertCaptured{Target::css("#total"), "nope", std::nullopt, 0}),
            failed("capture 'nope' to have been remembered", "no captures in scope"));

  // An element with no checked state fails after its full timeout.
  for (int i = 0; i < 8; ++i)
    script->fail_next("element_checked", DriverError::browser("not a checkbox"));
  // The check reads again after an error, which is why several failures are queued above and not
  // just one. The elapsed time is what shows that the first error did not end the wait early.
  const auto started = Clock::now();
  EXPECT_EQ(failure(A::AssertChecked{Target::css("#total"), true, 300}),
            failed("checkbox checked", "[css=#total] is not a checkbox"));
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(300));
}

TEST_F(Perform, ChecksPollUntilTheyHold) {
  // The element appears at the second reading, one pause later.
  script->add(UiaSelector::by_css("#total"), {.text = "Total 42", .hidden_probes = 1});
  // The attribute holds the secret's value while the check below is written with its reference, so
  // it holds only if the reference is filled in before the comparison.
  script->add(UiaSelector::by_css("#a"), {.attributes = {{"data-k", "hunter22"}}});
  // Only the first check has time to wait; the others have a zero timeout and must hold at the
  // first reading. Nothing is scripted for #gone, so its absence is true at once.
  const std::vector<ResolvedAction> holding = {
      A::AssertText{Target::css("#total"), "42", TextMatch::of(TextMatch::Kind::Contains), 2000},
      A::AssertAttribute{Target::css("#a"), "data-k", grammar::AttrCheck::equals("${VS_T_SECRET}", false), 0},
      A::AssertCount{Target::css("#a"), 1, 0},
      A::AssertPresence{Target::css("#gone"), false, 0},
  };
  for (const ResolvedAction& a : holding) {
    auto r = run(a);
    EXPECT_TRUE(r.ok()) << static_cast<int>(a.kind()) << ": " << r.error().display();
  }
  // Counts the readings of #total: one that misses it and one that finds it. A third would mean
  // the check went on polling after it held.
  size_t exists_calls = 0;
  for (const auto& line : script->log) exists_calls += line.starts_with("element_exists(css=#total") ? 1 : 0;
  EXPECT_EQ(exists_calls, 2u);
}

// A presence check inside a frame is judged as its replay judges it: a
// target there but not rendered is not visible, and the failures read as
// the replay's.
TEST_F(Perform, PresenceInsideAFrameIsJudgedAsInReplay) {
  // Both targets are in the frame, but #cvc is also listed as hidden, so it must be judged like
  // #missing, which is not there at all.
  script->frames["Pay"] = {.targets = {{"css=#card", "4242"}, {"css=#cvc", "123"}}, .hidden = {"css=#cvc"}};
  const auto appeared = [](std::string css) {
    return failed("'" + css + "' inside iframe 'Pay'", "but it never appeared there");
  };
  const auto gone = [](std::string css) {
    return failed("'" + css + "' to be gone from iframe 'Pay'", "but it is still there");
  };
  // An empty failure means the check should hold. Each target is asked both ways, so exactly one
  // of its two rows fails.
  struct Case {
    std::string css;
    bool present;
    std::optional<RecordError> failure;
  } cases[] = {
      {"#card", true, std::nullopt}, {"#card", false, gone("#card")},
      {"#cvc", true, appeared("#cvc")}, {"#cvc", false, std::nullopt},
      {"#missing", true, appeared("#missing")}, {"#missing", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const ResolvedAction check = A::AssertPresence{Target::framed("Pay", Target::css(c.css)), c.present, 0};
    auto r = run(check);
    if (!c.failure) {
      EXPECT_TRUE(r.ok()) << c.css << " " << c.present << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r.ok()) << c.css << " " << c.present;
      EXPECT_EQ(r.error(), *c.failure) << c.css << " " << c.present;
    }
  }
  // Pins the full sentence as well as its parts. The found text begins with "but" because it is
  // joined to the expected text after a comma.
  EXPECT_EQ(appeared("#cvc").display(),
            "assertion 'the step' does not hold while recording: expected '#cvc' inside iframe 'Pay', but it "
            "never appeared there");
  // A frame that is not on the page fails either way, naming the frames there.
  for (bool present : {true, false}) {
    // The check for absence fails here too. If a missing frame counted as proof that its content
    // is gone, a mistyped frame name would pass unnoticed.
    const RecordError f = failure(A::AssertPresence{Target::framed("Shop", Target::css("#card")), present, 0});
    // The lookup gives null for an error of another kind, so it is tested before the text is read.
    const auto* miss = f.get<record_error::AssertionFailed>();
    ASSERT_NE(miss, nullptr) << f.display();
    EXPECT_EQ(miss->actual, "iframe 'Shop' was never found (iframes present: Pay)");
  }
}

TEST_F(Perform, CookieChecks) {
  script->url = "http://localhost:8080/account";
  // The third flag is the persistent one: the same probe satisfies the secure check and fails the
  // persistent one, and only the last flag is false.
  script->cookies["sid"] = driver::CookieProbe::Found{true, true, false};
  const ResolvedAction secure =
      A::AssertText{Target::surface(), "sid", TextMatch::cookie_fact(grammar::CookieFact::Secure), 0};
  ASSERT_TRUE(run(secure).ok());
  // A secure cookie over plain http still holds, with a warning line.
  EXPECT_EQ(warnings.str(),
            *driver::secure_over_http_warning("secure", script->url) + "\n");

  const ResolvedAction persistent = A::AssertText{
      Target::surface(), "sid", TextMatch::cookie_fact(grammar::CookieFact::Persistent), 0};
  // The found text is taken from the driver's own verdict for the same probe, so the test follows
  // the driver's wording instead of repeating it.
  EXPECT_EQ(failure(persistent),
            failed("cookie 'sid'", *driver::cookie_verdict("sid", "persistent",
                                                           driver::CookieProbe::found(true, true, false))));
}

TEST_F(Perform, ApiCheckRemembersCaptures) {
  test::HttpServer server;
  server.push(test::Reply::make(200, R"({"order":{"id":"A-17"}})"));
  A::AssertApi api;
  api.method = "GET";
  api.url = server.url("/orders");
  api.status = 200;
  // The second part is a path into the JSON body: "order.id" steps into the order object and reads
  // its id, A-17, which is remembered as order_id.
  api.capture = {{"order_id", "order.id"}};
  api.timeout_ms = 0;
  trace::Corpus corpus;
  leak_corpus = &corpus;
  ASSERT_TRUE(run(api).ok());
  EXPECT_EQ(captures["order_id"], "A-17");
  // The corpus receives the whole response body, not just the captured field, with a label that
  // says where the text came from.
  ASSERT_EQ(corpus.size(), 1u);
  EXPECT_EQ(corpus[0].label, "an assert_api response body");
  EXPECT_EQ(corpus[0].text, R"({"order":{"id":"A-17"}})");

  // A reference to a capture that does not exist fails the check as an assertion about the
  // request, not as a failed connection or a wrong status.
  api.url = server.url("/orders/${captured.nope}");
  EXPECT_EQ(failure(api).get<record_error::AssertionFailed>()->expected,
            "a remembered capture in the request");
}

}  // namespace
}  // namespace vs::recorder
