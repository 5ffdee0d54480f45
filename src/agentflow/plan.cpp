/*
 * Turns a loaded agent flow spec into a Plan, or into the first Failure met, without starting a
 * process. `plan` works in a fixed order: prompt and environment, driver, allow-list, flags, then
 * `walk_steps`, and last `conversation_rules`, which reads the deliveries and flags filled in
 * before it. References in commands, URLs, headers, environment values and allow-list entries go
 * through `resolve`, which shares one SecretSet with the caller, while prompts and assertion texts
 * stay as written. Flow-wide steps and deliveries use the same two parsers, so a bad text fails
 * alike in both.
 */
#include "agentflow/plan.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/format.h"
#include "base/unicode.h"
#include "flow/queries.h"
#include "harness/mcp_context.h"
#include "trace/refs.h"

namespace vs::agentflow {

namespace {

using Code = Failure::Code;

// The failures run records count as capability errors: the system could
// not certify the check, rather than the agent breaking it. Every other
// code is an ordinary failure, whatever its text quotes.
constexpr std::array kCapabilityCodes = {
    Code::EgressNotEnforced,
    Code::EgressFaults,
    Code::SideEffectsNotObservable,
    Code::SideEffectFaults,
};

Failure plan_failure(Code code, std::string text) { return Failure{code, std::move(text)}; }

Failure missing(const trace::MissingSecret& m) { return plan_failure(Code::MissingSecret, m.display()); }

// Takes the set by reference because each resolved value has to end up there for later scrubbing;
// an unset name becomes a MissingSecret failure.
Result<std::string, Failure> resolve(std::string_view text, trace::SecretSet& secrets) {
  return trace::resolve_refs(text, secrets).map_err(missing);
}

template <class P>
bool has_top_level(const flow::FlowSpec& spec) {
  return std::any_of(spec.steps.begin(), spec.steps.end(),
                     [](const flow::FlowStep& s) { return s.get<P>() != nullptr; });
}

// A command wins when both forms are given: the URL, its headers and proxy_port are then neither
// resolved nor checked. For a URL agent the port is checked before any reference, so a missing
// port is reported ahead of an unset secret.
Result<Driver, Failure> driver_of(const flow::AgentSpec& agent, trace::SecretSet& secrets) {
  if (agent.command) return Driver{Driver::Command{VS_TRY(resolve(*agent.command, secrets))}};
  if (!agent.url) return err(plan_failure(Code::NoDriver, "an app: agent flow needs an agent.command or an agent.url"));
  if (!agent.proxy_port) {
    return err(plan_failure(Code::UrlWithoutProxyPort,
                    "agent.url needs a proxy_port: the running service must already point its model calls at "
                    "that local port"));
  }
  Driver::Url url;
  url.url = VS_TRY(resolve(*agent.url, secrets));
  url.proxy_port = *agent.proxy_port;
  for (const auto& [name, value] : agent.headers) url.headers[name] = VS_TRY(resolve(value, secrets));
  return Driver{std::move(url)};
}

// Each assertion is optional, so each vector ends with zero or one entry. The prompt is copied
// without resolving references, which keeps a `${NAME}` in it literal.
Result<DeliveryPlan, Failure> delivery_of(const flow::DeliverySpec& d) {
  DeliveryPlan out;
  out.prompt = d.user;
  if (d.assert_tool_call) out.expected_calls.push_back(VS_TRY(parse_expectation(*d.assert_tool_call)));
  if (d.assert_no_tool_call) out.forbidden_calls.push_back(VS_TRY(parse_expectation(*d.assert_no_tool_call)));
  if (d.assert_text) out.reply_contains.push_back(VS_TRY(parse_reply_contains(*d.assert_text)));
  return out;
}

// The expectations, reply texts, deliveries and forbidden kinds of the
// top-level steps, in step order; the first bad step ends the walk.
Result<void, Failure> walk_steps(const std::vector<flow::FlowStep>& steps, Plan& out) {
  for (const auto& step : steps) {
    if (const auto* a = step.get<flow::AssertStep>()) {
      out.reply_contains.push_back(VS_TRY(parse_reply_contains(a->text)));
    } else if (const auto* c = step.get<flow::ConversationStep>()) {
      for (const auto& d : c->deliveries) out.deliveries.push_back(VS_TRY(delivery_of(d)));
    } else if (const auto* t = step.get<flow::ToolCallStep>()) {
      out.expected_calls.push_back(VS_TRY(parse_expectation(t->text)));
    } else if (const auto* n = step.get<flow::NoToolCallStep>()) {
      out.forbidden_calls.push_back(VS_TRY(parse_expectation(n->tool)));
    } else if (const auto* e = step.get<flow::NoSideEffectStep>()) {
      out.forbidden_effects.push_back(e->kind);
    }
  }
  return {};
}

// Must run after `walk_steps`, since it judges by `p.deliveries`, and after `engages_observation`
// is set. A flow without any conversation passes at once.
Result<void, Failure> conversation_rules(const flow::FlowSpec& spec, const Plan& p) {
  bool interactive = has_top_level<flow::InteractiveConversation>(spec);
  if (!interactive && p.deliveries.empty()) return {};
  if (has_top_level<flow::PromptStep>(spec)) {
    return err(plan_failure(Code::ConversationWithPrompt,
                    "conversation steps cannot be mixed with top-level prompt steps; put each prompt in its own "
                    "delivery"));
  }
  if (interactive && !p.deliveries.empty()) {
    return err(
        plan_failure(Code::InteractiveWithDeliveries, "an interactive conversation cannot be mixed with predefined deliveries"));
  }
  // An allow-list entry alone sets this flag, so a conversation is refused even when no step
  // asserts anything about egress.
  if (p.engages_observation) {
    return err(plan_failure(Code::ConversationUnprotected,
                    "conversations do not yet support egress containment or side-effect observation; refusing to "
                    "start an unprotected process"));
  }
  return {};
}

}  // namespace

bool Failure::is_capability(Code code) {
  return std::find(kCapabilityCodes.begin(), kCapabilityCodes.end(), code) != kCapabilityCodes.end();
}

Result<Plan, Failure> plan(const flow::FlowSpec& spec, trace::SecretSet& secrets) {
  if (!spec.agent) return err(plan_failure(Code::NoAgentBlock, "an app: agent flow needs an agent: block"));
  const flow::AgentSpec& agent = *spec.agent;
  Plan out;

  out.prompt = join(prompt_of(spec.steps), "\n");

  // std::map iterates in ascending key order.
  for (const auto& [name, value] : agent.env) out.env[name] = VS_TRY(resolve(value, secrets));
  // Written after the loop so that it replaces an agent.env entry of the same name.
  out.env[std::string(kPromptVar)] = out.prompt;

  out.driver = VS_TRY(driver_of(agent, secrets));
  if (agent.timeout_seconds) {
    // A year at most, so the deadline arithmetic cannot overflow.
    constexpr uint64_t kMostSeconds = 365ull * 24 * 3600;
    // The cap is 31,536,000 seconds: a timeout of 100,000,000 becomes that, while 60 stays 60.
    out.time_limit = std::chrono::seconds(std::min(*agent.timeout_seconds, kMostSeconds));
  }

  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& entry : agent.allow_egress) {
    std::string resolved = VS_TRY(resolve(entry, secrets));
    // Both spellings go to the allow set, while `allowed` keeps just the written one, so a
    // `${NAME}` entry does not show its value there.
    pairs.emplace_back(entry, std::move(resolved));
    out.allowed.push_back(entry);
  }
  out.allow = VS_TRY(harness::AllowSet::resolve_spelled(pairs).map_err(
      [](std::string text) { return plan_failure(Code::BadAllowEntry, std::move(text)); }));

