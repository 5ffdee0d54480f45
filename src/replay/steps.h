// The step machinery the run loop drives: performing one step, the selector
// ladder, waits, dialogs, assertions, visual checks and failure hints.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "codec/json.h"
#include "driver/app_driver.h"
#include "driver/records.h"
#include "evidence/frame_recorder.h"
#include "evidence/redaction.h"
#include "replay/load_trace.h"
#include "replay/polling.h"
#include "report/report.h"
#include "trace/assertion.h"
#include "trace/leak_scan.h"
#include "trace/refs.h"
#include "trace/selector.h"
#include "trace/step.h"

namespace vs::replay {

// The baselines folder beside the trace and this run's directory, with the
// trace header's redaction rules: a screenshot check paints them over the
// capture as the recorder painted them over the baseline, and no actual or
// diff picture it leaves shows a redacted region.
struct VisualPaths {
  Path baselines;
  Path run_dir;
  std::vector<evidence::RedactionRule> redaction = {};
};

// What a step's failure reports, as far as the hints added to its message
// care: the step's target was missing (it did not appear in time, or no
// reading of it was ever made), or anything else.
enum class FailureKind : uint8_t { Other, TargetMissing };

// What a performed step yields when the run goes on. `cause` is what the
// failure reports for the readers of the step's result (report/report.h).
struct StepOutcome {
  std::optional<std::string> failure;
  bool degraded = false;
  std::optional<trace::SelectorTier> selector_tier;
  FailureKind failure_kind = FailureKind::Other;
  report::DetailCause cause = report::DetailCause::plain();
};

// The run's state lent to each step.
struct StepContext {
  driver::AppDriver& driver;
  // The launch target as the run loop resolved it (base for relative URLs).
  const std::string& app_url;
  const VisualPaths& visual;
  trace::CaptureMap& captures;
  trace::Corpus& corpus;
  evidence::FrameRecorder* recorder = nullptr;  // null when recording is off
  // The run's secret set: every `${NAME}` value a step resolves joins it,
  // and a step's failure text is masked with it.
  trace::SecretSet& secrets;
  // When the last step that acted on the application ended; none before
  // the first. A check that something is absent is judged once the page
  // has settled after it.
  std::optional<polling::Instant> acted_at = std::nullopt;
};

// Whether a step of this kind acts on the application (a pointer action,
// typing, a key, a scroll, an upload, a navigation), so that the page may
// move on after it; checks, captures and waits do not.
bool acts_on_application(trace::Action::Kind kind);

// Performs one recorded step: preconditions, selector ladder, actionability,
// the action, unexpected dialogs, postconditions.
Result<StepOutcome, ReplayError> execute_step(StepContext& ctx, const trace::Step& step);

// The first live rung of a ladder, translated into a driver selector.
struct ResolvedTarget {
  driver::UiaSelector selector;
  size_t rung = 0;  // index into the ladder
  trace::SelectorTier tier = trace::SelectorTier::A11y;
  bool degraded = false;  // found through a fallback rung (`fallback_rung`)
};
// Walks the ladder in order, asking `element_exists` of every rung that
// translates; the first live rung wins. With `timeout_ms` 0 (the step
// executor's use) the ladder is walked exactly once; otherwise the walk is
// repeated every poll until a rung resolves or the deadline is reached.
// None when no rung resolved; a driver failure is a run error at once.
// With `observed` (what the recording saw of the step's element), a rung
// after the first resolves only on an element of the observed kind (its
// tag or role): a fallback never stands for a control of another kind,
// such as a link bearing the caption a renamed button had.
Result<std::optional<ResolvedTarget>, ReplayError> resolve_target(driver::AppDriver& driver,
                                                                  const std::vector<trace::Selector>& ladder,
                                                                  uint64_t timeout_ms = 0,
                                                                  const trace::Fingerprint* observed = nullptr);
// The rung a check over a set of elements (a count) is taken on: the given
// one, unless it is an accessibility rung (built from one element, it names
// only that one), then the first rung the author's selector made.
size_t set_rung(const std::vector<trace::Selector>& ladder, size_t preferred);
// Whether the rung at `found` is a fallback of the step whose declared rung
// is `declared` (the first, or an assertion's `selector_ref`), which makes
// the step degraded. The declared rung is none; nor is the rung the
// author's own selector made when the declared one is an accessibility
// rung the recording put in front of it (`set_rung`), nor another such
// rung in front of it: those are the recording's additions, and the
// author's target was found. Every other rung is one.
bool fallback_rung(const std::vector<trace::Selector>& ladder, size_t declared, size_t found);
// How long the ladder's answer must stay the same before a rung other than
// the first counts (or before no rung at all does).
inline constexpr std::chrono::milliseconds kLadderSettle{1000};
// The step executor's walk: the ladder is walked as resolve_target does, and
// when the first rung is not the one that answered, walked again every poll
// until the first rung answers or the answer has stayed the same for
// kLadderSettle, but never past `deadline` (the step's budget). A rung tried
// while the page was still being drawn is so tried again before a lower rung
// makes the step degraded. A driver failure is a run error at once.
Result<std::optional<ResolvedTarget>, ReplayError> resolve_settled(driver::AppDriver& driver,
                                                                   const std::vector<trace::Selector>& ladder,
                                                                   polling::Instant deadline,
                                                                   const trace::Fingerprint* observed = nullptr);
// A rung's payload as a driver selector; none for rungs replay never resolves.
std::optional<driver::UiaSelector> selector_to_uia(const trace::Selector& rung);

// Waits for one condition of a step's sync; a failure text when it did not
// hold, which always reports a missing target (its element did not appear).
Result<std::optional<std::string>, ReplayError> wait_for_condition(driver::AppDriver& driver,
                                                                   const trace::Condition& condition,
                                                                   const std::vector<trace::Selector>& ladder);
// Waits until the element is enabled (a covered or moving element is not
// waited for); the reason text, as `wait_actionable` words it, when it
// stayed disabled.
Result<std::optional<std::string>, ReplayError> wait_enabled(driver::AppDriver& driver,
                                                             const driver::UiaSelector& element,
                                                             uint64_t timeout_ms);
// What an element is made ready for: a pointer action (the driver's
// `actionability_gate`), or typing into it (`typing_gate`, which the
// recording of a typing step asks too).
enum class ReadyFor : uint8_t { Pointer, Typing };
// Waits until the element can take input; the reason text when it never did.
Result<std::optional<std::string>, ReplayError> wait_actionable(driver::AppDriver& driver,
                                                                const driver::UiaSelector& element,
                                                                uint64_t timeout_ms,
                                                                ReadyFor ready_for = ReadyFor::Pointer);
// The reason text of an element that never became actionable: "element
// exists but is {reason} after {waited_ms}ms", followed by " — a {} would
// receive the click" when `occluder` names what lies on top, and then by
// " meant for {}" when `target` names the element the step found. A
// recording refuses an action with the same text.
std::string not_actionable_text(std::string_view reason, uint64_t waited_ms,
                                const std::optional<std::string>& occluder,
                                const std::optional<std::string>& target = std::nullopt);
// The same text for `element`, asking the driver what lies on top of it and
// what it is; a question the driver cannot answer leaves its part out.
std::string not_actionable_text(driver::AppDriver& driver, const driver::UiaSelector& element,
                                std::string_view reason, uint64_t waited_ms);
// The same text for a gate's reason. Nothing lies on top of a hidden element:
// its text names the element found instead, " — the element found is {}".
std::string not_actionable_text(driver::AppDriver& driver, const driver::UiaSelector& element,
                                const driver::GateReason& reason, uint64_t waited_ms);
// The element a selector finds, as failure texts name it: its kind and,
// when it shows one, its caption quoted (`button "Close"`,
// `input[submit]`); a target inside an iframe the driver cannot tell
// apart, by its frame (`the target inside iframe 'editor'`); none when the
// driver cannot tell.
std::optional<std::string> matched_element(driver::AppDriver& driver, const driver::UiaSelector& element);

// The polling rules these waits share with the assertion checks (pause,
// deadlines, transport faults, the out-of-band poll) are in replay/polling.h.

// The outcome of one assertion: a failure text (none: it held), the rung it
// used, and what the failure reports.
struct AssertionVerdict {
  std::optional<std::string> failure;
  std::optional<size_t> rung;
  FailureKind failure_kind = FailureKind::Other;
  report::DetailCause cause = report::DetailCause::plain();
};
// The failed verdict of an expected value whose `${NAME}` secret is not set.
AssertionVerdict missing_secret_verdict(const trace::MissingSecret& missing, std::optional<size_t> rung = {});
// Checks an assertion, polling up to its own timeout. New captures are
// appended to `new_captures`; texts the leak scan must search go to `corpus`.
// Resolved `${NAME}` values join `secrets`, which also masks the failure
// text. With `acted_at` (when the last action ended), a check that
// something is absent (a text not shown, an element gone, a count of 0)
// first waits, within its timeout, until the page has settled after that
// action (`settle_after`), and fails when a navigation is still loading at
// the timeout.
Result<AssertionVerdict, ReplayError> check_assertion(driver::AppDriver& driver, const trace::Assertion& assertion,
                                                     const std::vector<trace::Selector>& ladder,
                                                     const trace::CaptureMap& captures, trace::Corpus& corpus,
                                                     std::vector<std::pair<std::string, std::string>>& new_captures,
                                                     trace::SecretSet& secrets,
                                                     std::optional<polling::Instant> acted_at = std::nullopt);

// Compares the screen with a baseline; a failure text when it differs.
Result<std::optional<std::string>, ReplayError> check_visual(driver::AppDriver& driver, const std::string& baseline,
                                                            std::optional<double> threshold,
                                                            const std::vector<std::string>& masks,
                                                            const VisualPaths& paths);

// The message a failed step is reported with: the failure text with the
// hints and debug evidence the run can add, the values of `secrets` masked
// in it and in the debug files. Near-miss texts are looked for only when the
// failure reports a missing target; `observed` (what the recording saw of
// the step's element, when it kept it) names the control's new caption
// first when it was renamed.
std::string augment_failure(driver::AppDriver& driver, const std::vector<trace::Selector>& ladder,
                            const Path& run_dir, const std::string& failure, FailureKind kind,
                            const trace::SecretSet& secrets, const trace::Fingerprint* observed = nullptr);

}  // namespace vs::replay
