// Multi-surface flows: the `apps:` entries (one SurfaceSpec per named
// surface), the rules that decide between `app:` and `apps:` and govern the
// `in:` blocks, and the single-surface flow one surface would run.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "flow/agent.h"
#include "flow/app.h"
#include "trace/setup.h"

namespace vs::flow {

struct FlowSpec;
struct FlowStep;
struct SpecError;

// One entry of `apps:`. Refuses undeclared keys.
struct SurfaceSpec {
  AppSpec app;
  std::optional<std::string> url;
  std::optional<std::string> connection;
  std::optional<LoginSpec> login;
  std::optional<trace::BrowserSetup> browser;
  std::optional<WindowSpec> window;
  std::optional<AgentSpec> agent;
  std::vector<ToolMock> tools;
  std::vector<McpServerSpec> mcp;
  bool strict = false;
  bool operator==(const SurfaceSpec&) const = default;
};

// The surfaces of a flow by name, in byte order of the name; every rule that
// goes over the surfaces goes in this order.
using Surfaces = std::map<std::string, SurfaceSpec>;

// The surface name of the first `in:` block in one step: the step itself, or
// (for `repeat:` and `when:`) the first found in its body, to any depth. The
// body of an `in:` block is not searched.
std::optional<std::string> find_in_block(const FlowStep& step);

// The surface rules, run right after the empty-steps rule: `app:` against
// `apps:`, each surface's name and entry, where `in:` blocks may and must
// stand, and the top-level keys a multi-surface flow may not carry. Its own
// failures are SpecError's apps kind ("invalid apps: {}"); agent-rule
// failures of a surface or block pass through with their own kind.
Result<void, SpecError> validate_surfaces(const FlowSpec& flow);

// The single-surface flow that surface `name` of a multi-surface flow runs
// around `steps`: the surface's app, url, connection, login, browser,
// window, agent, tools, mcp and strict; no apps; no exports; the flow's own
// name, redact, session, skip_unless_env, mock and control. Runs no check.
// An undeclared name fails with "Unknown surface {}" (apps kind).
Result<FlowSpec, SpecError> surface_flow(const FlowSpec& flow, std::string_view name,
                                         std::vector<FlowStep> steps);

}  // namespace vs::flow
