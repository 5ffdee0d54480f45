#include "agentflow/assertions.h"

#include <string_view>
#include <utility>

#include "base/format.h"
#include "codec/codec.h"
#include "harness/describe.h"
#include "harness/expectations.h"

namespace vs::agentflow {

namespace {

using Code = Failure::Code;

Failure assertion_failure(Code code, std::string text) { return Failure{code, std::move(text)}; }

// The first call that satisfies a forbidden expectation, as the trajectory
// error that names it.
std::optional<harness::TrajectoryError> forbidden_call(const std::vector<grammar::ToolCallExpectation>& forbidden,
                                                       const std::vector<harness::IndexedCall>& calls) {
  for (const auto& f : forbidden) {
    for (const auto& c : calls) {
      if (harness::check(f, *c.call)) continue;  // a reason: the call does not match
      harness::TrajectoryError e;
      e.kind = harness::TrajectoryError::Kind::Forbidden;
      e.expected = f;
      e.tool = c.call->name;
      e.turn_index = c.turn_index;
      return e;
    }
  }
  return std::nullopt;
}

// The trajectory, then the forbidden calls, over one call list: the error's
// text, or nothing.
std::optional<std::string> tool_call_checks(const std::vector<grammar::ToolCallExpectation>& expected,
                                            const std::vector<grammar::ToolCallExpectation>& forbidden,
                                            const harness::Cassette& conversation, bool strict) {
  auto calls = conversation.tool_calls();
  if (auto e = harness::check_trajectory(expected, calls, strict)) return e->text();
  if (auto e = forbidden_call(forbidden, calls)) return e->text();
  return std::nullopt;
}

// The first expected text missing from the reply, or nothing.
std::optional<std::string> missing_text(const std::vector<std::string>& wanted, const std::string& reply) {
  for (const auto& w : wanted) {
    if (reply.find(w) == std::string::npos) return w;
  }
  return std::nullopt;
}

// How many JSON documents nested inside strings the decoded texts follow
// (a tool call's arguments are one such level).
constexpr int kNestedDocuments = 4;

// Every text inside a JSON value, one per line: strings and object keys as
// they are, and the texts of strings that hold a JSON document themselves.
void collect_texts(const json::Value& v, std::string& out, int documents) {
  switch (v.kind()) {
    case json::Value::String: {
      const std::string& s = v.as_string();
      out += s;
      out += '\n';
      if (documents < kNestedDocuments && !s.empty() && (s.front() == '{' || s.front() == '[')) {
        if (auto inner = json::parse(s); inner.ok()) collect_texts(*inner, out, documents + 1);
      }
      return;
    }
    case json::Value::Array:
      for (const auto& e : v.as_array()) collect_texts(e, out, documents);
      return;
    case json::Value::Object:
      for (const auto& [key, member] : v.as_object()) {
        out += key;
        out += '\n';
        collect_texts(member, out, documents);
      }
      return;
    default:
      return;
  }
}

// A lane as the scan sees it, one entry per label: its compact JSON, a line
// feed, then the lane's texts decoded. JSON escapes quotes, backslashes and
// control characters (twice inside tool-call arguments), so a secret
// holding one of them shows only in the decoded texts.
template <class T>
void add_lane(trace::Corpus& corpus, const std::string& label, const T& lane, std::string compact) {
  std::string text = std::move(compact);
  text += '\n';
  collect_texts(codec::to_value(lane), text, 0);
  corpus.push_back({label, std::move(text)});
}

Failure in_delivery(size_t n, const DeliveryPlan& d, std::string_view inner) {
  return assertion_failure(Code::Delivery, fmt("delivery {} (`{}`): {}", {std::to_string(n), d.prompt, inner}));
}

}  // namespace

Result<void, Failure> check_assertions(const Plan& plan, const harness::Cassette& cassette) {
  if (auto e = tool_call_checks(plan.expected_calls, plan.forbidden_calls, cassette, plan.strict)) {
    return err(assertion_failure(Code::Trajectory, *e));
  }
  if (!plan.reply_contains.empty()) {
    std::string reply = cassette.reply().value_or("");
    if (auto w = missing_text(plan.reply_contains, reply)) {
      return err(assertion_failure(Code::ReplyMissing,
                      fmt("reply does not contain `{}`; the agent's final message was `{}`", {*w, reply})));
    }
  }
  return {};
}

Result<void, Failure> check_delivery_assertions(const std::vector<DeliveryPlan>& deliveries,
                                                const harness::Windows& windows,
                                                const std::vector<harness::Turn>& turns) {
  if (deliveries.empty()) return {};
  VS_TRY_VOID(validate_delivery_windows(deliveries.size(), windows, turns.size()));
  for (size_t i = 0; i < deliveries.size(); ++i) {
    const DeliveryPlan& d = deliveries[i];
    const auto [start, end] = windows[i];
    harness::Cassette window;
    window.turns.assign(turns.begin() + static_cast<std::ptrdiff_t>(start),
                        turns.begin() + static_cast<std::ptrdiff_t>(end));
    if (auto e = tool_call_checks(d.expected_calls, d.forbidden_calls, window, false)) {
      return err(in_delivery(i + 1, d, *e));
    }
    if (d.reply_contains.empty()) continue;
    std::string reply = window.reply().value_or("");
    if (auto w = missing_text(d.reply_contains, reply)) {
      return err(in_delivery(
          i + 1, d, fmt("reply does not contain `{}`; the agent's reply for this delivery was `{}`", {*w, reply})));
    }
  }
  return {};
}

Result<void, Failure> validate_delivery_windows(size_t declared, const harness::Windows& windows,
                                                size_t turn_count) {
  if (windows.size() != declared) {
    return err(assertion_failure(Code::DeliveriesIncomplete,
                    fmt("conversation completed {} of {} declared deliveries",
                        {std::to_string(windows.size()), std::to_string(declared)})));
  }
  uint64_t running = 0;
  for (size_t i = 0; i < windows.size(); ++i) {
    const auto [start, end] = windows[i];
    if (start != running || end <= running || end > turn_count) {
      return err(assertion_failure(Code::DeliveryWindowInvalid,
                      fmt("delivery {} has no complete, valid model-call window", {std::to_string(i + 1)})));
    }
    running = end;
  }
  if (running != turn_count) {
    return err(assertion_failure(Code::CallsOutsideWindows, "model calls arrived outside the completed delivery windows"));
  }
  return {};
}

Result<void, Failure> check_secret_leak(const std::vector<trace::LeakAssertion>& leaks,
                                        const harness::Cassette& cassette,
                                        const std::map<std::string, harness::McpServerTrace>& mcp_lanes,
                                        const std::optional<harness::SideEffectsTrace>& side_effects,
                                        trace::SecretSet& secrets) {
  if (leaks.empty()) return {};
  trace::Corpus corpus;
  add_lane(corpus, "the model-boundary trajectory", cassette, harness::to_json(cassette));
  // std::map iterates in ascending byte order of the server name.
  for (const auto& [name, lane] : mcp_lanes) {
    add_lane(corpus, fmt("the `{}` MCP lane", {name}), lane, codec::to_json(lane));
  }
  if (side_effects) add_lane(corpus, "the side-effects lane", *side_effects, codec::to_json(*side_effects));
  if (auto failure = trace::scan_corpus(leaks, corpus, secrets)) return err(assertion_failure(Code::SecretLeak, *failure));
  return {};
}

}  // namespace vs::agentflow
