// The outcome of one flow run: one StepResult per step and the flow's
// verdict, with the JSON form of `result.json`.
//
// The replay run loop builds a report step by step; the command handlers,
// the suite runner and the Python `run` function also build the fixed
// one-step reports for flows that were skipped, errored before they started,
// or were agent flows. Both records are plain values: a report owns its
// steps and its recording index and is moved between the engine and its
// callers.
//
// Resolved secret values: every constructor that takes a free text and every
// form meant to be stored or shown (JUnit, HTML, the report files, the
// scrubbed copy) takes the run's SecretSet (trace/leak_scan.h) and masks its
// values with "<masked>". The plain JSON forms write what the record holds.
//
// JSON form (result.json, the suite journal, the heal command's read-back):
// declared key order; a step's "detail" and "selector_tier" only when
// present and "degraded" only when true; a report's "degraded" only when true
// and "recording" only when present. As a generic JSON value the keys come
// in ascending byte order instead.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "codec/json.h"
#include "evidence/recording.h"
#include "trace/leak_scan.h"
#include "trace/step.h"

namespace vs::report {

// The outcome of one step, written "passed", "failed", "skipped", "errored".
enum class StepStatus : uint8_t { Passed, Failed, Skipped, Errored };

std::string_view status_name(StepStatus s);

// The detail of a step skipped because an earlier step failed.
inline constexpr std::string_view kPreviousStepFailed = "previous step failed";
// The detail of a step skipped because the run stopped with an error (or
// was interrupted) at an earlier step.
inline constexpr std::string_view kNotRun = "not run: the run stopped at an earlier step";

// What a step's detail reports, for the readers that act on it: the
// configuration hint of `run` and the control verdict. Recorded where the
// detail is made and held in memory only: the file forms are fixed and do
// not carry it, so a result read back from result.json or the suite journal
// has no code, and those readers judge its text as they always did.
enum class DetailCode : uint8_t {
  // Nothing recorded: a result read back from a file, or a fixed report
  // whose trace id already says what it is. Readers judge the text.
  Unrecorded,
  // An ordinary failure, skip or error text of the run: never a capability
  // error, whatever words it quotes.
  Plain,
  // The detail is the report that a `${NAME}` secret is not set, alone
  // ("secret ${NAME} is not set in the environment").
  MissingSecret,
  // A check that cannot be made or certified on this kind of flow.
  CannotCertify,
};

// A detail's code, with the variable's name for MissingSecret.
struct DetailCause {
  DetailCode code = DetailCode::Unrecorded;
  std::string secret_name;

  static DetailCause plain() { return {DetailCode::Plain, {}}; }
  static DetailCause missing_secret(std::string name) { return {DetailCode::MissingSecret, std::move(name)}; }
  static DetailCause cannot_certify() { return {DetailCode::CannotCertify, {}}; }
  bool operator==(const DetailCause&) const = default;
};

// One step's line of a report. Fields in JSON key order, then the in-memory
// cause of the detail, which no file form holds.
struct StepResult {
  // The trace step's id; later passes of a repeated step carry ".N".
  std::string id;
  std::string intent;
  StepStatus status = StepStatus::Passed;
  // The failure message, skip reason or error text; absent when passed.
  std::optional<std::string> detail;
  // Milliseconds from the start of the run to the start of the step; 0 for
  // a step that did not run.
  uint64_t started_ms = 0;
  uint64_t duration_ms = 0;
  // The tier of the rung that located the target, spelled as in traces
  // ("a11y", "native_id", ...); absent when no selector was resolved.
  std::optional<std::string> selector_tier;
  // The target was found only through a fallback rung.
  bool degraded = false;
  // What `detail` reports (in memory only; see DetailCode).
  DetailCause cause;

  // Status passed, no detail, no tier, not degraded; the run loop then sets
  // `selector_tier` and `degraded`.
  static StepResult passed(const trace::Step& step, uint64_t started_ms, uint64_t duration_ms);
  // As passed, with status failed and the message, masked, as detail.
  static StepResult failed(const trace::Step& step, uint64_t started_ms, uint64_t duration_ms,
                           std::string message, const trace::SecretSet& secrets);
  // Status skipped with "previous step failed" (a plain detail), both
  // times 0.
  static StepResult skipped(const trace::Step& step);
  // Status skipped with the given reason, masked, both times 0 (guards,
  // repeat conditions that already held).
  static StepResult skipped_with_reason(std::string id, std::string intent, std::string reason,
                                        const trace::SecretSet& secrets);

  // Compact JSON text, pretty JSON text and the generic value.
  std::string to_json() const;
  std::string to_json_pretty() const;
  json::Value to_value() const;

