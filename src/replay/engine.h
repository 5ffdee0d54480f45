// The replay engine: one recorded trace replayed through one AppDriver, with
// no model calls, into a RunReport.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "driver/app_driver.h"
#include "evidence/recorder.h"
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

// Replays one trace: loads it, makes a fresh run directory under
// "<trace dir>/.vornstead/runs" (never shared with another run), records
// unless the detail is off, stages the header's setup, launches, performs
// the steps with their surfaces, guards and repeat loops, then runs the
// leak scan and the exports of a run that has not failed. A run that cannot
// be carried out is a ReplayError; a failed step is only a failed report.
// Resolved secret values are masked in step details and error texts.
Result<RunOutcome, ReplayError> run_trace_with_progress(const Path& trace_path, driver::AppDriver& driver,
                                                        const SecretScan& scan,
                                                        const evidence::RecordingOptions& options,
                                                        const std::map<std::string, std::string>& exports,
                                                        const ProgressFn& progress);

Result<RunOutcome, ReplayError> run_trace_with_exports(const Path& trace_path, driver::AppDriver& driver,
                                                       const SecretScan& scan,
                                                       const evidence::RecordingOptions& options,
                                                       const std::map<std::string, std::string>& exports);

// The report and its run directory; exports are dropped.
Result<std::pair<report::RunReport, Path>, ReplayError> run_trace_with_options(
    const Path& trace_path, driver::AppDriver& driver, const evidence::RecordingOptions& options);

}  // namespace vs::replay
