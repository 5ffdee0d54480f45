// Repair of a failed recording: what kind of failure it was, the one model
// call that proposes an edit to the flow file, and the edits themselves.
//
// - `diagnose` turns a recording error into a category, the failing step's
//   text and a detail line; the error's kind decides, never its text.
// - `propose_patch` asks the model (one call, no retry) for a replacement
//   step, a wider wait window or an engine-gap verdict; `parse_patch` reads
//   its answer. Model answers are data: read as JSON, never executed.
// - `check_patch`, `apply_patch` and `widen_timeout` work on the flow
//   file's YAML text and return the new text; none of them writes a file.
//   A proposal may not change what the failing step is (an assertion stays
//   an assertion, an interaction an interaction), may not add an
//   out-of-band check where the failing step was none, may not introduce a
//   `${NAME}` the flow does not already use, and a widening must lengthen
//   the wait; such proposals are refused as bad patches.
//
// Contract: no threads, no state between calls; `timeout_pattern` is
// compiled once, thread-safely, and shared read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "codec/json.h"
#include "model/backend.h"
#include "model/client.h"
#include "recorder/results.h"

namespace re2 {
class RE2;
}

namespace vs::recorder {

// The failure categories, in one table.
inline constexpr std::string_view kMissingTarget = "missing-target";
inline constexpr std::string_view kWrongWaitSignal = "wrong-wait-signal";
inline constexpr std::string_view kPageNotReady = "page-not-ready";
inline constexpr std::string_view kOccludedTarget = "occluded-target";
inline constexpr std::string_view kPageNotReadyTransient = "page-not-ready-transient";
inline constexpr std::string_view kAmbiguousStep = "ambiguous-step";
inline constexpr std::string_view kEngineGap = "engine-gap";

// A failed recording as repair sees it.
struct FailureContext {
  std::string category;  // one of the seven words above
  std::optional<std::string> failing_intent;
  std::string error_detail;
  bool operator==(const FailureContext&) const = default;
};

// The model's answer. Exactly one of the three choices should be set; the
// repair loop takes `engine_gap` first, then the widening, then the step.
struct ProposedPatch {
  std::optional<std::string> step_yaml;
  std::string rationale;
  std::optional<std::string> engine_gap;
  std::optional<uint64_t> widen_timeout_seconds;
  bool operator==(const ProposedPatch&) const = default;
};

struct RepairError {
  enum class Kind : uint8_t { NoFailingStep, NoMatchingStep, BadPatch, Agent, Yaml };
  Kind kind = Kind::BadPatch;
  std::string text;         // the detail that goes into the display text
  model::AgentError agent;  // Agent

  static RepairError no_failing_step(std::string detail) { return {Kind::NoFailingStep, std::move(detail), {}}; }
  static RepairError no_matching_step(std::string detail) { return {Kind::NoMatchingStep, std::move(detail), {}}; }
  static RepairError bad_patch(std::string detail) { return {Kind::BadPatch, std::move(detail), {}}; }
  static RepairError yaml(std::string detail) { return {Kind::Yaml, std::move(detail), {}}; }
  static RepairError from_agent(model::AgentError e) { return {Kind::Agent, {}, std::move(e)}; }

  // "repair needs a specific failing step, but this failure does not name
  // one: {}", "no step in the flow matches the failing intent '{}'", "model
  // did not return a usable patch: {}", the agent error's own text, "flow
  // yaml error: {}".
  std::string display() const;
};

// One attempt of the repair loop.
struct RepairAttempt {
  uint64_t attempt = 0;
  std::string category;
  std::optional<std::string> failing_intent;  // written as null when absent
  std::string error_detail;
  std::optional<std::string> rationale;  // written as null when absent
  bool applied = false;
  bool operator==(const RepairAttempt&) const = default;
};

// How a repair loop ended.
struct RepairOutcome {
  enum class Kind : uint8_t { Passed, EngineGap, BudgetExhausted, NotApplicable };
  Kind kind = Kind::Passed;
  std::string text;  // EngineGap, NotApplicable: the reason; BudgetExhausted: the last error

  static RepairOutcome passed() { return {Kind::Passed, {}}; }
  static RepairOutcome engine_gap(std::string reason) { return {Kind::EngineGap, std::move(reason)}; }
  static RepairOutcome budget_exhausted(std::string last) { return {Kind::BudgetExhausted, std::move(last)}; }
  static RepairOutcome not_applicable(std::string reason) { return {Kind::NotApplicable, std::move(reason)}; }
  // "passed", "engine-gap", "budget-exhausted", "not-applicable".
  std::string_view word() const;
  bool operator==(const RepairOutcome&) const = default;
};

struct RepairReport {
  std::vector<RepairAttempt> attempts;
  RepairOutcome outcome;
  bool operator==(const RepairReport&) const = default;
};

// The report file's objects, keys in declared order: an attempt ("attempt",
// "category", "failing_intent", "error_detail", "rationale", "applied"), an
// outcome ("outcome", then "reason" or "last_error"), a report ("attempts",
// "outcome"). Used by writers that keep that order.
codec::Content attempt_content(const RepairAttempt& a);
codec::Content outcome_content(const RepairOutcome& o);
codec::Content report_content(const RepairReport& r);
// The generic values (keys in ascending byte order).
json::Value report_value(const RepairReport& r);

FailureContext diagnose(const RecordError& e);

// The fixed system text of the repair call.
std::string_view repair_system_text();
// The user text of one repair call (see propose_patch).
std::string repair_user_text(std::string_view flow_yaml, const FailureContext& ctx,
                             const std::vector<std::string>& completed_steps, uint64_t attempt,
                             const std::vector<std::string>& earlier_rationales);

// Fails at once with NoFailingStep when the context names no step (no
// model call); otherwise one call, its failure an Agent error, its answer
// read with parse_patch.
Result<ProposedPatch, RepairError> propose_patch(model::ModelClient& client, std::string_view flow_yaml,
                                                 const FailureContext& ctx,
                                                 const std::vector<std::string>& completed_steps, uint64_t attempt,
                                                 const std::vector<std::string>& earlier_rationales);

// Trims, drops a leading "```json" or "```" and a trailing "```", trims
// again and reads the rest as a ProposedPatch (an object, or an array of
// the four values in order); unknown keys are ignored. A reading error is
// BadPatch "{reader error}: {text read}".
Result<ProposedPatch, RepairError> parse_patch(std::string_view answer);

// Refuses a replacement that changes what the step at `index` is, adds an
// out-of-band check in place of a step that was none, or introduces a
// `${NAME}` that appears nowhere in the flow text. `failing_category` marks
// a failing step that is an assertion even when written as a plain step.
Result<void, RepairError> check_patch(std::string_view flow_yaml, size_t index, std::string_view step_yaml,
                                      std::string_view app, std::string_view failing_category);

// Replaces item `index` of the top-level `steps:` with the step text's
// value (a one-item list stands for its item) and writes the document
// again (comments and quoting are not kept; key order is).
Result<std::string, RepairError> apply_patch(std::string_view flow_yaml, size_t index, std::string_view step_yaml);

// Rewrites the first "within Ns" of the step's text (or of each text value
// of a mapping step) to the given seconds, clamped to 120. The new window
// must be longer than every window it replaces.
Result<std::string, RepairError> widen_timeout(std::string_view flow_yaml, size_t index, uint64_t seconds);

// "within \d+s", compiled once.
const re2::RE2& timeout_pattern();

}  // namespace vs::recorder
