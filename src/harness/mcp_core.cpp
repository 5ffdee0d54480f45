/*
 * Decides whether a replayed MCP request is the recorded one and builds the JSON-RPC messages sent
 * in answer. `CallMatcher::take` walks the recorded calls from the earliest untaken one, asks
 * `may_take` whether the order allows a call and `match_call` whether its content fits;
 * `match_call` leaves the deep comparison to `json_diff_path`. In both comparisons an empty
 * optional means a match, and a text says what differs and becomes the divergence detail. Once
 * constructed, the matcher changes only when `take` succeeds, so a diverging request leaves it as
 * it was.
 */
#include "harness/mcp_core.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "codec/codec.h"
#include "harness/cassette.h"
#include "harness/mcp_describe.h"

VS_CODEC_INSTANTIATE(vs::harness::mcp::McpCall);
VS_CODEC_INSTANTIATE(vs::harness::mcp::McpServerEvent);
VS_CODEC_INSTANTIATE(vs::harness::mcp::McpDivergence);

namespace vs::harness::mcp {

namespace {

const json::Value* member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.get(key) : nullptr;
}

// A member that is not a string reads as absent, so `match_call` treats a numeric tool name like
// no name at all.
std::optional<std::string> string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}

std::string backticked_or_absent(const std::optional<std::string>& name) {
  return name ? "`" + *name + "`" : std::string("absent");
}

}  // namespace

std::optional<std::string> match_call(const McpCall& recorded, std::string_view method,
                                      const std::optional<json::Value>& params) {
  if (method != recorded.method)
    return fmt("method changed: recorded `{}`, replayed `{}`", {recorded.method, std::string(method)});
  // Absent `params` become null, the form `McpCall` stores, so a request without params equals a
  // recording without them.
  const json::Value replayed = params.value_or(json::Value());
  // `protocolVersion` alone decides; whatever else the params hold may differ and the call still
  // matches.
  if (method == "initialize") {
    const json::Value* a = member(recorded.params, "protocolVersion");
    const json::Value* b = member(replayed, "protocolVersion");
    if ((a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && json::equal(*a, *b))) return std::nullopt;
    auto opt = [](const json::Value* v) { return v ? std::optional<json::Value>(*v) : std::nullopt; };
    return fmt("initialize protocolVersion changed: recorded {}, replayed {}", {show(opt(a)), show(opt(b))});
  }
  if (method == "tools/call") {
    auto a = string_member(recorded.params, "name");
    auto b = string_member(replayed, "name");
    if (a != b)
      return fmt("tools/call name changed: recorded {}, replayed {}", {backticked_or_absent(a), backticked_or_absent(b)});
    // Params other than `name` and `arguments` are not compared. Missing arguments count as null,
    // so leaving them out matches an explicit null but not `{}`.
    const json::Value* ra = member(recorded.params, "arguments");
    const json::Value* pa = member(replayed, "arguments");
    return json_diff_path(ra ? *ra : json::Value(), pa ? *pa : json::Value(), "arguments");
  }
  return json_diff_path(recorded.params, replayed, "params");
}

std::optional<std::string> json_diff_path(const json::Value& recorded, const json::Value& replayed,
                                          const std::string& path) {
  if (json::equal(recorded, replayed)) return std::nullopt;
  if (recorded.is_array() && replayed.is_array()) {
    const auto& a = recorded.as_array();
    const auto& b = replayed.as_array();
    // Checked before the elements, which keeps `b[i]` in range; an insertion is thus reported as a
    // length change, not as the first shifted element.
    if (a.size() != b.size())
      return fmt("{} length changed: recorded {}, replayed {}", {path, std::to_string(a.size()), std::to_string(b.size())});
    for (size_t i = 0; i < a.size(); ++i)
      if (auto d = json_diff_path(a[i], b[i], fmt("{}[{}]", {path, std::to_string(i)}))) return d;
    return std::nullopt;
  }
  if (recorded.is_object() && replayed.is_object()) {
    const auto& a = recorded.as_object();
    const auto& b = replayed.as_object();
    // The sorted union of both key sets fixes which difference comes first: {"a":1,"c":2} against
    // {"a":1,"b":3,"c":4} under `params` reports `params.b` as added and never reaches `c`.
    std::set<std::string> keys;
    for (const auto& [k, _] : a) keys.insert(k);
    for (const auto& [k, _] : b) keys.insert(k);
    for (const auto& k : keys) {
      auto ia = a.find(k);
      auto ib = b.find(k);
      if (ia != a.end() && ib != b.end()) {
        if (auto d = json_diff_path(ia->second, ib->second, path + "." + k)) return d;
      } else if (ia != a.end()) {
        return fmt("{}.{} missing: recorded present, replayed absent", {path, k});
      } else {
        return fmt("{}.{} added: recorded absent, replayed present", {path, k});
      }
    }
    return std::nullopt;
  }
  // Long values that differ late show where they differ.
  const auto [was, is] = excerpts(json::write(recorded), json::write(replayed));
  return fmt("{} changed: recorded {}, replayed {}", {path, was, is});
}

