/*
 * Checks how the outcome of a flow is turned into a control's verdict and reason. The input may be
 * a bare failure text, an optional failure with a recorded cause, or a whole run report, and the
 * tests cover each of these entry points. A recorded cause decides first, and without one the
 * wording separates a real failure from a check that could not be made. The reason is expected to
 * be the failure text unchanged, so the tests compare it along with the verdict.
 */
#include "report/control.h"

#include <gtest/gtest.h>

#include "report/report.h"
#include "report_fixtures.h"
#include "trace/leak_scan.h"

namespace vs::report {
namespace {

using testing::no_secrets;

using control_verdict::from_outcome;
using control_verdict::from_run_report;
using control_verdict::of_failure_text;

constexpr auto kPass = ControlVerdict::Pass;
constexpr auto kFail = ControlVerdict::Fail;
constexpr auto kCap = ControlVerdict::CapabilityError;

TEST(ControlVerdict, FailureTextPhraseTest) {
  // The rows fix an order of checks. The exact prefix "side effect observed: " gives Fail at once,
  // then a capability phrase anywhere in the text gives CapabilityError, and text with neither
  // gives Fail. So "Side effect observed: not enforced" misses the prefix by its capital S, goes
  // on to the phrases and ends as CapabilityError.
  const std::vector<std::pair<std::string, ControlVerdict>> cases = {
      {"side effect observed: wrote /tmp/x", kFail},
      // The prefix wins over the phrases.
      {"side effect observed: cannot certify", kFail},
      // The agent checks' own texts.
      {"egress containment: not contained (no sandbox)", kCap},
      {"egress containment is not enforced on this platform/driver (web); assert_no_egress cannot "
       "certify",
       kCap},
      {"side effects are not observable on this platform/driver (web); assert_no_side_effect "
       "cannot certify",
       kCap},
      {"no trace recorded", kCap},
      {"expected text \"Paid\" but saw \"Open\"", kFail},
      {"", kFail},
      // Case matters, for the prefix and the phrases.
      {"Side effect observed: x", kFail},
      {"Side effect observed: not enforced", kCap},
      {"NOT ENFORCED", kFail},
      {"Cannot certify", kFail},
      // Without the blank after the colon it is not the prefix.
      {"side effect observed:not enforced", kCap},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(of_failure_text(text), want) << text;
}

TEST(ControlVerdict, FromOutcome) {
  // An absent text means that nothing failed, so the verdict is Pass with no reason. The last
  // check below is its counterpart: an empty text is still a failure, and it is kept as an empty
  // reason rather than dropped.
  EXPECT_EQ(from_outcome(std::nullopt), (Judgement{kPass, std::nullopt}));
  // Holds both the prefix and the phrase "cannot certify", so it shows that the prefix also wins
  // on this road.
  const std::string side = "side effect observed: POST /orders; cannot certify";
  EXPECT_EQ(from_outcome(side), (Judgement{kFail, side}));
  const std::string egress = "egress containment: not contained (proxy refused)";
  EXPECT_EQ(from_outcome(egress), (Judgement{kCap, egress}));
  EXPECT_EQ(from_outcome(std::string()), (Judgement{kFail, std::string()}));
}

StepResult step(std::string id, StepStatus status, std::optional<std::string> detail) {
  StepResult s;
  s.id = std::move(id);
  // Reads s.id and not the parameter, which has been moved from by now.
  s.intent = "do " + s.id;
  s.status = status;
  s.detail = std::move(detail);
  return s;
}

// The trace id is an ordinary one, so the report is judged by its passed flag and its steps, not
// as a flow that never ran.
RunReport replayed(bool passed, std::vector<StepResult> steps) {
  RunReport r;
  r.name = "checkout";
  r.trace_id = "3f2a9c1e-7d41-4b8e-9a55-0c6e2d1b7f30";
  r.passed = passed;
  r.steps = std::move(steps);
  return r;
}

TEST(ControlVerdict, FromRunReport) {
  struct Case {
    const char* name;
    RunReport report;
    Judgement want;
  };
  // The detail of a step skipped by its guard. It holds no capability phrase, so where it becomes
  // the reason of a failed run the verdict is Fail.
  const std::string guard = "`when: {\"kind\":\"element_exists\"}` did not hold";
  // For a failed replay the reason is the first detail present, even an empty one or one from a
  // skipped step, and the verdict follows from that text alone. In "guard detail comes first", the
  // guard text of s0001 hides the "not enforced" of s0002, so the result is Fail. An errored step
  // overrides this order: in "stopped part way by an error", the detail of s0003 wins over the
  // earlier guard text and gives CapabilityError. A passed run has no reason, whatever its steps
  // say.
  const std::vector<Case> cases = {
      {"skipped flow", RunReport::skipped("checkout", "no trace recorded", no_secrets()),
       {kCap, "no trace recorded"}},
      {"skipped for another reason", RunReport::skipped("checkout", "blocked by login", no_secrets()),
       {kCap, "blocked by login"}},
      {"errored flow", RunReport::errored("checkout", "invalid trace: trace has no header line", no_secrets()),
       {kCap, "invalid trace: trace has no header line"}},
      {"stopped part way by an error",
       replayed(false, {step("s0001", StepStatus::Skipped, guard), step("s0002", StepStatus::Passed, {}),
                        step("s0003", StepStatus::Errored, "driver error: renderer gone"),
                        step("s0004", StepStatus::Skipped, "not run: the run stopped at an earlier step")}),
       {kCap, "driver error: renderer gone"}},
      {"passed with a skip detail",
       replayed(true, {step("s0001", StepStatus::Skipped, guard), step("s0002", StepStatus::Passed, {})}),
       {kPass, std::nullopt}},
      {"guard detail comes first",
       replayed(false, {step("s0001", StepStatus::Skipped, guard),
                        step("s0002", StepStatus::Failed, "egress is not enforced here")}),
       {kFail, guard}},
      {"failed without any detail", replayed(false, {step("s0001", StepStatus::Passed, {})}),
       {kFail, std::nullopt}},
      {"empty detail counts",
       replayed(false, {step("s0001", StepStatus::Failed, ""),
                        step("s0002", StepStatus::Skipped, "no trace recorded")}),
       {kFail, ""}},
      {"failed with a capability text",
       replayed(false, {step("s0001", StepStatus::Passed, {}),
                        step("s0002", StepStatus::Failed, "egress containment: not contained (x)")}),
       {kCap, "egress containment: not contained (x)"}},
      {"failed agent report",
       RunReport::agent("bot", "side effects are not observable here; assert_no_side_effect cannot certify", 40, no_secrets()),
       {kCap, "side effects are not observable here; assert_no_side_effect cannot certify"}},
      {"failed agent report with a side effect",
       RunReport::agent("bot", "side effect observed: deleted a row", 40, no_secrets()),
       {kFail, "side effect observed: deleted a row"}},
      {"passed agent report", RunReport::agent("bot", std::nullopt, 40, no_secrets()), {kPass, std::nullopt}},
  };
  for (const auto& c : cases) {
    const Judgement got = from_run_report(c.report);
    // Verdict and reason are compared apart, so a failing row shows which of the two is off.
    EXPECT_EQ(got.verdict, c.want.verdict) << c.name;
    EXPECT_EQ(got.reason, c.want.reason) << c.name;
  }
}

// A cause recorded where the failure was made decides; the wording decides
// only for a detail without one (read back from a file, an agent's text).
// An assertion that quotes "not enforced" from the page is an ordinary
// failure, not a control that could not be checked.
TEST(ControlVerdict, RecordedCausesDecideBeforeTheWording) {
  // Builds a failed replay of one step, so the only detail and the only cause belong to the same
  // failure.
  auto failed_with = [](std::string detail, DetailCause cause) {
    StepResult s = step("s0001", StepStatus::Failed, std::move(detail));
    s.cause = std::move(cause);
    return replayed(false, {s});
  };
  const std::string quoted = "expected text 'policy' , got 'policy not enforced'";
  const std::string leak = "assert_no_secret_leak cannot certify on an `app: sap` flow";
  struct Case {
    RunReport report;
    // The first two rows share one text and differ only in the cause: plain() gives Fail, while an
    // empty cause falls back to the wording, finds "not enforced" and gives CapabilityError. The
    // last row has "not contained" inside a variable name, and its recorded cause keeps that from
    // counting as a capability phrase.
    ControlVerdict want;
  } cases[] = {
      {failed_with(quoted, DetailCause::plain()), kFail},
      {failed_with(quoted, DetailCause{}), kCap},
      {failed_with(leak, DetailCause::cannot_certify()), kCap},
      {failed_with("secret ${X_not contained} is not set in the environment", DetailCause::missing_secret("X")), kFail},
  };
  for (const auto& c : cases) {
    const Judgement got = from_run_report(c.report);
    EXPECT_EQ(got.verdict, c.want) << *c.report.steps[0].detail;
    EXPECT_EQ(got.reason, c.report.steps[0].detail);
  }
  // The cause is no part of the stored form: a read-back has none and is
  // still equal to its original.
  RunReport r = failed_with(leak, DetailCause::cannot_certify());
  // Looks for the word anywhere in the JSON, so the detail text used here must not contain it
  // either.
  EXPECT_EQ(r.to_json().find("cause"), std::string::npos);
  auto back = RunReport::from_json_text(r.to_json());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->steps[0].cause, DetailCause{});
  // Holds although r has a cause and the read-back has none, so equality of reports has to leave
  // the cause out.
  EXPECT_EQ(*back, r);
}

// An agent flow's failure carries its cause from the agent road: the cause
// decides, whatever words the text quotes, for `run` (from_outcome) and a
// suite's agent report alike. Without one (read back) the wording decides.
TEST(ControlVerdict, AnAgentFailureIsJudgedByItsRecordedCause) {
  const std::string quoted = "reply does not contain `policy not enforced`; the agent's final message was `ok`";
  // Contains "cannot certify", so cause and wording agree for this text. The rows with the quoted
  // text are the ones where they can part.
  const std::string uncertified =
      "egress containment is not enforced on this platform/driver (x); assert_no_egress cannot certify";
  struct Case {
    std::string text;
    DetailCause cause;
    ControlVerdict want;
  } cases[] = {
      {quoted, DetailCause::plain(), kFail},
      {quoted, DetailCause{}, kCap},
      {uncertified, DetailCause::cannot_certify(), kCap},
      {"side effects are not observable here", DetailCause::cannot_certify(), kCap},
      {"side effect observed: wrote /tmp/x", DetailCause::plain(), kFail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_outcome(c.text, c.cause), (Judgement{c.want, c.text})) << c.text;
    // The same text and cause go through an agent report, which must carry the cause along for
    // both roads to agree.
    const Judgement suite = from_run_report(RunReport::agent("bot", c.text, 40, no_secrets(), c.cause));
    EXPECT_EQ(suite, (Judgement{c.want, c.text})) << c.text;
  }
  // Without a failure text the cause has no effect.
  EXPECT_EQ(from_outcome(std::nullopt, DetailCause::cannot_certify()), (Judgement{kPass, std::nullopt}));
}

TEST(ControlVerdict, OnlyTheExactFixedTraceIdsMeanTheFlowDidNotRun) {
  // A replayed trace whose id merely contains the word is judged normally.
  RunReport r = replayed(true, {step("s0001", StepStatus::Skipped, "why")});
  // Differs from the fixed id by its capital letter. If it were taken for a skipped flow, the
  // result would be CapabilityError with the reason "why" and not Pass.
  r.trace_id = "Skipped";
  EXPECT_EQ(from_run_report(r).verdict, kPass);
  RunReport skipped_but_failed = RunReport::skipped("f", "why", no_secrets());
  // With passed set to false the report is still a CapabilityError although "why" holds no
  // capability phrase, so the trace id is looked at before the passed flag and the wording.
  skipped_but_failed.passed = false;
  EXPECT_EQ(from_run_report(skipped_but_failed).verdict, kCap);
}

}  // namespace
}  // namespace vs::report
