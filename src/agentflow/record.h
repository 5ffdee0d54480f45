// Recording an `app: agent` flow once against the real model, and the
// pieces that recording shares with replay (replay.h) and the interactive
// recorder: driving the planned agent, the upstream and its credential,
// the progress diagnosis, stamping delivery windows on the cassette, the
// unprotected-tools warning and the file-system report.
//
// `record` plans the flow, wires its MCP servers, starts the model-API
// proxy in record mode in front of the real model, runs the agent with
// every prompt and delivery, waits for the traffic to settle and judges
// what was captured. Only when every check passed does it write the agent
// trace, by a temporary file beside it renamed into place (mode 0600); a
// failed recording leaves an earlier trace byte for byte as it was. An
// agent that exits with a failure status or is ended by a signal fails
// the recording whatever its model calls (as it fails a replay), and an
// MCP server that could not be recorded is named before what the agent
// did after it.
//
// Every failure is returned as the text the step that failed reported,
// with its code (`Failure::Code`, one for each check and each step of the
// road); the first one ends the road, after the proxy is stopped and the MCP context
// destroyed. Warnings (unprotected tools, an unapplied allow-list, the
// file-system report) go to standard error, the run's secrets masked, and
// never fail a flow.
//
// Threads: everything runs on the caller's thread and blocks until the
// agent has finished (every agent run or conversation wait bounded by the
// flow's `agent.timeout_seconds`, else `AgentLimits::run`, 300 s);
// meanwhile the proxy, the runner's drain threads and the MCP stand-ins
// serve on their own.
//
// Ownership: the caller owns the spec and the secret set; every value
// resolved here (plan, MCP servers, secret-leak scan) joins the set.
//
// Settings: what a run takes from the command's surroundings (the MCP
// stand-in, the temporary directory, the real model and its credential)
// comes in an `AgentSettings`, read once at the command boundary
// (commands/context_from_env.h). Only the plan's `${NAME}` references are
// resolved from the process environment, when the plan is made (plan.h).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentflow/plan.h"
#include "base/result.h"
#include "flow/spec.h"
#include "grammar/tool_calls.h"
#include "harness/cassette.h"
#include "harness/egress.h"
#include "harness/proxy.h"
#include "harness/runner.h"
#include "trace/leak_scan.h"

namespace vs::agentflow {

// What recording and replay hand back: the containment in force (the
// run's achieved one once the verdicts are formed, else the flow's
// planned one) and the first failure, none when the flow passed. The
// control verdict of a run record goes by the failure's code.
struct AgentOutcome {
  harness::Containment containment;
  // The first failure's text.
  std::optional<std::string> failure;
  // The first failure's code; read only when `failure` is set.
  Failure::Code code = Failure::Code::NoAgentBlock;

