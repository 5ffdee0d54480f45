// Replaying an `app: agent` flow against its agent trace with no model
// calls: the model-API proxy answers the agent from the stored cassette
// (with the tool mocks that were in force when it was recorded), the MCP
// stand-ins answer from the stored lanes, and the run passes only when the
// agent reproduced the recorded conversation exactly, ended with status 0
// (not by a signal), and every check of the flow holds.
//
// The checks come from the current spec and run over the stored evidence,
// so an assertion added after recording is judged without recording again.
// Nothing is written: the trace file stays as it is.
//
// Threads, limits and ownership as for `record` (record.h).
#pragma once

#include <string>

#include "agentflow/record.h"
#include "flow/spec.h"
#include "trace/leak_scan.h"

namespace vs::agentflow {

// Failures, first wins: the plan's text; "reading {path}: {}"; "{path} is
// not an agent trace: {}"; the MCP wiring's texts; "starting the replay
// proxy: {}"; the runner's texts; the reproduction verdict ("turn {}: {}",
// "the agent made {} model calls, the recording has {}", ...), led by the
// MCP divergence ("the MCP server `{}` diverged at call {}: {}; after it,
// ...", its closing hint naming that cause) when an MCP call had left its
// recording; then the assertion, MCP, egress, side-effect and secret-leak
// verdicts.
// `settings` name the MCP stand-in and the temporary directory (the
// upstream is not used).
AgentOutcome replay(const flow::FlowSpec& spec, const std::string& trace_path, trace::SecretSet& secrets,
                    const AgentLimits& limits = {}, const AgentSettings& settings = {});

}  // namespace vs::agentflow
