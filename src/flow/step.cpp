// Reading, naming and writing the steps of a flow spec.
#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "flow/describe_step.h"

VS_FLOW_STEP_RECORDS(VS_CODEC_DEFINE)

namespace vs::flow {

using codec::Content;
using codec::DeError;
using codec::Road;

// The block records compare their bodies, which needs FlowStep complete.
bool RepeatSpec::operator==(const RepeatSpec& o) const {
  return until == o.until && max == o.max && steps == o.steps;
}
bool WhenSpec::operator==(const WhenSpec& o) const { return when == o.when && steps == o.steps; }
bool InBlock::operator==(const InBlock& o) const { return in == o.in && steps == o.steps; }

// from_yaml quotes this list in three of its refusals. Nothing ties the text to the forms the
// reader accepts, so a new form has to be added here by hand.
const std::string_view kStepForms =
    "a plain string, `rules: <text>`, `assert: <text>`, `assert_sql: {...}`, `assert_api: {...}`, "
    "`assert_spreadsheet: {...}`, `assert_screenshot: {...}`, `prompt: <text>`, "
    "`conversation: [{user: <text>, ...}]`, `conversation: interactive`, "
    "`assert_tool_call: <text>`, `assert_no_tool_call: <text>`, `assert_no_egress`, "
    "`assert_no_side_effect: <kind>`, `assert_no_secret_leak: ${VAR}`, `repeat: {...}`, "
    "`when: <cond>` with `steps:`, `in: <surface>` with `steps:`, or `foreach: {...}`";

// The name carries its article because callers put it straight after "got ", as in "got a number".
// Integers and floats share one name.
std::string_view yaml_kind(const yaml::Value& v) {
  switch (v.kind()) {
    case yaml::Value::Null: return "null";
    case yaml::Value::Bool: return "a boolean";
    case yaml::Value::U64:
    case yaml::Value::I64:
    case yaml::Value::F64: return "a number";
    case yaml::Value::String: return "a string";
    case yaml::Value::Sequence: return "a sequence";
    case yaml::Value::Mapping: return "a mapping";
  }
  return "a value";
}

// Gives the payload of the forms that are a single text, and null for the records, conversations,
// leak lists and the bare egress form. The pointer leads into this step, so it must not outlive
// the step or a change of its form.
const std::string* FlowStep::text() const {
  return std::visit(
      [](const auto& p) -> const std::string* {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, AssertStep> || std::is_same_v<P, PromptStep> ||
                      std::is_same_v<P, ToolCallStep> || std::is_same_v<P, RulesStep> ||
                      std::is_same_v<P, PlainStep>)
          return &p.text;
        else if constexpr (std::is_same_v<P, NoToolCallStep>)
          return &p.tool;
        else if constexpr (std::is_same_v<P, NoSideEffectStep>)
          return &p.kind;
        else
          return nullptr;
      },
      form);
}

// Null means the form has no nested steps, so a walker must test the form or the pointer first. A
// block with an empty list still gives a non-null pointer.
const std::vector<FlowStep>* FlowStep::body() const {
  if (auto* r = get<RepeatSpec>()) return &r->steps;
  if (auto* w = get<WhenSpec>()) return &w->steps;
  if (auto* i = get<InBlock>()) return &i->steps;
  return nullptr;
}

std::vector<FlowStep>* FlowStep::body() {
  // The cast takes away only the const added on this line, since the overload runs on a non-const
  // step. The choice of forms thus stays in the const overload alone.
  return const_cast<std::vector<FlowStep>*>(static_cast<const FlowStep*>(this)->body());
}

Result<std::string, std::string> parse_secret_selector(std::string_view text) {
  std::string_view t = trim(text);
  if (t.size() < 3 || !t.starts_with("${") || !t.ends_with("}"))
    return err("`" + std::string(text) +
               "` is not a `${VAR}` selector; `assert_no_secret_leak` names a secret variable, "
               "e.g. `${DB_PASSWORD}`");
  // Two characters go at the front and one at the back: `${DB_PASSWORD}` has 14, so 11 are taken
  // from position 2. `${}` gets this far with an empty name and is refused below.
  std::string_view name = t.substr(2, t.size() - 3);
  auto head = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  bool ok = !name.empty() && head(name[0]);
  // ok ends the loop at the first bad character. Digits count only from the second character on:
  // `${A1}` passes, `${1A}` does not. The ranges are ASCII, so an accented letter is refused.
  for (size_t i = 1; ok && i < name.size(); ++i) ok = head(name[i]) || (name[i] >= '0' && name[i] <= '9');
  if (!ok)
    return err("`" + std::string(text) +
               "` is not a valid `${VAR}` selector; the name must match [A-Za-z_][A-Za-z0-9_]*");
  return std::string(name);
}

