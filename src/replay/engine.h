// The replay engine: one recorded trace replayed through one AppDriver, with
// no model calls, into a RunReport.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "driver/app_driver.h"
#include "driver/run_context.h"
#include "evidence/frame_recorder.h"
#include "replay/load_trace.h"
#include "report/report.h"
#include "trace/leak_scan.h"

namespace vs::replay {

// The flow's declared leak checks, one per `assert_no_secret_leak` step.
using SecretScan = std::vector<trace::LeakAssertion>;

struct RunOutcome {
  report::RunReport report;
  Path run_dir;
  // Resolved exports, in ascending name order.
  std::vector<std::pair<std::string, std::string>> exports;
};

// Told about each result of a trace step just before it joins the report
// (not about the leak-scan or export results); it only observes.
using ProgressFn = std::function<void(const report::StepResult&)>;

// One replay: what to run, through which driver, and with which context.
// The driver and the context are borrowed for the call.
struct RunRequest {
  // The ".trace.jsonl" file to replay.
  Path trace_path;
  // The application driver, used by this run alone until it returns; for a
  // multi-surface trace a SurfaceRegistry. Logins are staged by the caller.
  driver::AppDriver& driver;
  // The run's context. Its secret set receives every `${NAME}` value the
  // run resolves and masks every text the run reports.
  const driver::RunContext& context;
  // The flow's declared leak checks; empty: no leak scan.
  SecretScan scan = {};
  // Handed to the recorder; detail `off` means no recorder.
  evidence::RecordingOptions recording = {};
  // The flow's exports, name to template, resolved at the end of a passed
  // run.
  std::map<std::string, std::string> exports = {};
  // Told about each step result; may be empty.
  ProgressFn progress = {};
};

// Replays one trace: loads it, makes a fresh run directory under
// "<trace dir>/.vornstead/runs" (never shared with another run), records
// unless the detail is off, stages the header's setup, launches, performs
// the steps with their surfaces, guards and repeat loops, then runs the
// leak scan and the exports of a run that has not failed. A run that cannot
// be carried out is a ReplayError; a failed step is only a failed report.
// The context's secret values are masked in step details and error texts.
// Runs on the caller's thread and keeps nothing between calls.
Result<RunOutcome, ReplayError> run_trace(const RunRequest& request);

// The report of a replay of `trace_path` that the end signal `sig`
// (base/end_signal.h) stopped before its first step, while a hook, the
// driver's browser or the application was starting: as a run interrupted
// there reports, its first step errored with "interrupted by {}" and every
// other step not run. None for a trace without steps; an unreadable trace
// is its load error. Runs nothing and writes nothing.
Result<std::optional<report::RunReport>, ReplayError> interrupted_run_report(const Path& trace_path, int sig,
                                                                             const driver::RunContext& context);

}  // namespace vs::replay
