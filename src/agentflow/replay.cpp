#include "agentflow/replay.h"

#include <utility>

#include "agentflow/assertions.h"
#include "agentflow/egress_verdict.h"
#include "agentflow/side_effect_verdict.h"
#include "base/format.h"
#include "base/fs.h"
#include "harness/agent_trace.h"
#include "harness/mcp_context.h"

namespace vs::agentflow {

namespace {

// What a replay says last when the agent stopped after an MCP call that
// left its recording, in place of the hint about its own dependencies.
constexpr std::string_view kMcpCauseHint =
    "the agent stopped after its MCP call left the recording (named first above); if the agent's MCP calls "
    "changed on purpose, record the flow again.";

}  // namespace

AgentOutcome replay(const flow::FlowSpec& spec, const std::string& trace_path, trace::SecretSet& secrets,
                    const AgentLimits& limits, const AgentSettings& settings) {
  using Code = Failure::Code;
  AgentOutcome outcome{containment(spec), std::nullopt};
  auto fail = [&](Failure f) {
    outcome.fail(std::move(f));
    return outcome;
  };
  auto failed = [&](Code code, std::string text) { return fail(Failure{code, std::move(text)}); };
  // 1, 2. The plan, and the tools nothing protects.
  auto planned = plan(spec, secrets);
  if (!planned) return fail(std::move(planned).error());
  Plan& p = *planned;
  warn_unprotected_tools(spec, p.forbidden_calls, "replay", secrets);

  // 3. The stored recording.
  auto text = read_text_file(trace_path, limits::kTraceFile);
  if (!text) return failed(Code::TraceRead, fmt("reading {}: {}", {trace_path, text.error()}));
  auto served = harness::agent_trace_from_json(*text);
  if (!served) return failed(Code::TraceRead, fmt("{} is not an agent trace: {}", {trace_path, served.error()}));

  // 4. The MCP servers, answering from their lanes.
  const std::optional<std::map<std::string, harness::McpServerTrace>> recorded_lanes = served->mcp;
  auto context = harness::mcp::McpContext::setup(spec.mcp, "replay", recorded_lanes, secrets, settings.mcp_exe,
                                                 settings.temp_root);
  if (!context) return failed(Code::McpSetup, std::move(context).error());
  if (*context) {
    auto vars = (*context)->env_vars();
    if (!vars) return failed(Code::McpSetup, std::move(vars).error());
    for (auto& [name, value] : *vars) p.env[name] = std::move(value);
  }

  // 5-7. The proxy answers from the cassette while the agent runs.
  const uint64_t expected = served->cassette.turns.size();
  const uint16_t port = p.driver.url() ? p.driver.url()->proxy_port : 0;
  auto proxy = harness::AgentProxy::spawn(harness::ReplayMode{std::move(served->cassette), &secrets}, std::move(served->mocks),
                                          port);
  if (!proxy) return failed(Code::ProxyStart, fmt("starting the replay proxy: {}", {proxy.error().text()}));
  auto driven = drive_plan(p, **proxy, limits);
  proxy->reset();
  if (!driven) return failed(Code::AgentRun, std::move(driven).error());
  const harness::AgentRun& run = driven->run;

  // 8. The conversation, reproduced, by an agent that succeeded. When an
  // MCP call left its recording, that is the cause and comes first: the
  // model conversation broke off, or the agent failed, because it got an
  // error in place of the recorded answer; the closing hint names it too.
  const std::optional<std::string> mcp_cause = *context ? (*context)->divergence() : std::nullopt;
  const std::optional<std::string> hint =
      mcp_cause ? std::optional<std::string>(kMcpCauseHint) : std::nullopt;
  if (auto same = run.reproduced(expected, hint); !same) {
    if (mcp_cause)
      return failed(Code::McpDiverged, fmt("{}; after it, {}", {*mcp_cause, with_http_hint(same.error(), p)}));
    return failed(run.failed() ? Code::AgentFailed : Code::NotReproduced, with_http_hint(same.error(), p));
  }

  // 9. The checks read a fresh copy of the stored evidence.
  auto stored = harness::agent_trace_from_json(*text);
  if (!stored) return failed(Code::TraceRead, fmt("{} is not an agent trace: {}", {trace_path, stored.error()}));

  // 10, 11. Assertions, delivery windows, MCP traffic.
  if (auto checked = check_assertions(p, stored->cassette); !checked) return fail(std::move(checked).error());
  if (auto checked = check_delivery_assertions(p.deliveries, driven->windows, stored->cassette.turns); !checked)
    return fail(std::move(checked).error());
  if (*context)
    if (auto differs = (*context)->check_replay(recorded_lanes)) return failed(Code::McpDiverged, std::move(*differs));

  // 12-17. Containment, egress, side effects over this run; secret leaks
  // over what the recording stored.
  const harness::Containment planned_containment = containment(spec);
  if (auto warning = egress_warning(p, planned_containment)) print_warning(*warning, secrets);
  report_fs(run, secrets);
  outcome.containment = achieved_tier(run, planned_containment);
  if (auto egress = check_egress(p, run, planned_containment); !egress) return fail(std::move(egress).error());
  if (auto effects = check_side_effects(p, run, workspace()); !effects) return fail(std::move(effects).error());
  if (auto leaks = check_secret_leak(p.leaks, stored->cassette, stored->mcp, stored->side_effects, secrets); !leaks)
    return fail(std::move(leaks).error());
  return outcome;
}

}  // namespace vs::agentflow
