#include "suite/runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/end_signal.h"
#include "base/env.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/os_error.h"
#include "base/version.h"
#include "commands/console.h"
#include "commands/record.h"
#include "commands/records.h"
#include "commands/run.h"
#include "commands/context_from_env.h"
#include "commands/suite_context.h"
#include "commands/values.h"
#include "flow/queries.h"
#include "flow/spec.h"
#include "flow/spec_error.h"
#include "recorder/record.h"
#include "recorder/results.h"
#include "replay/load_trace.h"
#include "report/report.h"
#include "suite/checkpoint.h"
#include "suite/discovery.h"
#include "trace/paths.h"

namespace vs::suite {

namespace {

using K = SuiteError::Kind;

constexpr std::string_view kJunitFileName = "suite-junit.xml";

bool exists(const Path& p) {
  struct stat st {};
  return p.str().find('\0') == std::string::npos && ::stat(p.str().c_str(), &st) == 0;
}

json::Value names_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
  json::Array names;
  for (const auto& [name, value] : pairs) names.emplace_back(name);
  return json::Value(std::move(names));
}

// One suite run: the state kept across flows and the handling of each.
class SuiteRunner {
 public:
  SuiteRunner(const Path& dir, const commands::RunOptions& options) : dir_(dir), options_(options) {}

  Result<SuiteRun, SuiteError> run() {
    // The JUnit file a run leaves is its own or none: an earlier run's must
    // not stand for this one, however this one ends.
    VS_TRY_VOID(remove_previous_junit());
    VS_TRY_VOID(prepare());
    // A checkpoint that cannot begin or confirm a flow ends the run at once:
    // no JUnit file, run record or summary.
    for (const Path& spec : specs_) {
      // Once the process is being ended by a signal, the flows after the
      // interrupted one do not run; they count against the suite, and the
      // JUnit file and run record say so.
      if (const int sig = end_signal()) {
        skipped_flow(spec, spec.display(), fmt("not run: the suite was {}", {interrupted_text(sig)}), false);
        ++blocked_;
        continue;
      }
      VS_TRY_VOID(handle(spec));
    }
    return finish();
  }

 private:
  // ---------------------------------------------------------------- output

  // Where the hooks' standard output goes: with `--json` standard output
  // carries the suite's document alone.
  commands::HookOutput hook_output() const {
    return options_.json ? commands::HookOutput::ToStandardError : commands::HookOutput::Shared;
  }

  // A human line on standard output, unless `--json`; secret values masked.
  void say(std::string_view text) {
    if (!options_.json) commands::write_out(secrets_->scrub(text));
  }

  // Records one flow's outcome: its report and its entry, in list order.
  void add(const Path& spec, report::RunReport report, json::Object entry, bool resumed = false) {
    entry["spec"] = json::Value(spec.display());
    entry["report"] = report.scrubbed(*secrets_).to_value();
    if (!entry.count("report_path")) entry["report_path"] = json::Value();
    reports_.push_back(std::move(report));
    entries_.emplace_back(std::move(entry));
    handled_.push_back(Handled{spec, resumed});
  }

  // An errored flow's report: the replay's own when it stopped part way
  // (the steps that ran, the one that erred, the rest not run), else one
  // errored step that carries the time the flow took until it errored, so
  // the suite's JUnit time covers the whole run. A flow stopped while the
  // process is being ended by a signal was interrupted, whatever failed.
  void errored_flow(const Path& spec, std::string name, std::string message,
                    std::optional<report::RunReport> partial = std::nullopt, json::Object entry = {}) {
    if (const int sig = end_signal()) message = interrupted_text(sig);
    say(fmt("[ERROR] {} ({})\n", {name, message}));
    if (partial) {
      add(spec, std::move(*partial), std::move(entry));
      return;
    }
    report::RunReport report = report::RunReport::errored(std::move(name), std::move(message), *secrets_);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                             flow_started_)
                           .count();
    report.duration_ms = spent > 0 ? static_cast<uint64_t>(spent) : 0;
    for (report::StepResult& step : report.steps) step.duration_ms = report.duration_ms;
    add(spec, std::move(report), std::move(entry));
  }

