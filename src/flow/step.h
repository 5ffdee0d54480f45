// The steps of a flow spec: eighteen forms, from plain English sentences to
// structured out-of-band assertions, agent prompts and conversations, and
// three block forms that hold a nested list of steps (`repeat`, `when`,
// `in`).
//
// A step is made from input only by FlowStep::from_yaml (the spec reader
// calls it for every element of a step list; the JSON reader of a step turns
// the JSON value into a YAML value of the same shape first). The loader
// checks only a step's shape; its texts go unchanged to the step grammar, the
// recorder and the agent-flow runner. Descriptions of the records are in
// flow/describe_spec.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "codec/json.h"
#include "codec/yaml.h"
#include "trace/api_expect.h"

namespace vs::flow {

struct FlowStep;

// `assert_sql: {...}`: the first column of the first row of `query`, run on
// the PostgreSQL connection named `connection` (read by the check from the
// environment variable VORNSTEAD_SQL_ followed by the name upper-cased,
// driver/oob.h).
struct SqlAssertSpec {
  std::string connection;
  std::string query;
  std::optional<std::string> equals;
  std::optional<uint64_t> timeout_seconds;
  bool operator==(const SqlAssertSpec&) const = default;
};

// `assert_api: {...}`: an HTTP request ("METHOD URL") and what its answer
// must show (the check's record, trace::ApiExpect). How the keys combine is
// judged by the step grammar, not here.
struct ApiAssertSpec : trace::ApiExpect {
  std::string request;
  std::map<std::string, std::string> headers;
  std::optional<json::Value> body;
  std::optional<uint16_t> status;
  std::optional<uint64_t> timeout_seconds;
  bool operator==(const ApiAssertSpec&) const = default;
};

// `assert_spreadsheet: {...}`: one cell of a workbook, picked by `at` or by
// `column` and `row_contains`.
struct SpreadsheetAssertSpec {
  std::string path;
  std::optional<std::string> sheet;
  std::optional<std::string> at;
  std::optional<std::string> column;
  std::optional<std::string> row_contains;
  std::optional<std::string> equals;
  std::optional<std::string> contains;
  std::optional<uint64_t> timeout_seconds;
  bool operator==(const SpreadsheetAssertSpec&) const = default;
};

// `assert_screenshot: {...}`: the screen against the visual baseline `name`.
struct ScreenshotAssertSpec {
  std::string name;
  std::vector<std::string> mask;
  std::optional<double> threshold;
  bool operator==(const ScreenshotAssertSpec&) const = default;
};

// One delivery of a scripted conversation: a user message and what the
// agent's handling of it must show.
struct DeliverySpec {
  std::string user;
  std::optional<std::string> assert_text;  // key `assert`
  std::optional<std::string> assert_tool_call;
  std::optional<std::string> assert_no_tool_call;
  bool operator==(const DeliverySpec&) const = default;
};

// `repeat: {until, max, steps}`: the body repeated until the condition holds,
// at most `max` passes.
struct RepeatSpec {
  std::string until;
  uint32_t max = 0;
  std::vector<FlowStep> steps;
  bool operator==(const RepeatSpec&) const;
};

// `- when: <condition>` with `steps:` beside it.
struct WhenSpec {
  std::string when;
  std::vector<FlowStep> steps;
  bool operator==(const WhenSpec&) const;
};

// `- in: <surface>` with `steps:` beside it.
struct InBlock {
  std::string in;
  std::vector<FlowStep> steps;
  bool operator==(const InBlock&) const;
};

// The payloads of the forms that carry a bare text or nothing.
struct AssertStep {  // `assert: <text>`
  std::string text;
  bool operator==(const AssertStep&) const = default;
};
struct PromptStep {  // `prompt: <text>`
  std::string text;
  bool operator==(const PromptStep&) const = default;
};
struct ConversationStep {  // `conversation: [...]`, at least one delivery
  std::vector<DeliverySpec> deliveries;
  bool operator==(const ConversationStep&) const = default;
};
struct InteractiveConversation {  // `conversation: interactive`
  bool operator==(const InteractiveConversation&) const = default;
};
struct ToolCallStep {  // `assert_tool_call: <text>`
  std::string text;
  bool operator==(const ToolCallStep&) const = default;
};
struct NoToolCallStep {  // `assert_no_tool_call: <tool>`
  std::string tool;
  bool operator==(const NoToolCallStep&) const = default;
};
struct NoEgressStep {  // the bare text `assert_no_egress`
  bool operator==(const NoEgressStep&) const = default;
};
struct NoSideEffectStep {  // `assert_no_side_effect: fs_write | http_request`
  std::string kind;        // trimmed
  bool operator==(const NoSideEffectStep&) const = default;
};
struct SecretLeakStep {  // `assert_no_secret_leak: ${VAR}` or a list of them
  std::vector<std::string> selectors;  // as written, at least one
  bool operator==(const SecretLeakStep&) const = default;
};
struct RulesStep {  // `rules: <text>`
  std::string text;
  bool operator==(const RulesStep&) const = default;
};
struct PlainStep {  // any other string
  std::string text;
  bool operator==(const PlainStep&) const = default;
};

// One step: a tagged union whose alternatives stand in the order of Kind.
struct FlowStep {
  enum class Kind : uint8_t {
    AssertSql,
    AssertApi,
    AssertSpreadsheet,
    AssertScreenshot,
    Assert,
    Prompt,
    Conversation,
    ConversationInteractive,
    AssertToolCall,
    AssertNoToolCall,
    AssertNoEgress,
    AssertNoSideEffect,
    AssertNoSecretLeak,
    Repeat,
    When,
    Rules,
    In,
    Plain,
  };
  using Form = std::variant<SqlAssertSpec, ApiAssertSpec, SpreadsheetAssertSpec,
                            ScreenshotAssertSpec, AssertStep, PromptStep, ConversationStep,
                            InteractiveConversation, ToolCallStep, NoToolCallStep, NoEgressStep,
                            NoSideEffectStep, SecretLeakStep, RepeatSpec, WhenSpec, RulesStep,
                            InBlock, PlainStep>;

