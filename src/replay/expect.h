// Expected texts of an `element_state` expectation: where the expected text
// sits in `expect`, how a text read from the application is judged against
// it, and the three polling checks handed whole cases by the assertion
// evaluator (the whole surface text, the page title, a target inside an
// iframe).
//
// `${NAME}` references in an expected text are resolved before comparing
// and never shown: a failure shows the expected text as written, and the
// observed text as "<masked>" whenever the expected text holds a reference.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "codec/json.h"
#include "driver/app_driver.h"
#include "driver/records.h"
#include "replay/load_trace.h"
#include "replay/polling.h"
#include "replay/steps.h"
#include "trace/params.h"

namespace vs::replay {

// Stands for an observed text that must not be shown.
inline constexpr std::string_view kMasked = "<masked>";

// The expected text as written in the trace and whether it is negated
// (`value_not_contains`).
struct TextExpectation {
  std::string expected;
  bool negated = false;
};

// The first of `value_empty` (any value: the empty text), a text
// `value_not_contains` (negated), `value_contains`, `value_equals`; none
// when `expect` is not an object or has none of them.
std::optional<TextExpectation> text_expectation(const trace::ElementExpectation& expect);
std::optional<TextExpectation> text_expectation(const json::Value& expect);

// Whether `actual` satisfies `expect` given the resolved expected text and
// the negated flag of text_expectation. Soft hyphens are ignored; equality
// and containment fall back to lowercase comparisons, the negated test is
// exact.
bool text_matches(const trace::ElementExpectation& expect, std::string_view expected, bool negated,
                  std::string_view actual);
bool text_matches(const json::Value& expect, std::string_view expected, bool negated, std::string_view actual);

// The checks below resolve the `${NAME}` references of the expected text;
// the values join `secrets`, the run's set.

// Polls the driver's surface text until `expect`'s text expectation holds
// or the deadline passes. The verdict has no rung.
Result<AssertionVerdict, ReplayError> check_text_expectation(const json::Value& expect, polling::Instant deadline,
                                                            driver::AppDriver& driver, trace::SecretSet& secrets);

// Polls the page title: whole (`title_equals`) or in part (`title_contains`).
// `expected` is the title as written in the trace. The verdict has no rung.
Result<AssertionVerdict, ReplayError> check_title_expectation(const std::string& expected, bool whole,
                                                             polling::Instant deadline, driver::AppDriver& driver,
                                                             trace::SecretSet& secrets);

// Whether the check of a target inside an iframe can judge `expect`: by
// presence (`element_present`) or by a text that is the target's own (not
// an attribute's or a style's value). Otherwise the failure it gives as
// soon as it finds the frame, "unsupported iframe expectation: {}" with
// `expect` as compact JSON, which a recording gives for the same check.
std::optional<std::string> unsupported_framed_expectation(const json::Value& expect);

// Whether a probe that found the frame holds the presence wanted, by the
// rule of the check outside frames: presence wanted holds for a target
// present and visible, absence wanted for one absent or not visible.
bool framed_presence_holds(const driver::FrameProbe::Reached& probe, bool want);

// The failure of a presence check inside an iframe that found the frame
// but never held, in two halves: "expected {expected}, {observed}" reads
// "expected '{}' inside iframe '{}', but it never appeared there" (presence
// wanted) or "expected '{}' to be gone from iframe '{}', but it is still
// there", with the target's description and the frame as written. A
// recording shows the same halves in its own failure of the check.
struct FramedPresenceMiss {
  std::string expected;
  std::string observed;
};
FramedPresenceMiss framed_presence_miss(const driver::FrameQuery& frame, bool want);

// Polls a target inside an iframe, by presence (`element_present`, judged
// by framed_presence_holds) or by text. The verdict's rung is always
// `rung`. A cross-origin frame is a run error at the first probe.
Result<AssertionVerdict, ReplayError> check_framed_expectation(driver::AppDriver& driver, const json::Value& expect,
                                                              const driver::FrameQuery& frame,
                                                              polling::Instant deadline, size_t rung,
                                                              trace::SecretSet& secrets);

}  // namespace vs::replay
