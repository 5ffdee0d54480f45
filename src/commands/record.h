// `vornstead record`: perform a flow spec once against the live application
// and write its trace, reporting to a person (route lines and a summary
// line) or to a program (`--json`), and with `--verify` replaying the new
// trace once through `run`. A failed recording goes to the repair road
// (commands/repair_loop.h) unless `--no-repair` or `--reuse` is given.
//
// Contract: runs on the command thread. Builds the run context (secret set,
// business values, browser settings) once at its start; the business
// values stay in the environment until it returns. Writes the trace (only
// when the recording succeeds, through a temporary file beside it), the
// recordings folder beside it, after a repair loop the patched spec, its
// ".orig" copy and the repair report, and with `--verify` whatever `run`
// writes. Exit codes: 0 recorded, repaired, verified or skipped; 2 for
// everything else, as a code (clarification document, repair failure
// document, failed verification) or an error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agentflow/record.h"
#include "base/path.h"
#include "base/result.h"
#include "commands/outcome.h"
#include "commands/values.h"
#include "driver/app_driver.h"
#include "driver/run_context.h"
#include "evidence/frame_recorder.h"
#include "flow/spec.h"
#include "recorder/results.h"
#include "trace/leak_scan.h"

namespace vs::commands {

struct RecordOptions {
  ValuesArgs values;
  std::optional<Path> out;
  bool json = false;
  bool reuse = false;
  bool verify = false;
  evidence::RecordingOptions recording;
  // A failed recording is reported at once, without the repair loop.
  bool no_repair = false;
  bool agent_conversation = false;
  recorder::Author author = recorder::Author::Auto;
  // Chromium is shown only because `record` shows it unless told otherwise:
  // neither --headed, --headless, --keep-open nor VORNSTEAD_HEADED or
  // VORNSTEAD_KEEP_BROWSER_OPEN asked for a window.
  bool headed_by_default = false;
};

Outcome cmd_record(const Path& spec, const RecordOptions& options);

// Replays a fresh trace once through `run` (strict, no retries) and
// refuses a recording that cannot reproduce itself (exit code 2).
Outcome verify_recording(const Path& spec, const Path& trace, const ValuesArgs& values, bool json,
                         const evidence::RecordingOptions& recording);

// The recorder's options word of the command's recording options.
recorder::RecordingOptions recorder_options(const evidence::RecordingOptions& recording);

// "[PROGRESS] {phase}" on standard error while VORNSTEAD_PROGRESS is "1",
// read afresh for every line.
void recording_progress(std::string_view phase);

// The driver a recording drives: the surface registry of a multi-surface
// flow (each surface launched at its first activation), else the driver of
// the flow's app kind; or the refusal's text.
Result<driver::BoxedDriver, std::string> record_driver(const flow::FlowSpec& flow, const driver::RunContext& context);

// Records an `app: agent` flow through the agent recorder, against the real
// model, and writes its agent trace at `trace`: unless `quiet`, the
// predicted containment line before the recording and the observed one
// after it when the two differ, secrets masked. The agent road of `record`
// and of a suite's recording of a missing trace.
agentflow::AgentOutcome record_agent_trace(const flow::FlowSpec& flow, const Path& trace, bool quiet,
                                           const driver::RunContext& context);

// Whether a recording of `flow` in `author` mode has no model to author its
// plain steps: the mode is auto, some step is or holds a plain step, and the
// model settings read without error but name no backend. Settings that
// cannot be read count as a model (the recorder then fails on them at
// once). Reads the environment; a client built to answer is dropped again.
bool no_authoring_model(const flow::FlowSpec& flow, recorder::Author author);

// The text of a failed recording, secrets masked: the recorder's own text,
// or, when `no_model`, that text behind "no authoring model is configured;
// plain steps may use deterministic grammar fallback: ".
std::string recording_failure_text(const recorder::RecordError& error, bool no_model,
                                   const trace::SecretSet& secrets);

// The route lines of a recording that succeeded: for each step
// "  [AUTHOR {route}] {step}: {intent}" on standard output and, when the
// step carries a warning, "WARNING: step {step}: {warning}" on standard
// error; secrets masked.
void print_routing(const recorder::RecordSummary& summary, const trace::SecretSet& secrets);

// A failed recording reported as it is: with `json` and a step that needs
// clarification, the clarification document (pretty) on standard output
// and exit code 2; otherwise the error's text, secrets masked.
Outcome record_failure_result(const recorder::RecordError& error, bool json, const trace::SecretSet& secrets);

// The clarification document of a failed recording, if it needs one:
// {"needs_clarification": …} with the secrets masked.
std::optional<json::Value> record_failure_json(const recorder::RecordError& error, const trace::SecretSet* secrets);

}  // namespace vs::commands