CallMatcher::CallMatcher(const std::vector<McpCall>& calls)
    : calls_(calls), overlaps_(calls.size()), taken_(calls.size(), false) {
  for (size_t i = 0; i < calls.size(); ++i) {
    // Only earlier calls count: a later one waits for this one by its own list.
    for (uint64_t k : calls[i].overlaps)
      if (k < i) overlaps_[i].push_back(k);
    // `may_take` bisects this list and compares its size with a count of distinct calls, so it
    // must be sorted and free of duplicates: for call 2, a recorded {1, 0, 1, 5} becomes {0, 1}.
    std::sort(overlaps_[i].begin(), overlaps_[i].end());
    overlaps_[i].erase(std::unique(overlaps_[i].begin(), overlaps_[i].end()), overlaps_[i].end());
    widest_ = std::max(widest_, overlaps_[i].size());
  }
}

// Every call before `j` not yet taken was in flight beside it.
bool CallMatcher::may_take(size_t j, size_t untaken_before) const {
  // The earliest untaken call may always be taken, which is how a lane without overlaps replays in
  // order.
  if (untaken_before == 0) return true;
  const auto& beside = overlaps_[j];
  // Entries are distinct and below `j`, so a list shorter than the number of untaken calls cannot
  // cover them all.
  if (beside.size() < untaken_before) return false;
  for (size_t k = first_; k < j; ++k)
    if (!taken_[k] && !std::binary_search(beside.begin(), beside.end(), k)) return false;
  return true;
}

Result<uint64_t, McpDivergence> CallMatcher::take(std::string_view method, const std::optional<json::Value>& params) {
  if (first_ >= calls_.size())
    return err(McpDivergence{calls_.size(), fmt("the agent made more MCP calls than the recording has ({} recorded)",
                                                {std::to_string(calls_.size())})});
  std::optional<std::string> first_detail;
  // Say calls 0, 1 and 2 have overlaps {}, {0} and {}, so `widest_` is 1. A request matching call
  // 1 takes it while `first_` stays 0; the next request can then take only call 0, after which
  // `first_` moves to 2.
  size_t untaken_before = 0;
  // A call with more calls still untaken before it than any call overlapped
  // cannot be taken, nor can any after it.
  for (size_t j = first_; j < calls_.size() && untaken_before <= widest_; ++j) {
    if (taken_[j]) continue;
    if (may_take(j, untaken_before)) {
      auto mismatch = match_call(calls_[j], method, params);
      if (!mismatch) {
        taken_[j] = true;
        ++served_;
        while (first_ < taken_.size() && taken_[first_]) ++first_;
        return static_cast<uint64_t>(j);
      }
      // The loop starts at `first_`, which is untaken and may always be taken, so the detail kept
      // is that call's and agrees with the index returned below.
      if (!first_detail) first_detail = std::move(mismatch);
    }
    ++untaken_before;
  }
  return err(McpDivergence{first_, first_detail.value_or("")});
}

bool CallMatcher::matches_untaken(std::string_view method, const std::optional<json::Value>& params) const {
  // Neither `may_take` nor the `widest_` cutoff applies here, so a request that matches nothing is
  // compared with each untaken call.
  for (size_t j = first_; j < calls_.size(); ++j)
    if (!taken_[j] && !match_call(calls_[j], method, params)) return true;
  return false;
}

json::Value result_envelope(const json::Value& id, const json::Value& result) {
  json::Object o;
  o["id"] = id;
  o["jsonrpc"] = "2.0";
  o["result"] = result;
  return json::Value(std::move(o));
}

McpCall call_answered(std::string method, json::Value params, const json::Value& response) {
  McpCall c{std::move(method), std::move(params), json::Value(), std::nullopt};
  const json::Value* result = member(response, "result");
  const json::Value* error = member(response, "error");
  // A response holding both members keeps only its `result`, and an `error` of null counts as
  // none.
  if (result != nullptr)
    c.result = *result;
  else if (error != nullptr && !error->is_null())
    c.error = *error;
  return c;
}

