// The stdio MCP stand-in: the process an agent under test starts in place of
// a stdio MCP server (`vornstead mcp-stdio --server NAME`). It reads its
// context from VORNSTEAD_MCP_DIR (the directory holding "NAME.plan.json" and
// "NAME.out.json") and VORNSTEAD_MCP_MODE ("record" or "replay").
//
// Record: starts the real server from the plan's command (split into words,
// no shell) through `spawn_child` (base/spawn.h), so it and what it starts
// end with the stand-in, passes the agent's lines on byte for byte, answers mocked
// tools itself, and keeps the server's lane (calls in the agent's order,
// notifications in arrival order, a JSON-RPC error answer as that error) in
// the output file, rewritten whole after every recorded answer and once at
// the end. The agent gets each of the server's JSON-RPC messages in the
// stand-in's own compact form, the bytes a replay of the recording writes,
// so an agent that quotes what it received behaves the same in both modes;
// a line that is no JSON object goes on as it came. A notification that
// comes while a request waits is kept as that request's (the one whose
// progress token it names, else the earliest waiting), and an answer after
// notifications is written once the agent has read them (waiting at most a
// second), so it takes them in a read of their own. Server-initiated
// requests are relayed but make the recording fail. When the real server
// has exited, requests still waiting and those arriving later are answered
// with a JSON-RPC error and the recording fails.
// A recorded call lists the earlier requests whose answers had not yet been
// written to the agent when its line was read (mcp_flight.h); an agent that
// waits for each answer before its next request records none.
// Replay: no real server; answers each request from the plan's calls in
// order, save that calls recorded in flight together are matched by their
// content in whatever order they come (CallMatcher, mcp_core.h; a recorded
// error as that error), sends the recorded notifications
// at their places (a call's own between its request and its answer, the
// answer written once the agent has read them, as in record), and notes the
// first divergence; every request after it gets an error.
// Both modes answer a JSON-RPC batch (a line holding an array) with an
// error for each request in it and pass nothing on.
//
// The output file is written through "PATH.tmp" renamed into place; writes
// are serialised, and the last one is followed by the marker file
// "NAME.out.done" so a reader never takes an intermediate lane.
//
// Threads: replay runs on the caller's thread. Record adds one relay thread
// reading the real server, joined before run_record returns (when the
// stand-in gives up early it stops the relay, which notices within 50 ms);
// the two share the output (one whole line at a time), the pending
// requests, the calls, the events and the first error, each behind its own
// mutex, never two at once but for a lane flush, whose lock is taken before
// those of the calls and the events. Neither mode has a deadline: the agent
// owns the stand-in's lifetime and ends it by closing its input or with a
// signal (run_stand_in). A signal handler only sets a flag and writes to a
// pipe; the thread reading the agent wakes on it.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "codec/json.h"
#include "harness/mcp_core.h"

namespace vs::harness::mcp {

inline constexpr std::string_view kMcpDirVar = "VORNSTEAD_MCP_DIR";
inline constexpr std::string_view kMcpModeVar = "VORNSTEAD_MCP_MODE";

// The plan file the agent-flow side writes for each stdio server.
struct McpPlan {
  std::string mode;     // "record" or "replay"; the stand-in takes its mode from the environment
  std::string command;  // the real server's command line (record)
  std::map<std::string, json::Value> mocks;
  std::vector<McpCall> calls;
  std::vector<McpServerEvent> events;
  // The run's resolved secret values: a replay masks them ("<masked>") in
  // the agent's requests before it holds them against the recorded calls,
  // which were stored masked. Left out when empty.
  std::vector<std::string> secrets;
  bool operator==(const McpPlan&) const = default;
};

// The output file the stand-in leaves behind.
struct McpOut {
  std::vector<McpCall> calls;
  std::vector<McpServerEvent> events;
  std::optional<std::string> error;
  std::optional<uint64_t> served;
  std::optional<McpDivergence> divergence;
  bool operator==(const McpOut&) const = default;
};

std::string to_json(const McpPlan& p);
std::string to_json(const McpOut& o);
Result<McpPlan, std::string> plan_from_json(std::string_view text);
Result<McpOut, std::string> out_from_json(std::string_view text);

std::string plan_file_name(std::string_view server);  // "NAME.plan.json"
std::string out_file_name(std::string_view server);   // "NAME.out.json"
std::string done_file_name(std::string_view server);  // "NAME.out.done"

// The body of `mcp-stdio`: reads the environment and the plan and runs the
// mode on standard input and output. Failures are the command's error text;
// a replay divergence is not a failure. SIGTERM, SIGHUP and SIGINT (how
// client libraries close a stdio server) end the mode as the end of its
// input does, in record and in replay, so the output file is still
// written; in record the real server then gets a second to end on its
// closed input before it is ended.
Result<void, std::string> run_stand_in(std::string_view server);
// Installs that handling (once; run_stand_in does it after the plan was
// read): the modes then read the agent through a descriptor they can wake.
void handle_end_signals();
// Whether one of those signals ended the stand-in (its exit status is then
// 143).
bool ended_by_signal();

// The two modes over the given streams (standard input and output for the
// command). `out_path` is the output file.
Result<void, std::string> run_record(const McpPlan& plan, const std::string& out_path, std::FILE* in,
                                     std::FILE* out);
Result<void, std::string> run_replay(const McpPlan& plan, const std::string& out_path, std::FILE* in,
                                     std::FILE* out);

// Writes the output file through "PATH.tmp" and a rename. Failures:
// "writing {tmp}: {os error}", "renaming to {path}: {os error}".
Result<void, std::string> write_out_atomic(const std::string& path, const McpOut& out);

}  // namespace vs::harness::mcp
