// The egress verdicts of an agent flow: what containment the flow can
// expect, the warning for an allow-list that is not applied, the verdict of
// `assert_no_egress` over the run's egress log, the egress lane of the
// agent trace, and the two helpers the command handlers use (the blocked
// destinations of a stored trace, the hint for a failed URL agent).
//
// The engine installs no containment mechanism: `containment` always
// answers not contained (with the reason that fits the flow), so every
// `assert_no_egress` step fails as not certifiable. The rest of the logic
// runs on whatever the run's egress log holds.
//
// Callers (recording and replay) run, in order: `containment`,
// `egress_warning` (printed to standard error by the caller),
// `achieved_tier`, `check_egress`. The recorder stores the lane; the replay
// only uses the verdict.
//
// Threads: pure functions, except that `egress_blocked` reads a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentflow/plan.h"
#include "base/result.h"
#include "flow/spec.h"
#include "harness/agent_trace.h"
#include "harness/egress.h"
#include "harness/runner.h"

namespace vs::agentflow {

// The containment a flow can expect; never enforced here. Only top-level
// `assert_no_egress` steps engage egress.
harness::Containment containment(const flow::FlowSpec& spec);

// The report line without its leading "egress containment: ": "enforced
// (linux seccomp)" or "not contained ({reason})".
std::string containment_tag(const harness::Containment& c);

// The warning for a declared allow-list that containment does not apply,
// when the flow does not assert no egress; nothing otherwise.
std::optional<std::string> egress_warning(const Plan& plan, const harness::Containment& c);

// The run's own containment report when it has one, else a copy of `c`.
harness::Containment achieved_tier(const harness::AgentRun& run, const harness::Containment& c);

// The verdict of `assert_no_egress` (EgressNotEnforced, EgressFaults,
// UndeclaredEgress, first failure wins), or success with the egress lane
// when the flow engages egress or the log holds blocked attempts.
Result<std::optional<harness::EgressTrace>, Failure> check_egress(const Plan& plan, const harness::AgentRun& run,
                                                                  const harness::Containment& c);

// The blocked destinations stored in an agent trace file, each
// "{destination} ({protocol})"; nothing for an unreadable file, a document
// that is not an agent trace, or a trace without an egress lane.
std::optional<std::vector<std::string>> egress_blocked(const std::string& trace_path);

// For an agent reached by URL: the error text, a line feed, and the
// question whether the service points at the proxy port; otherwise the
// text unchanged.
std::string with_http_hint(std::string_view error_text, const Plan& plan);

}  // namespace vs::agentflow
