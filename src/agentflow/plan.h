// The plan of an `app: agent` flow: what its loaded spec asks for, worked
// out before any process starts. How the agent is driven (a command the
// engine starts, or a service reached by URL), the environment it gets,
// the prompt and the conversation deliveries, every tool-call and reply
// expectation parsed, every `${NAME}` reference resolved, the egress
// allow-list resolved, and the flags the verdicts read.
//
// Planning is the only place where an agent flow is refused for its
// content: recording, replay and the interactive recorder call `plan`
// first and stop with its failure, having started nothing.
//
// Only top-level steps count: the bodies of `repeat`, `when` and `in:`
// blocks contribute nothing, and step kinds the plan does not name
// (plain, rules, out-of-band assertions) are ignored.
//
// Failures are `Failure` values: a code the caller branches on and the
// text shown to the user. The control verdict of a run record goes by the
// code (`Failure::capability`), never by the text.
//
// Threads: pure functions of their arguments, except that `plan` reads the
// process environment (through the engine's locked environment) to resolve
// references and the operating system's resolver for allow-list host
// names. Every value resolved joins the run's SecretSet.
//
// Ownership: the caller owns the Plan; it is read-only once built, except
// that the caller merges the MCP variables into `env`.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "codec/json.h"
#include "flow/spec.h"
#include "grammar/tool_calls.h"
#include "harness/egress.h"
#include "trace/leak_scan.h"

namespace vs::agentflow {

// Why an agent flow failed, at planning or in a verdict. The codes stand in
// one table (plan.cpp) with the class run records give them.
struct Failure {
  enum class Code : uint8_t {
    // Planning.
    NoAgentBlock,               // "an app: agent flow needs an agent: block"
    MissingSecret,              // "secret ${NAME} is not set in the environment"
    NoDriver,                   // neither agent.command nor agent.url
    UrlWithoutProxyPort,        // agent.url without agent.proxy_port
    BadAllowEntry,              // the allow set's refusal of an entry
    BadExpectation,             // "cannot read `{}`: {}. Expected ..."
    BadReplyAssert,             // "an agent flow's `assert:` only supports ..."
    ConversationWithPrompt,     // conversation plus top-level prompt steps
    InteractiveWithDeliveries,  // `conversation: interactive` plus deliveries
    ConversationUnprotected,    // conversation plus egress / side-effect checks
    // Egress verdict.
    EgressNotEnforced,  // assert_no_egress without enforced containment
    EgressFaults,       // containment could not adjudicate trapped syscalls
    UndeclaredEgress,   // blocked attempts under assert_no_egress
    // Side-effect verdict.
    SideEffectsNotObservable,  // assert_no_side_effect without observation
    SideEffectFaults,          // observation could not adjudicate
    SideEffectObserved,        // a forbidden side effect happened
    // Assertions.
    Trajectory,             // flow-wide tool-call expectation or forbidden call
    ReplyMissing,           // flow-wide `reply contains` not in the final reply
    Delivery,               // a delivery's own assertion ("delivery {} (`{}`): {}")
    DeliveriesIncomplete,   // fewer or more windows than declared deliveries
    DeliveryWindowInvalid,  // a window that does not tile the conversation
    CallsOutsideWindows,    // model calls after the last window
    SecretLeak,             // the secret-leak scan failed
    // The run itself (recording and replay).
    McpSetup,       // the MCP servers could not be started, wired or collected
    McpDiverged,    // the MCP traffic differs from the recorded lanes
    NoUpstream,     // no real model named to record against
    ProxyStart,     // "starting the record proxy: {}" / "starting the replay proxy: {}"
    AgentRun,       // the agent could not be run or driven to the end
    NoProgress,     // the upstream failed or no model call reached the proxy
    NotReproduced,  // the run did not reproduce the recorded conversation
    AgentFailed,    // the agent exited with a failure status or was ended by a signal
    TraceRead,      // the stored agent trace could not be read
    TraceWrite,     // the agent trace could not be written
  };
  Code code = Code::NoAgentBlock;
  std::string text;

