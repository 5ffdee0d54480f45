// The result of healing a trace: the positional comparison of a trace's
// steps with a proposal's, the report it becomes, the error that ends a
// heal, the reading of a trace file's steps (and its last header), and the
// names of the proposal and review files beside a trace.
//
// Contract: pure functions and blocking reads of whole files on the
// caller's thread; nothing here writes a file or keeps state between calls.
// `HealError::kind()` is what callers branch on; the display texts are
// what the command line prints and the Python function raises.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "codec/json.h"
#include "recorder/results.h"
#include "trace/header.h"
#include "trace/step.h"
#include "trace/trace_line.h"

namespace vs::recorder {

// The names of the step parts the comparison looks at, in the order a
// change lists them.
inline constexpr std::string_view kStepFieldIntent = "intent";
inline constexpr std::string_view kStepFieldAction = "action";
inline constexpr std::string_view kStepFieldSurface = "surface";
inline constexpr std::string_view kStepFieldSelectors = "selectors";

// One compared step pair that differs.
struct StepChange {
  std::string id;      // the old step's id
  std::string intent;  // the old step's intent
  std::vector<std::string> fields;  // the differing parts, in the order above
  json::Value old_step;  // the old step's trace-line value (null if it cannot be written)
  json::Value new_step;  // the new step's, likewise
};

struct HealReport {
  bool changed = false;
  std::vector<StepChange> steps_changed;
  uint64_t steps_added = 0;
  uint64_t steps_removed = 0;
  std::optional<std::string> proposed_path;  // only when changed
  std::optional<std::string> diff_html;      // only when the review page was written
  std::vector<StepAuthoringDiagnostic> routing;  // left out when empty
};

// The generic JSON value of a report, from the report's record description
// (keys in ascending byte order at every level): "changed", "diff_html",
// "proposed_path", "routing", "steps_added", "steps_changed",
// "steps_removed"; a change has "fields", "id", "intent", "new", "old".
// The two paths are left out when absent, the routing when empty.
json::Value heal_report_value(const HealReport& r);

// What ends a heal.
struct HealError {
  enum class Kind : uint8_t {
    Record,         // the re-recording failed
    Io,             // a trace or proposal could not be read
    Trace,          // a line is no valid trace line
    WriteProposal,  // the promotion proposal could not be written
  };
  Kind kind = Kind::Io;
  RecordError record;        // Record
  std::string path;          // Io, WriteProposal: the path as displayed text
  std::string io_error;      // Io, WriteProposal: the operating system's text
  trace::TraceError trace;   // Trace

  static HealError from_record(RecordError e);
  static HealError io(std::string path, std::string error);
  static HealError invalid(trace::TraceError e);
  static HealError write_proposal(std::string path, std::string error);

  // "cannot re-record flow: {}", "cannot read trace {}: {}",
  // "invalid trace: {}", "cannot write proposal {}: {}".
  std::string display() const;
};

// The steps of a trace file and its last header line (none without one).
struct TraceParts {
  std::optional<trace::Header> header;
  std::vector<trace::Step> steps;
};

// Reads the whole file as UTF-8 (failure: Io with the path), splits it at
// "\n" (one "\r" before it removed), skips blank lines and parses every
// other line; the first bad line gives Trace. No header is required.
Result<TraceParts, HealError> load_trace_parts(const Path& path);
// The steps alone, in file order.
Result<std::vector<trace::Step>, HealError> load_steps(const Path& path);

// The positional comparison of two step lists.
struct StepDiff {
  std::vector<StepChange> changes;
  uint64_t added = 0;    // new longer than old by this many
  uint64_t removed = 0;  // old longer than new by this many
};

// Pairs the steps by position (ids are neither compared nor used to pair)
// and lists, for each pair, which of intent, action (kind and every
// parameter), surface and selector ladder differ. Waits, artifacts, guards,
// repeat and observation are not compared.
StepDiff diff_steps(const std::vector<trace::Step>& old_steps,
                    const std::vector<trace::Step>& new_steps);

// The trace's file name less a final ".trace.jsonl" (kept when the name is
// that suffix alone or shorter).
std::string trace_stem(const Path& trace);
// "{stem}.proposed.jsonl" beside the trace.
Path proposed_path(const Path& trace);
// "{stem}.heal.html" beside the trace.
Path review_path(const Path& trace);

// Splits text into lines as trace readers do: at "\n", one "\r" before it
// removed, no empty last line after a final "\n".
std::vector<std::string_view> trace_text_lines(std::string_view text);
// Empty or white space only.
bool blank_line(std::string_view line);

}  // namespace vs::recorder
