// `vornstead run DIR`: a directory of flow specs run as one suite under the
// directory's own `suite.yaml` (a manifest in a parent directory plays no
// part).
//
// The run prepares once (configuration seeding, discovery, manifest and
// version, order and selection, the suite's `env_from` and `env`, the
// control-id check), then handles each selected flow in turn: blocked by an
// earlier outcome, errored, skipped, or replayed with the suite's hooks
// around it, its business data applied for that flow alone and the exports
// of a passed flow kept for all later ones. A flow without a trace is
// skipped, errored under `--strict`, or under `--record-missing` recorded
// first (between the suite's hooks and in the environment its replay sees,
// through the same shared browser; an `app: agent` flow through the agent
// recorder, against the real model, as `record` does) and then replayed in
// the same run. The suite's `browser` block serves only the flows and
// surfaces that drive a browser. It ends with one merged
// `.vornstead/suite-junit.xml` under the suite directory, a run record, and
// a summary line (or, with `--json`, one summary document).
//
// With `--checkpoint` (suite/checkpoint.h) the run confirms each passed
// flow in a journal; `--resume` takes confirmed flows over without running
// them and `--stop-after` pauses the rest after the named flow.
//
// Standard output gets one line per flow ("[PASS]", "[FAIL]", "[SKIP]",
// "[ERROR]", "[RESUMED]"; before a recorded flow's result its "[RECORD]"
// and route lines, its authoring warnings going to standard error, or for
// an agent flow the containment lines of its recording) and the
// summary; with `--json` nothing but the document the caller prints. Hooks,
// `env_from` and the recorder's progress lines share or write the streams
// themselves. Every printed or stored text has the run's resolved secret
// values masked.
//
// Single-threaded: runs on the caller's thread and changes the process
// environment between flows (suite variables and exports stay set after the
// run; each flow's business data is restored when the flow ends). Not for
// concurrent use with anything else that reads the environment.
#pragma once

#include <cstdint>

#include "base/path.h"
#include "base/result.h"
#include "codec/json.h"
#include "commands/outcome.h"
#include "commands/run.h"
#include "suite/errors.h"

namespace vs::suite {

struct SuiteRun {
  // 2 when a flow errored, else 0 when the suite passed, else 1.
  uint8_t exit_code = 0;
  // The summary document: blocked, errored, flows, junit_path, passed,
  // skipped (keys in byte order at every depth).
  json::Value summary;
};

// Runs the suite at `dir` with the options of `run`. Fails, before any flow
// runs, with a refusal of preparation (discovery, manifest, version,
// selection, checkpoint mode, `env_from`, control ids, opening the
// checkpoint); while the flows run when the checkpoint cannot begin or
// confirm a flow (no JUnit file, run record or summary then); or after the
// flows with the operating system's text when the JUnit file cannot be
// written. Flows that cannot run or be recorded are errored flows, not
// failures.
Result<SuiteRun, SuiteError> run_suite(const Path& dir, const commands::RunOptions& options);

// The command line's road: run_suite, then with `--json` the summary
// document pretty-printed on standard output; an error becomes the
// outcome's text.
commands::Outcome cmd_run_suite(const Path& dir, const commands::RunOptions& options);

}  // namespace vs::suite
