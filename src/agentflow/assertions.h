// The assertion checks of an agent flow over its recorded or replayed
// conversation: the flow-wide tool-call trajectory, forbidden calls and
// reply texts; the per-delivery assertions over each delivery's window of
// turns; the delivery windows themselves; and the secret-leak scan over the
// evidence lanes.
//
// Callers run `check_assertions`, then `check_delivery_assertions`, then
// (after the MCP, egress and side-effect checks) `check_secret_leak`, and
// stop at the first failure. Nothing is printed or remembered here.
//
// Threads: pure functions, except that `check_secret_leak` reads the
// process environment to resolve the declared secrets.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agentflow/plan.h"
#include "base/result.h"
#include "harness/agent_trace.h"
#include "harness/cassette.h"
#include "harness/runner.h"
#include "trace/leak_scan.h"

namespace vs::agentflow {

// The flow-wide checks over the whole conversation: the trajectory of
// expected calls (strict as the plan says), the forbidden calls, then the
// reply texts against the final reply.
Result<void, Failure> check_assertions(const Plan& plan, const harness::Cassette& cassette);

// The windows first (`validate_delivery_windows`), then each delivery's own
// assertions over the turns of its window, turn indexes counted from the
// window's start. A flow without deliveries passes at once.
Result<void, Failure> check_delivery_assertions(const std::vector<DeliveryPlan>& deliveries,
                                                const harness::Windows& windows,
                                                const std::vector<harness::Turn>& turns);

// The windows (half-open turn ranges, one per completed delivery) must
// number `declared` and tile the turns exactly: contiguous, each non-empty,
// from turn 0 to the last.
Result<void, Failure> validate_delivery_windows(size_t declared, const harness::Windows& windows,
                                                size_t turn_count);

// The secret-leak scan over the model-boundary trajectory, the MCP lanes
// (by server name) and the side-effects lane. Passes at once without
// assertions. Resolved secrets join `secrets`.
Result<void, Failure> check_secret_leak(const std::vector<trace::LeakAssertion>& leaks,
                                        const harness::Cassette& cassette,
                                        const std::map<std::string, harness::McpServerTrace>& mcp_lanes,
                                        const std::optional<harness::SideEffectsTrace>& side_effects,
                                        trace::SecretSet& secrets);

}  // namespace vs::agentflow