namespace {

// Reads a record of the step reader from a generic value; the refusal is
// the bare reader message.
template <class T>
Result<T, std::string> read_record(const yaml::Value& v) {
  const Road road = Road::yaml_value();
  return codec::read<T>(yaml::to_content(v), road).map_err(DeError::rendered(road));
}

// A mapping key as it shows in the step reader's messages.
std::string key_text(const yaml::Value& k) {
  if (k.is_string()) return k.as_string();
  return yaml::debug(k);
}

// Reads the record of one step form; the refusal names the form.
template <class T>
Result<FlowStep, std::string> read_form(std::string_view form, const yaml::Value& v) {
  // VS_TRY leaves the function with the prefixed error, so a bad `repeat` reads "in `repeat` step:
  // " and then the reader's message.
  return FlowStep(VS_TRY(read_record<T>(v).map_err(prefixed("in `" + std::string(form) + "` step: "))));
}

Result<FlowStep, std::string> secret_leak(const yaml::Value& v) {
  SecretLeakStep step;
  if (v.is_string()) {
    step.selectors.push_back(v.as_string());
  } else if (v.is_sequence()) {
    // An empty list would make a step with no secret to look for.
    if (v.as_sequence().empty()) return err("`assert_no_secret_leak:` names at least one `${VAR}` secret");
    for (const auto& e : v.as_sequence()) {
      if (!e.is_string())
        return err("`assert_no_secret_leak:` list entries are `${VAR}` strings; got " +
                   std::string(yaml_kind(e)));
      step.selectors.push_back(e.as_string());
    }
  } else {
    return err("`assert_no_secret_leak:` takes a `${VAR}` selector or a list of them; got " +
               std::string(yaml_kind(v)));
  }
  // The parsed names are thrown away: this checks the syntax, and the step keeps each selector as
  // written, with its `${` and `}`. The first bad selector is the one reported, and repeats are
  // allowed.
  for (const auto& s : step.selectors) VS_TRY_VOID(parse_secret_selector(s));
  return FlowStep(std::move(step));
}

Result<FlowStep, std::string> side_effect(const yaml::Value& v) {
  if (!v.is_string()) return err("`assert_no_side_effect:` takes one kind (`fs_write` or `http_request`)");
  // The trimmed text is what gets stored, so surrounding spaces make no difference between two
  // steps.
  std::string kind(trim(v.as_string()));
  if (kind == "fs_write" || kind == "http_request") return FlowStep(NoSideEffectStep{std::move(kind)});
  // These two names get a refusal of their own, but they fail like any unknown kind.
  if (kind == "db_change" || kind == "sap_transaction")
    return err("`" + kind +
               "` is reserved for a later phase, not yet capturable; `assert_no_side_effect:` takes "
               "`fs_write` or `http_request`");
  return err("`" + kind +
             "` is not a capturable side-effect kind; `assert_no_side_effect:` takes `fs_write` or "
             "`http_request`");
}

Result<FlowStep, std::string> conversation(const yaml::Value& v) {
  // Any other string goes on to the list reader, so a refusal of it carries the conversation
  // prefix.
  if (v.is_string() && trim(v.as_string()) == "interactive") return FlowStep(InteractiveConversation{});
  auto list = VS_TRY(read_record<std::vector<DeliverySpec>>(v).map_err(prefixed("in `conversation` step: ")));
  if (list.empty())
    return err(
        "`conversation:` needs at least one delivery (a `user:` message) or the literal "
        "`interactive`");
  return FlowStep(ConversationStep{std::move(list)});
}

// The forms whose value is a text: the key, its refusal, and the payload.
struct TextForm {
  std::string_view key;
  std::string_view refusal;
  FlowStep (*make)(std::string);
};

// The count must match the rows. Too many rows do not compile, but too few leave an entry with an
// empty key and a null make, which an empty step key would then match in from_yaml.
const std::array<TextForm, 5> kTextForms = {{
    {"rules", "`rules:` takes a string (the deterministic action text)",
     [](std::string t) { return FlowStep(RulesStep{std::move(t)}); }},
    {"assert", "`assert:` takes a string (the expectation text)",
     [](std::string t) { return FlowStep(AssertStep{std::move(t)}); }},
    {"prompt", "`prompt:` takes a string (the user turn)",
     [](std::string t) { return FlowStep(PromptStep{std::move(t)}); }},
    {"assert_tool_call", "`assert_tool_call:` takes a string (see the docs)",
     [](std::string t) { return FlowStep(ToolCallStep{std::move(t)}); }},
    {"assert_no_tool_call", "`assert_no_tool_call:` takes a string (a tool name)",
     [](std::string t) { return FlowStep(NoToolCallStep{std::move(t)}); }},
}};

bool key_is(const yaml::Value& k, std::string_view name) { return k.is_string() && k.as_string() == name; }

}  // namespace

