// The printed step lines of `run`: status words, detail suffixes, the
// configuration hint for missing SAP and Fiori credentials, and the
// fallback note of degraded steps.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commands/run.h"

namespace vs::commands {
namespace {

// Checks the exact text that step_line, progress_line and step_detail_suffix give for results
// built in memory, so no flow is run. This helper fixes the id and the intent, which leaves
// status, detail, time and fallback tier as what varies between expected lines. It sets no cause;
// a test that needs one assigns it to the returned result before formatting it.
report::StepResult step(report::StepStatus status, std::optional<std::string> detail, uint64_t ms = 12,
                        bool degraded = false, std::optional<std::string> tier = std::nullopt) {
  report::StepResult s;
  s.id = "s0002";
  s.intent = "Click Save";
  s.status = status;
  s.detail = std::move(detail);
  s.duration_ms = ms;
  s.degraded = degraded;
  s.selector_tier = std::move(tier);
  return s;
}

TEST(StepLines, AfterTheReplay) {
  using S = report::StepStatus;
  struct Case {
    report::StepResult step;
    std::string line;
  };
  // The nine spaces match the width of "  [FAIL] ", so the hint starts right under the step id.
  const std::string hint = "\n         Run `vornstead config sap` to set it.";
  // A skip drops the detail "previous step failed" but keeps another reason, and an empty detail
  // adds no dash. A degraded step without a tier gets the word "fallback" in the tier's place,
  // hence the doubled word. The SAP case has no cause set, so its hint comes from the detail's
  // text.
  const Case cases[] = {
      {step(S::Passed, std::nullopt), "  [PASS] s0002 Click Save"},
      {step(S::Failed, "no element"), "  [FAIL] s0002 Click Save \u2014 no element"},
      {step(S::Failed, std::nullopt), "  [FAIL] s0002 Click Save"},
      {step(S::Errored, "driver error: gone"), "  [ERROR] s0002 Click Save \u2014 driver error: gone"},
      {step(S::Skipped, "previous step failed"), "  [SKIP] s0002 Click Save"},
      {step(S::Skipped, "`the banner is shown` did not hold"),
       "  [SKIP] s0002 Click Save \u2014 `the banner is shown` did not hold"},
      {step(S::Skipped, ""), "  [SKIP] s0002 Click Save"},
      {step(S::Passed, std::nullopt, 5, true, "text_anchor"), "  [PASS] s0002 Click Save (matched via text_anchor fallback)"},
      {step(S::Passed, std::nullopt, 5, true), "  [PASS] s0002 Click Save (matched via fallback fallback)"},
      {step(S::Failed, "secret ${SAP_PASSWORD} is not set in the environment"),
       "  [FAIL] s0002 Click Save \u2014 secret ${SAP_PASSWORD} is not set in the environment" + hint},
  };
  for (const auto& c : cases) EXPECT_EQ(step_line(c.step), c.line);
}

TEST(StepLines, ConfigurationHints) {
  const std::string tail = " is not set in the environment";
  EXPECT_EQ(step_detail_suffix("secret ${FIORI_USER}" + tail),
            " \u2014 secret ${FIORI_USER}" + tail + "\n         Run `vornstead config fiori` to set it.");
  // None of these earns a hint: "SAP" lacks the underscore, "sap_user" is in lower case, and
  // "XSAP_" holds the prefix but does not start with it.
  for (std::string name : {"SAP", "ORDER_ID", "sap_user", "XSAP_"})
    EXPECT_EQ(step_detail_suffix("secret ${" + name + "}" + tail), " \u2014 secret ${" + name + "}" + tail) << name;
  // The two ends may not overlap.
  EXPECT_EQ(step_detail_suffix("secret ${} is not set in the environment"),
            " \u2014 secret ${} is not set in the environment");
}

// A replayed step carries the cause of its detail: the hint follows the
// recorded missing secret, and a detail that merely reads like one (evidence
// appended, or a plain failure) gets none.
TEST(StepLines, HintsFollowTheRecordedCause) {
  using S = report::StepStatus;
  const std::string text = "secret ${FIORI_USER} is not set in the environment";
  report::StepResult missing = step(S::Failed, text);
  missing.cause = report::DetailCause::missing_secret("FIORI_USER");
  EXPECT_EQ(step_line(missing),
            "  [FAIL] s0002 Click Save \u2014 " + text + "\n         Run `vornstead config fiori` to set it.");
  // Same text as the step above; only the cause differs, which proves that a recorded cause
  // outweighs the wording.
  report::StepResult plain = step(S::Failed, text);
  plain.cause = report::DetailCause::plain();
  EXPECT_EQ(step_line(plain), "  [FAIL] s0002 Click Save \u2014 " + text);
  // A recorded missing secret is not enough by itself: ORDER_ID belongs to neither configuration,
  // so no command is suggested.
  report::StepResult other = step(S::Failed, "secret ${ORDER_ID} is not set in the environment");
  other.cause = report::DetailCause::missing_secret("ORDER_ID");
  EXPECT_EQ(step_line(other), "  [FAIL] s0002 Click Save \u2014 secret ${ORDER_ID} is not set in the environment");
}

TEST(StepLines, LiveProgress) {
  using S = report::StepStatus;
  EXPECT_EQ(progress_line(step(S::Passed, std::nullopt, 12)), "  [PASS] s0002 Click Save (12 ms)");
  // The live line gives the time but leaves out the failure's detail, which step_line prints.
  EXPECT_EQ(progress_line(step(S::Failed, "no element", 7)), "  [FAIL] s0002 Click Save (7 ms)");
  EXPECT_EQ(progress_line(step(S::Skipped, "previous step failed", 0)), "  [SKIP] s0002 Click Save");
  // The time comes before the fallback note.
  EXPECT_EQ(progress_line(step(S::Passed, std::nullopt, 3, true, "a11y")),
            "  [PASS] s0002 Click Save (3 ms) (matched via a11y fallback)");
}

}  // namespace
}  // namespace vs::commands