  // Equal when the stored forms are: the in-memory cause is not compared,
  // so a result equals its own read-back.
  bool operator==(const StepResult& other) const;
};

// The outcome of one flow. Fields in JSON key order.
struct RunReport {
  // The flow's name.
  std::string name;
  // The replayed trace's id, or one of the fixed words of the fixed
  // reports: "skipped", "errored", "agent".
  std::string trace_id;
  bool passed = false;
  // At least one step is degraded.
  bool degraded = false;
  std::vector<StepResult> steps;
  uint64_t duration_ms = 0;
  // The run's recording index; absent when recording was off or no frame
  // was kept.
  std::optional<evidence::Recording> recording;

  // The fixed one-step reports. Each has one step "s0001" that started at 0
  // with no tier and not degraded; the report is not degraded and has no
  // recording. Reasons, messages and failure texts are masked with `secrets`.
  //
  // trace id "skipped", passed, step "flow skipped" skipped with the reason,
  // durations 0. A skipped flow counts as passed.
  static RunReport skipped(std::string flow, std::string reason, const trace::SecretSet& secrets);
  // trace id "errored", not passed, step "flow errored" errored with the
  // message, durations 0.
  static RunReport errored(std::string flow, std::string message, const trace::SecretSet& secrets);
  // trace id "agent", step "agent cassette replayed": failed with the text
  // as detail and `cause` as its cause (none recorded: the text is judged
  // as a read-back one is) when a failure text is given (an empty one too),
  // else passed without detail; passed exactly when no
  // failure text is given; the step and the report both last `duration_ms`.
  static RunReport agent(std::string flow, std::optional<std::string> failure,
                         uint64_t duration_ms, const trace::SecretSet& secrets, DetailCause cause = {});

  // Compact JSON text, pretty JSON text (result.json) and the generic value
  // (keys in ascending byte order).
  std::string to_json() const;
  std::string to_json_pretty() const;
  json::Value to_value() const;
  // The same text as to_json_pretty, without the tree of the whole report:
  // the steps are taken out while the rest becomes a tree, then written one
  // at a time and put back (also when writing throws). What result.json is
  // written with, so that a long run's report is not held as a tree of
  // many times its size.
  std::string to_json_pretty_by_step();

  // Reads a report from JSON text (nothing but white space may follow it);
  // errors carry the reader's position, "missing field `steps` at line 1
  // column 40".
  static Result<RunReport, std::string> from_json_text(std::string_view text);
  // The same from the bytes of a file or journal entry.
  static Result<RunReport, std::string> from_json_bytes(std::string_view bytes);
  // Reads a report from a generic value (no positions).
  static Result<RunReport, std::string> from_value(const json::Value& v);

  // The flow's JUnit document (junit.xml) and its one `testsuite` element,
  // secret values masked.
  std::string to_junit_xml(const trace::SecretSet& secrets) const;
  std::string junit_testsuite(const trace::SecretSet& secrets) const;
  // The suite's merged JUnit document over many reports, in the given order,
  // secret values masked.
  static std::string suite_junit_xml(std::span<const RunReport> reports,
                                     const trace::SecretSet& secrets);

  // The human-readable page (report.html), secret values masked.
  std::string to_html(const trace::SecretSet& secrets) const;

  // Writes result.json, report.html and junit.xml into `dir` (created with
  // its parents), in that order, each file replaced atomically. Returns the
  // path of result.json, or the first failure as "cannot write {file}: {OS
  // error}" ("cannot create {dir}: ..." for the directory). A failure
  // removes the files this call had written, so a folder never holds part
  // of a run's records (a result.json saying it passed beside a report that
  // was never written). Secret values are masked in all three files.
  Result<Path, std::string> write_into(const Path& dir, const trace::SecretSet& secrets) const;

  // A copy with every text that may carry a resolved secret value (name,
  // intents, details) scrubbed with `secrets`.
  RunReport scrubbed(const trace::SecretSet& secrets) const;

  // The run stopped with an error instead of being judged: one of its steps
  // errored. True for the fixed errored report, and for the report of a
  // replay that ended with an error part way (the steps that ran, the one
  // that erred, the rest not run), which keeps its trace id.
  bool errored() const;

  // Why a report that did not pass says so when none of its steps failed
  // or erred (a trace with no steps): a text the summary line and the JUnit
  // file give in place of a failing step, so that no reader of either takes
  // the run for a pass. Empty when a step carries the failure, or the run
  // passed.
  std::string unattributed_failure() const;

  bool operator==(const RunReport&) const = default;
};

}  // namespace vs::report
