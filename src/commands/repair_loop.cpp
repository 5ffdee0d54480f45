/*
 * Tries to mend a flow spec whose recording failed: a model proposes a patch, the spec is
 * rewritten and the flow is recorded again. RepairSession::repair_road is the entry; it runs
 * run_loop and, when that ends in an engine gap, makes one fresh recording and, if this fails too,
 * runs a second loop. PreparedRecordRoad loads the spec file anew for each recording, which is how
 * a patch saved by rewrite_spec takes effect. The repair report is saved before the result is
 * announced, and a failure to save it becomes the outcome. Attempts and rationales belong to one
 * loop, while original_ outlives it, so the backup is settled once per session.
 */
#include "commands/repair_loop.h"

#include <sys/stat.h>

#include <utility>

#include "base/fs.h"
#include "commands/console.h"
#include "commands/driver_select.h"
#include "commands/prepare.h"
#include "commands/record.h"
#include "commands/context_from_env.h"
#include "model/client.h"
#include "recorder/record.h"
#include "trace/paths.h"

namespace vs::commands {

using recorder::FailureContext;
using recorder::RecordError;
using recorder::RepairAttempt;
using recorder::RepairError;
using recorder::RepairOutcome;
using recorder::RepairReport;

namespace {

constexpr std::string_view kFreshRetryNote =
    "Repair called this an engine gap; giving the flow one fresh, independent attempt before reporting a final "
    "failure...\n";
constexpr std::string_view kFreshRetryPassed =
    "Fresh retry passed without needing repair — the first failure was a one-off, not a real problem.\n";
constexpr std::string_view kFreshRetryFailed =
    "Fresh retry did not recover either — two independent failures agree, this looks like a real problem, not a "
    "flake.\n";
constexpr std::string_view kNeitherChoice = "model proposed neither a patch, a timeout widen, nor an engine-gap reason";

// Failures no edit of the flow can mend.
bool unrepairable(const RecordError& e) {
  using K = RecordError::Kind;
  switch (e.kind()) {
    case K::UnknownApp:
    case K::WebNeedsUrl:
    case K::VisionNeedsWindow:
    case K::SecretNotSet:
      return true;
    // Any kind not listed goes to the repair loop, so a new kind that no spec edit can cure has to
    // be added above.
    default:
      return false;
  }
}

// Keeps the error beside the report because emit_failure shows the error itself, while the report
// holds only the attempts and the outcome's text.
RepairLoopResult failed(std::vector<RepairAttempt> attempts, RepairOutcome outcome, RecordError error) {
  RepairLoopResult r;
  r.kind = RepairLoopResult::Kind::Failed;
  r.report = RepairReport{std::move(attempts), std::move(outcome)};
  r.error = std::move(error);
  return r;
}

// The rationale is empty when the loop stopped before a proposal arrived. Pass applied as true
// only once the patched spec is on disk. The detail is copied as it stands, so ctx must already be
// masked.
RepairAttempt attempt_of(uint64_t n, const FailureContext& ctx, std::optional<std::string> rationale, bool applied) {
  return RepairAttempt{n, ctx.category, ctx.failing_intent, ctx.error_detail, std::move(rationale), applied};
}

codec::Content fresh_content(const FreshRetry& f) {
  codec::Content c = codec::Content::map();
  switch (f.kind) {
    case FreshRetry::Kind::Passed:
      c.put("retry_outcome", codec::Content::str("passed"));
      // A passed retry needed no repair, so it returns before the "report" key is added; the other
      // two kinds break and get it.
      return c;
    case FreshRetry::Kind::Repaired:
      c.put("retry_outcome", codec::Content::str("repaired"));
      break;
    case FreshRetry::Kind::FailedAgain:
      c.put("retry_outcome", codec::Content::str("failed-again"));
      break;
  }
  c.put("report", recorder::report_content(f.report));
  return c;
}

codec::Content file_content(const RepairReportFile& file) {
  codec::Content c = recorder::report_content(file.first);
  // The key is left out altogether when no fresh retry took place.
  if (file.fresh_retry) c.put("fresh_retry", fresh_content(*file.fresh_retry));
  return c;
}

RepairReport not_applicable(std::string reason) {
  return RepairReport{{}, RepairOutcome::not_applicable(std::move(reason))};
}

}  // namespace

// The returned function holds its own share of the secret set, so the raw pointer put in the
// request stays valid for as long as the entry exists. The record setup is read inside the
// function, thus again for every recording.
recorder::RecordEntry recorder_entry(std::shared_ptr<trace::SecretSet> secrets) {
  return [secrets = std::move(secrets)](const flow::FlowSpec& spec, driver::AppDriver& driver, const Path& trace,
                                        recorder::Author author, model::ModelClient* client,
                                        recorder::RecordingOptions options,
                                        const std::vector<trace::Step>* held)
             -> Result<recorder::RecordSummary, RecordError> {
    recorder::RecordRequest request{spec,          driver, trace.str(), author, options, client, nullptr,
                                    secrets.get(), read_record_setup().settings, held};
    return recorder::record_with_reuse_and_options(request);
  };
}

PreparedRecordRoad::PreparedRecordRoad(Path spec, ValuesArgs values, Path trace, recorder::Author author,
                                       recorder::RecordingOptions options, recorder::RecordEntry entry,
                                       std::shared_ptr<trace::SecretSet> secrets)
    : spec_(std::move(spec)),
      values_(std::move(values)),
      trace_(std::move(trace)),
      author_(author),
      options_(options),
      entry_(std::move(entry)),
      secrets_(std::move(secrets)) {}

// Loads the spec the same way record() does, so the outline describes the flow that would be
// recorded. Intents keep the step order: position i is step i, and run_loop uses that position to
// choose the step to patch.
Result<FlowOutline, std::string> PreparedRecordRoad::outline() {
  driver::RunContext context;
  context.secrets = secrets_;
  auto prepared = load_prepared_spec(spec_, values_, context);
  if (!prepared.ok()) return err(prepared.error());
  FlowOutline o{spec_app_kind(prepared->spec), {}};
  for (const auto& s : prepared->spec.steps) o.intents.push_back(s.intent());
  return o;
}

// Makes one complete attempt with its own context, driver and model client. When the spec or the
// driver cannot be had, only the text is filled and kind keeps its default; callers read that text
// in the NotStarted case. A Failed result carries a RecordError, which can start another repair.
RecordTry PreparedRecordRoad::record() {
  RecordTry t;
  driver::RunContext context;
  context.secrets = secrets_;
  auto prepared = load_prepared_spec(spec_, values_, context);
  if (!prepared.ok()) {
    t.text = prepared.error();
    return t;
  }
  auto driver = record_driver(prepared->spec, context);
  if (!driver.ok()) {
    t.text = driver.error();
    return t;
  }
  auto client = model::HttpModelClient::from_env_result(process_env());
  // Model settings that cannot be read count as a failed recording with an agent error, not as one
  // that never started, and the entry is not called.
  Result<recorder::RecordSummary, RecordError> recorded =
      client.ok() ? entry_(prepared->spec, **driver, trace_, author_, client->get(), options_, nullptr)
                  : Result<recorder::RecordSummary, RecordError>(err(RecordError::agent(std::move(client).error())));
  if (recorded.ok()) {
    t.kind = RecordTry::Kind::Passed;
    t.summary = std::move(*recorded);
  } else {
    t.kind = RecordTry::Kind::Failed;
    t.error = std::move(recorded).error();
  }
  return t;
}

std::string repair_report_text(const RepairReportFile& file) {
  return json::write(file_content(file), json::Style::Pretty);
}

// Built from the same content as the file's text, so the "repair" part of the JSON output matches
// the saved report.
json::Value repair_report_file_value(const RepairReportFile& file) { return json::from_content(file_content(file)); }

Result<void, std::string> write_repair_report(const Path& trace, const RepairReportFile& file) {
  const Path path = trace::repair_report_path(trace);
  auto wrote = atomic_write(path.str(), repair_report_text(file));
  if (!wrote.ok()) return err("cannot write " + path.display() + ": " + wrote.error());
  return {};
}

// Attempt lines go to the output text whatever the outcome; the closing line joins them only for
// Passed and otherwise goes to the error text. An attempt without a rationale shows its error
// detail: attempt 1 on the step "open cart", not applied, gives "  [REPAIR 1] open cart (stopped):
// " and then the detail.
RepairLines repair_report_lines(const RepairReport& report) {
  RepairLines lines;
  for (const auto& a : report.attempts) {
    lines.out += "  [REPAIR " + std::to_string(a.attempt) + "] " + a.failing_intent.value_or("<no specific step>") +
                 " (" + (a.applied ? "patched" : "stopped") + "): " + a.rationale.value_or(a.error_detail) + "\n";
  }
  const RepairOutcome& o = report.outcome;
  switch (o.kind) {
    case RepairOutcome::Kind::Passed:
      lines.out += "Repair loop: patched and passed after " + std::to_string(report.attempts.size()) + " attempt(s).\n";
      break;
    case RepairOutcome::Kind::EngineGap:
      lines.err += "Repair loop stopped — looks like an engine gap, not a flow bug: " + o.text + "\n";
      break;
    case RepairOutcome::Kind::BudgetExhausted:
      lines.err += "Repair loop exhausted its attempt budget without a passing run: " + o.text + "\n";
      break;
    case RepairOutcome::Kind::NotApplicable:
      lines.err += "Repair loop did not run: " + o.text + "\n";
      break;
  }
  return lines;
}

void print_repair_report(const RepairReport& report) {
  RepairLines lines = repair_report_lines(report);
  if (!lines.out.empty()) write_out(lines.out);
  if (!lines.err.empty()) write_err(lines.err);
}

// Takes two reports because they can differ: the JSON document embeds the file as it was saved,
// with any fresh retry, while the text form prints only the loop worth summarising. In JSON mode
// the document is the whole output and the result is a bare code 2; otherwise the error text
// travels in the outcome.
Outcome RepairSession::emit_failure(const RecordError& error, const RepairReportFile& written,
                                    const RepairReport& summarised, bool json) const {
  if (!json) {
    print_repair_report(summarised);
    return Outcome::error(masked(error.display()));
  }
  json::Object doc;
  // A clarification document is extended rather than replaced, so "repair" sits beside
  // "needs_clarification"; any other failure gets "error" in its place.
  if (auto clarification = record_failure_json(error, secrets_.get())) {
    doc = clarification->as_object();
  } else {
    doc["error"] = json::Value(masked(error.display()));
  }
  doc["repair"] = repair_report_file_value(written);
  write_out(json::write(json::Value(std::move(doc)), json::Style::Pretty) + "\n");
  return Outcome::code(2);
}

// Secures the original text before the first overwrite. If the copy cannot be made, it returns
// with the spec untouched and original_ unset, so a later call tries again. Once original_ is set,
// further patches go straight to the spec.
Result<void, std::string> RepairSession::rewrite_spec(const std::string& text) {
  if (!original_) {
    // The suffix is added to the full name, so "login.yaml" is kept as "login.yaml.orig" in the
    // same folder.
    const Path copy = spec_.with_file_name(std::string(spec_.file_name().value_or("flow")) + ".orig");
    // The copy holds the user's own text: an earlier repair's copy is the
    // original, while the spec file may already hold that repair's patches.
    struct stat st {};
    // lstat does not follow links, so even a dangling link of that name counts as an existing copy
    // and is not replaced.
    if (::lstat(copy.str().c_str(), &st) == 0) {
      write_err("Repair keeps the flow's original text in " + copy.display() +
                " (saved by an earlier repair and left as it was)\n");
    } else {
      auto old = read_file(spec_.str(), limits::kFlowSpec);
      if (!old.ok()) return err("cannot write " + spec_.display() + ": " + old.error());
      auto saved = atomic_write(copy.str(), *old);
      if (!saved.ok()) return err("cannot write " + copy.display() + ": " + saved.error());
      write_err("Repair keeps the flow's original text in " + copy.display() + "\n");
    }
    original_ = copy;
  }
  auto wrote = atomic_write(spec_.str(), text);
  if (!wrote.ok()) return err("cannot write " + spec_.display() + ": " + wrote.error());
  return {};
}

// Each pass diagnoses the current failure, obtains a patch, writes it and records again, until a
// recording passes, a step of the repair fails or the budget is spent. NotAttempted hands the
// error back with no report and without asking a model. Patches already written stay in the spec
// when the loop fails.
RepairLoopResult RepairSession::run_loop(RecordError error) {
  RepairLoopResult not_attempted;
  not_attempted.kind = RepairLoopResult::Kind::NotAttempted;
  if (unrepairable(error)) {
    not_attempted.error = std::move(error);
    return not_attempted;
  }
  auto client = model::HttpModelClient::from_env(process_env());
  if (!client) {
    not_attempted.error = std::move(error);
    return not_attempted;
  }

  // Rises only after a patch has been written, so attempt - 1 patches are on disk at the top of
  // each pass. Were the budget 3, patches would go in at attempts 1, 2 and 3; a failure after the
  // third leaves attempt at 4, and the check at the end stops the loop.
  uint64_t attempt = 1;
  std::vector<RepairAttempt> attempts;
  std::vector<std::string> rationales;
  std::optional<std::pair<std::string, std::string>> last_signature;
  RecordError current = std::move(error);

  while (true) {
    FailureContext ctx = recorder::diagnose(current);
    // Masked once here, before the detail is copied into the attempts and outcomes or passed to
    // propose_patch with ctx.
    ctx.error_detail = masked(ctx.error_detail);
    // Without a named step there is nothing to patch. Calling it an engine gap lets repair_road
    // give the flow its fresh retry.
    if (!ctx.failing_intent) {
      attempts.push_back(attempt_of(attempt, ctx, std::nullopt, false));
      return failed(std::move(attempts), RepairOutcome::engine_gap(ctx.error_detail), std::move(current));
    }
    std::pair<std::string, std::string> signature{ctx.category, *ctx.failing_intent};
    // The signature is empty on the first pass and so cannot match. Only the failure just before
    // is compared: A then A stops at attempt 2 without another model request, while A, B, A
    // carries on.
    if (last_signature == signature) {
      attempts.push_back(attempt_of(attempt, ctx, std::nullopt, false));
      return failed(std::move(attempts),
                    RepairOutcome::engine_gap("the same '" + ctx.category +
                                              "' failure recurred on the same step without progress; treating this "
                                              "as an engine gap rather than a flow bug"),
                    std::move(current));
    }
    last_signature = signature;

    // Read on every pass because the previous one rewrote the file; patching an older text would
    // undo that change. A failure here or in the outline adds no attempt, since no patch had been
    // asked for.
    auto text = read_text_file(spec_.str(), limits::kFlowSpec);
    if (!text.ok()) {
      return failed(std::move(attempts),
                    RepairOutcome::budget_exhausted("cannot read " + spec_.display() + ": " + text.error()),
                    std::move(current));
    }
    auto outline = road_.outline();
    if (!outline.ok()) {
      return failed(std::move(attempts), RepairOutcome::budget_exhausted(masked(outline.error())), std::move(current));
    }
    std::vector<std::string> completed;
    // Only a clarification error lists the steps already done; for other kinds the model gets an
    // empty list.
    if (current.kind() == RecordError::Kind::Clarify) {
      completed = (*current.get<grammar::Box<model::Clarification>>())->completed_steps;
    }

    recording_progress("Waiting for repair model · attempt " + std::to_string(attempt) + " of " +
                       std::to_string(kRepairBudget));
    // The rationales are those of patches applied earlier in this loop, so the model can see what
    // has been tried.
    auto patch = recorder::propose_patch(*client, *text, ctx, completed, attempt, rationales);
    if (!patch.ok()) {
      attempts.push_back(attempt_of(attempt, ctx, std::nullopt, false));
      return failed(std::move(attempts), RepairOutcome::budget_exhausted(patch.error().display()), std::move(current));
    }
    const recorder::ProposedPatch& p = *patch;
    // Checked before the patch fields: a proposal that names an engine gap leaves the spec alone
    // even if it also carries a patch.
    if (p.engine_gap) {
      attempts.push_back(attempt_of(attempt, ctx, p.rationale, false));
      return failed(std::move(attempts), RepairOutcome::engine_gap(*p.engine_gap), std::move(current));
    }
    std::optional<size_t> index;
    // Intents are compared as exact text. A failing intent that is not among the flow's top-level
    // steps ends the loop, as there is no index to patch at.
    for (size_t i = 0; i < outline->intents.size(); ++i) {
      if (outline->intents[i] == *ctx.failing_intent) {
        index = i;
        break;
      }
    }
    if (!index) {
      attempts.push_back(attempt_of(attempt, ctx, p.rationale, false));
      return failed(std::move(attempts),
                    RepairOutcome::budget_exhausted(RepairError::no_matching_step(*ctx.failing_intent).display()),
                    std::move(current));
    }
    // Starts out as an error, so a proposal with neither choice leaves through the same exit as a
    // rejected patch. A timeout widening wins when both are present. Step text must pass
    // check_patch before apply_patch sees it.
    Result<std::string, RepairError> patched = err(RepairError::bad_patch(std::string(kNeitherChoice)));
    if (p.widen_timeout_seconds) {
      patched = recorder::widen_timeout(*text, *index, *p.widen_timeout_seconds);
    } else if (p.step_yaml) {
      auto allowed = recorder::check_patch(*text, *index, *p.step_yaml, outline->app, ctx.category);
      if (allowed.ok()) {
        patched = recorder::apply_patch(*text, *index, *p.step_yaml);
      } else {
        patched = err(std::move(allowed).error());
      }
    }
    if (!patched.ok()) {
      attempts.push_back(attempt_of(attempt, ctx, p.rationale, false));
      return failed(std::move(attempts), RepairOutcome::budget_exhausted(patched.error().display()),
                    std::move(current));
    }
    // The write comes before the attempt is logged as applied, so an attempt marked "patched" in
    // the report did reach the spec file.
    auto wrote = rewrite_spec(*patched);
    if (!wrote.ok()) {
      attempts.push_back(attempt_of(attempt, ctx, p.rationale, false));
      return failed(std::move(attempts), RepairOutcome::budget_exhausted(wrote.error()), std::move(current));
    }
    rationales.push_back(p.rationale);
    attempts.push_back(attempt_of(attempt, ctx, p.rationale, true));
    ++attempt;

    recording_progress("Retrying repaired flow");
    RecordTry again = road_.record();
    // The try gave only a text, so current is still the failure that led to the patch, and it is
    // returned with the report.
    if (again.kind == RecordTry::Kind::NotStarted) {
      return failed(std::move(attempts), RepairOutcome::budget_exhausted(masked(again.text)), std::move(current));
    }
    if (again.kind == RecordTry::Kind::Passed) {
      RepairLoopResult r;
      r.kind = RepairLoopResult::Kind::Repaired;
      r.report = RepairReport{std::move(attempts), RepairOutcome::passed()};
      r.summary = std::move(again.summary);
      return r;
    }
    current = std::move(again.error);
    if (attempt > kRepairBudget) {
      // Rendered into its own variable first: current is moved in the call below, and the order in
      // which arguments are evaluated is not fixed.
      std::string last = masked(current.display());
      return failed(std::move(attempts), RepairOutcome::budget_exhausted(std::move(last)), std::move(current));
    }
  }
}

// Turns the loop's result into an outcome and, in the branches that end with code 0, the
// recording's summary. Progress and report lines are held back in JSON mode where they would be
// printed here, and the failure document is left to emit_failure.
RepairSession::RoadResult RepairSession::repair_road(RecordError error, bool json) {
  RoadResult out;
  RepairLoopResult first = run_loop(std::move(error));
  switch (first.kind) {
    case RepairLoopResult::Kind::NotAttempted:
      out.outcome = record_failure_result(first.error, json, *secrets_);
      return out;
    case RepairLoopResult::Kind::Repaired: {
      // Saved before anything is announced: if the report cannot be written, the outcome is that
      // error and no summary is handed on.
      auto wrote = write_repair_report(trace_, RepairReportFile{first.report, std::nullopt});
      if (!wrote.ok()) {
        out.outcome = Outcome::error(wrote.error());
        return out;
      }
      if (!json) print_repair_report(first.report);
      out.summary = std::move(first.summary);
      out.outcome = Outcome::code(0);
      return out;
    }
    case RepairLoopResult::Kind::Failed:
      break;
  }
  // Only an engine gap earns a fresh retry; a spent budget, an unusable patch or a failed write is
  // final.
  if (first.report.outcome.kind != RepairOutcome::Kind::EngineGap) {
    RepairReportFile file{first.report, std::nullopt};
    auto wrote = write_repair_report(trace_, file);
    if (!wrote.ok()) {
      out.outcome = Outcome::error(wrote.error());
      return out;
    }
    out.outcome = emit_failure(first.error, file, first.report, json);
    return out;
  }

  recording_progress("Retrying recording from a fresh start");
  if (!json) write_err(kFreshRetryNote);
  // The retry loads the spec as it now stands on disk, with any patches the first loop applied
  // before it gave up.
  RecordTry fresh = road_.record();
  // Fills the caller's file as well as writing it, so emit_failure can embed exactly what was
  // saved. The first report is copied, not moved, because a later branch still prints it.
  auto write_file = [&](FreshRetry retry, RepairReportFile& file) {
    file = RepairReportFile{first.report, std::move(retry)};
    return write_repair_report(trace_, file);
  };
  RepairReportFile file;
  // No RecordError exists here, so there is nothing to diagnose or hand to a second loop. The
  // reason is stored as a report without attempts, and a write error takes precedence over it.
  if (fresh.kind == RecordTry::Kind::NotStarted) {
    auto wrote = write_file(FreshRetry{FreshRetry::Kind::FailedAgain, not_applicable(masked(fresh.text))}, file);
    out.outcome = Outcome::error(wrote.ok() ? masked(fresh.text) : wrote.error());
    return out;
  }
  if (fresh.kind == RecordTry::Kind::Passed) {
    auto wrote = write_file(FreshRetry{FreshRetry::Kind::Passed, {}}, file);
    if (!wrote.ok()) {
      out.outcome = Outcome::error(wrote.error());
      return out;
    }
    if (!json) write_out(kFreshRetryPassed);
    out.summary = std::move(fresh.summary);
    out.outcome = Outcome::code(0);
    return out;
  }

  // Starts with a full budget and no memory of the first loop's rationales or last signature. A
  // first loop that ended in an engine gap applied at most one patch fewer than the budget, so
  // with a budget of 3 the two loops together could apply 2 + 3 = 5.
  RepairLoopResult second = run_loop(std::move(fresh.error));
  switch (second.kind) {
    case RepairLoopResult::Kind::Repaired: {
      auto wrote = write_file(FreshRetry{FreshRetry::Kind::Repaired, second.report}, file);
      if (!wrote.ok()) {
        out.outcome = Outcome::error(wrote.error());
        return out;
      }
      if (!json) print_repair_report(second.report);
      out.summary = std::move(second.summary);
      out.outcome = Outcome::code(0);
      return out;
    }
    case RepairLoopResult::Kind::NotAttempted: {
      auto wrote =
          write_file(FreshRetry{FreshRetry::Kind::FailedAgain, not_applicable(masked(second.error.display()))}, file);
      if (!wrote.ok()) {
        out.outcome = Outcome::error(wrote.error());
        return out;
      }
      // No second loop ran, so the text form summarises the first one, but the error shown is the
      // newer failure.
      out.outcome = emit_failure(second.error, file, first.report, json);
      return out;
    }
    // Final even when the second loop also ended in an engine gap; there is no third try. The text
    // form prints the second report, while the saved file holds both.
    case RepairLoopResult::Kind::Failed: {
      auto wrote = write_file(FreshRetry{FreshRetry::Kind::FailedAgain, second.report}, file);
      if (!wrote.ok()) {
        out.outcome = Outcome::error(wrote.error());
        return out;
      }
      if (!json) write_err(kFreshRetryFailed);
      out.outcome = emit_failure(second.error, file, second.report, json);
      return out;
    }
  }
  // Each case above returns, so only a value outside the enumeration gets here, with a default
  // result.
  return out;
}

}  // namespace vs::commands