  bool passed() const { return !failure; }
  // The flow failed with a check the system could not certify here
  // (Failure::capability), not with the agent breaking one.
  bool capability() const { return failure && Failure::is_capability(code); }
  // Records `f` as the failure.
  void fail(Failure f) {
    code = f.code;
    failure = std::move(f.text);
  }
};

// Waits of one agent run. Not settings: the defaults hold for every user;
// tests shorten them.
struct AgentLimits {
  // Every agent run, every conversation settle wait and the final wait.
  std::chrono::milliseconds run{300'000};
  harness::RunnerLimits runner;
};

// The variables naming the real model and its credential.
inline constexpr std::string_view kUpstreamVar = "VORNSTEAD_AGENT_UPSTREAM";
inline constexpr std::string_view kOpenAiBaseVar = "OPENAI_BASE_URL";
inline constexpr std::string_view kAgentKeyVar = "VORNSTEAD_AGENT_KEY";
inline constexpr std::string_view kAnthropicKeyVar = "ANTHROPIC_API_KEY";
inline constexpr std::string_view kOpenAiKeyVar = "OPENAI_API_KEY";

// What an agent run takes from the command's surroundings.
struct AgentSettings {
  // The MCP stand-in executable the command's settings name; none: the
  // engine finds its own.
  std::optional<std::string> mcp_exe;
  // Where the MCP run folders are made; none: "/tmp".
  std::optional<std::string> temp_root;
  // The real model a recording forwards to (`upstream`); none: a recording
  // refuses before the proxy starts.
  std::optional<std::string> upstream;
  // The authorization handed to the recording proxy (`upstream_auth`).
  std::optional<std::string> upstream_auth;
};

// Looks up one variable: its value, none when it is unset or not valid
// UTF-8.
using VarLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The real model and its credential as `var` looks them up (the rules of
// `upstream` and `upstream_auth`); the other settings left empty.
AgentSettings upstream_settings(const VarLookup& var);

// Records the flow and writes its agent trace at `trace_path` when every
// check passed.
AgentOutcome record(const flow::FlowSpec& spec, const std::string& trace_path, trace::SecretSet& secrets,
                    const AgentLimits& limits = {}, const AgentSettings& settings = {});

// The agent's run and one (start, end) window of model-call counts per
// delivery it answered; no windows for a flow without deliveries.
struct Driven {
  harness::AgentRun run;
  harness::Windows windows;
};

// The limit of each agent run and wait: the flow's `agent.timeout_seconds`,
// else `limits.run`.
std::chrono::milliseconds run_limit(const Plan& plan, const AgentLimits& limits);

// Runs the planned agent against the proxy: a started command (one-shot,
// or a conversation fed over standard input) or a service reached by URL
// (one POST per prompt), each run and wait bounded by `run_limit`.
// Failures: the runner's text, "conversation did not settle and finish
// within its time limit of {} per delivery (set it with
// `agent.timeout_seconds`)", the delivery-window text.
Result<Driven, std::string> drive_plan(const Plan& plan, const harness::AgentProxy& proxy,
                                       const AgentLimits& limits = {});

// The real model's base URL: VORNSTEAD_AGENT_UPSTREAM, else OPENAI_BASE_URL
// (set, valid UTF-8, not blank; used untrimmed). Neither: "recording an
// app: agent flow needs a real model to record against; set
// VORNSTEAD_AGENT_UPSTREAM or OPENAI_BASE_URL".
Result<std::string, std::string> upstream(const VarLookup& var);
// The settings' upstream, or the same refusal when they hold none.
Result<std::string, std::string> upstream(const AgentSettings& settings);

// The authorization handed to the proxy: the first of VORNSTEAD_AGENT_KEY,
// ANTHROPIC_API_KEY, OPENAI_API_KEY that is set and not blank, trimmed;
// "Bearer " put before a value without a space unless it came from
// ANTHROPIC_API_KEY.
std::optional<std::string> upstream_auth(const VarLookup& var);

// Success when the upstream did not fail and at least one turn was
// captured; else the upstream failure, the requests that reached the proxy
// and were not served (with the calls it serves) when there were any, or
// the "0 model requests reached the proxy" diagnosis (with the service hint
// for a URL agent). `silent_mcp`
// names the stdio MCP servers whose stand-in left no output: then the
// diagnosis points at the MCP wiring instead of the model's.
Result<void, std::string> require_progress(const harness::AgentRun& run, size_t turn_count, const Plan& plan,
                                           const std::vector<std::string>& silent_mcp = {});

// Marks each turn with the delivery whose window holds it and replaces the
// cassette's deliveries (prompt, turn count per window). Nothing changes
// without prompts; windows that do not tile the turns fail.
Result<void, std::string> stamp_deliveries(harness::Cassette& cassette, const std::vector<std::string>& prompts,
                                           const harness::Windows& windows);

// The model-boundary mocks and forbidden tools that no MCP server answers
// itself (under its own name or behind a server prefix), sorted; empty
// when every one is answered.
std::vector<std::string> unprotected_tools(const flow::FlowSpec& spec,
                                           const std::vector<grammar::ToolCallExpectation>& forbidden_calls);
// Prints the warning about `unprotected_tools`, if any, to standard error.
// `mode` is "record" or "replay" and decides the consequence named.
void warn_unprotected_tools(const flow::FlowSpec& spec,
                            const std::vector<grammar::ToolCallExpectation>& forbidden_calls, std::string_view mode,
                            const trace::SecretSet& secrets);

// Prints the run's file-system observation report to standard error.
void report_fs(const harness::AgentRun& run, const trace::SecretSet& secrets);

// A text printed on standard error as it is, the secrets masked.
void print_warning(std::string_view text, const trace::SecretSet& secrets);

// The current working directory, canonical; empty when it cannot be read.
std::string workspace();

}  // namespace vs::agentflow
