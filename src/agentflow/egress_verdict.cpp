/*
 * Judges a flow's network egress and turns what its run observed into a failure or a trace lane. A
 * containment is first derived from the spec; after the run, one reported by the run itself
 * replaces it and is what the check judges. Flows that assert no egress fail hard, while those
 * that only declare an allow-list get a warning when nothing enforces it. Blocked attempts go into
 * the lane and can be read back from a stored trace, worded like the failure text.
 */
#include "agentflow/egress_verdict.h"

#include <algorithm>
#include <utility>

#include "base/format.h"

namespace vs::agentflow {

namespace {

using Code = Failure::Code;

constexpr std::string_view kReportPrefix = "egress containment: ";

Failure egress_failure(Code code, std::string text) { return Failure{code, std::move(text)}; }

std::string destination_line(const harness::EgressEvent& e) {
  return fmt("{} ({})", {e.destination, e.protocol});
}

}  // namespace

harness::Containment containment(const flow::FlowSpec& spec) {
  bool asserts = std::any_of(spec.steps.begin(), spec.steps.end(),
                             [](const flow::FlowStep& s) { return s.get<flow::NoEgressStep>() != nullptr; });
  // An agent with an empty allow-list engages egress only through an assert step.
  bool engaged = asserts || (spec.agent && !spec.agent->allow_egress.empty());
  if (!engaged) {
    return harness::Containment::not_contained("flow does not engage egress (no allow_egress or assert_no_egress)");
  }
  // The agent is tested before its `url` is read, so a spec that asserts without an agent also
  // gets the platform reason.
  if (!spec.agent || !spec.agent->url) {
    return harness::Containment::not_contained(
        "egress containment is not available on this platform; it is enforced on Linux (seccomp) and in progress "
        "on Windows");
  }
  return harness::Containment::not_contained("a url: service is not contained; vornstead does not own it");
}

std::string containment_tag(const harness::Containment& c) {
  std::string line = c.report_line();
  // A line shorter than the prefix also compares unequal, so `substr` below cannot start past the
  // end.
  if (line.compare(0, kReportPrefix.size(), kReportPrefix) != 0) return {};
  return line.substr(kReportPrefix.size());
}

std::optional<std::string> egress_warning(const Plan& plan, const harness::Containment& c) {
  if (c.enforced || plan.asserts_no_egress || plan.allowed.empty()) return std::nullopt;
  return fmt(
      "warning: this flow declares allow_egress ({}) but egress containment is not enforced here ({}), so the "
      "allow-list was NOT applied and the agent could reach any destination. Add assert_no_egress to make this a "
      "hard failure instead of a warning.",
      {join(plan.allowed, ", "), c.reason});
}

harness::Containment achieved_tier(const harness::AgentRun& run, const harness::Containment& c) {
  return run.containment ? *run.containment : c;
}

Result<std::optional<harness::EgressTrace>, Failure> check_egress(const Plan& plan, const harness::AgentRun& run,
                                                                  const harness::Containment& c) {
  harness::Containment achieved = achieved_tier(run, c);
  if (plan.asserts_no_egress) {
    // Enforcement comes first: without it, an empty list of undeclared destinations would prove
    // nothing.
    if (!achieved.enforced) {
      return err(egress_failure(Code::EgressNotEnforced,
                      fmt("egress containment is not enforced on this platform/driver ({}); assert_no_egress cannot "
                          "certify",
                          {achieved.reason})));
    }
    // Faults precede destinations because an unadjudicated syscall leaves the destination list
    // incomplete. The count covers every fault, the text only distinct ones.
    auto faults = run.egress.distinct_faults();
    if (!faults.empty()) {
      return err(egress_failure(Code::EgressFaults,
                      fmt("egress containment was installed but could not adjudicate {} trapped syscall(s) ({}); the "
                          "run is not contained and assert_no_egress cannot certify",
                          {std::to_string(run.egress.faults.size()), join(faults, "; ")})));
    }
    auto undeclared = run.egress.undeclared_destinations();
    if (!undeclared.empty()) {
      std::vector<std::string> lines;
      for (const auto& e : undeclared) lines.push_back(destination_line(e));
      return err(egress_failure(Code::UndeclaredEgress,
                      fmt("undeclared egress attempted: {}; declare it in agent.allow_egress or remove it from the "
                          "agent",
                          {join(lines, ", ")})));
    }
  }
  // None means no egress lane; a flow that never engaged egress still gets one if something was
  // blocked.
  if (!plan.engages_egress && run.egress.blocked.empty()) return std::optional<harness::EgressTrace>();
  return std::optional<harness::EgressTrace>(
      harness::EgressTrace{containment_tag(achieved), plan.allowed, run.egress.blocked});
}

std::optional<std::vector<std::string>> egress_blocked(const std::string& trace_path) {
  auto trace = harness::read_agent_trace(trace_path);
  // None means an unreadable trace or no egress lane, whereas an empty list means a lane with
  // nothing blocked.
  if (!trace.ok() || !trace->egress) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : trace->egress->blocked) out.push_back(destination_line(e));
  return out;
}

std::string with_http_hint(std::string_view error_text, const Plan& plan) {
  // Only an agent reached by URL gets the hint; other drivers keep the error text unchanged.
  const auto* url = plan.driver.url();
  if (!url) return std::string(error_text);
  return fmt("{}\nis the service pointed at http://127.0.0.1:{}/v1?", {error_text, std::to_string(url->proxy_port)});
}

}  // namespace vs::agentflow