// Searches the same table from_yaml reads by, so the two cannot disagree on which keys take a
// text. `repeat` and `assert_sql` give false.
bool text_form_key(std::string_view key) {
  return std::any_of(kTextForms.begin(), kTextForms.end(), [key](const TextForm& f) { return f.key == key; });
}

// Sorts a node by shape before looking at names: a string, a two-key block, then a mapping with
// exactly one key. Nested bodies come back here, because the block records read their `steps:`
// through Codec<FlowStep>::read, which calls this function.
Result<FlowStep, std::string> FlowStep::from_yaml(yaml::Value node) {
  if (node.is_string()) {
    // Trimming serves the comparison only; a plain step keeps its text with any outer spaces. This
    // word belongs to the egress form, so it cannot be read as a plain step.
    if (trim(node.as_string()) == "assert_no_egress") return FlowStep(NoEgressStep{});
    return FlowStep(PlainStep{std::move(node.as_string())});
  }
  if (!node.is_mapping())
    return err("a step must be " + std::string(kStepForms) + "; got " + std::string(yaml_kind(node)));

  const yaml::Mapping& m = node.as_mapping();
  if (m.size() == 2) {
    // The keys may stand in either order, and the whole mapping goes to the record reader, which
    // deals with the second key. A mapping with both `when` and `in` is read as a when block. Two
    // other keys fall through to the size check.
    bool when = key_is(m[0].first, "when") || key_is(m[1].first, "when");
    bool in = key_is(m[0].first, "in") || key_is(m[1].first, "in");
    if (when) return read_form<WhenSpec>("when", node);
    if (in) return read_form<InBlock>("in", node);
  }
  // Besides three or more keys, this catches an empty mapping, for which the message lists no
  // keys, and a pair without `when` or `in`. The code after it relies on m[0] being the one entry.
  if (m.size() != 1) {
    std::string keys;
    for (const auto& [k, v] : m) {
      if (!keys.empty()) keys += ", ";
      keys += "`" + key_text(k) + "`";
    }
    return err("a step mapping must have exactly one key, got " + keys + "; recognized step forms are " +
               std::string(kStepForms));
  }

  const yaml::Value& key = m[0].first;
  const yaml::Value& value = m[0].second;
  if (key.is_string()) {
    const std::string& k = key.as_string();
    if (k == "in")
      return err(
          "`in:` names a surface and needs its own `steps:` list beside it (`- in: gui` then an "
          "indented `steps:`)");
    // Top-level foreach entries are expanded before the steps are read, so one that gets here
    // stands where no expansion happens, such as in the body of a repeat.
    if (k == "foreach")
      return err(
          "`foreach:` is only valid as a top-level entry in a spec's `steps:` list (nested foreach is "
          "not supported)");
    for (const auto& f : kTextForms) {
      if (k != f.key) continue;
      // The YAML type decides: `assert: 42` holds a number and is refused, while `assert: "42"` is
      // accepted. The text is passed on untrimmed.
      if (!value.is_string()) return err(std::string(f.refusal));
      return f.make(value.as_string());
    }
    if (k == "assert_sql") return read_form<SqlAssertSpec>(k, value);
    if (k == "assert_api") return read_form<ApiAssertSpec>(k, value);
    if (k == "assert_spreadsheet") return read_form<SpreadsheetAssertSpec>(k, value);
    if (k == "assert_screenshot") return read_form<ScreenshotAssertSpec>(k, value);
    if (k == "repeat") return read_form<RepeatSpec>(k, value);
    if (k == "conversation") return conversation(value);
    if (k == "assert_no_side_effect") return side_effect(value);
    if (k == "assert_no_secret_leak") return secret_leak(value);
  }
  // Reached by an unknown name and also by a key that is not a string, such as `5: x`, which
  // key_text can still show.
  return err("unknown step key `" + key_text(key) + "`; recognized step forms are " +
             std::string(kStepForms));
}