  // Whether run records count this failure as a capability error (the
  // system cannot certify the check) rather than an ordinary failure.
  bool capability() const { return is_capability(code); }
  static bool is_capability(Code code);
  bool operator==(const Failure&) const = default;
};

// One delivery of a scripted conversation, planned.
struct DeliveryPlan {
  std::string prompt;  // the `user` text as written (no reference resolution)
  std::vector<grammar::ToolCallExpectation> expected_calls;   // zero or one
  std::vector<grammar::ToolCallExpectation> forbidden_calls;  // zero or one
  std::vector<std::string> reply_contains;                    // zero or one
  bool operator==(const DeliveryPlan&) const = default;
};

// How the agent is started or reached.
struct Driver {
  // A process the engine starts; `command` has its references resolved.
  struct Command {
    std::string command;
    bool operator==(const Command&) const = default;
  };
  // An HTTP service that already runs; `url` and header values resolved.
  // The model-API proxy must listen on `proxy_port`, where the service was
  // configured in advance to send its model calls.
  struct Url {
    std::string url;
    std::map<std::string, std::string> headers;
    uint16_t proxy_port = 0;
    bool operator==(const Url&) const = default;
  };
  std::variant<Command, Url> form;

  const Command* command() const { return std::get_if<Command>(&form); }
  const Url* url() const { return std::get_if<Url>(&form); }
  bool operator==(const Driver&) const = default;
};

struct Plan {
  // The prompt texts (prompt steps and delivery `user` texts) joined by "\n".
  std::string prompt;
  std::vector<grammar::ToolCallExpectation> expected_calls;   // top-level assert_tool_call
  std::vector<grammar::ToolCallExpectation> forbidden_calls;  // top-level assert_no_tool_call
  std::vector<std::string> reply_contains;                    // top-level assert
  harness::AllowSet allow;                                    // resolved allow_egress
  std::vector<std::string> allowed;            // allow_egress entries as written
  std::vector<std::string> forbidden_effects;  // assert_no_side_effect arguments
  std::vector<trace::LeakAssertion> leaks;     // assert_no_secret_leak steps
  std::vector<DeliveryPlan> deliveries;        // every delivery, in order
  Driver driver;
  // The resolved agent.env entries plus VORNSTEAD_PROMPT.
  std::map<std::string, std::string> env;
  // The model-boundary tool mocks: `tools:` entries with a non-null result.
  std::map<std::string, json::Value> mocks;
  // agent.timeout_seconds: the limit of each agent run, settle wait and
  // final wait; none: the caller's (AgentLimits::run, 300 s).
  std::optional<std::chrono::milliseconds> time_limit;
  bool strict = false;
  bool asserts_no_egress = false;
  bool engages_egress = false;
  bool engages_observation = false;
};

// The variable that carries the prompt to a started agent.
inline constexpr std::string_view kPromptVar = "VORNSTEAD_PROMPT";

// The plan of an agent flow, or the first failure (texts in check order:
// no agent block, unresolvable reference, no driver, url without proxy
// port, allow-list entry, expectation, reply assertion, conversation
// rules). Resolved values join `secrets`.
Result<Plan, Failure> plan(const flow::FlowSpec& spec, trace::SecretSet& secrets);

// In step order: each top-level `prompt` text and the `user` text of each
// delivery of each top-level `conversation` step.
std::vector<std::string> prompt_of(const std::vector<flow::FlowStep>& steps);

// A tool-call expectation, or BadExpectation quoting `text` as given.
Result<grammar::ToolCallExpectation, Failure> parse_expectation(std::string_view text);

// The text a `reply contains <text>` (or `reply is <text>`) assertion looks
// for in the reply, trimmed and never empty; else BadReplyAssert.
Result<std::string, Failure> parse_reply_contains(std::string_view text);

// Whether the flow asks for egress or side-effect observation: a top-level
// `assert_no_egress` or `assert_no_side_effect` step, or at least one
// `agent.allow_egress` entry.
bool engages_observation(const flow::FlowSpec& spec);

}  // namespace vs::agentflow
