/*
 * Decides whether a flow is a valid single-surface or multi-surface flow, and builds the
 * single-surface flow that one surface runs. validate_surfaces settles `app:` against `apps:`,
 * then checks the surface entries, the top-level steps and last the top-level keys, stopping at
 * the first failure. The entry check and the block check both go through surface_flow, so the
 * agent rules are handed an ordinary flow without `apps:`. The order counts: a block's checks look
 * up the app kind of a surface whose entry has already passed.
 */
#include "flow/apps.h"

#include "flow/describe_records.h"
#include "flow/spec.h"
#include "flow/spec_error.h"
#include "trace/app_kind.h"

VS_FLOW_SURFACE_RECORDS(VS_CODEC_DEFINE)

namespace vs::flow {

namespace {

using Kind = FlowStep::Kind;

Result<void, SpecError> apps_refusal(std::string m) { return err(SpecError::apps(std::move(m))); }

std::string apps_backticked(std::string_view s) { return "`" + std::string(s) + "`"; }

// Compares bytes with ASCII ranges, so the locale plays no part and the bytes of a multi-byte
// UTF-8 character fail. `web-2` passes; `2web`, `Web` and the empty name do not. A one-letter name
// leaves nothing for the loop and passes.
bool valid_surface_name(std::string_view name) {
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return false;
  for (char ch : name.substr(1)) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

// Joins the names in the map's byte order: surfaces `web` and `api` give `api, web`.
std::string declared_names(const Surfaces& apps) {
  std::string out;
  for (const auto& [name, s] : apps) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Steps a block on an agent surface may hold: deliveries (not the
// interactive conversation) and the agent assertions.
bool agent_block_step(const FlowStep& s) {
  switch (s.kind()) {
    case Kind::Assert:
    case Kind::Prompt:
    case Kind::Conversation:
    case Kind::AssertToolCall:
    case Kind::AssertNoToolCall:
    case Kind::AssertNoEgress:
    case Kind::AssertNoSideEffect:
    case Kind::AssertNoSecretLeak:
      return true;
    // `repeat:` and `when:` land here too, so a block cannot carry steps to an agent surface
    // inside a loop or a condition.
    default:
      return false;
  }
}

bool api_block_step(const FlowStep& s) { return s.is(Kind::AssertApi) || s.is(Kind::AssertSql); }

Result<void, SpecError> check_surface(const FlowSpec& flow, const std::string& name, const SurfaceSpec& s) {
  const std::string n = apps_backticked(name);
  if (!valid_surface_name(name))
    return apps_refusal("surface name " + n +
                " must match [a-z][a-z0-9_-]* — it will name the surface in traces and failure "
                "output");
  if (!s.app.given()) return apps_refusal("surface " + n + " names no app");
  const std::string kind = s.app.kind();
  const trace::AppKind& row = trace::app_kind(kind);
  using Launch = trace::AppKind::Launch;

  std::vector<FlowStep> probe;
  if (row.road == trace::AppKind::Road::Agent) probe.push_back(FlowStep::prompt("validate configuration"));
  VS_TRY_VOID(validate_agent(VS_TRY(surface_flow(flow, name, std::move(probe)))));

  if ((row.launch == Launch::Nothing || row.launch == Launch::Harness) && s.window)
    return apps_refusal("surface " + n + " has no window");
  if (row.launch == Launch::Page && !s.url) return apps_refusal("web surface " + n + " needs `url:`");
  if (row.launch != Launch::Page && s.url)
    return apps_refusal("`url:` on surface " + n + " means nothing for `app: " + kind +
                "` — it is web surface config");
  if (row.launch != Launch::Connection && s.connection)
    return apps_refusal("`connection:` on surface " + n + " means nothing for `app: " + kind +
                "` — it is sap surface config");
  if (row.driver != trace::AppKind::Driver::Web && s.browser)
    return apps_refusal("`browser:` on surface " + n + " means nothing for `app: " + kind +
                "` — it is web surface config");

  const std::optional<std::string> title = s.window ? s.window->title() : std::nullopt;
  // Must stand before the return for a missing window: an attach surface with no `window:` at all
  // has no title either and has to be refused.
  if (row.launch == Launch::Attach && !title)
    return apps_refusal("vision surface " + n +
                " needs `window: {title: …}` — pixels mode attaches to a window it never launched");
  if (!s.window) return {};
  if (row.launch == Launch::Page)
    return apps_refusal("`window:` on surface " + n +
                " means nothing for `app: web` — a page is sized with `browser: viewport`");
  if (row.launch != Launch::Attach && title)
    return apps_refusal("`window.title` on surface " + n +
                " is the vision ATTACH selector; a launched app's window is named by "
                "`app.window_title`");
  const WindowConfig w = s.window->config();
  // Compares presence, not size: `width: 800` alone gives true against false and is refused, while
  // both or neither pass.
  if (w.width.has_value() != w.height.has_value())
    return apps_refusal("surface " + n + ": `width` and `height` go together");
  // Testing width is enough to know there is a size, because the check above has tied height to
  // it. `x: 10` without `y`, or both without a size, is refused; a size without a position passes.
  if ((w.x || w.y) && !(w.x && w.y && w.width))
    return apps_refusal("surface " + n + ": `x` and `y` go together and need a size");
  return {};
}

Result<void, SpecError> check_block(const FlowSpec& flow, const FlowStep& step) {
  const InBlock* block = step.get<InBlock>();
  if (!block)
    return apps_refusal("in a multi-surface flow every step lives inside an `in:` block; " + apps_backticked(step.intent()) +
                " sits at the top level (out-of-band asserts run fine inside a block)");
  const std::string& name = block->in;
  auto it = flow.apps.find(name);
  if (it == flow.apps.end())
    return apps_refusal("`in: " + name + "` names no declared surface (declared: " + declared_names(flow.apps) + ")");
  // Runs before the step-kind checks below, so an agent-rule failure in the block is reported
  // first, with its own error kind. The steps are copied into the derived flow and the block keeps
  // its own.
  VS_TRY_VOID(validate_agent(VS_TRY(surface_flow(flow, name, block->steps))));

  // A surface whose driver performs no steps of its own takes only the
  // steps another part of the engine performs.
  switch (trace::app_kind(it->second.app.kind()).driver) {
    case trace::AppKind::Driver::AgentSurface:
      for (const auto& s : block->steps)
        if (!agent_block_step(s))
          return apps_refusal("Agent surface " + name + " accepts prompts, scripted conversations and agent assertions");
      break;
    case trace::AppKind::Driver::NoOp:
      for (const auto& s : block->steps)
        if (!api_block_step(s)) return apps_refusal("API surface " + name + " accepts assert_api and assert_sql steps");
      break;
    // These drivers put no limit on step kinds here. With no default case, a compiler can warn
    // when a new driver is added but not handled.
    case trace::AppKind::Driver::Web:
    case trace::AppKind::Driver::Refuse:
    case trace::AppKind::Driver::Placeholder:
    case trace::AppKind::Driver::Registry: break;
  }
  // The loops above accept an empty list, so emptiness needs its own test.
  if (block->steps.empty()) return apps_refusal("`in: " + name + "` has no steps");
  // find_in_block also looks inside `repeat:` and `when:`, so `in: a` holding a `repeat:` that
  // holds `in: b` is refused with `b` as the inner name.
  for (const auto& s : block->steps)
    if (auto inner = find_in_block(s))
      return apps_refusal("`in: " + *inner + "` cannot nest inside `in: " + name +
                  "` — one surface is active at a time, and a switch inside a block would "
                  "interleave input");
  return {};
}

Result<void, SpecError> check_top_level_keys(const FlowSpec& flow) {
  auto wrapped = [](std::string m) {
    return apps_refusal("on a multi-surface flow, " + m + " (docs/multi-surface.md)");
  };
  if (flow.url) return wrapped("`url:` moves into the web surface's entry");
  if (flow.connection) return wrapped("`connection:` moves into the sap surface's entry");
  if (flow.window) return wrapped("`window:` moves into the surface's entry");
  if (flow.browser) return wrapped("`browser:` moves into the web surface's entry");
  if (flow.session) return wrapped("per-surface `session:` config has not shipped yet");
  if (!flow.mock.empty()) return wrapped("per-surface `mock:` rules have not shipped yet");
  if (!flow.redact.empty()) return wrapped("per-surface `redact:` rules have not shipped yet");
  if (flow.agent || !flow.tools.empty() || !flow.mcp.empty() || flow.strict)
    return apps_refusal(
        "`agent:`, `tools:`, `mcp:` and `strict:` belong to an `app: agent` flow — put them inside "
        "its `apps:` entry");
  return {};
}

}  // namespace

std::optional<std::string> find_in_block(const FlowStep& step) {
  if (const InBlock* b = step.get<InBlock>()) return b->in;
  if (step.is(Kind::Repeat) || step.is(Kind::When)) {
    // body() is dereferenced for these two kinds alone. A new kind of step that holds steps must
    // join the test above, or blocks inside it go unfound.
    for (const auto& s : *step.body())
      if (auto n = find_in_block(s)) return n;
  }
  return std::nullopt;
}

Result<void, SpecError> validate_surfaces(const FlowSpec& flow) {
  const bool app_given = flow.app.given();
  // `app:` alone leaves one rule to check, that no step is or contains an `in:` block; the
  // multi-surface checks are skipped.
  if (app_given && flow.apps.empty()) {
    for (const auto& s : flow.steps)
      if (auto n = find_in_block(s))
        return apps_refusal("`in: " + *n +
                    "` needs `apps:` — a single-surface flow's steps all run on its one `app:` and "
                    "take no blocks");
    return {};
  }
  if (app_given)
    return apps_refusal(
        "`app:` and `apps:` are mutually exclusive: a single-surface flow names its one app, a "
        "multi-surface flow declares them all under `apps:`");
  if (flow.apps.empty())
    return apps_refusal(
        "a flow drives a surface: give `app:` (e.g. `app: web`) or, for a multi-surface flow, "
        "`apps:` with `in:` step blocks");

  for (const auto& [name, surface] : flow.apps) VS_TRY_VOID(check_surface(flow, name, surface));
  for (const auto& step : flow.steps) VS_TRY_VOID(check_block(flow, step));
  return check_top_level_keys(flow);
}

Result<FlowSpec, SpecError> surface_flow(const FlowSpec& flow, std::string_view name,
                                         std::vector<FlowStep> steps) {
  auto it = flow.apps.find(std::string(name));
  if (it == flow.apps.end()) return err(SpecError::apps("Unknown surface " + std::string(name)));
  const SurfaceSpec& s = it->second;
  // apps and exports keep their defaults, which makes the result a single-surface flow. A field
  // added to SurfaceSpec has to be copied here too, or the derived flow lacks it without any
  // error.
  FlowSpec out;
  out.name = flow.name;
  out.app = s.app;
  out.url = s.url;
  out.connection = s.connection;
  out.login = s.login;
  out.window = s.window;
  out.redact = flow.redact;
  out.session = flow.session;
  out.skip_unless_env = flow.skip_unless_env;
  out.mock = flow.mock;
  out.browser = s.browser;
  out.agent = s.agent;
  out.tools = s.tools;
  out.mcp = s.mcp;
  out.strict = s.strict;
  out.control = flow.control;
  out.steps = std::move(steps);
  return out;
}

}  // namespace vs::flow
