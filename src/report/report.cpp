/*
 * Builds step results and run reports, and turns them into JSON and HTML and back from JSON. Texts
 * that explain a failure or a skip are masked when a result is built, and scrubbed masks a
 * report's name and texts once more on a copy before it is rendered as a page or as JUnit. JSON
 * goes through the codec descriptions, so the field list lives there and not here. The fixed
 * skipped, errored and agent reports share one builder and are told apart by their trace id.
 */
#include "report/report.h"

#include <utility>

#include "codec/codec.h"
#include "report/describe.h"
#include "report/html.h"
#include "trace/leak_scan.h"

VS_CODEC_INSTANTIATE(vs::report::StepStatus);
VS_CODEC_INSTANTIATE(vs::report::StepResult);
VS_CODEC_INSTANTIATE(vs::report::RunReport);

namespace vs::report {

namespace {

// Failure texts and reasons are masked as they enter a report, so every
// later form of the report (files, --json output, Python results, run
// records) is free of the run's resolved secret values.
std::string masked(std::string text, const trace::SecretSet& secrets) {
  secrets.scrub_in_place(text);
  return text;
}

// Shared by the skipped, errored and agent reports, each of which holds exactly one step.
constexpr std::string_view kFixedStepId = "s0001";

// The step's duration is not copied from the report's; a caller that wants both sets the step's
// before the call. Degraded and recording keep their defaults.
RunReport one_step_report(std::string flow, std::string_view trace_id, bool passed,
                          StepResult step, uint64_t duration_ms) {
  RunReport r;
  r.name = std::move(flow);
  r.trace_id = std::string(trace_id);
  r.passed = passed;
  r.steps.push_back(std::move(step));
  r.duration_ms = duration_ms;
  return r;
}

}  // namespace

std::string_view status_name(StepStatus s) { return codec::name_of(s); }

// ------------------------------------------------------------ StepResult

StepResult StepResult::passed(const trace::Step& step, uint64_t started_ms, uint64_t duration_ms) {
  StepResult s;
  s.id = step.id;
  s.intent = step.intent;
  s.status = StepStatus::Passed;
  s.started_ms = started_ms;
  s.duration_ms = duration_ms;
  return s;
}

StepResult StepResult::failed(const trace::Step& step, uint64_t started_ms, uint64_t duration_ms,
                              std::string message, const trace::SecretSet& secrets) {
  // Starts from a passed result to take over the id, intent and times, then overrides the status.
  // The cause is left at its default, so a caller that knows it has to set it afterwards.
  StepResult s = passed(step, started_ms, duration_ms);
  s.status = StepStatus::Failed;
  s.detail = masked(std::move(message), secrets);
  return s;
}

StepResult StepResult::skipped(const trace::Step& step) {
  StepResult s;
  s.id = step.id;
  s.intent = step.intent;
  s.status = StepStatus::Skipped;
  // A fixed text, so it needs no masking. Its plain cause means control_verdict::of_cause judges
  // it as a fail without reading the wording.
  s.detail = std::string(kPreviousStepFailed);
  s.cause = DetailCause::plain();
  return s;
}

StepResult StepResult::skipped_with_reason(std::string id, std::string intent, std::string reason,
                                           const trace::SecretSet& secrets) {
  StepResult s;
  s.id = std::move(id);
  s.intent = std::move(intent);
  s.status = StepStatus::Skipped;
  // Only the reason is masked here; the id and intent are stored as given.
  s.detail = masked(std::move(reason), secrets);
  return s;
}

// Through the one description, so a stored field can never be left out.
bool StepResult::operator==(const StepResult& o) const { return to_json() == o.to_json(); }

std::string StepResult::to_json() const { return codec::to_json(*this); }
std::string StepResult::to_json_pretty() const {
  return codec::to_json(*this, json::Style::Pretty);
}
json::Value StepResult::to_value() const { return codec::to_value(*this); }

// ------------------------------------------------------------ RunReport

RunReport RunReport::skipped(std::string flow, std::string reason, const trace::SecretSet& secrets) {
  StepResult s = StepResult::skipped_with_reason(std::string(kFixedStepId), "flow skipped",
                                                 std::move(reason), secrets);
  // A skipped report counts as passed, so a skip does not fail a run.
  // control_verdict::from_run_report therefore tests the trace id "skipped" before the passed
  // flag; otherwise a control that never ran would be recorded as held.
  return one_step_report(std::move(flow), "skipped", true, std::move(s), 0);
}

RunReport RunReport::errored(std::string flow, std::string message, const trace::SecretSet& secrets) {
  StepResult s;
  s.id = std::string(kFixedStepId);
  s.intent = "flow errored";
  s.status = StepStatus::Errored;
  s.detail = masked(std::move(message), secrets);
  return one_step_report(std::move(flow), "errored", false, std::move(s), 0);
}

RunReport RunReport::agent(std::string flow, std::optional<std::string> failure,
                           uint64_t duration_ms, const trace::SecretSet& secrets, DetailCause cause) {
  StepResult s;
  s.id = std::string(kFixedStepId);
  s.intent = "agent cassette replayed";
  s.duration_ms = duration_ms;
  // Must be read before the failure text is moved from. A cause given without a failure is
  // dropped, since a passed step has no detail to explain.
  const bool passed = !failure.has_value();
  if (failure) {
    s.status = StepStatus::Failed;
    s.detail = masked(std::move(*failure), secrets);
    s.cause = std::move(cause);
  }
  return one_step_report(std::move(flow), "agent", passed, std::move(s), duration_ms);
}

std::string RunReport::to_json() const { return codec::to_json(*this); }
std::string RunReport::to_json_pretty() const {
  return codec::to_json(*this, json::Style::Pretty);
}
json::Value RunReport::to_value() const { return codec::to_value(*this); }

// Writes the report without holding the value tree of all its steps at once: the other fields are
// turned into a tree with the steps taken out, then each step is converted and appended by itself.
// The object changes for a moment, so no other thread may use it during the call.
std::string RunReport::to_json_pretty_by_step() {
  codec::Content shell;
  {
    std::vector<StepResult> held = std::move(steps);
    // A moved-from vector is only in some valid state, so it is cleared to make sure that the tree
    // sees an empty list.
    steps.clear();
    // Put back however the tree's making ends.
    struct PutBack {
      std::vector<StepResult>& place;
      std::vector<StepResult>& held;
      ~PutBack() { place = std::move(held); }
    } put_back{steps, held};
    // When this block ends, put_back is destroyed before the held vector, as it was declared
    // later, so the steps are home again before the loop below reads them.
    shell = codec::write(*this);
  }
  // A value's pretty text `depth` levels in: every line break gains the
  // indent (a JSON string holds no line break of its own).
  auto append_at = [](std::string& out, std::string_view text, size_t depth) {
    // A step is written at depth 2: its first brace follows the indent already in place, and each
    // later line gains four spaces, so a key the codec indents by two lands in column six.
    for (char ch : text) {
      out.push_back(ch);
      if (ch == '\n') out.append(depth * 2, ' ');
    }
  };
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : shell.entries) {
    if (!first) out.push_back(',');
    first = false;
    out += "\n  ";
    json::write_string(out, key.s);
    out += ": ";
    // The steps key is in the tree even with its list emptied, because its description has no skip
    // mark. The array thus comes out at its described place among the keys.
    if (key.s != "steps") {
      append_at(out, json::write(value, json::Style::Pretty), 1);
      continue;
    }
    out.push_back('[');
    for (size_t i = 0; i < steps.size(); ++i) {
      if (i) out.push_back(',');
      out += "\n    ";
      append_at(out, codec::to_json(steps[i], json::Style::Pretty), 2);
    }
    // Without steps the brackets close at once as "[]", with no line break between them.
    if (!steps.empty()) out += "\n  ";
    out.push_back(']');
  }
  if (!shell.entries.empty()) out.push_back('\n');
  out.push_back('}');
  return out;
}