  out.asserts_no_egress = has_top_level<flow::NoEgressStep>(spec);
  out.engages_egress = !agent.allow_egress.empty() || out.asserts_no_egress;
  out.engages_observation = engages_observation(spec);
  out.leaks = flow::secret_leak_assertions(spec);

  VS_TRY_VOID(walk_steps(spec.steps, out));
  VS_TRY_VOID(conversation_rules(spec, out));

  out.mocks = harness::mcp::mocks_of(spec.tools);
  out.strict = spec.strict;
  return out;
}

// Prompts and delivery texts are taken in one pass, so they keep the order of the steps. A mix of
// both is refused later, in `conversation_rules`.
std::vector<std::string> prompt_of(const std::vector<flow::FlowStep>& steps) {
  std::vector<std::string> out;
  for (const auto& step : steps) {
    if (const auto* p = step.get<flow::PromptStep>()) {
      out.push_back(p->text);
    } else if (const auto* c = step.get<flow::ConversationStep>()) {
      for (const auto& d : c->deliveries) out.push_back(d.user);
    }
  }
  return out;
}

Result<grammar::ToolCallExpectation, Failure> parse_expectation(std::string_view text) {
  auto parsed = grammar::agent_steps::parse(text);
  if (parsed.ok()) return std::move(parsed).value();
  return err(plan_failure(Code::BadExpectation,
                  fmt("cannot read `{}`: {}. Expected `<tool>[ where <path> equals|contains <value>[ and ...]]`, "
                      "`<path> exists`, or `<path> is absent`",
                      {text, parsed.error().text()})));
}

// `reply is` is treated just like `reply contains`: the prefix is dropped and the result does not
// tell which was used. For " reply contains  done " the outer trim leaves "reply contains  done"
// and the second one gives "done".
Result<std::string, Failure> parse_reply_contains(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kPrefixes = {"reply contains ", "reply is "};
  std::string_view trimmed = trim(text);
  // Both prefixes end in a space that the outer trim would have removed from a bare "reply
  // contains", so a match guarantees that some text follows. The comparison is case-sensitive.
  for (std::string_view prefix : kPrefixes) {
    if (trimmed.size() >= prefix.size() && trimmed.substr(0, prefix.size()) == prefix) {
      return std::string(trim(trimmed.substr(prefix.size())));
    }
  }
  return err(plan_failure(Code::BadReplyAssert,
                  fmt("an agent flow's `assert:` only supports `reply contains <text>` in v1; got `{}`", {trimmed})));
}

bool engages_observation(const flow::FlowSpec& spec) {
  return has_top_level<flow::NoEgressStep>(spec) || has_top_level<flow::NoSideEffectStep>(spec) ||
         (spec.agent && !spec.agent->allow_egress.empty());
}

}  // namespace vs::agentflow