// Builds a label from the fields that identify a step, such as "repeat until done (max 5)".
// Assert, rules and plain steps give their bare text, so the label does not tell these three
// apart. The closing else is meant for InBlock: a new form without a branch lands there and
// compiles only if it has fitting `in` and `steps` members.
std::string FlowStep::intent() const {
  return std::visit(
      [](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, SqlAssertSpec>)
          return "sql " + p.connection + ": " + p.query;
        else if constexpr (std::is_same_v<P, ApiAssertSpec>)
          return "api " + p.request;
        else if constexpr (std::is_same_v<P, SpreadsheetAssertSpec>)
          return "spreadsheet " + p.path;
        else if constexpr (std::is_same_v<P, ScreenshotAssertSpec>)
          return "screenshot matches " + p.name;
        else if constexpr (std::is_same_v<P, AssertStep> || std::is_same_v<P, RulesStep> ||
                           std::is_same_v<P, PlainStep>)
          return p.text;
        else if constexpr (std::is_same_v<P, PromptStep>)
          return "prompt: " + p.text;
        else if constexpr (std::is_same_v<P, ConversationStep>)
          return "conversation: " + std::to_string(p.deliveries.size()) + " deliveries";
        else if constexpr (std::is_same_v<P, InteractiveConversation>)
          return "conversation: interactive";
        else if constexpr (std::is_same_v<P, ToolCallStep>)
          return "assert_tool_call: " + p.text;
        else if constexpr (std::is_same_v<P, NoToolCallStep>)
          return "assert_no_tool_call: " + p.tool;
        else if constexpr (std::is_same_v<P, NoEgressStep>)
          return "assert_no_egress";
        else if constexpr (std::is_same_v<P, NoSideEffectStep>)
          return "assert_no_side_effect: " + p.kind;
        else if constexpr (std::is_same_v<P, SecretLeakStep>) {
          std::string out = "assert_no_secret_leak: ";
          for (size_t i = 0; i < p.selectors.size(); ++i) out += (i ? ", " : "") + p.selectors[i];
          return out;
        } else if constexpr (std::is_same_v<P, RepeatSpec>)
          return "repeat until " + p.until + " (max " + std::to_string(p.max) + ")";
        else if constexpr (std::is_same_v<P, WhenSpec>)
          return "when " + p.when;
        else
          return "in " + p.in + ": " + std::to_string(p.steps.size()) + " steps";
      },
      form);
}

std::string step_json(const FlowStep& s) { return codec::to_json(s); }
json::Value step_value(const FlowStep& s) { return codec::to_value(s); }
json::Value steps_value(const std::vector<FlowStep>& steps) { return codec::to_value(steps); }

// The reading goes through Codec<FlowStep>::read and so through from_yaml: a step held as JSON
// obeys the same rules as one written in YAML. The road given here only shapes the error text.
Result<FlowStep, std::string> step_from_value(const json::Value& v) {
  return codec::from_value<FlowStep>(v).map_err(DeError::rendered(Road::json_value()));
}

Result<std::vector<FlowStep>, std::string> steps_from_value(const json::Value& v) {
  return codec::from_value<std::vector<FlowStep>>(v).map_err(DeError::rendered(Road::json_value()));
}

std::string deliveries_yaml(const std::vector<DeliverySpec>& deliveries) {
  return yaml::write(codec::write(deliveries));
}

}  // namespace vs::flow