json::Value answer_envelope(const json::Value& id, const McpCall& call) {
  if (!call.error) return result_envelope(id, call.result);
  json::Object o;
  o["error"] = *call.error;
  o["id"] = id;
  o["jsonrpc"] = "2.0";
  return json::Value(std::move(o));
}

json::Value error_envelope(const json::Value& id, std::string_view message) {
  json::Object error;
  error["code"] = json::Value::i64(kStandInErrorCode);
  error["message"] = message;
  json::Object o;
  o["error"] = json::Value(std::move(error));
  o["id"] = id;
  o["jsonrpc"] = "2.0";
  return json::Value(std::move(o));
}

json::Value notification_envelope(std::string_view method, const json::Value& params) {
  json::Object o;
  o["jsonrpc"] = "2.0";
  o["method"] = method;
  if (!params.is_null()) o["params"] = params;
  return json::Value(std::move(o));
}

std::vector<json::Value> batch_refusals(const json::Value& batch, std::string_view unit) {
  const std::string text = fmt(kBatchRefusal, {std::string(unit)});
  std::vector<json::Value> out;
  // A member counts as a request when it has an `id`, whatever its value:
  // [{"id":7},{"method":"x"},3] yields one error, for id 7. An empty array or one of notifications
  // alone gets the single error with a null id.
  if (batch.is_array())
    for (const json::Value& m : batch.as_array())
      if (const json::Value* id = member(m, "id")) out.push_back(error_envelope(*id, text));
  if (out.empty()) out.push_back(error_envelope(json::Value(), text));
  return out;
}

namespace {

// A whole tool result: an object holding `content` (an array) and/or
// `structuredContent` (an object), optionally `isError` (a boolean) and
// `_meta` (an object), and nothing else. A value that merely has a member
// named `content` (a document, say) is none.
bool is_tool_result(const json::Value& v) {
  if (!v.is_object()) return false;
  // `isError` and `_meta` are allowed but not enough alone: {} and {"isError":true} return false,
  // and `mock_tool_result` then wraps them as text.
  bool holds = false;
  for (const auto& [key, member] : v.as_object()) {
    if (key == "content" && member.is_array()) {
      holds = true;
    } else if (key == "structuredContent" && member.is_object()) {
      holds = true;
    } else if (key == "isError" && member.is_bool()) {
    } else if (key == "_meta" && member.is_object()) {
    } else {
      return false;
    }
  }
  return holds;
}

}  // namespace

json::Value mock_tool_result(const json::Value& mock) {
  // A mock written as the tool's own result (with the structured content a
  // tool with an output schema must return) is answered as it is.
  if (is_tool_result(mock)) return mock;
  json::Object item;
  // A string goes in without JSON quotes, so the mock "ok" gives the text ok, while 42 is written
  // as JSON.
  item["text"] = mock.is_string() ? mock.as_string() : json::write(mock);
  item["type"] = "text";
  json::Object o;
  o["content"] = json::Value(json::Array{json::Value(std::move(item))});
  o["isError"] = false;
  return json::Value(std::move(o));
}

std::string show(const std::optional<json::Value>& v) { return v ? json::write(*v) : std::string("absent"); }

// These wrappers let callers encode and decode the records through mcp_core.h alone, without
// including the heavy mcp_describe.h.
std::string to_json(const McpCall& c) { return codec::to_json(c); }
std::string to_json(const McpServerEvent& e) { return codec::to_json(e); }
std::string to_json(const McpDivergence& d) { return codec::to_json(d); }
Result<McpCall, std::string> call_from_json(std::string_view text) { return codec::from_json_text<McpCall>(text); }
Result<McpServerEvent, std::string> event_from_json(std::string_view text) {
  return codec::from_json_text<McpServerEvent>(text);
}
Result<McpDivergence, std::string> divergence_from_json(std::string_view text) {
  return codec::from_json_text<McpDivergence>(text);
}
json::Value to_value(const McpCall& c) { return codec::to_value(c); }
json::Value to_value(const McpServerEvent& e) { return codec::to_value(e); }

Result<void, std::string> check_server_name(std::string_view name) {
  if (name.empty()) return err(std::string("the MCP server name is empty"));
  // The explicit length 3 keeps the NUL in the searched set; a view built from the bare literal
  // would end before it. The leading-dot rule also refuses `.` and `..`.
  if (name.front() == '.' || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return err(fmt("the MCP server name `{}` cannot be used as a file name (no \"/\", \"\\\", NUL or leading \".\")",
                   {std::string(name)}));
  return {};
}

}  // namespace vs::harness::mcp
