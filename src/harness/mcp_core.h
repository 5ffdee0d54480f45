// The records both MCP stand-ins share: one agent call with its answer, one
// notification the server sent on its own, and where a replay left the
// recording; the matching of a replayed call against the recorded one with
// its divergence texts, and the JSON-RPC messages the stand-ins write
// themselves.
//
// Records are written as compact JSON, members in the order of their
// description; free values (params, results, ids) keep their object members
// in ascending byte order. Readers take a whole text, ignore unknown members,
// refuse repeated ones and anything but white space after the value; their
// errors end in " at line L column C".
//
// Threads: plain values and pure functions; nothing here fails except the
// readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "codec/json.h"

namespace vs::harness::mcp {

// One JSON-RPC request of the agent and its answer: the result, or the
// JSON-RPC error the server answered with (the result then null).
//
// `overlaps` lists the earlier calls of the lane (their positions in it,
// ascending) that were still in flight when this one reached the stand-in:
// their answers had not yet been handed to the agent (mcp_flight.h). An
// agent that sent them together may send them in another order next time.
// Left out when empty, as in lanes recorded before it was kept and in those
// of an agent that waited for each answer, whose calls then replay strictly
// in order.
struct McpCall {
  std::string method;
  json::Value params;  // null when the request had none
  json::Value result;
  std::optional<json::Value> error;  // the response's `error` member; left out when absent
  std::vector<uint64_t> overlaps = {};
  bool operator==(const McpCall&) const = default;
};

// The call a server's response to a request answers: its `result`, or,
// for a response without one, its `error` (result null). A response with
// neither, or one that is no object, gives result null.
McpCall call_answered(std::string method, json::Value params, const json::Value& response);

// One message the server sent on its own. A message sent while a call was
// in progress belongs to that call (`during`, its index among the calls): a
// replay writes it once the agent has made that call and before its answer,
// as the agent saw it while recording (a progress notification arriving
// after the answer names a token its client has already forgotten). Any
// other message goes out once `after` calls were answered; so do those of
// lanes recorded without `during`.
struct McpServerEvent {
  uint64_t after = 0;
  std::string method;
  json::Value params;  // null when the message had none
  std::optional<json::Value> id;      // carried through, never filled here
  std::optional<json::Value> answer;  // carried through, never filled here
  std::optional<uint64_t> during = std::nullopt;
  bool operator==(const McpServerEvent&) const = default;
};

// Where a replay stopped following the recording: the recorded call the
// request was held against (the number of recorded calls when there were
// more calls than recorded) and why.
struct McpDivergence {
  uint64_t index = 0;
  std::string detail;
  bool operator==(const McpDivergence&) const = default;
};

// The JSON-RPC error code of every error a stand-in answers with.
inline constexpr int64_t kStandInErrorCode = -32000;

// The refusal both stand-ins record when the real server sends a request of
// its own ({} is its method): a recording cannot hold such an exchange.
// docs/agent-testing.md says what it means for a flow.
inline constexpr std::string_view kServerInitiatedRefusal =
    "the real MCP server sent a server-initiated request (`{}`) mid-response; recording server-initiated traffic "
    "is v3.4";

// Holds the agent's request (params absent when the request had no `params`
// member) against the recorded call: nothing when it matches, else the
// divergence detail.
std::optional<std::string> match_call(const McpCall& recorded, std::string_view method,
                                      const std::optional<json::Value>& params);

// Which recorded call each live request of a replay is. Calls that were
// made one after another are held in their recorded order; calls that were
// in flight together (`overlaps`) are matched by their content instead, in
// whatever order they come: a request may take any recorded call not yet
// taken whose earlier calls are all taken, save those it overlapped. Only
// when none of those matches does the replay diverge, with the detail of
// the earliest call not yet taken. A lane recorded without `overlaps`
// replays strictly in order.
//
// Threads: not thread-safe; the stand-in holds it under its own lock.
// `calls` is not owned and must outlive the matcher.
class CallMatcher {
 public:
  explicit CallMatcher(const std::vector<McpCall>& calls);
  // The position of the recorded call this request is (taken from now on),
  // or where and why the replay left the recording: the earliest call not
  // yet taken, or the number of recorded calls when all were taken.
  Result<uint64_t, McpDivergence> take(std::string_view method, const std::optional<json::Value>& params);
  // Whether a recorded call not yet taken asks what this request asks,
  // whether or not the request may take it now. Nothing is taken.
  bool matches_untaken(std::string_view method, const std::optional<json::Value>& params) const;
  uint64_t served() const { return served_; }

 private:
  bool may_take(size_t j, size_t untaken_before) const;
  const std::vector<McpCall>& calls_;
  std::vector<std::vector<uint64_t>> overlaps_;  // each call's, sorted
  std::vector<bool> taken_;
  size_t first_ = 0;    // the earliest call not yet taken
  size_t widest_ = 0;   // the most calls any call overlapped
  uint64_t served_ = 0;
};

// The first difference between two values, described from `path` down.
std::optional<std::string> json_diff_path(const json::Value& recorded, const json::Value& replayed,
                                          const std::string& path);

json::Value result_envelope(const json::Value& id, const json::Value& result);
// The answer a stand-in writes for a recorded call, in record and replay
// alike: the recorded error when there is one, else the result.
json::Value answer_envelope(const json::Value& id, const McpCall& call);
json::Value error_envelope(const json::Value& id, std::string_view message);
// A notification; `params` null leaves the member out, as JSON-RPC allows
// only an object or an array there and clients refuse a null.
json::Value notification_envelope(std::string_view method, const json::Value& params);
// Every request of a JSON-RPC batch (a top-level array) is answered with
// this error, the batch itself with one of id null when it holds none:
// stand-ins record one message at a time ({} names the unit: "line",
// "POST").
inline constexpr std::string_view kBatchRefusal =
    "JSON-RPC batch requests (a top-level array) are not recorded in v3.2; send one request per {}";
// The answers to a batch: one error per member that is a request, or one
// of id null when none is.
std::vector<json::Value> batch_refusals(const json::Value& batch, std::string_view unit);
// The `tools/call` result for a mocked tool: a mock that is itself a whole
// tool result (an object of `content` (array) and/or `structuredContent`
// (object), optionally `isError` and `_meta`, nothing else) as it is; any
// other value as one text item (a string as its text, else its compact
// JSON), `isError` false.
json::Value mock_tool_result(const json::Value& mock);

// Compact JSON, or "absent".
std::string show(const std::optional<json::Value>& v);

std::string to_json(const McpCall& c);
std::string to_json(const McpServerEvent& e);
std::string to_json(const McpDivergence& d);
Result<McpCall, std::string> call_from_json(std::string_view text);
Result<McpServerEvent, std::string> event_from_json(std::string_view text);
Result<McpDivergence, std::string> divergence_from_json(std::string_view text);
// The generic form the agent trace keeps per server.
json::Value to_value(const McpCall& c);
json::Value to_value(const McpServerEvent& e);

// An MCP server name is used as a file name and in a command line: not
// empty, no "/", "\" or NUL, not starting with ".". The refusal names it.
Result<void, std::string> check_server_name(std::string_view name);

}  // namespace vs::harness::mcp