namespace vs::codec {

// from_yaml works on YAML values and fails with a bare string, so the content is converted on the
// way in and the message is wrapped as a DeError on the way out, with a mark taken from the
// content and the road.
Result<flow::FlowStep, DeError> Codec<flow::FlowStep>::read(const Content& c, const Road& r) {
  return flow::FlowStep::from_yaml(VS_TRY(yaml::value_of(c))).map_err([&](std::string message) {
    return custom(std::move(message), mark_after(c, r));
  });
}

namespace {

Content one_key(std::string_view key, Content value) {
  Content m = Content::map();
  m.put(std::string(key), std::move(value));
  return m;
}

}  // namespace

// The counterpart of from_yaml: each form is written in a shape that function reads back as the
// same form. When and in blocks are written without a wrapping key, since their records already
// hold `when` or `in` beside `steps`. The closing else is the plain step, a bare string.
Content Codec<flow::FlowStep>::write(const flow::FlowStep& s) {
  using namespace flow;
  return std::visit(
      [](const auto& p) -> Content {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, SqlAssertSpec>)
          return one_key("assert_sql", write_record(p));
        else if constexpr (std::is_same_v<P, ApiAssertSpec>)
          return one_key("assert_api", write_record(p));
        else if constexpr (std::is_same_v<P, SpreadsheetAssertSpec>)
          return one_key("assert_spreadsheet", write_record(p));
        else if constexpr (std::is_same_v<P, ScreenshotAssertSpec>)
          return one_key("assert_screenshot", write_record(p));
        else if constexpr (std::is_same_v<P, AssertStep>)
          return one_key("assert", Content::str(p.text));
        else if constexpr (std::is_same_v<P, PromptStep>)
          return one_key("prompt", Content::str(p.text));
        else if constexpr (std::is_same_v<P, ConversationStep>)
          return one_key("conversation", Codec<std::vector<DeliverySpec>>::write(p.deliveries));
        else if constexpr (std::is_same_v<P, InteractiveConversation>)
          return one_key("conversation", Content::str("interactive"));
        else if constexpr (std::is_same_v<P, ToolCallStep>)
          return one_key("assert_tool_call", Content::str(p.text));
        else if constexpr (std::is_same_v<P, NoToolCallStep>)
          return one_key("assert_no_tool_call", Content::str(p.tool));
        else if constexpr (std::is_same_v<P, NoEgressStep>)
          return Content::str("assert_no_egress");
        else if constexpr (std::is_same_v<P, NoSideEffectStep>)
          return one_key("assert_no_side_effect", Content::str(p.kind));
        else if constexpr (std::is_same_v<P, SecretLeakStep>) {
          // A single selector is written as a string, so a one-item list and a lone string in the
          // spec give the same output. Reading either one back yields a list of one.
          if (p.selectors.size() == 1) return one_key("assert_no_secret_leak", Content::str(p.selectors[0]));
          return one_key("assert_no_secret_leak", Codec<std::vector<std::string>>::write(p.selectors));
        } else if constexpr (std::is_same_v<P, RepeatSpec>)
          return one_key("repeat", write_record(p));
        else if constexpr (std::is_same_v<P, WhenSpec> || std::is_same_v<P, InBlock>)
          return write_record(p);
        else if constexpr (std::is_same_v<P, RulesStep>)
          return one_key("rules", Content::str(p.text));
        else
          return Content::str(p.text);
      },
      s.form);
}

void Codec<flow::FlowStep>::debug(std::string& out, const flow::FlowStep& s) {
  using namespace flow;
  // The form's name with its payload: Plain("Log in"), Repeat(RepeatSpec {
  // ... }), AssertNoEgress.
  static constexpr std::array<std::string_view, 18> kNames = {
      "AssertSql",  "AssertApi",     "AssertSpreadsheet",  "AssertScreenshot", "Assert",
      "Prompt",     "Conversation",  "ConversationInteractive", "AssertToolCall", "AssertNoToolCall",
      "AssertNoEgress", "AssertNoSideEffect", "AssertNoSecretLeak", "Repeat", "When", "Rules", "In",
      "Plain"};
  // The names are picked by variant index, so they must stand in the order of the alternatives of
  // `form`. Reordering the variant alone would print wrong names without a compile error, and a
  // nineteenth form would index past the array.
  out += kNames[s.form.index()];
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, InteractiveConversation> || std::is_same_v<P, NoEgressStep>) {
          return;
        } else if constexpr (Described<P>) {
          out += "(";
          Codec<P>::debug(out, p);
          out += ")";
        } else if constexpr (std::is_same_v<P, ConversationStep>) {
          out += "(";
          Codec<std::vector<DeliverySpec>>::debug(out, p.deliveries);
          out += ")";
        } else if constexpr (std::is_same_v<P, SecretLeakStep>) {
          out += "(";
          Codec<std::vector<std::string>>::debug(out, p.selectors);
          out += ")";
        } else {
          // What remains are the single-text forms, whose field may be `text`, `tool` or `kind`;
          // text() picks the right one. The pointer is not checked, so a new form that lands here
          // also needs a branch in text(), or a null pointer is dereferenced.
          out += "(";
          out += debug_quote(*s.text());
          out += ")";
        }
      },
      s.form);
}

}  // namespace vs::codec
