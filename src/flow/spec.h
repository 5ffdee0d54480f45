// A flow spec: the YAML document (`*.flow.yaml`) a tester writes, one flow
// per file. It names the flow, the application or surfaces it drives, the
// setup of the run, the blocks of an agent flow, the audit control it
// proves, its steps and the values it exports to later flows.
//
// A FlowSpec is made only by FlowSpec::parse and FlowSpec::load, which read
// the document and then run every rule a spec must satisfy (and by
// surface_flow, flow/apps.h). The description of the record is in
// flow/describe_spec.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "codec/json.h"
#include "evidence/redaction.h"
#include "flow/agent.h"
#include "flow/app.h"
#include "flow/apps.h"
#include "flow/spec_error.h"
#include "flow/step.h"
#include "trace/app_kind.h"
#include "trace/setup.h"

namespace vs::flow {

// What a spec that loads may not mean as its author wrote it: a step text
// that YAML cut where a " #" starts a comment. `line` is the step text's
// line (1-based); `text` says what was cut and how to keep it.
struct SpecWarning {
  uint32_t line = 0;
  std::string text;
  // "line {line}: {text}"
  std::string display() const;
  bool operator==(const SpecWarning&) const = default;
};

struct FlowSpec {
  std::string name;
  // The one app of a single-surface flow; the empty name when not given.
  AppSpec app = AppSpec::named("");
  // The surfaces of a multi-surface flow, by name in byte order.
  Surfaces apps;
  std::optional<std::string> url;
  std::optional<std::string> connection;
  std::optional<LoginSpec> login;
  std::optional<WindowSpec> window;
  std::vector<evidence::RedactionRule> redact;
  std::optional<SessionRef> session;
  // The flow is skipped unless each of these variables is set and not empty.
  std::vector<std::string> skip_unless_env;
  std::vector<trace::MockRule> mock;
  std::optional<trace::BrowserSetup> browser;
  std::optional<AgentSpec> agent;
  std::vector<ToolMock> tools;
  std::vector<McpServerSpec> mcp;
  bool strict = false;
  std::optional<trace::Control> control;
  std::vector<FlowStep> steps;
  // Environment variable name to a text that may hold `${captured.NAME}` and
  // `${NAME}` references, resolved when a replay of the flow ends.
  std::map<std::string, std::string> exports;

  // Reads the file at `path` as UTF-8 text and parses it; an unreadable file
  // gives "cannot read spec {path}: {os error}". Writes nothing.
  static Result<FlowSpec, SpecError> load(const Path& path);
  // The same, with the warnings of a spec that loads in `warnings` (in
  // document order; left empty when loading fails).
  static Result<FlowSpec, SpecError> load(const Path& path, std::vector<SpecWarning>& warnings);

  // Reads the text of one spec and checks it: the first failure is the
  // result. A text holding "foreach" anywhere is read through a generic YAML
  // value and its `foreach` steps are expanded first; any other text is read
  // straight, and its reader errors carry their path and position.
  static Result<FlowSpec, SpecError> parse(std::string_view text);
  static Result<FlowSpec, SpecError> parse(std::string_view text, std::vector<SpecWarning>& warnings);

  // The app kind the rules compare against and quote ("web", "sap", ...,
  // "windows" for the launch form, empty when no app is given).
  std::string app_kind() const { return app.kind(); }
  // The launch form or a non-empty name.
  bool app_given() const { return app.given(); }
  // The app's kind takes the agent road (the name "agent").
  bool is_agent_flow() const { return trace::app_kind(app.kind()).road == trace::AppKind::Road::Agent; }

  // Compact JSON text, members in declaration order; left out: an app not
  // given, empty lists and maps, absent records, a false `strict`. The text
  // is valid spec input again and stable for an unchanged spec.
  std::string to_json() const;
  // The same members as a generic JSON value (object keys ascending).
  json::Value to_value() const;

  bool operator==(const FlowSpec&) const = default;
};

// The rules of FlowSpec::parse after the reading, in their order (the
// surface and agent rules are in flow/apps.h and flow/agent.h). Each gives
// the first failure.
namespace rules {
// `window:` of a single-surface flow, judged against the app kind.
Result<void, SpecError> window(const FlowSpec& flow);
// One `login:` (the flow's with the empty label, or a surface's with
// " on surface `{name}`").
Result<void, SpecError> login(std::string_view label, std::string_view app_kind,
                              const std::optional<LoginSpec>& login,
                              const std::optional<std::string>& connection);
// The pinned clock (`browser.clock`) and pinned randomness (`browser.random`).
Result<void, SpecError> clock(const FlowSpec& flow);
Result<void, SpecError> random(const FlowSpec& flow);
Result<void, SpecError> control(const FlowSpec& flow);
Result<void, SpecError> exports(const FlowSpec& flow);
// A drag step must be followed by an assertion in the same list; applied to
// the bodies of `repeat:` and `when:` steps too.
Result<void, SpecError> drag(const std::vector<FlowStep>& steps);
}  // namespace rules

}  // namespace vs::flow
