// `vornstead run` for one flow: prepare the spec (suite context, business
// data, identity session), apply the skip rule, replay the recorded trace
// with retries, write the report files and a run record, and print the
// verdict as step lines and a summary, or as one JSON document.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentflow/replay.h"
#include "base/path.h"
#include "base/result.h"
#include "commands/outcome.h"
#include "commands/values.h"
#include "driver/run_context.h"
#include "evidence/frame_recorder.h"
#include "replay/engine.h"
#include "report/report.h"
#include "flow/spec.h"
#include "trace/header.h"

namespace vs::commands {

// What a suite does with a spec whose trace is missing: `Skip` by default,
// `Record` with `--record-missing`, `Strict` with `--strict`.
enum class MissingTracePolicy : uint8_t { Skip = 0, Record = 1, Strict = 2 };

// The checkpoint options of `run` and the engine path (the Python module's
// file when started through `cli_main`).
struct RecoveryArgs {
  std::optional<std::string> engine;
  std::optional<Path> checkpoint;
  std::optional<std::string> stop_after;
  bool resume = false;
};

struct RunOptions {
  ValuesArgs values;
  // `-t`/`--trace`: replay this trace instead of the spec's default one.
  std::optional<Path> trace;
  RecoveryArgs recovery;
  bool json = false;
  evidence::RecordingOptions recording;
  // Suite runs only.
  MissingTracePolicy missing_trace = MissingTracePolicy::Skip;
  // Suite runs only: the authoring mode of `--record-missing` (0 auto,
  // 1 rules, 2 llm).
  uint8_t author = 0;
  // Extra attempts after a failed replay.
  uint8_t retries = 0;
};

// Replays an `app: agent` flow from its agent trace: unless `quiet`, the
// expected containment's report line is printed before the replay and the
// run's own after it when the two differ (`run` of one spec and the suite
// runner alike). The context gives the secret set and the MCP stand-in.
agentflow::AgentOutcome replay_agent_flow(const flow::FlowSpec& flow, const Path& trace, bool quiet,
                                          const driver::RunContext& context);

// The cause an agent flow's failure records for its control verdict, by
// the failure's code: cannot certify for a check the system could not
// certify here (Failure::capability), else plain. Meaningless for a pass.
report::DetailCause agent_failure_cause(const agentflow::AgentOutcome& outcome);

// Runs one spec file; a directory is a suite, which the command line hands
// to the suite runner (suite/runner.h) instead. Exit code 0 for a passed (also degraded) or skipped
// flow, 1 for a failed one; an error text for everything that kept the
// flow from being judged.
Outcome cmd_run(const Path& spec, const RunOptions& options);

// How replay_with_retries reports: 0 human (retry lines on standard
// output), 1 JSON of one spec (live step lines on standard error), 2 quiet.
enum : uint8_t { kOutputHuman = 0, kOutputJson = 1, kOutputQuiet = 2 };

struct RetriedRun {
  report::RunReport report;
  Path run_dir;
  // Attempts made, from 1.
  uint32_t attempts = 0;
  std::vector<std::pair<std::string, std::string>> exports;
};

// What a replay that stopped with an error leaves for its records: the run
// directory it had made (none when it stopped before making one) and the
// report of what it ran (replay::ReplayError::partial; none when it stopped
// before its first step).
struct StoppedReplay {
  std::optional<Path> run_dir;
  std::optional<report::RunReport> report;
};

// Replays the trace up to `retries` extra times while it fails, each attempt
// with a fresh driver (built from `context`), credentials and run directory;
// every attempt shares the context's secret set. A driver that cannot be
// built, missing login variables, refused credentials, login drift and a
// replay that cannot run end the loop at once with their text; then, when
// `stopped` is given, it receives what the stopped replay left. No attempt
// follows once the process is being ended by a signal.
Result<RetriedRun, std::string> replay_with_retries(const Path& trace_path, const trace::Header& header,
                                                    uint8_t retries, uint8_t mode, const replay::SecretScan& scan,
                                                    const evidence::RecordingOptions& options,
                                                    const std::map<std::string, std::string>& exports,
                                                    const flow::FlowSpec& flow, const driver::RunContext& context,
                                                    StoppedReplay* stopped = nullptr);

// While the process is being ended by a signal, gives a replay that stopped
// before its first step (stopped by the signal, or by what the signal
// caused: a killed hook, a browser shut down under its start) the report
// of the whole trace: its first step errored with "interrupted by {}", the
// rest not run. A report the replay made is left as it is; so is
// everything when no signal came or the trace has no steps.
void report_interruption(const Path& trace_path, const driver::RunContext& context, StoppedReplay& stopped);

// The report an errored run keeps: what the stopped replay ran when it had
// begun its steps, else the one-step errored report of `flow_name` with
// `message`.
report::RunReport errored_report(const std::string& flow_name, const std::string& message,
                                 std::optional<report::RunReport> partial, const trace::SecretSet& secrets);

// The reason printed after the verdict of a report that failed without a
// step result to say why (a trace with a header and no steps); empty
// otherwise.
std::string stepless_failure_reason(const report::RunReport& report);

// The status word of a printed step line: PASS, FAIL, SKIP, ERROR.
std::string_view status_word(report::StepStatus s);

// " — {detail}", with a hint line naming `vornstead config sap` / `config
// fiori` when the step's cause is a missing SAP_ / FIORI_ secret. A result
// without a recorded cause (read back from a file) is judged by its text,
// as step_detail_suffix(detail) does.
std::string step_detail_suffix(const report::StepResult& step);
// The same for a bare detail: the hint when the text is the missing-secret
// report of a SAP_ / FIORI_ variable.
std::string step_detail_suffix(std::string_view detail);

// The step line printed after a replay (without its line end).
std::string step_line(const report::StepResult& step);
// The live line of one finished step (without its line end).
std::string progress_line(const report::StepResult& step);
// Writes the live line to standard error, the values of `secrets` masked.
void print_step_progress(const report::StepResult& step, const trace::SecretSet& secrets);

}  // namespace vs::commands
