/*
 * Derives an audit record for each flow from its spec and run report, then writes a batch of them
 * and tells the result on standard error. flow_record_from_report judges the report and hands
 * verdict and reason to build_control_record, which fills the remaining fields from the spec and
 * the paths. write_run_record comes last and takes over the gathered records. The functions share
 * no state, so each works from its arguments alone.
 */
#include "commands/records.h"

#include <algorithm>

#include "agentflow/egress_verdict.h"
#include "base/format.h"
#include "commands/console.h"
#include "flow/queries.h"
#include "trace/app_kind.h"
#include "trace/paths.h"

namespace vs::commands {

namespace {

// Looks at the flow's own step list without descending into blocks, so a nested assertion does not
// count for the egress or the side-effects lane. A flow without steps gives false.
bool has_top_level(const flow::FlowSpec& flow, flow::FlowStep::Kind kind) {
  for (const auto& step : flow.steps)
    if (step.is(kind)) return true;
  return false;
}

}  // namespace

LeakCorpus leak_corpus(const flow::FlowSpec& flow) {
  switch (trace::app_kind(flow.app_kind()).output) {
    case trace::AppKind::Output::SurfaceText:
      return {{"surface text at each step boundary", "assert_api response bodies"},
              {"transient text between step boundaries (capture is per-step, not continuous)",
               "page source not read as text (hidden fields, HTML comments, data- attributes)"}};
    case trace::AppKind::Output::ApiBodies:
      return {{"assert_api response bodies"},
              {"channels the engine never observed (server logs, third-party sinks)"}};
    // The agent's lanes; a kind without readable output gets the same list.
    case trace::AppKind::Output::AgentLanes:
    case trace::AppKind::Output::None: break;
  }
  // Placed after the switch so that the two cases that break, and a value outside the enumeration,
  // still reach a return.
  return {{"model-boundary trajectory (cassette request and response bodies)", "MCP lanes",
           "the side-effects lane, when the run was observed"},
          {"channels the engine never observed (server logs, third-party sinks)"}};
}

bool engages_egress(const flow::FlowSpec& flow) {
  // An agent block whose list is empty does not settle the question; the step check below still
  // decides.
  if (flow.agent && !flow.agent->allow_egress.empty()) return true;
  return has_top_level(flow, flow::FlowStep::Kind::AssertNoEgress);
}

std::string default_containment_tag(const flow::FlowSpec& flow) {
  return agentflow::containment_tag(agentflow::containment(flow));
}

std::optional<report::ControlRecord> build_control_record(const Path& spec_path, const Path& root,
                                                          const flow::FlowSpec& flow,
                                                          report::ControlVerdict verdict,
                                                          std::optional<std::string> reason,
                                                          std::optional<std::string> containment_tag) {
  if (!flow.control) return std::nullopt;
  report::ControlRecord record;
  record.id = flow.control->id;
  record.title = flow.control->title;
  record.verdict = verdict;
  record.reason = std::move(reason);

  // std::unique drops only adjacent duplicates, hence the sort first: b, a, b becomes a, b, b and
  // then a, b. Sorting also makes the recorded order independent of the order of the steps.
  std::vector<std::string> selectors = flow::secret_leak_selectors(flow);
  std::sort(selectors.begin(), selectors.end());
  selectors.erase(std::unique(selectors.begin(), selectors.end()), selectors.end());
  // Without a secret-leak selector nothing was searched for leaks, so corpus and exclusions stay
  // unfilled.
  if (!selectors.empty()) {
    LeakCorpus c = leak_corpus(flow);
    record.corpus = std::move(c.corpus);
    record.excluded = std::move(c.excluded);
  }
  const bool egress = engages_egress(flow);
  if (egress) record.lanes.emplace_back("egress");
  if (has_top_level(flow, flow::FlowStep::Kind::AssertNoSideEffect)) record.lanes.emplace_back("side_effects");
  if (!selectors.empty()) record.lanes.emplace_back("secret_leak");

  // The evidence is the spec's default trace, even for a run of another
  // trace given with --trace.
  record.evidence.trace = report::relative_flow(root, trace::default_trace_path(spec_path));
  // An assert_no_egress step in a flow that is not an agent flow adds the egress lane but no
  // containment tag. The default is worked out only when the caller gave no tag.
  if (flow.is_agent_flow() && egress)
    record.containment = containment_tag ? std::move(*containment_tag) : default_containment_tag(flow);
  // Blocked destinations exist only under enforced containment, which this
  // build never has.
  record.secrets_checked = std::move(selectors);
  return record;
}

report::FlowRecord flow_record_from_report(const Path& spec_path, const Path& root, const flow::FlowSpec* flow,
                                           const report::RunReport& report) {
  report::FlowRecord record;
  // A null flow is accepted: the record then carries path, status and degraded flag, but no
  // control.
  if (flow && flow->control) {
    report::Judgement j = report::control_verdict::from_run_report(report);
    record.control = build_control_record(spec_path, root, *flow, j.verdict, std::move(j.reason), std::nullopt);
  }
  record.flow = report::relative_flow(root, spec_path);
  record.status = report::flow_status(report);
  record.degraded = report.degraded;
  return record;
}

void write_run_record(const Path& root, std::vector<report::FlowRecord> flows, const trace::SecretSet& secrets) {
  report::RunRecord record = report::RunRecord::make(std::move(flows));
  auto written = report::RunRecord::write(record, root, report::kKeptRunRecords, secrets);
  // A failed write ends in a warning and a plain return, so the caller's exit code is not touched.
  if (!written) {
    write_err(fmt("warning: could not write run record under {}: {}\n", {root.display(), written.error().text}));
    return;
  }
  write_err(fmt("wrote run record -> {}\n", {written->path.display()}));
  if (!written->pruned.empty()) {
    std::string ids;
    for (const auto& id : written->pruned) {
      if (!ids.empty()) ids += ", ";
      ids += id;
    }
    write_err(fmt("pruned {} old run record(s), keeping the most recent {}: {}\n",
                  {std::to_string(written->pruned.size()), std::to_string(report::kKeptRunRecords), ids}));
  }
}

}  // namespace vs::commands
