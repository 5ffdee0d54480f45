// Recording a flow: the doors into the recorder and the loop behind them.
//
// A recording stages and launches the application through the driver,
// authors every spec step (reuse, grammar or model), performs each
// authored action once against the live application, encodes each
// performed action as one trace step, and only when the whole flow has
// been recorded writes the trace (through a temporary file beside it, so a
// failed recording leaves an earlier trace byte for byte as it was).
//
// Contract:
// - Synchronous, on the caller's thread; every wait polls in 250 ms pauses
//   up to its deadline; model and driver calls block.
// - Settings (VORNSTEAD_PROGRESS, VORNSTEAD_STEP_TIMEOUT_MS, the model
//   backend) are read once at the command boundary and handed to the entry
//   points in a `RecordSetup`; the recorder reads no environment variable.
// - Secrets: `${NAME}` values never reach the trace; every value resolved
//   joins the secret set (the caller's when given, else the recording's
//   own), which masks the live lines, clarifications and model prompts.
// - The driver is borrowed; the recorder never closes it.
// - Writes the trace, the recordings folder ".vornstead/recordings/{id}"
//   beside it (unless the detail is off) and visual baselines.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "driver/app_driver.h"
#include "flow/spec.h"
#include "model/client.h"
#include "recorder/results.h"
#include "recorder/settings.h"
#include "trace/leak_scan.h"
#include "trace/step.h"

namespace vs::recorder {

// The launch allowance of a recording (a replay allows 15 seconds); a
// longer step budget (VORNSTEAD_STEP_TIMEOUT_MS) raises both.
inline constexpr std::chrono::milliseconds kRecordLaunchTimeout{30'000};
// The most actions one spec step may perform.
inline constexpr size_t kMaxStepActions = 60;
// The most re-plans of one spec step.
inline constexpr uint32_t kMaxReplans = 3;

// One recording's inputs.
struct RecordRequest {
  const flow::FlowSpec& spec;
  driver::AppDriver& driver;
  std::string trace_path;
  Author author = Author::Auto;
  RecordingOptions options;
  // The model client; null: no model backend configured.
  model::ModelClient* client = nullptr;
  // The steps of an earlier trace offered for reuse; null: none.
  const std::vector<trace::Step>* reuse = nullptr;
  // The run-wide secret set; null: the recording keeps its own.
  trace::SecretSet* secrets = nullptr;
  RecordSettings settings;
  // The steps of the trace a heal records again; null: none. A step whose
  // intent and quoted text one of them recorded is held to the text rule
  // that step recorded (a caption recorded exactly is not taken by prefix
  // again), and a control whose caption changed since is recorded under
  // its new caption when what the trace observed of it finds it again.
  const std::vector<trace::Step>* held = nullptr;
};

// What a recording takes from the command's surroundings.
struct RecordSetup {
  // Where the model backend's variables are looked up (and, for the
  // anthropic provider without a base URL, ANTHROPIC_BASE_URL at each call).
  model::EnvLookup env;
  RecordSettings settings;
};

// The loop itself, with the live lines given.
Result<RecordSummary, RecordError> record_steps(const RecordRequest& request, LiveSteps& live);

// The common core: live lines from the settings, the loop, and the FAIL
// line of a failed recording.
Result<RecordSummary, RecordError> record_with_reuse_and_options(const RecordRequest& request);

// Records from scratch: the settings and the model client come from
// `setup` (a bad model configuration fails at once, in every mode).
Result<RecordSummary, RecordError> record_with_author_and_options(const flow::FlowSpec& spec,
                                                                  driver::AppDriver& driver,
                                                                  const std::string& trace_path, Author author,
                                                                  RecordingOptions options, const RecordSetup& setup,
                                                                  trace::SecretSet* secrets = nullptr);

// Records again, reusing the earlier trace's steps where they still fit.
Result<RecordSummary, RecordError> record_incremental_with_options(
    const flow::FlowSpec& spec, driver::AppDriver& driver, const std::string& trace_path, Author author,
    const std::vector<trace::Step>& old_steps, RecordingOptions options, const RecordSetup& setup,
    trace::SecretSet* secrets = nullptr);

}  // namespace vs::recorder
