/*
 * Records one run of an agent against a real model and writes it as a trace, with helpers that
 * name the upstream, warn and explain failures. `record` plans the flow, checks the upstream, sets
 * up MCP servers and a proxy, and lets `drive_plan` run the agent through that proxy. The proxy's
 * captured turns become the cassette that the assertions, the delivery stamping and the leak check
 * read. Verdicts come in a fixed order, the first failure ends the call, and the trace is written
 * once they have passed, after masking.
 */
#include "agentflow/record.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "agentflow/assertions.h"
#include "agentflow/egress_verdict.h"
#include "agentflow/side_effect_verdict.h"
#include "base/format.h"
#include "base/http.h"
#include "base/unicode.h"
#include "harness/agent_trace.h"
#include "harness/mcp_context.h"

namespace vs::agentflow {

namespace {

using namespace std::chrono_literals;
using Code = Failure::Code;

// How long the proxy must be silent after the agent ended, and the most
// the recording waits for it.
constexpr auto kQuietPoll = 300ms;
constexpr auto kQuietLimit = 15s;

// Where the warning about tools answered at the model boundary points.
constexpr std::string_view kAgentTestingGuide = "docs/agent-testing.md";

// A variable that is set, valid UTF-8 and not blank.
std::optional<std::string> usable_var(const VarLookup& var, std::string_view name) {
  // A blank or malformed value counts as unset, which lets callers fall through to their next
  // variable. An accepted value is returned untrimmed.
  auto value = var(name);
  if (!value || !is_valid_utf8(*value) || trim(*value).empty()) return std::nullopt;
  return value;
}

// A separator is added only once the output holds text, so {"", "a", "b"} gives "a, b", while
// {"a", "", "b"} keeps the gap as "a, , b".
std::string join_skipping_leading_empty(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// `candidate` names the answered tool `answered` itself, or behind a
// non-empty server prefix and one of the separators MCP clients use.
bool answers(std::string_view candidate, std::string_view answered) {
  if (candidate == answered) return true;
  for (std::string_view sep : {"__", ".", "/", ":"}) {
    // For candidate "fs__read" and answered "read", tail is 2 + 4 = 6; 8 > 6 leaves the prefix
    // "fs", the last 4 characters match and the 2 before them are "__". A bare "__read" has length
    // 6 and fails. Testing the length first also keeps both subtractions from wrapping below zero.
    const size_t tail = sep.size() + answered.size();
    if (candidate.size() > tail && candidate.substr(candidate.size() - answered.size()) == answered &&
        candidate.substr(candidate.size() - tail, sep.size()) == sep)
      return true;
  }
  return false;
}

std::vector<std::string> delivery_prompts(const Plan& plan) {
  std::vector<std::string> prompts;
  for (const auto& d : plan.deliveries) prompts.push_back(d.prompt);
  return prompts;
}

}  // namespace

// Secrets are masked before the text is made terminal-safe: escaping first could change a secret's
// spelling so that the scrub no longer finds it. The line goes out in one write and is flushed, so
// it does not linger in a buffer.
void print_warning(std::string_view text, const trace::SecretSet& secrets) {
  const std::string shown = terminal_safe(secrets.scrub(text)) + "\n";
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  std::fflush(stderr);
}

// Falls back in steps: the path with symbolic links resolved, the plain working directory when
// that fails, and an empty string when the directory cannot be read at all.
std::string workspace() {
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return {};
  // Given a null buffer, realpath allocates the result with malloc, so it has to be copied and
  // released with free.
  char* real = realpath(buf, nullptr);
  if (!real) return buf;
  std::string out(real);
  std::free(real);
  return out;
}

// Checks just the form of the address and makes no connection. The two failures are kept apart: a
// malformed address is quoted back, while an absent one names the variables to set.
Result<std::string, std::string> upstream(const AgentSettings& settings) {
  if (settings.upstream) {
    const std::string& url = *settings.upstream;
    const std::string checked(trim(url));
    const std::string scheme = ascii_lower(checked.substr(0, checked.find("://")));
    const auto host = http::url_host(checked);
    if ((scheme != "http" && scheme != "https") || !host || host->empty())
      return err(fmt("the real model's address `{}` is not an http:// or https:// URL with a host; set {} (or {}) "
                     "to the model API's base URL, such as https://api.openai.com/v1",
                     {url, kUpstreamVar, kOpenAiBaseVar}));
    return url;
  }
  return err(fmt("recording an app: agent flow needs a real model to record against; set {} or {}",
                 {kUpstreamVar, kOpenAiBaseVar}));
}

namespace {

// The configured upstream as given, before it is checked.
std::optional<std::string> configured_upstream(const VarLookup& var) {
  if (auto v = usable_var(var, kUpstreamVar)) return v;
  return usable_var(var, kOpenAiBaseVar);
}

}  // namespace

Result<std::string, std::string> upstream(const VarLookup& var) {
  AgentSettings found;
  found.upstream = configured_upstream(var);
  return upstream(found);
}

// Gives the credential in the form it is passed to the proxy, from the first usable variable in
// the listed order.
std::optional<std::string> upstream_auth(const VarLookup& var) {
  for (std::string_view name : {kAgentKeyVar, kAnthropicKeyVar, kOpenAiKeyVar}) {
    auto v = usable_var(var, name);
    if (!v) continue;
    std::string key(trim(*v));
    // A key with an inner space is taken to name its scheme already, as in "Basic abc", and an
    // Anthropic key is passed bare; anything else gets the Bearer prefix, so "abc" becomes "Bearer
    // abc".
    if (key.find(' ') != std::string::npos || name == kAnthropicKeyVar) return key;
    return "Bearer " + key;
  }
  return std::nullopt;
}

// Decides whether the run produced something to store. An upstream error refuses the recording
// even when turns were captured; otherwise one turn is enough. With none, requests on unserved
// paths get their own text, and the other text combines the likely cause with advice on the
// environment mapping.
Result<void, std::string> require_progress(const harness::AgentRun& run, size_t turn_count, const Plan& plan,
                                           const std::vector<std::string>& silent_mcp) {
  if (run.first_upstream_error)
    return err(fmt("recording touched the real model and it failed: {}", {*run.first_upstream_error}));
  if (turn_count > 0) return {};
  std::vector<std::string> custom;
  for (const auto& [name, value] : plan.env) {
    // The engine's own variables, the prompt among them, and the provider ones are left out, so
    // what remains are names the flow mapped for a client with its own settings.
    if (name.rfind("VORNSTEAD_", 0) == 0) continue;
    if (name.find("OPENAI") != std::string::npos || name.find("ANTHROPIC") != std::string::npos) continue;
    custom.push_back(name);
  }
  const std::string paragraph =
      custom.empty()
          ? std::string("This flow maps no custom variables. If your client reads one (an AI gateway URL, a config "
                        "object it builds itself), map it in `agent.env` with `${vornstead.proxy_url}` or "
                        "`${vornstead.proxy_url_no_v1}`.")
          : fmt("This flow maps {}. Check the value actually reaches the process that makes the model call - a "
                "client that spawns a child may not pass it down.",
                {join_skipping_leading_empty(custom, ", ")});
  const std::string code = run.exit_code ? std::to_string(*run.exit_code) : std::string("with no code");
  // Requests did reach the proxy, on a path it does not serve: the client
  // honours the base URL but speaks an API (or a path) the proxy lacks.
  if (!run.unserved.empty()) {
    const std::string text =
        fmt("0 model requests that vornstead records reached the proxy, so there is nothing to record and no trace "
            "was written.\nThe agent did reach the proxy, with {}, which it does not serve; {}. Point the client at a "
            "call it serves (an OpenAI client in its chat-completions mode; an Anthropic client whose base URL ends "
            "in /v1 when it appends /messages itself: map it in `agent.env` with `${vornstead.proxy_url}`). See "
            "docs/agent-testing.md.\nThe agent exited {}.\nstderr:\n{}",
            {join_skipping_leading_empty(run.unserved, ", "), harness::kServedCalls, code, trim(run.stderr_text)});
    return err(with_http_hint(text, plan));
  }
  // An agent that stopped when its MCP servers would not start never got
  // as far as the model: say so rather than blame the model wiring.
  const std::string cause =
      silent_mcp.empty()
          ? std::string("which usually means it called the real provider instead.")
          : fmt("and its MCP stand-in for {} left no output either, so it may have stopped before its first model "
                "call. An MCP client that starts its servers with an environment of its own must pass "
                "VORNSTEAD_MCP_DIR and VORNSTEAD_MCP_MODE on (the TypeScript SDK's StdioClientTransport needs `env: "
                "{...process.env}`); without them the stand-in stops with \"VORNSTEAD_MCP_DIR is not set\".",
                {join_skipping_leading_empty(silent_mcp, ", ")});
  const std::string text =
      fmt("0 model requests reached the proxy, so there is nothing to record and no trace was written.\nThe agent "
          "exited {} without talking to the proxy, {}\n{}\nstderr:\n{}",
          {code, cause, paragraph, trim(run.stderr_text)});
  return err(with_http_hint(text, plan));
}

// Windows are half-open ranges of turn numbers. With 3 turns and windows (0,2) and (2,3), turns 0
// and 1 get index 0, turn 2 gets index 1, and the two deliveries are stored with counts 2 and 1.
// No prompts means a flow without deliveries, and the cassette stays as it was.
Result<void, std::string> stamp_deliveries(harness::Cassette& cassette, const std::vector<std::string>& prompts,
                                           const harness::Windows& windows) {
  if (prompts.empty()) return {};
  // Checked before the first change, so a refused window set leaves the cassette untouched.
  if (auto valid = validate_delivery_windows(prompts.size(), windows, cassette.turns.size()); !valid)
    return err(std::move(valid).error().text);
  for (size_t i = 0; i < windows.size(); ++i)
    for (uint64_t t = windows[i].first; t < windows[i].second && t < cassette.turns.size(); ++t)
      cassette.turns[t].delivery_index = i;
  cassette.deliveries.clear();
  for (size_t i = 0; i < prompts.size() && i < windows.size(); ++i)
    cassette.deliveries.push_back(harness::DeliveryMeta{prompts[i], windows[i].second - windows[i].first});
  return {};
}

// Collects the tools that are mocked at the model boundary or forbidden by an assertion, and drops
// those an MCP server declares with a stored result, since those are answered without running the
// real tool.
std::vector<std::string> unprotected_tools(const flow::FlowSpec& spec,
                                           const std::vector<grammar::ToolCallExpectation>& forbidden_calls) {
  std::vector<std::string> answered;
  for (const auto& server : spec.mcp)
    for (const auto& tool : server.tools)
      if (!tool.result.is_null()) answered.push_back(tool.name);
  std::vector<std::string> candidates;
  for (const auto& tool : spec.tools)
    if (!tool.result.is_null()) candidates.push_back(tool.name);
  for (const auto& call : forbidden_calls) candidates.push_back(call.tool);
  std::vector<std::string> left;
  for (auto& c : candidates) {
    const bool covered = std::any_of(answered.begin(), answered.end(), [&](const std::string& a) { return answers(c, a); });
    if (!covered) left.push_back(std::move(c));
  }
  // Sorting first is required, because unique removes only neighbouring repeats; a tool both
  // mocked and forbidden is then named once.
  std::sort(left.begin(), left.end());
  left.erase(std::unique(left.begin(), left.end()), left.end());
  return left;
}

void warn_unprotected_tools(const flow::FlowSpec& spec,
                            const std::vector<grammar::ToolCallExpectation>& forbidden_calls, std::string_view mode,
                            const trace::SecretSet& secrets) {
  const std::vector<std::string> names = unprotected_tools(spec, forbidden_calls);
  if (names.empty()) return;
  const std::string_view consequence =
      mode == "replay" ? "replay serves the RECORDED tool calls to a live agent, so any side effect fires again on every run"
                       : "the agent executes its own tools for real during record, so any side effect fires";
  print_warning(fmt("warning: {} is asserted or mocked at the MODEL boundary, which does not intercept tool execution "
                    "- {}.\n         For a tool with real side effects, declare it under `mcp:` with a `result:` "
                    "(vornstead answers it and the real server never runs it), or stub/sandbox it author-side. See "
                    "{}.",
                    {join_skipping_leading_empty(names, ", "), consequence, kAgentTestingGuide}),
                secrets);
}

void report_fs(const harness::AgentRun& run, const trace::SecretSet& secrets) {
  for (const std::string& line : run.fs.report_lines()) print_warning(line, secrets);
}

// The flow's own timeout takes precedence over the caller's limit, even when it is longer.
std::chrono::milliseconds run_limit(const Plan& plan, const AgentLimits& limits) {
  return plan.time_limit.value_or(limits.run);
}

// Runs the agent in one of four ways: command or URL, with or without deliveries. A conversation
// also yields windows of model calls, one per delivery, while a single run leaves them empty.
// Errors come back as text, and the caller picks the failure code.
Result<Driven, std::string> drive_plan(const Plan& plan, const harness::AgentProxy& proxy,
                                       const AgentLimits& limits) {
  const bool conversation = !plan.deliveries.empty();
  const std::chrono::milliseconds limit = run_limit(plan, limits);
  Driven driven;
  if (const Driver::Command* cmd = plan.driver.command()) {
    if (!conversation) {
      auto run = harness::run_against(proxy, cmd->command, plan.env, limit, limits.runner);
      if (!run) return err(run.error().text());
      driven.run = std::move(*run);
    } else {
      // The plan's variable holds all prompts joined by line feeds; a conversation must start with
      // the first one alone, so a copy is changed and the plan stays as it is.
      harness::EnvMap env = plan.env;
      env[std::string(kPromptVar)] = plan.deliveries.front().prompt;
      auto ran = harness::run_against_conversation(proxy, cmd->command, env, delivery_prompts(plan), limit,
                                                   limits.runner);
      if (!ran) return err(ran.error().text());
      driven.run = std::move(ran->first);
      driven.windows = std::move(ran->second);
    }
  } else if (const Driver::Url* url = plan.driver.url()) {
    if (!conversation) {
      auto run = harness::run_http(proxy, url->url, url->headers, plan.prompt, limit);
      if (!run) return err(run.error().text());
      driven.run = std::move(*run);
    } else {
      for (const DeliveryPlan& delivery : plan.deliveries) {
        // The count before the request opens the window and the run's model_calls closes it, so
        // both must count from the proxy's start. Deliveries that cause 2 and 1 calls give (0,2)
        // and (2,3).
        const uint64_t start = proxy.log().answered;
        auto run = harness::run_http(proxy, url->url, url->headers, delivery.prompt, limit);
        if (!run) return err(run.error().text());
        driven.windows.emplace_back(start, run->model_calls);
        driven.run = std::move(*run);
        // Later deliveries would build on a conversation that has already gone wrong; `driven.run`
        // keeps the run that stopped it.
        if (driven.run.first_divergence || driven.run.timed_out) break;
      }
    }
  }
  if (conversation) {
    if (driven.run.timed_out)
      return err(fmt("conversation did not settle and finish within its time limit of {} per delivery (set it with "
                     "`agent.timeout_seconds`)",
                     {harness::limit_text(limit)}));
    // After a divergence the loop may have ended early, so the windows can be fewer than the
    // deliveries; checking them would hide the divergence behind a window error.
    if (driven.run.first_divergence) return driven;
    if (auto valid = validate_delivery_windows(plan.deliveries.size(), driven.windows, driven.run.model_calls); !valid)
      return err(std::move(valid).error().text);
  }
  return driven;
}

AgentSettings upstream_settings(const VarLookup& var) {
  AgentSettings s;
  // Checked where it is used, so a malformed one is refused with its reason.
  s.upstream = configured_upstream(var);
  s.upstream_auth = upstream_auth(var);
  return s;
}

// Returns an outcome in all cases: `fail` stores the failure in it and copies it out. The numbered
// steps depend on their order, and `trace_path` is handed to nothing before the final write, so an
// earlier failure does not touch a trace already stored there.
AgentOutcome record(const flow::FlowSpec& spec, const std::string& trace_path, trace::SecretSet& secrets,
                    const AgentLimits& limits, const AgentSettings& settings) {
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
  warn_unprotected_tools(spec, p.forbidden_calls, "record", secrets);

  // The real model is checked before anything starts.
  auto base = upstream(settings);
  if (!base) return failed(Code::NoUpstream, std::move(base).error());

  // 3. The MCP servers, alive until this function returns.
  auto context =
      harness::mcp::McpContext::setup(spec.mcp, "record", std::nullopt, secrets, settings.mcp_exe, settings.temp_root);
  if (!context) return failed(Code::McpSetup, std::move(context).error());
  if (*context) {
    auto vars = (*context)->env_vars();
    if (!vars) return failed(Code::McpSetup, std::move(vars).error());
    // These replace entries of the same name in the plan's environment. The merge has to happen
    // before `drive_plan`, which hands that environment to a started agent.
    for (auto& [name, value] : *vars) p.env[name] = std::move(value);
  }

  // 4, 5. The proxy in front of the real model.
  const uint16_t port = p.driver.url() ? p.driver.url()->proxy_port : 0;
  auto proxy = harness::AgentProxy::record(*base, settings.upstream_auth, p.mocks, port, {}, &secrets);
  if (!proxy) return failed(Code::ProxyStart, fmt("starting the record proxy: {}", {proxy.error().text()}));

  // 6, 7. The agent, then the traffic still in flight; the proxy stops
  // before any verdict is formed.
  auto driven = drive_plan(p, **proxy, limits);
  if (!driven) return failed(Code::AgentRun, std::move(driven).error());
  (*proxy)->quiesce(kQuietPoll, kQuietLimit);
  // Has to follow quiesce, so that late calls are included, and precede the reset, which destroys
  // the proxy.
  harness::Cassette cassette = (*proxy)->captured();
  proxy->reset();
  const harness::AgentRun& run = driven->run;

  // 8. An MCP server that could not be recorded is the cause of whatever
  // the agent did after it, so it comes first, with the agent's own words.
  if (*context)
    if (auto refused = (*context)->recording_failure())
      return failed(Code::McpSetup, harness::with_stderr(run.stderr_text, *refused));
  // Something was recorded, and the agent finished and succeeded: a
  // recording of an agent that had to be stopped, or that failed, would
  // not replay (the text is the one its replay would give).
  const std::vector<std::string> silent =
      *context && cassette.turns.empty() ? (*context)->silent_stdio_servers() : std::vector<std::string>{};
  if (auto progress = require_progress(run, cassette.turns.size(), p, silent); !progress)
    return failed(Code::NoProgress, std::move(progress).error());
  if (run.timed_out || run.failed())
    if (auto whole = run.reproduced(cassette.turns.size()); !whole)
      return failed(run.timed_out ? Code::NotReproduced : Code::AgentFailed, std::move(whole).error());

  // 9. The MCP lanes.
  std::map<std::string, harness::McpServerTrace> lanes;
  if (*context) {
    auto collected = (*context)->collect_record(spec.mcp);
    if (!collected) return failed(Code::McpSetup, std::move(collected).error());
    lanes = std::move(*collected);
  }

  // 10, 11. Assertions and the delivery windows.
  if (auto checked = check_assertions(p, cassette); !checked) return fail(std::move(checked).error());
  if (auto checked = check_delivery_assertions(p.deliveries, driven->windows, cassette.turns); !checked)
    return fail(std::move(checked).error());
  // The windows were checked just above; stamping refuses nothing else.
  if (auto stamped = stamp_deliveries(cassette, delivery_prompts(p), driven->windows); !stamped)
    return failed(Code::DeliveryWindowInvalid, std::move(stamped).error());

  // 12-17. Containment, egress, side effects, secret leaks.
  const harness::Containment planned_containment = containment(spec);
  if (auto warning = egress_warning(p, planned_containment)) print_warning(*warning, secrets);
  report_fs(run, secrets);
  // Set before the egress verdict so that an outcome that fails there already carries the run's
  // own containment report, if it has one.
  outcome.containment = achieved_tier(run, planned_containment);
  auto egress = check_egress(p, run, planned_containment);
  if (!egress) return fail(std::move(egress).error());
  auto effects = check_side_effects(p, run, workspace());
  if (!effects) return fail(std::move(effects).error());
  if (auto leaks = check_secret_leak(p.leaks, cassette, lanes, *effects, secrets); !leaks)
    return fail(std::move(leaks).error());

  // 18. The trace, whole or not at all; what the agent sent the model is
  // stored with the run's secrets masked (the leak check above read it as
  // sent).
  harness::mask_requests(secrets, cassette);
  // The lanes are masked before the move below, since the trace takes them over as they are.
  harness::mcp::mask_lanes(secrets, lanes);
  harness::AgentTrace trace;
  trace.mocks = p.mocks;
  trace.cassette = std::move(cassette);
  trace.mcp = std::move(lanes);
  trace.egress = std::move(*egress);
  trace.side_effects = std::move(*effects);
  if (auto written = harness::write_agent_trace(trace_path, trace); !written)
    return failed(Code::TraceWrite, std::move(written).error());
  return outcome;
}

}  // namespace vs::agentflow
