/*
 * Records a flow into a trace and decides what happens around that recording. cmd_record prepares
 * the spec, honours a skip, sends agent flows down their own road, and otherwise builds a driver,
 * records, and passes a failure to the repair session before it reports success. With verification
 * on, the finished trace is replayed once through cmd_run. The recording roads share the secret
 * set of one run context: recording fills it, and reports and recorder errors are masked with it.
 * The driver building, the check for a missing model and the clarification document serve heal as
 * well.
 */
#include "commands/record.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agentflow/conversation.h"
#include "agentflow/egress_verdict.h"
#include "agentflow/record.h"
#include "base/env.h"
#include "base/format.h"
#include "codec/json.h"
#include "commands/console.h"
#include "commands/driver_select.h"
#include "commands/prepare.h"
#include "commands/repair_loop.h"
#include "commands/context_from_env.h"
#include "commands/run.h"
#include "driver/surface_registry.h"
#include "flow/queries.h"
#include "model/client.h"
#include "recorder/launch.h"
#include "recorder/record.h"
#include "replay/load_trace.h"

namespace vs::commands {

namespace {

std::string record_json_text(const json::Value& v) { return json::write(v, json::Style::Pretty) + "\n"; }

}  // namespace

void recording_progress(std::string_view phase) {
  // Only the exact value "1" turns progress on; unset or "true" prints nothing. The lines go to
  // standard error, so a JSON document on standard output is not disturbed.
  if (env_get("VORNSTEAD_PROGRESS") == std::optional<std::string>("1"))
    write_err(fmt("[PROGRESS] {}\n", {phase}));
}

Result<driver::BoxedDriver, std::string> record_driver(const flow::FlowSpec& flow,
                                                        const driver::RunContext& context) {
  // A flow without an apps block has a single surface and needs no registry around its driver.
  if (flow.apps.empty()) return driver_for(spec_app_kind(flow), context);
  // Targets are resolved before the registry is built, so one that cannot be resolved fails here,
  // before any surface is launched.
  auto targets = recorder::surface_targets(flow, *context.secrets);
  if (!targets.ok()) return err(targets.error().display());
  SurfaceKinds kinds;
  for (const auto& [name, surface] : flow.apps)
    kinds[name] = SurfaceKind{surface.app.kind(), surface.browser};
  // The false selects the recording wording for an unknown surface, "is not declared" instead of
  // "is not in the header". The launcher takes the flow by value and the kinds by move, so it does
  // not depend on this function's locals when it is called later.
  auto launcher = surface_launcher(flow, std::move(kinds), false, context);
  return driver::BoxedDriver(
      std::make_unique<driver::SurfaceRegistry>(std::move(*targets), std::move(launcher), context.secrets));
}

// Does not return an error of its own: a failed recording comes back inside the outcome, so each
// caller has to test outcome.failure before it reports success.
agentflow::AgentOutcome record_agent_trace(const flow::FlowSpec& flow, const Path& trace, bool quiet,
                                           const driver::RunContext& context) {
  trace::SecretSet& secrets = *context.secrets;
  // The containment is worked out and printed before the agent runs, so the user knows what to
  // expect. The observed one is printed afterwards only if it differs, which keeps the usual case
  // to one line.
  const harness::Containment expected = agentflow::containment(flow);
  if (!quiet) write_out(secrets.scrub(expected.report_line() + "\n"));
  agentflow::AgentOutcome outcome = agentflow::record(flow, trace.str(), secrets, {}, agent_settings(context));
  if (!quiet && outcome.containment != expected) write_out(secrets.scrub(outcome.containment.report_line() + "\n"));
  return outcome;
}

// Code 2 is also the exit code of an error outcome, so the code alone does not separate a
// clarification from another failure; the JSON document on standard output does.
Outcome record_failure_result(const recorder::RecordError& error, bool json, const trace::SecretSet& secrets) {
  if (json) {
    if (auto doc = record_failure_json(error, &secrets)) {
      write_out(record_json_text(*doc));
      return Outcome::code(2);
    }
  }
  return Outcome::error(secrets.scrub(error.display()));
}

bool no_authoring_model(const flow::FlowSpec& flow, recorder::Author author) {
  // Rules and model modes are chosen explicitly and need no warning; only auto mode with plain
  // steps can slip into the grammar unnoticed.
  if (author != recorder::Author::Auto || !flow::has_plain_steps(flow)) return false;
  auto client = model::HttpModelClient::from_env_result(process_env());
  // True only when the configuration could be read and holds no client. An unreadable
  // configuration answers false here, because the callers refuse it with its own error later on.
  return client.ok() && !*client;
}

std::string recording_failure_text(const recorder::RecordError& error, bool no_model,
                                   const trace::SecretSet& secrets) {
  // The error is masked before the fixed explanation is put in front of it, so the masking touches
  // only the recorder's text.
  std::string text = secrets.scrub(error.display());
  if (no_model) return "no authoring model is configured; plain steps may use deterministic grammar fallback: " + text;
  return text;
}

void print_routing(const recorder::RecordSummary& summary, const trace::SecretSet& secrets) {
  // Each warning follows its own step's line and repeats for each step concerned, where a heal
  // gathers the shared fallback warning into one.
  for (const recorder::StepAuthoringDiagnostic& d : summary.routing) {
    write_out(recorder::author_line(d, &secrets) + "\n");
    if (auto warning = recorder::author_warning_line(d, &secrets)) write_err(*warning + "\n");
  }
}

namespace {

void report_success(const flow::FlowSpec& flow, const recorder::RecordSummary& summary, bool json,
                    const trace::SecretSet& secrets) {
  // JSON mode returns early so that the summary is the only thing printed here; the routing lines
  // belong to the text form.
  if (json) {
    write_out(record_json_text(secrets.scrub_value(recorder::summary_value(summary))));
    return;
  }
  print_routing(summary, secrets);
  // Eight steps with three reused read "8 steps (3 reused)"; with none reused the bracket is left
  // out.
  const std::string reused =
      summary.reused_steps > 0 ? fmt(" ({} reused)", {std::to_string(summary.reused_steps)}) : std::string();
  write_out(secrets.scrub(fmt("Recorded '{}': {} steps{} -> {}\n",
                              {flow.name, std::to_string(summary.steps), reused, summary.trace_path})));
}

// The road of an `app: agent` flow: the expected containment line, the
// recording against the real model, the observed containment when it
// differs, and the "Recorded" line or the compact agent document.
Outcome record_agent_flow(const flow::FlowSpec& flow, const Path& trace_path, bool json,
                          const driver::RunContext& context) {
  trace::SecretSet& secrets = *context.secrets;
  // The json flag is passed as quiet: containment lines would otherwise precede the document,
  // which carries the observed containment itself.
  const agentflow::AgentOutcome outcome = record_agent_trace(flow, trace_path, json, context);
  if (json) {
    if (outcome.failure) return Outcome::error(secrets.scrub(*outcome.failure));
    json::Object doc;
    doc["app"] = json::Value("agent");
    doc["contained"] = json::Value(outcome.containment.enforced);
    doc["containment"] = json::Value(secrets.scrub(outcome.containment.report_line()));
    doc["recorded"] = json::Value(trace_path.display());
    write_out(json::write(json::Value(std::move(doc))) + "\n");
    return Outcome::code(0);
  }
  if (outcome.failure) return Outcome::error(secrets.scrub(*outcome.failure));
  write_out(secrets.scrub(fmt("Recorded '{}' -> {}\n", {flow.name, trace_path.display()})));
  return Outcome::code(0);
}

// `record --agent-conversation`: the conversation typed on standard input
// (its prompts and replies on standard output), then with `json` the
// agent conversation document. Failure texts are masked like every other.
Outcome record_agent_conversation(const flow::FlowSpec& flow, const Path& spec_path, const Path& trace_path, bool json,
                                  const driver::RunContext& context) {
  trace::SecretSet& secrets = *context.secrets;
  // The dialogue uses standard output with or without json, so the JSON document follows it as the
  // last line instead of being the whole output.
  auto recorded = agentflow::record_interactive(flow, spec_path.str(), trace_path.str(), stdin, stdout, secrets, {},
                                                agent_settings(context));
  if (!recorded) return Outcome::error(secrets.scrub(recorded.error()));
  if (json) {
    json::Object doc;
    doc["app"] = json::Value("agent");
    doc["deliveries"] = json::Value(static_cast<uint64_t>(*recorded));
    doc["recorded"] = json::Value(trace_path.display());
    write_out(secrets.scrub(json::write(json::Value(std::move(doc)))) + "\n");
  }
  return Outcome::code(0);
}

}  // namespace

recorder::RecordingOptions recorder_options(const evidence::RecordingOptions& recording) {
  // The cast requires evidence's detail values and recorder::RecordingDetail to keep the same
  // numbering.
  return recorder::RecordingOptions::of(recording.video, recording.highlight_cursor,
                                        static_cast<recorder::RecordingDetail>(recording.detail));
}

std::optional<json::Value> record_failure_json(const recorder::RecordError& error, const trace::SecretSet* secrets) {
  // The lookup yields null for any other kind of error, and the empty result tells the caller to
  // report that error as text instead.
  const auto* c = error.get<grammar::Box<model::Clarification>>();
  if (!c) return std::nullopt;
  json::Object doc;
  doc["needs_clarification"] = model::clarification_value(**c, secrets);
  return json::Value(std::move(doc));
}

Outcome cmd_record(const Path& spec_path, const RecordOptions& options) {
  driver::RunContext context;
  // A reference into the set that context owns. Values added while the spec is prepared or the
  // flow recorded are therefore masked by every later use of it.
  const trace::SecretSet& secrets = *context.secrets;
  // 1. The spec with its suite context and business values; the values
  // stay in the environment until this function returns.
  auto prepared = load_prepared_spec(spec_path, options.values, context);
  if (!prepared) return Outcome::error(std::move(prepared).error());
  warn_about_spec(prepared->warnings);
  const flow::FlowSpec& flow = prepared->spec;
  // Has to come after load_prepared_spec, which fills the browser settings. If the option is set
  // but the settings say headless, the result is false.
  context.browser.headed_by_default = options.headed_by_default && context.browser.headed;

  // 2. The skip rule.
  if (auto reason = flow::skip_reason(flow)) {
    // A skip counts as success with code 0, and it returns before a driver is built, so an earlier
    // trace stays as it was.
    if (options.json) {
      json::Object doc;
      doc["skipped"] = json::Value(secrets.scrub(*reason));
      write_out(json::write(json::Value(std::move(doc))) + "\n");
    } else {
      write_out(secrets.scrub(fmt("[SKIP] {} ({})\n", {flow.name, *reason})));
    }
    return Outcome::code(0);
  }

  // 3. The trace path.
  const Path trace_path = options.out ? *options.out : default_trace_path(spec_path);

  // 4. Plain steps in auto mode without a model fall back to the grammar,
  // visibly.
  if (no_authoring_model(flow, options.author))
    write_err("WARNING: no authoring model is configured; plain steps will try deterministic grammar fallback\n");

  // 5. Agent flows take their own road.
  if (options.agent_conversation && !flow.is_agent_flow())
    return Outcome::error("--agent-conversation is only for app: agent flows");
  // Tested before the plain agent road, since a conversation flow is an agent flow too and would
  // otherwise be recorded without its dialogue.
  if (options.agent_conversation)
    return record_agent_conversation(flow, spec_path, trace_path, options.json, context);
  if (flow.is_agent_flow()) return record_agent_flow(flow, trace_path, options.json, context);

  // A model backend configuration that cannot be read fails every
  // recording, whatever the authoring mode: it is refused here, before the
  // driver starts a browser, with the recorder's own text.
  if (auto client = model::HttpModelClient::from_env_result(process_env()); !client.ok())
    return record_failure_result(recorder::RecordError::agent(std::move(client).error()), options.json, secrets);

  // 6, 7. The driver, alive until the command returns.
  recording_progress("Preparing recording");
  // Declared after context and prepared, so it is destroyed before them: the driver shuts down
  // while the secret set and the business values are still in place.
  auto driver = record_driver(flow, context);
  if (!driver) return Outcome::error(std::move(driver).error());

  // 8. The earlier trace of an incremental recording.
  std::optional<std::vector<trace::Step>> old_steps;
  if (options.reuse) {
    // The recorder is given this same path for its output, so the earlier steps are read into
    // memory in full before recording begins.
    auto old = replay::load_trace(trace_path.str());
    if (!old)
      return Outcome::error(fmt("--reuse needs an existing trace at {}: {}", {trace_path.display(), old.error().text()}));
    old_steps = std::move(old->steps);
  }

  // 9. Record.
  recording_progress("Recording steps");
  // Kept in a variable because the repair road further down must record with the same options as
  // this first attempt.
  const recorder::RecordingOptions word = recorder_options(options.recording);
  const recorder::RecordSetup setup = read_record_setup();
  // The two calls differ only in the earlier steps. The raw pointer lends the secret set for the
  // call; context keeps ownership.
  auto recorded = old_steps ? recorder::record_incremental_with_options(flow, **driver, trace_path.str(), options.author,
                                                                       *old_steps, word, setup, context.secrets.get())
                            : recorder::record_with_author_and_options(flow, **driver, trace_path.str(), options.author,
                                                                       word, setup, context.secrets.get());
  // 11. A failure goes to the repair road, unless repair is off or the
  // recording was incremental; the road ends the command or hands back the
  // summary of a recording that passed after all.
  if (!recorded) {
    if (options.no_repair || options.reuse) return record_failure_result(recorded.error(), options.json, secrets);
    recording_progress("Checking recording failure");
    // The road is built before the session that works through it and so outlives it. Both receive
    // the shared secret set, which keeps values resolved during repair masked as well.
    PreparedRecordRoad road(spec_path, options.values, trace_path, options.author, word,
                            recorder_entry(context.secrets), context.secrets);
    RepairSession session(spec_path, trace_path, road, context.secrets);
    RepairSession::RoadResult repaired = session.repair_road(std::move(recorded).error(), options.json);
    // Without a summary the session has settled the command and its outcome is final. Otherwise
    // the summary replaces the failed result, whose error has been moved away, and the steps below
    // treat the recording as passed.
    if (!repaired.summary) return repaired.outcome;
    recorded = std::move(*repaired.summary);
  }

  // 12. Success.
  report_success(flow, *recorded, options.json, secrets);

  // 13. Verification.
  if (options.verify)
    return verify_recording(spec_path, Path(recorded->trace_path), options.values, options.json, options.recording);
  return Outcome::code(0);
}

// Runs the ordinary run command on the new trace with the same values and recording options, and
// reduces its result to 0 or 2 unless it is an error.
Outcome verify_recording(const Path& spec, const Path& trace, const ValuesArgs& values, bool json,
                         const evidence::RecordingOptions& recording) {
  if (!json) write_out("Verifying the recording by replaying it once...\n");
  RunOptions run;
  run.values = values;
  run.trace = trace;
  run.json = json;
  run.recording = recording;
  run.missing_trace = MissingTracePolicy::Strict;
  run.author = static_cast<uint8_t>(recorder::Author::Rules);
  // One attempt only: with retries, a trace that replays just some of the time could still count
  // as reproducible.
  run.retries = 0;
  Outcome replayed = cmd_run(spec, run);
  // An error means that the replay could not be judged, so its text is passed on unchanged. This
  // has to be tested before the exit code, which is 2 for an error as well.
  if (replayed.is_error()) return replayed;
  if (replayed.exit_code() == 0) {
    if (!json) write_out("Verified: the recording reproduces itself.\n");
    return Outcome::code(0);
  }
  if (!json)
    write_err(fmt("RECORDING NOT REPRODUCIBLE: the flow was performed, but replaying its own trace failed. The trace "
                  "at {} is kept as evidence - inspect the run report above, then `vornstead heal` it or re-record. "
                  "A trace that cannot replay is not a recording.\n",
                  {trace.display()}));
  // Any failing code from the run becomes 2, so a 1 arrives as 2. The trace is not removed, and in
  // JSON mode this function adds no text of its own.
  return Outcome::code(2);
}

}  // namespace vs::commands
