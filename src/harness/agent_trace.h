// The agent trace: one pretty-printed JSON document that holds everything
// the replay of an agent flow needs: the recorded conversation (cassette),
// the model-boundary tool mocks in force, one lane per MCP server, and the
// egress and side-effect lanes.
//
// Written by a recording that passed every check, once, at the end; read by
// replay. The file holds whole conversations, so it is created with mode
// 0600, and it replaces an earlier trace through a temporary file renamed
// into place (a failed write leaves the old trace untouched).
//
// Reading refuses a document without `app` or `cassette`, a repeated record
// key, and anything but white space after the document:
// "{path} is not an agent trace: {reader text} at line L column C".
//
// Threads: plain values; the file functions block on the file system.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "codec/json.h"
#include "harness/cassette.h"
#include "harness/egress.h"
#include "harness/side_effect.h"

namespace vs::harness {

// One MCP server's lane. Calls and events are kept as the stand-ins
// recorded them.
struct McpServerTrace {
  std::map<std::string, json::Value> mocks;
  std::vector<json::Value> calls;
  std::vector<json::Value> events;
  bool operator==(const McpServerTrace&) const = default;
};

struct EgressTrace {
  std::string containment;  // the containment tag
  std::vector<std::string> allowed;  // the flow's entries as written
  std::vector<EgressEvent> blocked;
  bool operator==(const EgressTrace&) const = default;
};

struct SideEffectsTrace {
  std::string observation;
  std::vector<SideEffect> effects;
  std::vector<std::string> faults;
  bool operator==(const SideEffectsTrace&) const = default;
};

struct AgentTrace {
  std::string app = "agent";
  std::map<std::string, json::Value> mocks;  // written also when empty
  Cassette cassette;
  std::map<std::string, McpServerTrace> mcp;
  std::optional<EgressTrace> egress;
  std::optional<SideEffectsTrace> side_effects;
  bool operator==(const AgentTrace&) const = default;
};

// The pretty JSON text (no final newline).
std::string to_pretty_json(const AgentTrace& t);
// Reads a document; errors are the reader's text with its position.
Result<AgentTrace, std::string> agent_trace_from_json(std::string_view text);

// Failures: "writing {path}: {os error}".
Result<void, std::string> write_agent_trace(const std::string& path, const AgentTrace& t);
// Failures: "reading {path}: {os error}", "{path} is not an agent trace: {}".
Result<AgentTrace, std::string> read_agent_trace(const std::string& path);

}  // namespace vs::harness