  Path junit_path() const {
    return dir_.join(Path(std::string(kStateDirName))).join(Path(std::string(kJunitFileName)));
  }

  Result<void, SuiteError> remove_previous_junit() const {
    const Path junit = junit_path();
    if (::unlink(junit.str().c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
      return err(SuiteError::make(K::CannotRemove, {junit.display(), os_error_text(errno)}));
    return {};
  }

  // A flow that did not run: blocked flows count against the suite.
  void skipped_flow(const Path& spec, std::string name, std::string reason, bool print, json::Object entry = {}) {
    if (print) say(fmt("[SKIP] {} ({})\n", {name, reason}));
    add(spec, report::RunReport::skipped(std::move(name), std::move(reason), *secrets_), std::move(entry));
  }

  // ----------------------------------------------------------- preparation

  Result<void, SuiteError> prepare() {
    commands::seed_env_from_config();
    VS_TRY_VOID(discover_specs(dir_, specs_));
    if (specs_.empty()) return err(SuiteError::make(K::NoSpecs, {dir_.display()}));
    // Only the directory's own manifest counts, and only when nobody but
    // its owner can have written it: it runs shell commands.
    VS_TRY_VOID(flow::SuiteManifest::check_trusted(dir_).map_err(&flow::SpecError::text).map_err(SuiteError::passed));
    auto loaded = VS_TRY(flow::SuiteManifest::load_from_dir(dir_)
                             .map_err(&flow::SpecError::text)
                             .map_err(SuiteError::passed));
    if (loaded) manifest_ = std::move(*loaded);
    VS_TRY_VOID(manifest_.check_min_version(kEngineVersion).map_err(SuiteError::passed));
    if (!manifest_.order.empty() && specs_.size() >= 2) order_specs(specs_, dir_, manifest_);
    VS_TRY_VOID(select_specs(specs_, dir_, manifest_));
    const bool record_missing = options_.missing_trace == commands::MissingTracePolicy::Record;
    VS_TRY_VOID(validate_mode(options_.recovery, manifest_, options_.retries, record_missing, options_.trace));
    VS_TRY_VOID(commands::apply_env_from(manifest_, dir_, *secrets_).map_err(SuiteError::passed));
    commands::apply_suite_env(manifest_, *secrets_);
    // Specs that do not load are reported when their turn comes.
    for (const Path& spec : specs_) {
      if (auto flow = flow::FlowSpec::load(spec)) loaded_.emplace(spec.display(), std::move(*flow));
    }
    std::vector<std::pair<std::string, const flow::FlowSpec*>> pairs;
    for (const Path& spec : specs_) {
      auto it = loaded_.find(spec.display());
      if (it != loaded_.end()) pairs.emplace_back(it->first, &it->second);
    }
    VS_TRY_VOID(flow::check_control_ids(pairs).map_err(SuiteError::passed));
    auto opened = VS_TRY(Checkpoint::open(dir_, specs_, manifest_, options_.values, options_.recovery));
    if (opened) checkpoint_.emplace(std::move(*opened));
    return {};
  }

  // ------------------------------------------------------------- each flow

  Result<void, SuiteError> handle(const Path& spec) {
    flow_started_ = std::chrono::steady_clock::now();
    if (checkpoint_) {
      if (const report::RunReport* confirmed = checkpoint_->completed(spec)) {
        say(fmt("[RESUMED] {} (previously confirmed; not executed)\n", {confirmed->name}));
        json::Object entry;
        entry["resumed"] = json::Value(true);
        add(spec, *confirmed, std::move(entry), true);
        checkpoint_->restore_exports(spec);
        return {};
      }
    }
    if (paused_) {
      skipped_flow(spec, spec.display(), "paused at the requested checkpoint boundary", false);
      ++blocked_;
      return {};
    }
    if (auto reason = blocked_reason(spec, dir_, manifest_, specs_, reports_)) {
      skipped_flow(spec, spec.display(), std::move(*reason), true);
      ++blocked_;
      return {};
    }
    auto loaded = flow::FlowSpec::load(spec);
    if (!loaded) {
      errored_flow(spec, spec.display(), loaded.error().text());
      return {};
    }
    const flow::FlowSpec& flow = *loaded;

    // The flow's business data, restored when its handling ends.
    driver::RunContext context;
    context.secrets = secrets_;
    auto values = commands::read_values(spec, options_.values);
    if (!values) {
      errored_flow(spec, flow.name, std::move(values).error());
      return {};
    }
    context.values = std::move(*values);
    auto overlay = commands::place_values(context.values);
    if (!overlay) {
      errored_flow(spec, flow.name, std::move(overlay).error());
      return {};
    }
    commands::read_settings(context);

    if (auto reason = flow::skip_reason(flow)) {
      skipped_flow(spec, flow.name, std::move(*reason), true);
      return {};
    }
    const Path trace_path = trace::default_trace_path(spec);
    // The summary of a recording made in this run, as the entry keeps it.
    json::Value authoring;
    if (!exists(trace_path)) {
      switch (options_.missing_trace) {
        case commands::MissingTracePolicy::Skip: {
          json::Object entry;
          entry["authoring"] = json::Value();
          skipped_flow(spec, flow.name, fmt("no trace recorded \u2014 vornstead record {}", {spec.display()}), true,
                       std::move(entry));
          return {};
        }
        case commands::MissingTracePolicy::Strict:
          errored_flow(spec, flow.name,
                       fmt("trace {} not found \u2014 run `vornstead record {}` first",
                           {trace_path.display(), spec.display()}));
          return {};
        case commands::MissingTracePolicy::Record: {
          say(fmt("[RECORD] {} (no trace yet)\n", {spec.display()}));
          auto recorded = record_between_hooks(spec, flow, trace_path, context);
          if (!recorded) {
            errored_flow(spec, flow.name, std::move(recorded).error());
            return {};
          }
          if (*recorded) {
            if (!options_.json) commands::print_routing(**recorded, *secrets_);
            authoring = secrets_->scrub_value(recorder::summary_value(**recorded));
          }
          break;
        }
      }
    }
    if (checkpoint_) VS_TRY_VOID(checkpoint_->begin(spec));
    if (flow.is_agent_flow()) {
      agent_flow(spec, flow, trace_path, context);
      return {};
    }
    return replay_flow(spec, flow, trace_path, context, *overlay, std::move(authoring));
  }

  // Records the missing trace of a flow between the suite's hooks, as its
  // replay runs, so the recording meets the state the replay will meet and
  // its side effects happen inside the hooks. A failing `before_each` stops
  // the flow before anything is recorded; a failed recording wins over a
  // failing `after_each`, as a failed replay does. An agent flow is recorded
  // by the agent recorder, as `record` does, and has no authoring summary.
  Result<std::optional<recorder::RecordSummary>, std::string> record_between_hooks(
      const Path& spec, const flow::FlowSpec& flow, const Path& trace_path, const driver::RunContext& context) {
    if (manifest_.before_each)
      VS_TRY_VOID(commands::run_hook(*manifest_.before_each, spec, "before_each", hook_output()));
    Result<std::optional<recorder::RecordSummary>, std::string> recorded = std::optional<recorder::RecordSummary>();
    if (flow.is_agent_flow()) {
      agentflow::AgentOutcome outcome = commands::record_agent_trace(flow, trace_path, options_.json, context);
      if (outcome.failure) recorded = err(std::move(*outcome.failure));
    } else if (auto summary = record_one(flow, trace_path, context)) {
      recorded = std::optional<recorder::RecordSummary>(std::move(*summary));
    } else {
      recorded = err(std::move(summary).error());
    }
    Result<void, std::string> after;
    if (manifest_.after_each)
      after = commands::run_hook(*manifest_.after_each, spec, "after_each", hook_output());
    if (!recorded) return recorded;
    if (!after) return err(std::move(after).error());
    return recorded;
  }

  // Records the missing trace of a suite flow from scratch, in the
  // environment its replay will see (the suite's variables, the flow's
  // business data, the exports of the flows before it), through the
  // process's shared browser. What drives a browser takes the manifest's
  // `browser` block when it has none, and its `session:` may name a
  // manifest identity. A failed recording writes no trace; its text is
  // masked.
  Result<recorder::RecordSummary, std::string> record_one(const flow::FlowSpec& loaded, const Path& trace_path,
                                                          const driver::RunContext& context) {
    flow::FlowSpec flow = loaded;
    flow::adopt_suite_browser(flow, manifest_.browser);
    VS_TRY_VOID(flow::dereference_session(flow, &manifest_.identities));
    const auto author = static_cast<recorder::Author>(options_.author);
    // Only the wording of a failure depends on it: the recorder builds its
    // model client from the setup.
    const bool no_model = commands::no_authoring_model(flow, author);
    driver::BoxedDriver driver = VS_TRY(commands::record_driver(flow, context));
    auto recorded = recorder::record_with_author_and_options(flow, *driver, trace_path.str(), author,
                                                             commands::recorder_options(options_.recording),
                                                             commands::read_record_setup(), secrets_.get());
    // The driver's browser context goes before the replay opens its own.
    driver.reset();
    if (!recorded) return err(commands::recording_failure_text(recorded.error(), no_model, *secrets_));
    return std::move(*recorded);
  }

  // An agent flow replays its cassette between the hooks; it writes no
  // report files, exports nothing and confirms no checkpoint stage.
  void agent_flow(const Path& spec, const flow::FlowSpec& flow, const Path& trace_path,
                  const driver::RunContext& context) {
    const auto started = std::chrono::steady_clock::now();
    auto outcome = run_agent_flow_in_suite(spec, flow, trace_path, context);
    if (!outcome || end_signal() != 0) {
      errored_flow(spec, flow.name, outcome ? std::string() : std::move(outcome).error());
      return;
    }
    const auto ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    if (outcome->failure)
      say(fmt("[FAIL] {} \u2014 {}\n", {flow.name, *outcome->failure}));
    else
      say(fmt("[PASS] {} ({} ms)\n", {flow.name, std::to_string(ms)}));
    const report::DetailCause cause = commands::agent_failure_cause(*outcome);
    add(spec, report::RunReport::agent(flow.name, std::move(outcome->failure), ms, *secrets_, cause), {});
  }

  // The agent flow's outcome, or a hook's failure.
  Result<agentflow::AgentOutcome, std::string> run_agent_flow_in_suite(const Path& spec, const flow::FlowSpec& flow,
                                                                       const Path& trace_path,
                                                                       const driver::RunContext& context) {
    if (manifest_.before_each)
      VS_TRY_VOID(commands::run_hook(*manifest_.before_each, spec, "before_each", hook_output()));
    agentflow::AgentOutcome outcome = commands::replay_agent_flow(flow, trace_path, options_.json, context);
    if (manifest_.after_each)
      VS_TRY_VOID(commands::run_hook(*manifest_.after_each, spec, "after_each", hook_output()));
    return outcome;
  }

  Result<void, SuiteError> replay_flow(const Path& spec, const flow::FlowSpec& flow, const Path& trace_path,
                                       const driver::RunContext& context, commands::EnvOverlay& overlay,
                                       json::Value authoring) {
    if (manifest_.before_each) {
      if (auto hook = commands::run_hook(*manifest_.before_each, spec, "before_each", hook_output()); !hook) {
        // Interrupted during the hook, the flow's report lists its steps.
        commands::StoppedReplay interrupted;
        commands::report_interruption(trace_path, context, interrupted);
        errored_flow(spec, flow.name, std::move(hook).error(), std::move(interrupted.report));
        return {};
      }
    }
    const replay::SecretScan scan = flow::secret_leak_assertions(flow);
    Result<commands::RetriedRun, std::string> replayed = err(std::string());
    commands::StoppedReplay stopped;
    if (auto header = replay::load_trace_header(trace_path.str()); !header) {
      replayed = err(header.error().text());
    } else {
      replayed = commands::replay_with_retries(trace_path, *header, options_.retries,
                                               options_.json ? commands::kOutputQuiet : commands::kOutputHuman,
                                               scan, options_.recording, flow.exports, flow, context, &stopped);
    }
    Result<void, std::string> after;
    if (manifest_.after_each)
      after = commands::run_hook(*manifest_.after_each, spec, "after_each", hook_output());
    if (!replayed) {
      // The replay's run folder keeps the records of what it ran, as a
      // single run's does; a replay interrupted before its first step lists
      // every step.
      std::string message = std::move(replayed).error();
      commands::report_interruption(trace_path, context, stopped);
      json::Object entry;
      if (stopped.run_dir) {
        const report::RunReport kept = commands::errored_report(
            flow.name, end_signal() ? interrupted_text(end_signal()) : message, stopped.report, *secrets_);
        if (auto written = kept.write_into(*stopped.run_dir, *secrets_))
          entry["report_path"] = json::Value(written->display());
        else
          commands::write_err(secrets_->scrub(fmt("warning: {}\n", {written.error()})));
      }
      errored_flow(spec, flow.name, std::move(message), std::move(stopped.report), std::move(entry));
      return {};
    }
    if (!after) {
      errored_flow(spec, flow.name, std::move(after).error());
      return {};
    }

    commands::RetriedRun& run = *replayed;
    auto result_path = run.report.write_into(run.run_dir, *secrets_);
    if (!result_path) {
      errored_flow(spec, flow.name, std::move(result_path).error());
      return {};
    }
    paused_ = false;
    const bool passed = run.report.passed;
    if (passed && checkpoint_) {
      VS_TRY_VOID(checkpoint_->complete(spec, run.report, run.exports, *secrets_));
      const std::optional<std::string>& stop_after = options_.recovery.stop_after;
      if (stop_after && dir_.join(Path(*stop_after)) == spec) paused_ = true;
    }

    // The flow's values go; the exports of a passed flow stay for every
    // later flow.
    overlay.restore();
    if (passed) {
      for (const auto& [name, value] : run.exports) {
        if (auto set = env_set(name, value); !set)
          commands::write_err(secrets_->scrub(fmt("warning: export `{}` not set \u2014 {}\n", {name, set.error()})));
      }
    }

    const report::RunReport shown = run.report.scrubbed(*secrets_);
    std::string text = fmt("[{}] {} ({} ms){}{}\n",
                           {passed ? "PASS" : "FAIL", shown.name, std::to_string(shown.duration_ms),
                            shown.degraded ? " DEGRADED" : "",
                            run.attempts >= 2 ? fmt(" (after {} attempts)", {std::to_string(run.attempts)}) : ""});
    if (passed && !run.exports.empty()) {
      std::vector<std::string> names;
      for (const auto& [name, value] : run.exports) names.push_back(name);
      text += fmt("  [EXPORT] {}\n", {join(names, ", ")});
    }
    if (!passed) {
      for (const report::StepResult& step : shown.steps)
        if (step.detail)
          text += fmt("    [{}] {} {} \u2014 {}\n",
                      {commands::status_word(step.status), step.id, step.intent, *step.detail});
    }
    say(text);

    json::Object entry;
    entry["report_path"] = json::Value(result_path->display());
    entry["authoring"] = std::move(authoring);
    entry["exports"] = names_of(run.exports);
    add(spec, std::move(run.report), std::move(entry));
    return {};
  }

  // -------------------------------------------------------------- finishing

  // The reports as the suite's JUnit file names them. Two specs may declare
  // one flow name (a copied spec): each flow of a shared name is named with
  // its spec as well, so no two test cases of the file share a class and a
  // name and each says which flow it belongs to.
  std::vector<report::RunReport> junit_reports() const {
    std::map<std::string, size_t> uses;
    for (const report::RunReport& r : reports_) ++uses[r.name];
    std::vector<report::RunReport> out = reports_;
    for (size_t i = 0; i < out.size(); ++i)
      if (uses[reports_[i].name] > 1) out[i].name += " (" + handled_[i].spec.display() + ")";
    return out;
  }

  Result<SuiteRun, SuiteError> finish() {
    const Path state_dir = dir_.join(Path(std::string(kStateDirName)));
    const Path junit = junit_path();
    if (auto made = create_dir_all(state_dir.str()); !made)
      return err(SuiteError::make(K::CannotCreate, {state_dir.display(), made.error()}));
    if (auto written = atomic_write(junit.str(), report::RunReport::suite_junit_xml(junit_reports(), *secrets_), 0644);
        !written)
      return err(SuiteError::make(K::CannotWrite, {junit.display(), written.error()}));

    std::vector<report::FlowRecord> records;
    for (size_t i = 0; i < handled_.size(); ++i) {
      if (handled_[i].resumed) continue;
      auto it = loaded_.find(handled_[i].spec.display());
      records.push_back(commands::flow_record_from_report(handled_[i].spec, dir_,
                                                          it == loaded_.end() ? nullptr : &it->second, reports_[i]));
    }
    if (!records.empty()) commands::write_run_record(dir_, std::move(records), *secrets_);

    const size_t total = reports_.size();
    auto count = [&](auto pred) { return static_cast<size_t>(std::count_if(reports_.begin(), reports_.end(), pred)); };
    const size_t skipped = count([](const report::RunReport& r) { return r.trace_id == "skipped"; });
    const size_t errored = count([](const report::RunReport& r) { return r.errored(); });
    const size_t passed = count([](const report::RunReport& r) { return r.passed; }) - skipped;
    const size_t ran = total - skipped;
    const bool suite_passed =
        blocked_ == 0 && std::all_of(reports_.begin(), reports_.end(), [](const auto& r) { return r.passed; });
    const bool degraded = std::any_of(reports_.begin(), reports_.end(), [](const auto& r) { return r.degraded; });

    json::Object summary;
    summary["blocked"] = json::Value(static_cast<uint64_t>(blocked_));
    summary["errored"] = json::Value(static_cast<uint64_t>(errored));
    summary["flows"] = json::Value(std::move(entries_));
    summary["junit_path"] = json::Value(junit.display());
    summary["passed"] = json::Value(suite_passed);
    summary["skipped"] = json::Value(static_cast<uint64_t>(skipped));

    std::string text = fmt("{}: {}/{} flows passed{}{} -> {}\n",
                           {suite_passed ? "PASS" : "FAIL", std::to_string(passed), std::to_string(ran),
                            skipped ? fmt(", {} skipped", {std::to_string(skipped)}) : "",
                            errored ? fmt(", {} errored", {std::to_string(errored)}) : "", junit.display()});
    if (degraded) text += "DEGRADED: fallback selectors were needed in some flows \u2014 heal them\n";
    say(text);

    return SuiteRun{static_cast<uint8_t>(errored ? 2 : suite_passed ? 0 : 1), json::Value(std::move(summary))};
  }

  struct Handled {
    Path spec;
    bool resumed = false;
  };

  const Path dir_;
  const commands::RunOptions& options_;
  // The run's one set of resolved secret values, shared by every flow.
  std::shared_ptr<trace::SecretSet> secrets_ = std::make_shared<trace::SecretSet>();
  flow::SuiteManifest manifest_;
  std::vector<Path> specs_;
  // The specs that loaded during preparation, by their path as text (for
  // the run record only).
  std::map<std::string, flow::FlowSpec> loaded_;
  // One per handled flow, in list order.
  std::vector<report::RunReport> reports_;
  json::Array entries_;
  std::vector<Handled> handled_;
  size_t blocked_ = 0;
  // When the flow in hand began to be handled.
  std::chrono::steady_clock::time_point flow_started_ = std::chrono::steady_clock::now();
  // Set once the `--stop-after` flow is confirmed: every later flow is
  // paused.
  bool paused_ = false;
  // The open checkpoint, with its lock, until the run ends.
  std::optional<Checkpoint> checkpoint_;
};

}  // namespace

Result<SuiteRun, SuiteError> run_suite(const Path& dir, const commands::RunOptions& options) {
  // An interrupted suite writes its JUnit file and run record of what it
  // ran before the process ends.
  const RecordsOnEndSignal keeps_records;
  return SuiteRunner(dir, options).run();
}

commands::Outcome cmd_run_suite(const Path& dir, const commands::RunOptions& options) {
  auto run = run_suite(dir, options);
  if (!run) return commands::Outcome::error(std::move(run).error().text);
  if (options.json) commands::write_out(json::write(run->summary, json::Style::Pretty) + "\n");
  return commands::Outcome::code(run->exit_code);
}

}  // namespace vs::suite
