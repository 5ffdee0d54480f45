// The repair loop of `record`: after a failed recording, a bounded number
// of model-proposed edits to the flow file, each followed by a new
// recording; an engine-gap verdict earns the flow one fresh, independent
// recording (which may run the loop once more); the repair report beside
// the trace ("{stem}.repair.json") and the human summary or the JSON
// failure document.
//
// The loop reaches the recorder only through `RecordRoad`, so it does not
// care how a flow is prepared, driven or recorded.
//
// Contract: runs on the caller's thread, one model call or one recording at
// a time. The model client is built from the environment at the start of
// each loop. Every patch replaces the spec file through a temporary file and
// rename; before the first rewrite of a command, the spec's text is copied
// to "{spec file name}.orig" beside it, once: an existing copy (left by an
// earlier repair, and so the user's own text) is kept as it is. Either way
// the run says on standard error where the original text is. Patches stay in the spec file also when
// the loop finally fails. Output goes to the process's standard streams;
// every failure text it shows, stores or sends to the model has the run's
// secret values masked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "commands/outcome.h"
#include "commands/values.h"
#include "recorder/heal.h"
#include "recorder/repair.h"
#include "recorder/results.h"
#include "trace/leak_scan.h"

namespace vs::commands {

// What the loop needs to know of the flow between attempts.
struct FlowOutline {
  std::string app;                   // the app kind, for telling checks from interactions
  std::vector<std::string> intents;  // the top-level steps' intents, in order
};

// One recording of the command's spec into the command's trace.
struct RecordTry {
  enum class Kind : uint8_t { Passed, NotStarted, Failed };
  Kind kind = Kind::NotStarted;
  recorder::RecordSummary summary;  // Passed
  std::string text;                 // NotStarted: why preparing or the driver failed
  recorder::RecordError error;      // Failed
};

// The door into preparing and recording a flow. Each call prepares the spec
// afresh (suite context, business data), and restores the business data
// before it returns.
class RecordRoad {
 public:
  virtual ~RecordRoad() = default;
  // The spec as prepared now, or the preparation's error text.
  virtual Result<FlowOutline, std::string> outline() = 0;
  // Prepares the spec, builds a driver and records, always a full recording.
  virtual RecordTry record() = 0;
};

// The recorder's entry: settings read from the environment once per
// recording, the model client handed in, nothing reused, secret values
// resolved while recording joining `secrets` (null: the recording keeps
// its own set).
recorder::RecordEntry recorder_entry(std::shared_ptr<trace::SecretSet> secrets);

// The road of the `record` command: each call prepares the spec with the
// command's business data (restored before it returns), and a recording
// builds its model client from the environment (a bad configuration fails
// the recording with the model-client error), the driver of the flow
// (`record_driver`: a surface registry for a multi-surface flow), and
// records through the recorder's entry with the command's mode and
// recording options. Every preparation shares the run's secret set.
class PreparedRecordRoad final : public RecordRoad {
 public:
  PreparedRecordRoad(Path spec, ValuesArgs values, Path trace, recorder::Author author,
                     recorder::RecordingOptions options, recorder::RecordEntry entry,
                     std::shared_ptr<trace::SecretSet> secrets = std::make_shared<trace::SecretSet>());
  Result<FlowOutline, std::string> outline() override;
  RecordTry record() override;

 private:
  Path spec_;
  ValuesArgs values_;
  Path trace_;
  recorder::Author author_;
  recorder::RecordingOptions options_;
  recorder::RecordEntry entry_;
  std::shared_ptr<trace::SecretSet> secrets_;
};

// How one run of the loop ended.
struct RepairLoopResult {
  enum class Kind : uint8_t { Repaired, NotAttempted, Failed };
  Kind kind = Kind::NotAttempted;
  recorder::RepairReport report;    // Repaired, Failed
  recorder::RecordSummary summary;  // Repaired
  recorder::RecordError error;      // NotAttempted: the error handed in; Failed: the last one
};

// What the fresh retry came to.
struct FreshRetry {
  enum class Kind : uint8_t { Passed, Repaired, FailedAgain };
  Kind kind = Kind::Passed;
  recorder::RepairReport report;  // Repaired, FailedAgain
};

// The report file's object: "attempts", "outcome" and, after an engine
// gap, "fresh_retry" ("retry_outcome", then "report").
struct RepairReportFile {
  recorder::RepairReport first;
  std::optional<FreshRetry> fresh_retry;
};

// The state one `record` command keeps across its loops. `secrets` is the
// run's set of resolved secret values (read at every use, so values added
// by later recordings are masked too).
class RepairSession {
 public:
  RepairSession(Path spec, Path trace, RecordRoad& road,
                std::shared_ptr<const trace::SecretSet> secrets = std::make_shared<trace::SecretSet>())
      : spec_(std::move(spec)), trace_(std::move(trace)), road_(road), secrets_(std::move(secrets)) {}

  // One run of the loop on the failure `error`: at most three patches, each
  // followed by a new recording.
  RepairLoopResult run_loop(recorder::RecordError error);

  // The repair road of a failed `record`: loop, report file, fresh retry
  // after an engine gap, output. A summary means the flow recorded in the
  // end and the caller goes on with its success output; otherwise the
  // outcome is final.
  struct RoadResult {
    std::optional<recorder::RecordSummary> summary;
    Outcome outcome = Outcome::code(2);
  };
  RoadResult repair_road(recorder::RecordError error, bool json);

  // Where the spec's original text was saved, once a patch was written.
  const std::optional<Path>& original_copy() const { return original_; }

 private:
  Result<void, std::string> rewrite_spec(const std::string& text);
  std::string masked(std::string_view text) const { return secrets_->scrub(text); }
  Outcome emit_failure(const recorder::RecordError& error, const RepairReportFile& written,
                       const recorder::RepairReport& summarised, bool json) const;

  Path spec_;
  Path trace_;
  RecordRoad& road_;
  std::shared_ptr<const trace::SecretSet> secrets_;
  std::optional<Path> original_;
};

// The report file's text: pretty JSON in declared key order, no line end
// after the closing brace.
std::string repair_report_text(const RepairReportFile& file);
// Writes it to `repair_report_path(trace)` through a temporary file and
// rename; "cannot write {path}: {os error}" on failure.
Result<void, std::string> write_repair_report(const Path& trace, const RepairReportFile& file);
// The generic value (keys in ascending byte order at every level).
json::Value repair_report_file_value(const RepairReportFile& file);

// "  [REPAIR {n}] {intent or <no specific step>} ({patched|stopped}): {rationale or detail}"
// lines on standard output, then the outcome's line.
void print_repair_report(const recorder::RepairReport& report);

// The attempts' lines and the outcome line as text (what
// print_repair_report writes to standard output and to standard error).
struct RepairLines {
  std::string out;
  std::string err;
};
RepairLines repair_report_lines(const recorder::RepairReport& report);

// The loop's budget of applied patches.
inline constexpr uint64_t kRepairBudget = 3;

}  // namespace vs::commands