Result<RunReport, std::string> RunReport::from_json_text(std::string_view text) {
  return codec::from_json_text<RunReport>(text);
}

Result<RunReport, std::string> RunReport::from_json_bytes(std::string_view bytes) {
  return codec::from_json_text<RunReport>(bytes);
}

Result<RunReport, std::string> RunReport::from_value(const json::Value& v) {
  return codec::from_value<RunReport>(v).map_err(&codec::DeError::msg);
}

std::string RunReport::to_html(const trace::SecretSet& secrets) const {
  return render_html_report(scrubbed(secrets));
}

// Works on a copy and leaves the report itself untouched. With an empty secret set the copy is
// returned as it is.
RunReport RunReport::scrubbed(const trace::SecretSet& secrets) const {
  RunReport r = *this;
  if (secrets.size() == 0) return r;
  secrets.scrub_in_place(r.name);
  for (StepResult& s : r.steps) {
    // Ids and tiers are structural names the heal command matches on; they
    // are not texts a secret value travels in.
    secrets.scrub_in_place(s.intent);
    if (s.detail) secrets.scrub_in_place(*s.detail);
  }
  return r;
}

// An empty result means that there is nothing to add: the report passed, or a failed or errored
// step already tells why. A failed report whose steps were all skipped gets the last text.
std::string RunReport::unattributed_failure() const {
  if (passed) return {};
  for (const StepResult& s : steps)
    if (s.status == StepStatus::Failed || s.status == StepStatus::Errored) return {};
  if (steps.empty()) return "the trace holds no steps; record the flow again";
  return "the flow did not pass, though no step failed";
}

// Looks at the steps and not at the trace id, so a real run in which one step errored counts just
// like the fixed errored report.
bool RunReport::errored() const {
  for (const StepResult& s : steps)
    if (s.status == StepStatus::Errored) return true;
  return false;
}

}  // namespace vs::report
