/*
 * Checks the waiting rules of a replay: how long to wait for an element that can be acted on, when
 * a condition holds, and which outside probes may be repeated. The tests script a driver or a
 * local HTTP server with a series of answers, run one wait, and then compare its outcome with the
 * number of calls made and the time spent. Outcomes share one shape: an error ends the run, a text
 * says what was still wrong at the deadline, and an empty value means success. The later tests
 * cover the polling helpers beneath this, above all which faults cost one reading and which end
 * the poll. Upper time limits are wide so that a slow machine does not fail them.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/env.h"
#include "driver/basic_drivers.h"
#include "driver/forwarding.h"
#include "driver/oob.h"
#include "replay/polling.h"
#include "replay/step_parts.h"
#include "replay/steps.h"
#include "step_fixture.h"
#include "support/http_server.h"
#include "trace/leak_scan.h"

namespace vs::replay {
namespace {

using driver::DriverError;
using driver::GateCode;
using driver::UiaSelector;
using testing::condition;
using testing::gate;
using testing::css_rung;
using testing::rung;
using testing::Scripted;
using Clock = std::chrono::steady_clock;

const UiaSelector kSave = UiaSelector::by_css("#save");

// An element with no scripted gate answers counts as ready, so the wait ends after one question
// despite its timeout of 5 seconds.
TEST(WaitActionable, ActionableAtOnce) {
  Scripted t;
  t.add_css("#save");
  auto r = wait_actionable(t.driver, kSave, 5000);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(t.calls("actionability_gate").size(), 1u);
}

// A timeout of 0 still allows one question, and the reason it gives goes into the text.
TEST(WaitActionable, ZeroTimeoutAsksOnceAndExplains) {
  Scripted t;
  t.add_css("#save", {.gates = {gate(GateCode::Disabled, "disabled")}});
  auto r = wait_actionable(t.driver, kSave, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value_or(""), "element exists but is disabled after 0ms");
  EXPECT_EQ(t.calls("actionability_gate").size(), 1u);
}

// The gate's answers are given in order, and an empty one means ready. Two refusals and one
// acceptance therefore make exactly three questions.
TEST(WaitActionable, BecomesActionableWithinTheTimeout) {
  Scripted t;
  t.add_css("#save", {.gates = {gate(GateCode::Unstable, "unstable (still moving/animating)"),
                                gate(GateCode::Unstable, "unstable (still moving/animating)"), std::nullopt}});
  auto r = wait_actionable(t.driver, kSave, 3000);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(t.calls("actionability_gate").size(), 3u);
}

TEST(WaitActionable, PlainReasonHeldToTheStepTimeout) {
  Scripted t;
  // With one scripted answer the gate repeats it, so the element stays disabled for the whole
  // wait.
  t.add_css("#save", {.occluder = std::string("div.toast"), .gates = {gate(GateCode::Disabled, "disabled")}});
  const auto start = Clock::now();
  auto r = wait_actionable(t.driver, kSave, 450);
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(r.ok());
  // The text about what would receive the click is added for a disabled element too, not just for
  // a covered one.
  EXPECT_EQ(r->value_or(""), "element exists but is disabled after 450ms — a div.toast would receive the click");
  EXPECT_GE(elapsed, std::chrono::milliseconds(450));
  // This limit is far below the 30 s that a covered element gets, so it also shows that a plain
  // reason is not given the longer wait.
  EXPECT_LT(elapsed, std::chrono::milliseconds(10000));
  // Asked at 0, 200, 400 and 600 ms.
  EXPECT_GE(t.calls("actionability_gate").size(), 3u);
}

TEST(WaitActionable, CoveredElementGetsTheLongerWait) {
  // The covered-element minimum is 30 s in a run; the same rule with a
  // minimum of 700 ms keeps the test short.
  Scripted t;
  t.add_css("#save", {.occluder = std::string("div.overlay"),
                      .gates = {gate(GateCode::Obscured, "obscured (another element would receive the click)")}});
  const auto start = Clock::now();
  // The step timeout is 0 and the minimum is 700, so the larger value sets the deadline and is the
  // one shown in the text.
  auto r = wait_actionable_with_minimum(t.driver, kSave, 0, 700);
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value_or(""),
            "element exists but is obscured (another element would receive the click) after 700ms — a div.overlay "
            "would receive the click");
  EXPECT_GE(elapsed, std::chrono::milliseconds(700));

  // A step timeout above the minimum wins.
  Scripted longer;
  longer.add_css("#save", {.gates = {gate(GateCode::Obscured, "obscured")}});
  // Now the step timeout of 500 is larger than the minimum of 200 and applies. No occluder is
  // scripted, so the text ends after the time.
  auto r2 = wait_actionable_with_minimum(longer.driver, kSave, 500, 200);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->value_or(""), "element exists but is obscured after 500ms");
}

TEST(WaitActionable, ACoveredElementIsNamedWithWhatCoversIt) {
  // The element is named by its kind and caption when the driver can tell
  // them, else the text names what covers it alone.
  struct Case {
    // What the driver can tell about the element that was meant to be clicked; empty when it can
    // tell nothing.
    std::optional<trace::Fingerprint> seen;
    // The ending expected after the name of the covering element. A kind without a label is shown
    // without quotes.
    std::string named;
  } cases[] = {
      {trace::Fingerprint{.kind = "button", .label = "Close"}, " meant for button \"Close\""},
      {trace::Fingerprint{.kind = "input[submit]"}, " meant for input[submit]"},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    Scripted t;
    t.add_css("#save", {.occluder = std::string("div.overlay"),
                        .gates = {gate(GateCode::Obscured, "obscured (another element would receive the click)")},
                        .fingerprint = c.seen});
    // With both times at 0 the gate is asked once, which keeps the three cases quick.
    auto r = wait_actionable_with_minimum(t.driver, kSave, 0, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->value_or(""),
              "element exists but is obscured (another element would receive the click) after 0ms — a div.overlay "
              "would receive the click" + c.named);
  }
}

TEST(WaitActionable, OnlyTheObscuredCodeCountsAsCovered) {
  // The reason's text is shown, never read: a text that speaks of a cover
  // under another code gets the plain wait.
  Scripted t;
  // The code says Unstable while the text says Obscured, so the two would lead to different
  // deadlines.
  t.add_css("#save", {.gates = {gate(GateCode::Unstable, "Obscured by a banner")}});
  const auto start = Clock::now();
  // If the text were taken for a cover, the wait would last 5000 ms. The limit of 4000 ms below
  // tells the two apart.
  auto r = wait_actionable_with_minimum(t.driver, kSave, 0, 5000);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value_or(""), "element exists but is Obscured by a banner after 0ms");
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4000));
}

TEST(WaitActionable, CoveredThenMovingFallsBackToThePlainDeadline) {
  // The deadline is chosen anew for each answer: once the element moves
  // instead of being covered, the step's own timeout (already passed) ends
  // the wait.
  Scripted t;
  // With a question about every 200 ms, the two covered answers come at about 0 and 200 ms and are
  // measured against 10000 ms. The third comes at about 400 ms and is measured against 100 ms,
  // which has already passed.
  t.add_css("#save", {.gates = {gate(GateCode::Obscured, "obscured"), gate(GateCode::Obscured, "obscured"), gate(GateCode::Unstable, "unstable")}});
  auto r = wait_actionable_with_minimum(t.driver, kSave, 100, 10000);
  ASSERT_TRUE(r.ok());
  // The text names the deadline that applied to the last answer, not the time that really went by.
  EXPECT_EQ(r->value_or(""), "element exists but is unstable after 100ms");
  EXPECT_EQ(t.calls("actionability_gate").size(), 3u);
}

TEST(WaitActionable, FailingOccluderLookupDropsTheSuffix) {
  Scripted t;
  t.add_css("#save", {.occluder = std::string("div.toast"), .gates = {gate(GateCode::Disabled, "disabled")}});
  // Looking up the occluder merely adds detail to a failure that is already known. A fault in it
  // is therefore dropped and does not replace the reason.
  t.script->fail_next("occluding_element", DriverError::browser("gone"));
  auto r = wait_actionable(t.driver, kSave, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value_or(""), "element exists but is disabled after 0ms");
}

// Without an answer from the gate there is nothing to judge, so the fault is passed on as an error
// and not shown as a reason of the element.
TEST(WaitActionable, GateFailureIsARunError) {
  Scripted t;
  t.add_css("#save");
  t.script->fail_next("actionability_gate", DriverError::transport_fault("pipe closed"));
  auto r = wait_actionable(t.driver, kSave, 1000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "driver error: driver transport fault: pipe closed");
}

// These four kinds count as holding without a look at the page, even though the rung points to
// nothing. The empty log proves that the driver was not asked, and so the timeout of 5000 ms is
// not used.
TEST(WaitForCondition, OnlyElementExistsIsWaitedFor) {
  for (const char* json : {R"({"kind":"element_state","timeout_ms":5000,"expect":{"visible":true}})",
                           R"({"kind":"window_title","timeout_ms":5000,"equals":"Nope"})",
                           R"({"kind":"ocr_text_present","timeout_ms":5000,"text":"x"})",
                           R"({"kind":"visual_stable","timeout_ms":5000})"}) {
    Scripted t;
    auto r = wait_for_condition(t.driver, condition(json), {css_rung("#missing")});
    ASSERT_TRUE(r.ok()) << json;
    EXPECT_FALSE(r->has_value()) << json;
    EXPECT_TRUE(t.script->log.empty()) << json;
  }
}

TEST(WaitForCondition, NothingToLookForHoldsAtOnce) {
  Scripted t;
  // The valid references are 0 to 2, so the reference 5 used below selects no rung.
  const std::vector<trace::Selector> three = {css_rung("#a"), css_rung("#b"), css_rung("#c")};
  auto beyond =
      wait_for_condition(t.driver, condition(R"({"kind":"element_exists","timeout_ms":5000,"selector_ref":5})"), three);
  ASSERT_TRUE(beyond.ok());
  EXPECT_FALSE(beyond->has_value());
  // An empty ladder is treated in the same way: with nothing to search for, the condition holds
  // instead of timing out.
  auto empty = wait_for_condition(t.driver, condition(R"({"kind":"element_exists","timeout_ms":5000})"), {});
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());
  EXPECT_TRUE(t.script->log.empty());
}

TEST(WaitForCondition, ZeroTimeoutMakesOnePass) {
  Scripted t;
  auto r = wait_for_condition(t.driver, condition(R"({"kind":"element_exists","timeout_ms":0})"),
                              {css_rung("#a"), css_rung("#b")});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value_or(""), "element did not appear within 0ms");
  // One pass asks for the rungs in ladder order, once each, before the deadline is considered.
  EXPECT_EQ(t.script->log, (std::vector<std::string>{"element_exists(css=#a)", "element_exists(css=#b)"}));
}

// A rung that cannot be turned into a selector for the driver is skipped and does not end the
// pass. The first rung even carries a usable css payload, but its tier rules it out, so the log
// shows one query for `#c`.
TEST(WaitForCondition, AnyRungHoldsIncludingOneAfterUntranslatableRungs) {
  Scripted t;
  t.add_css("#c");
  auto r =
      wait_for_condition(t.driver, condition(R"({"kind":"element_exists","timeout_ms":0})"),
                         {rung("visual_template", R"({"css":"#c"})"), rung("a11y", R"({"role":"x"})"), css_rung("#c")});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(t.script->log, (std::vector<std::string>{"element_exists(css=#c)"}));
}

// The reference counts from 0, so 1 means `#b`. The element `#a` is on the page, but it must
// neither be queried nor make the condition hold.
TEST(WaitForCondition, SelectorRefPicksOneRung) {
  Scripted t;
  t.add_css("#a");
  auto r = wait_for_condition(t.driver, condition(R"({"kind":"element_exists","timeout_ms":0,"selector_ref":1})"),
                              {css_rung("#a"), css_rung("#b")});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value_or(""), "element did not appear within 0ms");
  EXPECT_EQ(t.script->log, (std::vector<std::string>{"element_exists(css=#b)"}));
}

TEST(WaitForCondition, PollsUntilTheElementAppears) {
  Scripted t;
  // The element stays hidden for the first two queries and is found by the third, after two pauses
  // that take at least 400 ms together.
  t.add_css("#late", {.hidden_probes = 2});
  const auto start = Clock::now();
  auto r =
      wait_for_condition(t.driver, condition(R"({"kind":"element_exists","timeout_ms":3000})"), {css_rung("#late")});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(t.calls("element_exists").size(), 3u);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(400));
}

TEST(WaitForCondition, GivesUpAtTheDeadline) {
  Scripted t;
  const auto start = Clock::now();
  auto r =
      wait_for_condition(t.driver, condition(R"({"kind":"element_exists","timeout_ms":500})"), {css_rung("#never")});
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value_or(""), "element did not appear within 500ms");
  // The wait may run past the deadline, because the time is checked between passes, but it must
  // not give up early.
  EXPECT_GE(elapsed, std::chrono::milliseconds(500));
  EXPECT_LT(elapsed, std::chrono::milliseconds(5000));
}

TEST(WaitForCondition, DriverFailureIsARunError) {
  Scripted t;
  t.add_css("#b");
  // The fault hits the query for `#a`. Although `#b` is present and would satisfy the condition,
  // the error ends the wait at once.
  t.script->fail_next("element_exists", DriverError::element_query("stale"));
  auto r = wait_for_condition(t.driver, condition(R"({"kind":"element_exists","timeout_ms":3000})"),
                              {css_rung("#a"), css_rung("#b")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "driver error: UIA query failed: stale");
}

TEST(WaitForCondition, HugeTimeoutDoesNotOverflowTheDeadline) {
  Scripted t;
  t.add_css("#a");
  // This is the largest unsigned 64-bit number. Cast straight to a signed count it would become -1
  // ms and put the deadline in the past, so the value has to be limited before it is added to the
  // clock.
  auto r = wait_for_condition(t.driver, condition(R"({"kind":"element_exists","timeout_ms":18446744073709551615})"),
                              {css_rung("#a")});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

// A driver whose connection is gone for good once `lost` is set.
class LosingDriver final : public driver::ForwardingDriver {
 public:
  // Set by the test in the middle of its run, to turn passing faults into a final loss of the
  // connection.
  bool lost = false;
  std::optional<DriverError> connection_lost() override {
    if (!lost) return std::nullopt;
    return DriverError::transport_fault("the browser has gone");
  }

 protected:
  driver::AppDriver* forward_target() override { return &inner_; }
  DriverError no_target_error() const override { return DriverError::element_query("none"); }

 private:
  driver::NoOpDriver inner_;
};

// Follows one poll through several readings that share the variable `last`. A good value passes
// through, a transport fault gives an ok result without a value, and another kind of error is
// returned as a run error.
TEST(Tolerate, TransportFaultsCostAReadingOthersEndThePoll) {
  LosingDriver d;
  std::optional<DriverError> last;
  auto read = polling::tolerate<std::string>(d, std::string("Total 7"), last);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "Total 7");

  // The empty value tells the caller to try again. The fault itself is kept in `last`, so that it
  // can be reported if no later reading succeeds.
  auto first = polling::tolerate<bool>(d, err(DriverError::transport_fault("first")), last);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->has_value());
  auto second = polling::tolerate<bool>(d, err(DriverError::transport_fault("second")), last);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(last.has_value());
  // The newer fault replaces the older one, so a poll that gives up reports the most recent cause.
  EXPECT_EQ(last->message, "second");

  // A missing keyboard is not a transport fault, so trying again is not an option even while the
  // connection is up.
  auto fatal = polling::tolerate<bool>(d, err(DriverError::input_injection("no keyboard")), last);
  ASSERT_FALSE(fatal.ok());
  EXPECT_EQ(fatal.error().text(), "driver error: input injection failed: no keyboard");

  // Once the connection is gone for good, the fault itself ends the poll.
  d.lost = true;
  auto gone = polling::tolerate<bool>(d, err(DriverError::transport_fault("reading page text: closed")), last);
  ASSERT_FALSE(gone.ok());
  // The text is that of the failed reading, not the one returned by connection_lost, which just
  // decides whether the poll goes on.
  EXPECT_EQ(gone.error().text(), "driver error: driver transport fault: reading page text: closed");
}

// Builds the error for a poll that ran out of time without a reading. A fixed sentence stands in
// when no fault was recorded.
TEST(Exhausted, CarriesTheLastFaultOrSaysNoReadingWasMade) {
  EXPECT_EQ(polling::exhausted(DriverError::transport_fault("socket reset")).text(),
            "driver error: driver transport fault: socket reset");
  EXPECT_EQ(polling::exhausted(std::nullopt).text(),
            "driver error: driver transport fault: the assertion never completed a reading");
}

// Builds a request that expects status 201, so replies such as 404, 500 and 503 do not hold.
// `retry` has three states: unset leaves the decision to the method, and true or false overrides
// it.
driver::OobProbe api_probe(const test::HttpServer& server, const char* method, std::optional<bool> retry) {
  driver::OobProbe::Api api;
  api.method = method;
  api.url = server.url("/orders");
  api.status = 201;
  api.retry = retry;
  return driver::OobProbe(api);
}

TEST(PollOob, ProbesThatMayNotBeRepeatedAreSentOnce) {
  trace::SecretSet secrets;
  struct Case {
    const char* method;
    std::optional<bool> retry;
  };
  // One case is not repeatable because of its method, the other because of its setting, and both
  // must behave alike.
  for (const Case& c : {Case{"POST", std::nullopt}, Case{"GET", false}}) {
    // Each case has a server of its own, so the request count starts at 0.
    test::HttpServer server([](const test::RecordedRequest&) { return test::Reply::make(500, "{}"); });
    auto r = polling::poll_oob(api_probe(server, c.method, c.retry), 2000, secrets);
    ASSERT_TRUE(r.ok()) << c.method;
    ASSERT_TRUE(r->failure.has_value()) << c.method;
    const std::string note(driver::kNotRetriedNote);
    // Makes sure that there is a message in front of the note. The subtraction on the next line is
    // unsigned and relies on the text being at least this long.
    EXPECT_GT(r->failure->size(), note.size() + 1);
    EXPECT_EQ(r->failure->substr(r->failure->size() - note.size() - 1), " " + note) << c.method;
    // A failed probe hands back no body, which fits the rule that a failing API check leaves
    // nothing for the leak scan.
    EXPECT_EQ(r->body, std::nullopt);
    EXPECT_EQ(server.request_count(), 1u) << c.method;
  }
}

TEST(PollOob, RepeatableProbesArePolledUntilTheyHold) {
  trace::SecretSet secrets;
  test::HttpServer server;
  server.push(test::Reply::make(503, "{}"));
  server.push(test::Reply::make(503, "{}"));
  server.push(test::Reply::make(201, R"({"id":7})"));
  // POST is polled here because `retry` is true. The two 503 replies cost one attempt each, and
  // the third reply has the expected 201.
  auto r = polling::poll_oob(api_probe(server, "POST", true), 5000, secrets);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->failure, std::nullopt);
  // The body belongs to the reply that held, not to one of the earlier attempts.
  EXPECT_EQ(r->body, R"({"id":7})");
  EXPECT_EQ(server.request_count(), 3u);
}

TEST(PollOob, RepeatableProbeFailsAtTheDeadlineWithoutTheNote) {
  trace::SecretSet secrets;
  test::HttpServer server([](const test::RecordedRequest&) { return test::Reply::make(404, "{}"); });
  const auto start = Clock::now();
  auto r = polling::poll_oob(api_probe(server, "GET", std::nullopt), 500, secrets);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->failure.has_value());
  EXPECT_EQ(r->failure->find("not retried"), std::string::npos);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(500));
  // With a pause of about 200 ms, requests at 0, 200 and 400 ms fit into the timeout of 500 ms.
  EXPECT_GE(server.request_count(), 3u);
}

TEST(PollOob, ACheckThatCannotRunIsARunError) {
  trace::SecretSet secrets;
  // The SQL connection's setting is missing: the probe cannot pass as
  // written, so it ends the run instead of being polled.
  ASSERT_TRUE(env_unset(driver::sql_connection_var("VS_WAITS_TEST_NONE")).ok());
  driver::OobProbe::Sql sql;
  sql.connection = "VS_WAITS_TEST_NONE";
  sql.query = "select 1";
  const auto start = Clock::now();
  // A missing setting will not appear while the poll is waiting. Ending in under 1000 ms of the
  // allowed 3000 shows that the probe was given up and not repeated.
  auto r = polling::poll_oob(driver::OobProbe(sql), 3000, secrets);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ReplayError::Kind::Driver);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace vs::replay
