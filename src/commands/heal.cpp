/*
 * Brings a recorded trace back in line with its application, in one of three ways. Re-recording
 * performs the flow through a driver and a recorder; promotion works from the fallbacks noted in
 * an earlier run report and starts no driver; the last way installs a proposal that is already on
 * disk. The first two yield a HealReport and meet in finish_heal, which installs or proposes the
 * change and turns the report into output and an exit code. heal_as_json re-records too, but
 * returns its text instead of printing it. When re-recording, the run context's secret set is
 * shared with the recorder, so values resolved on the way can be masked in the report.
 */
#include "commands/heal.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/fs.h"
#include "commands/console.h"
#include "commands/driver_select.h"
#include "commands/prepare.h"
#include "commands/record.h"
#include "commands/repair_loop.h"
#include "commands/context_from_env.h"
#include "commands/suite_context.h"
#include "flow/spec.h"
#include "model/client.h"
#include "recorder/authoring.h"
#include "recorder/heal_report.h"
#include "recorder/results.h"
#include "replay/load_trace.h"
#include "report/report.h"
#include "trace/paths.h"

namespace vs::commands {

namespace {

// Answers false when stat fails as well, so cmd_heal_fallbacks treats a missing path as a file and
// the read that follows reports the error. stat follows symbolic links, so a link to a directory
// counts as one.
bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A directory at the path answers false just as a missing file does, which lets
// cmd_heal_apply_proposal refuse both before install_proposal is called.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void print_json(json::Object o) { write_out(json::write(json::Value(std::move(o)), json::Style::Pretty) + "\n"); }

// The routing of a re-recording: a line per step, each step's own notes on
// standard error after its line, and the warning that no model backend
// authored the plain steps said once for all of them, naming them, rather
// than once a step.
void print_heal_routing(const std::vector<recorder::StepAuthoringDiagnostic>& routing, const trace::SecretSet* secrets) {
  std::vector<std::string> fell_back;
  for (const recorder::StepAuthoringDiagnostic& d : routing) {
    write_out(recorder::author_line(d, secrets) + "\n");
    // The routing is const and its warning may have to be shortened, so the edit is made on a
    // copy.
    recorder::StepAuthoringDiagnostic notes = d;
    if (d.warning && d.warning->starts_with(recorder::kFallbackWarning)) {
      fell_back.push_back(std::to_string(d.step));
      // Cuts the shared warning off the front and keeps what follows: the shared text plus "; x"
      // leaves "x", printed at once as this step's own note, while the shared text alone leaves an
      // empty rest. That becomes no warning at all rather than an empty one.
      std::string rest = d.warning->substr(recorder::kFallbackWarning.size());
      if (rest.starts_with("; ")) rest.erase(0, 2);
      notes.warning = rest.empty() ? std::nullopt : std::optional<std::string>(std::move(rest));
    }
    if (auto w = recorder::author_warning_line(notes, secrets)) write_err(*w + "\n");
  }
  if (fell_back.size() == 1) {
    write_err("WARNING: step " + fell_back[0] + ": " + std::string(recorder::kFallbackWarning) + "\n");
  } else if (fell_back.size() > 1) {
    // Steps 2 and 5 give "WARNING: steps 2, 5: " and the plural wording; a single step takes the
    // singular branch above.
    std::string steps;
    for (size_t i = 0; i < fell_back.size(); ++i) steps += (i ? ", " : "") + fell_back[i];
    write_err("WARNING: steps " + steps + ": " + std::string(recorder::kFallbackStepsWarning) + "\n");
  }
}

// The first step the run failed or could not carry out; none when every
// step passed or was skipped.
const report::StepResult* first_failed_step(const report::RunReport& run) {
  // The pointer returned points into run.steps, so it is valid only while the report lives and its
  // steps are not changed.
  for (const report::StepResult& s : run.steps)
    if (s.status == report::StepStatus::Failed || s.status == report::StepStatus::Errored) return &s;
  return nullptr;
}

}  // namespace

Result<std::vector<recorder::Fallback>, std::string> only_steps(const std::vector<recorder::Fallback>& fallbacks,
                                                                const std::vector<std::string>& ids) {
  if (ids.empty()) return fallbacks;
  // Every id is checked before anything is filtered, so one mistyped id refuses the whole request
  // instead of repairing only part of what was asked for.
  for (const auto& id : ids) {
    bool found = std::any_of(fallbacks.begin(), fallbacks.end(), [&](const auto& f) { return f.step_id == id; });
    if (!found) return err("step " + id + " did not pass through a fallback on that run; nothing to repair there");
  }
  // Walks the fallbacks, not the ids: fallbacks of steps a, b, a with ids b, a, a come out as a,
  // b, a. Repeating an id therefore adds nothing, and a step with several fallbacks keeps them
  // all.
  std::vector<recorder::Fallback> out;
  for (const auto& f : fallbacks) {
    if (std::find(ids.begin(), ids.end(), f.step_id) != ids.end()) out.push_back(f);
  }
  return out;
}

// Takes the report by value because installing the proposal changes it. A null secrets pointer
// means that nothing is masked, as in the fallback form, which passes no set.
Outcome finish_heal(const std::string& spec_name, const Path& trace, recorder::HealReport report, bool apply,
                    bool json, const trace::SecretSet* secrets) {
  bool applied = false;
  if (apply && report.changed && report.proposed_path) {
    auto installed = recorder::install_proposal(trace);
    if (!installed.ok()) return Outcome::error(installed.error());
    // Once installed, the proposal must no longer be named as waiting: both output forms read this
    // field, and the text form would otherwise have a path to propose.
    report.proposed_path.reset();
    applied = true;
  }
  if (json) {
    json::Object o;
    o["applied"] = json::Value(applied);
    o["report"] = recorder::heal_report_value(report);
    json::Value doc(std::move(o));
    // The whole document is masked in one pass after it is built, so a field added to the report
    // later is covered as well.
    print_json(std::move((secrets ? secrets->scrub_value(doc) : doc).as_object()));
  } else {
    print_heal_routing(report.routing, secrets);
    // The lines are collected first and masked together at the end, whereas the routing above
    // masks its own lines.
    std::string out;
    if (report.changed) {
      for (const auto& c : report.steps_changed) {
        std::string fields;
        for (size_t i = 0; i < c.fields.size(); ++i) fields += (i ? ", " : "") + c.fields[i];
        out += "  [CHANGED] " + c.id + " " + c.intent + " (" + fields + ")\n";
      }
      if (report.steps_added != 0 || report.steps_removed != 0) {
        out += "  steps added: " + std::to_string(report.steps_added) +
               ", removed: " + std::to_string(report.steps_removed) + "\n";
      }
      if (report.diff_html) out += "REVIEW: " + *report.diff_html + " (before/after with frames)\n";
      if (applied) {
        out += "APPLIED: " + trace.display() + " updated in place\n";
      } else if (report.proposed_path) {
        out += "PROPOSED: review " + *report.proposed_path + " then apply it with --apply-proposal\n";
      }
    } else {
      out += "HEALTHY: " + spec_name + " — trace matches the live app\n";
    }
    write_out(secrets ? secrets->scrub(out) : out);
  }
  // The applied case has to be tested first, because report.changed stays true after an install. A
  // change applied gives 0, a change only proposed gives 1, and no change gives 0 even with
  // --apply.
  if (applied) return Outcome::code(0);
  return Outcome::code(report.changed ? 1 : 0);
}

Outcome cmd_heal_fallbacks(const Path& spec_path, const HealOptions& options) {
  std::vector<flow::SpecWarning> warnings;
  auto spec = flow::FlowSpec::load(spec_path, warnings);
  if (!spec.ok()) return Outcome::error(spec.error().text());
  warn_about_spec(warnings);
  const Path trace = options.trace ? *options.trace : trace::default_trace_path(spec_path);
  const Path run = options.from_run.value_or(Path());
  // With --from-run runs/17 as a directory the report is runs/17/result.json; any other path is
  // read as the report itself.
  const Path report_path = is_dir(run.str()) ? run.join(Path("result.json")) : run;
  auto text = read_text_file(report_path.str(), limits::kStoredRecord);
  if (!text.ok()) return Outcome::error("cannot read " + report_path.display() + ": " + text.error());
  auto report = report::RunReport::from_json_text(*text);
  if (!report.ok()) return Outcome::error(report_path.display() + " is not a run report: " + report.error());
  auto loaded = replay::load_trace(trace.str());
  if (!loaded.ok()) return Outcome::error(loaded.error().text());
  // Step ids can recur in a later recording of the same flow, so they cannot prove that the report
  // belongs to this trace. Without the id check, a fallback seen on one recording could be
  // promoted into another.
  if (report->trace_id != loaded->header.trace_id) {
    return Outcome::error(report_path.display() + " replayed another recording than " + trace.display() +
                          "; run the flow again, then repair");
  }
  // With ids given, this either fails or returns at least one fallback, so the empty case below is
  // reached only when no --step was passed.
  auto fallbacks = only_steps(recorder::fallbacks_from_report(*report), options.steps);
  if (!fallbacks.ok()) return Outcome::error(fallbacks.error());
  // A run that failed with no fallback to promote is not healthy: nothing
  // in its report repairs the step, which only a heal on the live
  // application can record again.
  if (fallbacks->empty()) {
    // If no step failed either, control falls through to heal_fallbacks with an empty list, and
    // finish_heal reports the result as usual.
    if (const report::StepResult* failed = first_failed_step(*report)) {
      const std::string line = "FAILED: " + failed->id + " " + failed->intent +
                               " failed on that run without a fallback to promote; run `vornstead heal " +
                               spec_path.display() + "` to record it again against the live app";
      if (options.json) {
        // No heal took place, so this document has no "report" key; a reader must be ready for
        // "failed_step" and "message" in its place.
        json::Object o;
        o["applied"] = json::Value(false);
        o["failed_step"] = json::Value(failed->id);
        o["message"] = json::Value(line);
        print_json(std::move(o));
      } else {
        write_out(line + "\n");
      }
      return Outcome::code(1);
    }
  }
  auto healed = recorder::heal_fallbacks(trace, *fallbacks);
  if (!healed.ok()) return Outcome::error(healed.error().display());
  return finish_heal(spec->name, trace, std::move(*healed), options.apply, options.json, nullptr);
}

Outcome cmd_heal(const Path& spec_path, const HealOptions& options, const HealRecordEntry& record_for) {
  // Comes before everything else so that the later reads of process_env(), for the model check and
  // for the heal, see the seeded values.
  seed_env_from_config();
  driver::RunContext context;
  // The result must stay in scope to the end: it owns the overlay that keeps the business values
  // in the environment, and spec below is a reference into it.
  auto prepared = load_prepared_spec(spec_path, options.values, context);
  if (!prepared.ok()) return Outcome::error(prepared.error());
  warn_about_spec(prepared->warnings);
  const flow::FlowSpec& spec = prepared->spec;
  const Path trace = options.trace ? *options.trace : trace::default_trace_path(spec_path);
  // The cast relies on the option's numbering (auto 0, rules 1, llm 2) matching the order of
  // recorder::Author; changing one means changing the other.
  const auto author = static_cast<recorder::Author>(options.author);
  if (no_authoring_model(spec, author))
    write_err("WARNING: no authoring model is configured; plain steps will try deterministic grammar fallback\n");
  // A model backend configuration that cannot be read ends the heal before
  // the driver starts a browser.
  // Its text is the one the heal itself would end with.
  if (auto client = model::HttpModelClient::from_env_result(process_env()); !client.ok()) {
    // Wrapped as a heal error so that both forms read like a failure from the heal itself: JSON
    // mode shows the bare record error, text mode the heal error around it.
    const auto refused = recorder::HealError::from_record(recorder::RecordError::agent(std::move(client).error()));
    return Outcome::error(options.json ? refused.record.display() : refused.display());
  }
  auto driver = record_driver(spec, context);
  if (!driver.ok()) return Outcome::error(driver.error());
  // A reference to the live set, not a copy: the recorder receives the same set through
  // record_for, so values it resolves during the heal are masked in the messages below.
  const trace::SecretSet& secrets = *context.secrets;
  auto healed =
      recorder::heal_with_author(spec, **driver, trace, author, record_for(context.secrets), process_env());
  if (!healed.ok()) {
    const recorder::HealError& e = healed.error();
    if (options.json && e.kind == recorder::HealError::Kind::Record) {
      // Only a clarification yields a document, and it ends with code 2. Other record errors fall
      // to the plain text below, and errors of other kinds skip this branch.
      if (auto doc = record_failure_json(e.record, &secrets)) {
        print_json(std::move(doc->as_object()));
        return Outcome::code(2);
      }
      return Outcome::error(secrets.scrub(e.record.display()));
    }
    return Outcome::error(secrets.scrub(e.display()));
  }
  return finish_heal(spec.name, trace, std::move(*healed), options.apply, options.json, &secrets);
}

HealRecordEntry heal_record_entry() {
  // Heal builds the model client itself (a bad configuration fails before
  // anything is recorded) and hands it in.
  return [](std::shared_ptr<trace::SecretSet> secrets) { return recorder_entry(std::move(secrets)); };
}

// Prints nothing and seeds nothing; the caller gets either a text or an error. The driver comes
// straight from driver_for by app kind, not from record_driver as in cmd_heal.
Result<std::string, std::string> heal_as_json(const Path& spec_path, const std::optional<Path>& trace_option,
                                              bool apply, recorder::Author author,
                                              const HealRecordEntry& record_for) {
  auto spec = flow::FlowSpec::load(spec_path);
  if (!spec.ok()) return err(spec.error().text());
  const Path trace = trace_option ? *trace_option : trace::default_trace_path(spec_path);
  driver::RunContext context;
  auto driver = driver_for(spec_app_kind(*spec), context);
  if (!driver.ok()) return err(driver.error());
  const trace::SecretSet& secrets = *context.secrets;
  auto healed =
      recorder::heal_with_author(*spec, **driver, trace, author, record_for(context.secrets), process_env());
  if (!healed.ok()) {
    const recorder::HealError& e = healed.error();
    if (e.kind == recorder::HealError::Kind::Record) {
      // A needed clarification is returned as a successful value, not as an error, so the caller
      // has to look at the document's key to tell it from a finished heal.
      if (auto doc = record_failure_json(e.record, &secrets)) return json::write(*doc);
    }
    return err(secrets.scrub(e.display()));
  }
  json::Object o;
  bool applied = false;
  // The same rule as in finish_heal: install only a real change that has a proposal, then drop its
  // path so the report does not name a file already moved into place.
  if (apply && healed->changed && healed->proposed_path) {
    auto installed = recorder::install_proposal(trace);
    if (!installed.ok()) return err(installed.error());
    healed->proposed_path.reset();
    applied = true;
  }
  o["applied"] = json::Value(applied);
  o["report"] = recorder::heal_report_value(*healed);
  return json::write(secrets.scrub_value(json::Value(std::move(o))));
}

// The spec is used only for its path, to derive the trace when none is given. It is not loaded, so
// the proposal can be installed even if the spec does not parse.
Outcome cmd_heal_apply_proposal(const Path& spec, const std::optional<Path>& trace_option, bool json) {
  const Path trace = trace_option ? *trace_option : trace::default_trace_path(spec);
  const Path proposal = recorder::proposed_path(trace);
  if (!is_regular_file(proposal.str())) {
    return Outcome::error("no proposal to apply: " + proposal.display() +
                          " does not exist; run `vornstead heal` first");
  }
  auto installed = recorder::install_proposal(trace);
  if (!installed.ok()) return Outcome::error(installed.error());
  if (json) {
    // There is no heal report at this point, so the document names the updated trace instead.
    json::Object o;
    o["applied"] = json::Value(true);
    o["trace_path"] = json::Value(trace.display());
    print_json(std::move(o));
  } else {
    write_out("APPLIED: " + trace.display() + " updated in place\n");
  }
  return Outcome::code(0);
}

}  // namespace vs::commands
