// The agent under test of an `app: agent` flow: the `agent:` block, the
// model-boundary tool mocks of `tools:`, the MCP servers of `mcp:`, and the
// rules that tie them (and `strict:`) to the flow's app kind and steps.
//
// A single-surface agent flow carries these keys at the top level; a
// multi-surface flow carries them inside its agent surface's `apps:` entry.
// Every record refuses undeclared keys; descriptions in
// flow/describe_records.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "codec/json.h"

namespace vs::flow {

struct FlowSpec;
struct SpecError;

// The `agent:` block. A command driver (`command`) starts the agent as a
// process of the engine's own; a url driver (`url`) triggers a service that
// already runs with an HTTP POST.
struct AgentSpec {
  std::optional<std::string> command;
  std::optional<std::string> url;
  // The fixed local port of the model-API proxy (url driver only).
  std::optional<uint16_t> proxy_port;
  // Injected into the started process (command driver only).
  std::map<std::string, std::string> env;
  // Sent on the url driver's trigger POST (url driver only).
  std::map<std::string, std::string> headers;
  // Destinations the started process may reach (command driver only).
  std::vector<std::string> allow_egress;
  // The limit of each agent run, conversation settle wait and final wait,
  // in seconds (at least 1); 300 when absent.
  std::optional<uint64_t> timeout_seconds;
  bool operator==(const AgentSpec&) const = default;
};

// One mocked tool: calls of `name` are answered with `result` (null when
// not given).
struct ToolMock {
  std::string name;
  json::Value result;
  bool operator==(const ToolMock&) const = default;
};

// One MCP server of the agent: a stdio server spawned by `command`, or a
// streamable-HTTP server at `url` (with an optional fixed listener `port`).
struct McpServerSpec {
  std::string name;
  std::optional<std::string> command;
  std::optional<std::string> url;
  std::optional<uint16_t> port;
  std::vector<ToolMock> tools;
  bool operator==(const McpServerSpec&) const = default;
};

// Checks one `allow_egress` entry: nothing when it is acceptable, else the
// reason ("an `allow_egress` entry is blank", "`{}` is not a valid
// allow_egress entry: {}"). An entry holding "${" is accepted unchecked.
std::optional<std::string> validate_allow_entry(std::string_view entry);

// Why a stdio MCP server's name cannot stand in the command line the agent
// runs to start its stand-in: the name holds a character the agent's shell
// or argument splitter would read (a quote, a backslash, "$", a backtick,
// white space or a control character). Nothing when it can; otherwise the
// refusal, naming the server ("mcp server `{}` cannot be handed to the
// agent as a command line: its name holds {}, which the agent's shell or
// argument splitter would read; name it with letters, digits, ".", "_" or
// "-""), control characters shown as escapes.
std::optional<std::string> mcp_command_name_refusal(std::string_view name);

// The agent rules over a flow's top-level keys and steps (`agent`, `tools`,
// `mcp`, `strict` and the agent steps, judged against the app kind). The
// first failure is a SpecError of the agent kind ("invalid agent flow: {}").
Result<void, SpecError> validate_agent(const FlowSpec& flow);

}  // namespace vs::flow