  Form form = PlainStep{};

  FlowStep() = default;
  FlowStep(Form f) : form(std::move(f)) {}
  static FlowStep plain(std::string text) { return FlowStep(PlainStep{std::move(text)}); }
  static FlowStep rules(std::string text) { return FlowStep(RulesStep{std::move(text)}); }
  static FlowStep assertion(std::string text) { return FlowStep(AssertStep{std::move(text)}); }
  static FlowStep prompt(std::string text) { return FlowStep(PromptStep{std::move(text)}); }

  Kind kind() const { return static_cast<Kind>(form.index()); }
  bool is(Kind k) const { return kind() == k; }
  template <class P>
  const P* get() const {
    return std::get_if<P>(&form);
  }
  template <class P>
  P* get() {
    return std::get_if<P>(&form);
  }

  // The text of an assert, prompt, assert_tool_call, rules or plain step,
  // the tool of assert_no_tool_call and the kind of assert_no_side_effect;
  // nullptr for the other forms.
  const std::string* text() const;
  // The body of a repeat, when or in step; nullptr for the other forms.
  const std::vector<FlowStep>* body() const;
  std::vector<FlowStep>* body();

  // Reads one step from a YAML node, or gives the refusal's text.
  static Result<FlowStep, std::string> from_yaml(yaml::Value node);

  // The one-line text by which the rest of the system names the step.
  std::string intent() const;

  bool operator==(const FlowStep&) const = default;
};

// The fixed list of accepted forms quoted by the step reader's refusals.
extern const std::string_view kStepForms;

// Whether a step mapping's key takes a text of its own (`assert:`, `rules:`,
// `prompt:`, `assert_tool_call:`, `assert_no_tool_call:`).
bool text_form_key(std::string_view key);

// The kind word of a node in messages: "null", "a boolean", "a number",
// "a string", "a sequence", "a mapping".
std::string_view yaml_kind(const yaml::Value& v);

// The variable name inside a `${VAR}` selector (blanks around it allowed),
// or the refusal.
Result<std::string, std::string> parse_secret_selector(std::string_view text);

// The JSON forms of steps: compact text (keys in the order written) and the
// generic value (object keys ascending).
std::string step_json(const FlowStep& s);
json::Value step_value(const FlowStep& s);
json::Value steps_value(const std::vector<FlowStep>& steps);
// Reads steps back from their JSON form (through FlowStep::from_yaml). A
// list that is not an array is refused with "invalid type: {}, expected a
// sequence".
Result<FlowStep, std::string> step_from_value(const json::Value& v);
Result<std::vector<FlowStep>, std::string> steps_from_value(const json::Value& v);

// A conversation's deliveries as a YAML block sequence (ends with "\n"),
// read back by a `conversation:` step into the same deliveries.
std::string deliveries_yaml(const std::vector<DeliverySpec>& deliveries);

}  // namespace vs::flow
