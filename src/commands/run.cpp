/*
 * Replays a recorded flow against its app and turns the result into printed output, report files,
 * a run record and an exit code. `cmd_run` sets up the context (suite, business values, settings,
 * spec) and then takes one of three roads: skip, agent cassette or driver replay. The driver road
 * puts the suite's hooks around `replay_with_retries`, which builds a new driver and stages the
 * logins for each attempt. One secret set in the run context is shared along the way, so text is
 * masked when it is shown, not when it is built. The end signal is checked after the hooks and the
 * replay, because an interruption there must still leave errored records.
 */
#include "commands/run.h"

#include <sys/stat.h>

#include "agentflow/egress_verdict.h"
#include "base/end_signal.h"
#include "base/format.h"
#include "codec/json.h"
#include "commands/console.h"
#include "commands/driver_select.h"
#include "commands/prepare.h"
#include "commands/records.h"
#include "commands/context_from_env.h"
#include "commands/suite_context.h"
#include "report/report_files.h"
#include "flow/queries.h"
#include "replay/engine.h"
#include "report/control.h"
#include "trace/app_kind.h"
#include "trace/leak_scan.h"
#include "trace/paths.h"

namespace vs::commands {

namespace {

// A failure of `stat` for whatever reason, such as a parent directory that cannot be searched,
// counts as absent, and a directory counts as present.
bool exists(const Path& p) {
  struct stat st {};
  return stat(p.str().c_str(), &st) == 0;
}

// What a printed line may show: the run's resolved secret values are
// masked.
std::string shown(std::string_view text, const trace::SecretSet& secrets) { return secrets.scrub(text); }

// The text begins with a space so that callers can append it as it is: a degraded step with the
// tier "text" gives " (matched via text fallback)", and a step that is not degraded gives nothing.
std::string degraded_suffix(const report::StepResult& step) {
  if (!step.degraded) return "";
  return fmt(" (matched via {} fallback)", {step.selector_tier ? *step.selector_tier : std::string("fallback")});
}

// Stages the flow's own login and the logins of its surfaces on a fresh
// driver, after checking that the recorded surfaces still fit them.
Result<void, std::string> stage_logins(driver::AppDriver& d, const trace::Header& header,
                                       const flow::FlowSpec& flow, trace::SecretSet& secrets) {
  // The early return of `VS_TRY` leaves this lambda, not `stage_logins`. The callers below wrap
  // the call in `VS_TRY` again to pass a missing secret's text on.
  auto credentials = [&](const flow::LoginSpec& login) -> Result<driver::LoginCredentials, std::string> {
    auto resolved = VS_TRY(login.resolved(secrets).map_err(&trace::MissingSecret::display));
    return driver::LoginCredentials{std::move(resolved.user), std::move(resolved.password),
                                    std::move(resolved.client), std::move(resolved.language)};
  };
  if (flow.login) {
    auto c = VS_TRY(credentials(*flow.login));
    VS_TRY_VOID(d.stage_credentials(std::move(c)).map_err(&driver::DriverError::text));
  }
  // Login drift: a surface whose login user changed since the recording.
  if (!header.apps.empty() && !flow.apps.empty()) {
    // Walks the recorded surfaces and passes over those the spec no longer has or now has without
    // a login. A surface recorded without a login user counts as changed once the spec gives it a
    // login. The comparison uses the user as the spec writes it, before secrets are resolved, and
    // a changed password is not noticed here.
    for (const auto& [name, info] : header.apps) {
      auto it = flow.apps.find(name);
      if (it == flow.apps.end() || !it->second.login) continue;
      if (!info.login_user || *info.login_user != it->second.login->user)
        return err(fmt("The login for surface '{}' changed. Record this flow again.", {name}));
    }
  }
  // This loop goes the other way, from the spec to the recording, so it finds surfaces that gained
  // a login after the recording was made. It also runs when the header lists no surfaces, and then
  // the first surface with a login ends in the "not in the recording" error.
  for (const auto& [name, surface] : flow.apps) {
    if (!surface.login) continue;
    auto recorded = header.apps.find(name);
    if (recorded == header.apps.end())
      return err(fmt("Surface '{}' is not in the recording. Record this flow again.", {name}));
    // The kind is looked up from the app name in the recording, not from the spec, since the
    // recorded app is what gets replayed.
    if (trace::app_kind(recorded->second.name).launch != trace::AppKind::Launch::Connection)
      return err(fmt("Surface '{}' was not recorded as SAP. Record this flow again.", {name}));
    auto c = VS_TRY(credentials(*surface.login));
    // An error on a later surface leaves earlier ones staged. The driver belongs to the failed
    // attempt and is destroyed when `replay_with_retries` returns, so nothing has to be undone.
    VS_TRY_VOID(d.stage_surface_credentials(name, std::move(c)).map_err(&driver::DriverError::text));
  }
  return {};
}

std::string run_json_text(const json::Value& v) { return json::write(v, json::Style::Pretty) + "\n"; }

// The agent road of `run`: hooks around the replay of the cassette, a run
// record with the flow's control (its containment the run's own), and the
// verdict as a "PASS"/"FAIL" line or the agent document.
Outcome run_agent_flow(const Path& spec_path, const flow::FlowSpec& flow, const Path& trace_path,
                       const flow::SuiteManifest* manifest, bool json, const driver::RunContext& context) {
  trace::SecretSet& secrets = *context.secrets;
  // Checked ahead of the hooks, so a missing cassette does not run `before_each`.
  if (!exists(trace_path))
    return Outcome::error(fmt("trace {} not found \u2014 run `vornstead record {}` first",
                              {trace_path.display(), spec_path.display()}));
  const HookOutput hook_output = json ? HookOutput::ToStandardError : HookOutput::Shared;
  if (manifest && manifest->before_each) {
    if (auto hook = run_hook(*manifest->before_each, spec_path, "before_each", hook_output); !hook)
      return Outcome::error(std::move(hook).error());
  }
  const agentflow::AgentOutcome outcome = replay_agent_flow(flow, trace_path, json, context);
  // Runs after a failed replay as well as a passed one. If the hook itself fails, its error
  // replaces the verdict, and the run record below is not written.
  if (manifest && manifest->after_each) {
    if (auto hook = run_hook(*manifest->after_each, spec_path, "after_each", hook_output); !hook)
      return Outcome::error(std::move(hook).error());
  }

  const Path root = trace::spec_dir(spec_path);
  // The cause is passed even when there is no failure text. It lets the judgement tell a replay
  // that could not be certified from a plain failure.
  const report::Judgement judged = report::control_verdict::from_outcome(outcome.failure, agent_failure_cause(outcome));
  report::FlowRecord record;
  record.flow = report::relative_flow(root, spec_path);
  record.status = outcome.passed() ? report::FlowStatus::Pass : report::FlowStatus::Fail;
  record.control = build_control_record(spec_path, root, flow, judged.verdict, judged.reason,
                                        agentflow::containment_tag(outcome.containment));
  write_run_record(root, {std::move(record)}, secrets);

  if (json) {
    json::Object doc;
    doc["app"] = json::Value("agent");
    doc["contained"] = json::Value(outcome.containment.enforced);
    doc["containment"] = json::Value(shown(outcome.containment.report_line(), secrets));
    // The key is left out on success, not set to null, so readers of the document have to test for
    // its presence.
    if (outcome.failure) doc["error"] = json::Value(shown(*outcome.failure, secrets));
    doc["passed"] = json::Value(outcome.passed());
    write_out(run_json_text(json::Value(std::move(doc))));
  } else if (outcome.failure) {
    write_out(shown(fmt("FAIL: {} \u2014 {}\n", {flow.name, *outcome.failure}), secrets));
  } else {
    write_out(shown(fmt("PASS: {}\n", {flow.name}), secrets));
  }
  return Outcome::code(outcome.passed() ? 0 : 1);
}

}  // namespace

// The containment expected from the flow is printed before the replay starts. A second line
// follows when the replay reports a different one, so a reader sees the change. With `quiet`
// neither line is printed; `run_agent_flow` then puts the actual containment in its JSON document.
agentflow::AgentOutcome replay_agent_flow(const flow::FlowSpec& flow, const Path& trace, bool quiet,
                                          const driver::RunContext& context) {
  trace::SecretSet& secrets = *context.secrets;
  const harness::Containment expected = agentflow::containment(flow);
  if (!quiet) write_out(shown(expected.report_line() + "\n", secrets));
  agentflow::AgentOutcome outcome = agentflow::replay(flow, trace.str(), secrets, {}, agent_settings(context));
  if (!quiet && outcome.containment != expected) write_out(shown(outcome.containment.report_line() + "\n", secrets));
  return outcome;
}

report::DetailCause agent_failure_cause(const agentflow::AgentOutcome& outcome) {
  return outcome.capability() ? report::DetailCause::cannot_certify() : report::DetailCause::plain();
}

std::string_view status_word(report::StepStatus s) {
  // There is no default case, so compilers can warn when a new status is not handled. The return
  // after the switch covers a value outside the enumerators.
  switch (s) {
    case report::StepStatus::Passed: return "PASS";
    case report::StepStatus::Failed: return "FAIL";
    case report::StepStatus::Skipped: return "SKIP";
    case report::StepStatus::Errored: return "ERROR";
  }
  return "ERROR";
}

namespace {

// The hint line for a missing secret the `config` commands can set.
std::string config_hint(std::string_view name) {
  std::string_view command;
  if (name.substr(0, 4) == "SAP_") command = "vornstead config sap";
  else if (name.substr(0, 6) == "FIORI_") command = "vornstead config fiori";
  if (command.empty()) return "";
  return fmt("\n         Run `{}` to set it.", {command});
}

}  // namespace

// Recovers the secret's name from the message text, for steps that carry no structured cause. The
// head has 9 characters and the tail 31, so in the 48 characters of "secret ${SAP_USER} is not set
// in the environment" the name is the 48 - 9 - 31 = 8 characters from position 9. The two
// constants must match the message's wording exactly, or the hint silently disappears.
std::string step_detail_suffix(std::string_view detail) {
  std::string out = fmt(" \u2014 {}", {detail});
  constexpr std::string_view kHead = "secret ${";
  constexpr std::string_view kTail = "} is not set in the environment";
  // The length test has to come first. For a text under 31 characters that starts with the head,
  // the unsigned subtraction would wrap and `substr` would throw.
  if (detail.size() >= kHead.size() + kTail.size() && detail.substr(0, kHead.size()) == kHead &&
      detail.substr(detail.size() - kTail.size()) == kTail)
    out += config_hint(detail.substr(kHead.size(), detail.size() - kHead.size() - kTail.size()));
  return out;
}

std::string step_detail_suffix(const report::StepResult& step) {
  const std::string_view detail = step.detail ? std::string_view(*step.detail) : std::string_view();
  // The cause decides where the hint comes from: `Unrecorded` falls back to reading the message
  // text, `MissingSecret` carries the name itself, and the other two get no hint even if their
  // text looks like a missing secret.
  switch (step.cause.code) {
    case report::DetailCode::Unrecorded: return step_detail_suffix(detail);
    case report::DetailCode::MissingSecret:
      return fmt(" \u2014 {}", {detail}) + config_hint(step.cause.secret_name);
    case report::DetailCode::Plain:
    case report::DetailCode::CannotCertify: break;
  }
  return fmt(" \u2014 {}", {detail});
}

// The line is returned unmasked and without a line end. `cmd_run` passes steps of the already
// scrubbed report; another caller has to mask the result itself.
std::string step_line(const report::StepResult& step) {
  std::string suffix;
  switch (step.status) {
    case report::StepStatus::Passed: break;
    case report::StepStatus::Failed:
    case report::StepStatus::Errored:
      if (step.detail) suffix = step_detail_suffix(step);
      break;
    case report::StepStatus::Skipped:
      // Guard and repeat texts begin with a backquote; the plain "previous
      // step failed" is not shown.
      if (step.detail && !step.detail->empty() && (*step.detail)[0] == '`') suffix = step_detail_suffix(step);
      break;
  }
  // Added whatever the status is, and after the detail, so it also follows a configuration hint.
  suffix += degraded_suffix(step);
  return fmt("  [{}] {} {}{}", {status_word(step.status), step.id, step.intent, suffix});
}

// The short form for live progress: it leaves the detail out and adds the duration, as in "
// [PASS] s1 Open the order (120 ms)". Skipped steps show no time.
std::string progress_line(const report::StepResult& step) {
  std::string line = fmt("  [{}] {} {}", {status_word(step.status), step.id, step.intent});
  if (step.status != report::StepStatus::Skipped) line += fmt(" ({} ms)", {std::to_string(step.duration_ms)});
  line += degraded_suffix(step);
  return line;
}

void print_step_progress(const report::StepResult& step, const trace::SecretSet& secrets) {
  // Goes to standard error because in JSON mode standard output must hold one document. The step
  // comes straight from the replay, so it is masked here.
  write_err(shown(progress_line(step), secrets) + "\n");
}

// Replays until the flow passes, the retries are used up, the end signal arrives or an error
// occurs. A report of a failed flow is still a successful result; the error side means that the
// replay could not be carried through, and it is not retried. `stopped` is filled when the replay
// itself errs, and stays untouched when building the driver or staging the logins fails.
Result<RetriedRun, std::string> replay_with_retries(const Path& trace_path, const trace::Header& header,
                                                    uint8_t retries, uint8_t mode, const replay::SecretScan& scan,
                                                    const evidence::RecordingOptions& options,
                                                    const std::map<std::string, std::string>& exports,
                                                    const flow::FlowSpec& flow, const driver::RunContext& context,
                                                    StoppedReplay* stopped) {
  trace::SecretSet& secrets = *context.secrets;
  // Wider than `retries` on purpose of the loop's end: with 255 retries the count must reach 256,
  // which a `uint8_t` would wrap to 0.
  uint32_t attempt = 0;
  replay::ProgressFn progress;
  // Captures the set by reference, so secrets resolved during the replay are masked in later
  // progress lines too. The set lives in the context, which outlives this call.
  if (mode == kOutputJson)
    progress = [&secrets](const report::StepResult& step) { print_step_progress(step, secrets); };
  for (;;) {
    ++attempt;
    // A driver is used for one attempt, and credentials are staged on a driver, so both steps are
    // repeated inside the loop.
    driver::BoxedDriver d = VS_TRY(replay_driver(header, flow, context));
    VS_TRY_VOID(stage_logins(*d, header, flow, secrets));
    auto ran = replay::run_trace(replay::RunRequest{.trace_path = trace_path,
                                                    .driver = *d,
                                                    .context = context,
                                                    .scan = scan,
                                                    .recording = options,
                                                    .exports = exports,
                                                    .progress = progress});
    // A null `stopped` means that the caller does not want the partial records; the error text is
    // returned either way.
    if (!ran) {
      if (stopped) *stopped = StoppedReplay{ran.error().run_dir, std::move(ran.error().partial)};
      return err(ran.error().text());
    }
    replay::RunOutcome outcome = std::move(ran).value();
    // `retries` counts the extra attempts: with 2, attempts 1 and 2 may be followed by another,
    // and attempt 3 is final because 3 > 2. The signal test keeps an interrupted run from starting
    // over.
    if (outcome.report.passed || attempt > retries || end_signal() != 0) {
      // Destroys the driver before the result is built, and so before the caller's `after_each`
      // hook runs.
      d.reset();
      return RetriedRun{std::move(outcome.report), std::move(outcome.run_dir), attempt, std::move(outcome.exports)};
    }
    if (mode == kOutputHuman)
      write_out(shown(fmt("  retry {}/{}: '{}' failed, re-running\n",
                          {std::to_string(attempt), std::to_string(retries), outcome.report.name}),
                      secrets));
  }
}

namespace {

// Keeps the records of a replay that stopped with an error: the errored
// report (result.json, report.html, junit.xml: the steps that ran, the one
// that erred, the rest not run) in the run directory the replay had made,
// or in a new one when it made none, and the run record. Failures to write
// them are warnings: the error itself is what the command reports.
void keep_errored_run(const Path& spec_path, const Path& root, const flow::FlowSpec& flow, const Path& trace_path,
                      StoppedReplay stopped, const std::string& message, const trace::SecretSet& secrets) {
  // The report the replay left behind is used if there is one; otherwise one is made from the
  // message.
  const report::RunReport report = errored_report(flow.name, message, std::move(stopped.report), secrets);
  std::optional<Path>& run_dir = stopped.run_dir;
  if (!run_dir) {
    auto made = report::create_run_dir(trace_path);
    if (made) {
      run_dir = std::move(*made);
    } else {
      write_err(shown(fmt("warning: cannot create a run directory for the errored run: {}: {}\n",
                          {made.error().path.display(), made.error().error}),
                      secrets));
    }
  }
  if (run_dir) {
    if (auto written = report.write_into(*run_dir, secrets); !written)
      write_err(shown(fmt("warning: cannot write the errored run's report in {}: {}\n",
                          {run_dir->display(), written.error()}),
                      secrets));
  }
  // Written even when no run directory could be made or the report could not be written, so the
  // run still appears in the records.
  write_run_record(root, {flow_record_from_report(spec_path, root, &flow, report)}, secrets);
}

// Keeps the records of a run the end signal stopped, whatever that caused
// on the way (a killed hook, a browser shut down under its start or its
// first load): what the replay ran, or every step of the trace with the
// first errored and the rest not run; the command's error is the
// interruption.
Outcome keep_interrupted_run(const Path& spec_path, const Path& root, const flow::FlowSpec& flow,
                             const Path& trace_path, StoppedReplay stopped, const driver::RunContext& context) {
  // The signal's text becomes the command's error, so the error text of a killed hook or a broken
  // replay is not shown.
  const std::string message = interrupted_text(end_signal());
  // Has to run before `stopped` is moved into the next call, since it may fill in the missing
  // report.
  report_interruption(trace_path, context, stopped);
  keep_errored_run(spec_path, root, flow, trace_path, std::move(stopped), message, *context.secrets);
  return Outcome::error(message);
}

}  // namespace

// Does nothing without a signal or when the replay already left a report. If the trace gives no
// report, whether by an error or an empty result, `stopped.report` stays empty and
// `errored_report` falls back to the message.
void report_interruption(const Path& trace_path, const driver::RunContext& context, StoppedReplay& stopped) {
  const int sig = end_signal();
  if (sig == 0 || stopped.report) return;
  auto whole = replay::interrupted_run_report(trace_path, sig, context);
  if (whole && *whole) stopped.report = std::move(**whole);
}

// A partial report wins over the message, which is then not used, because it shows the steps that
// ran.
report::RunReport errored_report(const std::string& flow_name, const std::string& message,
                                 std::optional<report::RunReport> partial, const trace::SecretSet& secrets) {
  if (partial) return std::move(*partial);
  return report::RunReport::errored(flow_name, message, secrets);
}

std::string stepless_failure_reason(const report::RunReport& report) { return report.unattributed_failure(); }

// The order of the setup matters: the suite context and business values change what the spec and
// settings are read from, so both come before them. The skip rule and the agent road return before
// the driver road starts.
Outcome cmd_run(const Path& spec_path, const RunOptions& options) {
  // An interrupted run writes what it ran before the process ends.
  const RecordsOnEndSignal keeps_records;
  // Checkpoints belong to suites.
  const RecoveryArgs& rec = options.recovery;
  if (rec.checkpoint || rec.stop_after || rec.resume)
    return Outcome::error("checkpoint options require a suite directory");
  // The run context of this command: a fresh secret set, the business
  // values, then the browser settings of the environment they leave.
  driver::RunContext context;
  // A read-only view of the same set that the suite context and the replay add to, so values
  // resolved later are masked through it as well.
  const trace::SecretSet& secrets = *context.secrets;
  // 3. Suite context; its changes stay for the rest of the process.
  auto suite = apply_suite_context(spec_path, *context.secrets);
  if (!suite) return Outcome::error(std::move(suite).error());
  // Refers into `suite`, which must therefore live to the end of the function. It is empty when
  // the spec has no suite, and then no hooks run.
  const std::optional<SuiteContext>& ctx = *suite;
  // 4. Business data, restored when this function returns.
  auto values = read_values(spec_path, options.values);
  if (!values) return Outcome::error(std::move(values).error());
  context.values = std::move(*values);
  // The result has to stay in a named local. Dropping it early would restore the business data
  // before the spec is loaded and replayed.
  auto overlay = place_values(context.values);
  if (!overlay) return Outcome::error(std::move(overlay).error());
  read_settings(context);
  // 5, 6. The spec and its identity session. The suite's browser block is
  // not copied: the replay stages the one recorded in the trace header.
  std::vector<flow::SpecWarning> warnings;
  auto loaded = flow::FlowSpec::load(spec_path, warnings);
  if (!loaded) return Outcome::error(loaded.error().text());
  warn_about_spec(warnings);
  flow::FlowSpec flow = std::move(*loaded);
  if (auto s = flow::dereference_session(flow, ctx ? &ctx->manifest.identities : nullptr); !s)
    return Outcome::error(std::move(s).error());

  const Path root = trace::spec_dir(spec_path);
  // 7. The skip rule.
  if (auto reason = flow::skip_reason(flow)) {
    report::RunReport skipped = report::RunReport::skipped(flow.name, *reason, secrets);
    write_run_record(root, {flow_record_from_report(spec_path, root, &flow, skipped)}, secrets);
    if (options.json) {
      json::Object doc;
      doc["report"] = skipped.scrubbed(secrets).to_value();
      // Null because a skipped flow gets no run directory and no report file.
      doc["report_path"] = json::Value();
      doc["skipped"] = json::Value(shown(*reason, secrets));
      write_out(run_json_text(json::Value(std::move(doc))));
    } else {
      write_out(shown(fmt("[SKIP] {} ({})\n", {flow.name, *reason}), secrets));
    }
    return Outcome::code(0);
  }
  // 8. The trace.
  const Path trace_path = options.trace ? *options.trace : trace::default_trace_path(spec_path);
  // 9. Agent flows replay their cassette through the agent-flow engine.
  if (flow.is_agent_flow())
    return run_agent_flow(spec_path, flow, trace_path, ctx ? &ctx->manifest : nullptr, options.json, context);

  if (!exists(trace_path))
    return Outcome::error(fmt("trace {} not found \u2014 run `vornstead record {}` first",
                              {trace_path.display(), spec_path.display()}));
  // With `--json` standard output carries the report alone.
  const HookOutput hook_output = options.json ? HookOutput::ToStandardError : HookOutput::Shared;
  if (ctx && ctx->manifest.before_each) {
    if (auto hook = run_hook(*ctx->manifest.before_each, spec_path, "before_each", hook_output); !hook) {
      // A hook killed by the end signal looks like a failed hook, so the signal is checked first.
      // The empty `StoppedReplay` makes `keep_interrupted_run` take the steps from the trace and
      // create a run directory. An ordinary hook failure returns its error without records.
      if (end_signal() != 0) return keep_interrupted_run(spec_path, root, flow, trace_path, {}, context);
      return Outcome::error(std::move(hook).error());
    }
  }
  // Checked whole here; only the header is kept, the replay reads the steps.
  auto header = replay::load_trace_header(trace_path.str());
  if (!header) return Outcome::error(header.error().text());
  const replay::SecretScan scan = flow::secret_leak_assertions(flow);
  StoppedReplay stopped;
  auto replayed = replay_with_retries(trace_path, *header, options.retries,
                                      options.json ? kOutputJson : kOutputHuman, scan, options.recording,
                                      flow.exports, flow, context, &stopped);
  // Starts as success, which stands when there is no hook. The hook runs even after a failed or
  // errored replay, and its result is held back because an interruption and a replay error take
  // precedence over it.
  Result<void, std::string> after;
  if (ctx && ctx->manifest.after_each)
    after = run_hook(*ctx->manifest.after_each, spec_path, "after_each", hook_output);
  // Checked after the hook, since the signal may have hit either the replay or the hook.
  if (end_signal() != 0) {
    // A replay that finished before the signal keeps its own report and run directory, although
    // the command still ends with the interruption as its error.
    if (replayed) stopped = StoppedReplay{std::move(replayed->run_dir), std::move(replayed->report)};
    return keep_interrupted_run(spec_path, root, flow, trace_path, std::move(stopped), context);
  }
  if (!replayed) {
    // An errored run still leaves its records.
    std::string message = std::move(replayed).error();
    keep_errored_run(spec_path, root, flow, trace_path, std::move(stopped), message, secrets);
    return Outcome::error(std::move(message));
  }
  if (!after) return Outcome::error(std::move(after).error());

  const report::RunReport& report = replayed->report;
  // The report is the main product of a finished run, so failing to write it is the command's
  // error, whereas `keep_errored_run` only warns.
  auto result_path = report.write_into(replayed->run_dir, secrets);
  if (!result_path) return Outcome::error(std::move(result_path).error());
  write_run_record(root, {flow_record_from_report(spec_path, root, &flow, report)}, secrets);

  // Masked once as a whole, so the JSON document and the step lines below can be printed without
  // further scrubbing.
  const report::RunReport visible = report.scrubbed(secrets);
  if (options.json) {
    json::Object doc;
    doc["report"] = visible.to_value();
    doc["report_path"] = json::Value(result_path->display());
    write_out(run_json_text(json::Value(std::move(doc))));
  } else {
    std::string text;
    for (const auto& step : visible.steps) text += step_line(step) + "\n";
    const std::string reason = stepless_failure_reason(visible);
    // A failure that belongs to no step shows its reason between the time and the path, as in
    // "FAIL: Order (5321 ms) — reason -> run directory/report.html".
    text += fmt("{}: {} ({} ms){} -> {}\n",
                {visible.passed ? "PASS" : "FAIL", visible.name, std::to_string(visible.duration_ms),
                 reason.empty() ? "" : " \u2014 " + reason,
                 replayed->run_dir.join(Path(std::string(report::kReportHtml))).display()});
    // This is advice, not a verdict: a degraded run that passed still exits with 0.
    if (visible.degraded)
      text += fmt("DEGRADED: fallback selectors were needed \u2014 the app drifted; run `vornstead heal {}`\n",
                  {spec_path.display()});
    write_out(text);
  }
  return Outcome::code(report.passed ? 0 : 1);
}

}  // namespace vs::commands
