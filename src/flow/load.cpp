// Loading a flow spec: reading the file, choosing the reading route,
// expanding `foreach` templates, and the rules every spec must satisfy, in
// their fixed order.
#include "base/fs.h"
#include "base/time.h"
#include "base/unicode.h"
#include "codec/codec.h"
#include "codec/yaml.h"
#include "codec/yaml_expansion.h"
#include "flow/foreach.h"
#include "flow/spec.h"
#include "trace/app_kind.h"

namespace vs::flow {

namespace {

// The reader's refusal of a document without any node.
constexpr std::string_view kEmptyDocument = "EOF while parsing a value";

bool empty_document(const codec::Content& c) { return c.kind == codec::Content::Null && !c.has_marks; }

// Reads the text into a FlowSpec by one of the two routes.
// Where the `index`th entry of the composed document's `steps` list starts,
// as " at line L column C" (empty when it has no position).
std::string step_position(const codec::Content& document, size_t index) {
  const codec::Content* steps = document.kind == codec::Content::Map ? document.find("steps") : nullptr;
  if (!steps || steps->kind != codec::Content::Seq || index >= steps->items.size()) return {};
  const codec::Content& step = steps->items[index];
  if (!step.has_marks) return {};
  return " at line " + std::to_string(step.start.line) + " column " + std::to_string(step.start.col);
}

// A text in YAML quotes that read back as it: single quotes, or double
// quotes (with `"` and `\` escaped) when it holds a single quote.
std::string quoted(std::string_view text) {
  if (text.find('\'') == std::string_view::npos) return "'" + std::string(text) + "'";
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The step texts of a steps list, at any depth: a plain step, the text of
// a text form (`assert:`, `rules:` ...), the condition of `when:` and of a
// `repeat:`'s `until:`, and the same in the steps lists inside them.
void step_texts(const codec::Content& steps, std::vector<const codec::Content*>& out);

void step_texts_of_mapping(const codec::Content& step, std::vector<const codec::Content*>& out) {
  for (const auto& [key, value] : step.entries) {
    if (key.kind != codec::Content::Str) continue;
    if (key.s == "steps") {
      step_texts(value, out);
    } else if (key.s == "repeat" && value.kind == codec::Content::Map) {
      step_texts_of_mapping(value, out);
    } else if (text_form_key(key.s) || key.s == "when" || key.s == "until") {
      out.push_back(&value);
    }
  }
}

void step_texts(const codec::Content& steps, std::vector<const codec::Content*>& out) {
  if (steps.kind != codec::Content::Seq) return;
  for (const codec::Content& step : steps.items) {
    if (step.kind == codec::Content::Map)
      step_texts_of_mapping(step, out);
    else if (step.kind != codec::Content::Seq)
      out.push_back(&step);
  }
}

// A warning for every plain step text that a comment follows on its line:
// YAML ended the text where " #" began, which a step's words may hold
// ("Issue #1").
std::vector<SpecWarning> cut_step_texts(const codec::Content& document,
                                        const std::vector<yaml::TrailingComment>& comments) {
  std::vector<SpecWarning> out;
  if (comments.empty() || document.kind != codec::Content::Map) return out;
  std::vector<const codec::Content*> texts;
  if (const codec::Content* steps = document.find("steps")) step_texts(*steps, texts);
  for (const codec::Content* t : texts) {
    if (!t->has_marks || t->style != codec::Content::Plain || t->kind == codec::Content::Null) continue;
    for (const yaml::TrailingComment& c : comments) {
      if (!(c.scalar == t->start)) continue;
      const std::string comment(trim_start(c.after));
      out.push_back(SpecWarning{
          t->start.line, "the step text `" + t->s + "` ends where `" + comment +
                             "` begins, which YAML reads as a comment; quote the whole text to keep it: " +
                             quoted(t->s + c.after)});
      break;
    }
  }
  return out;
}

Result<FlowSpec, SpecError> read_document(std::string_view text, std::vector<SpecWarning>* warnings) {
  yaml::Expansion budget;
  std::vector<yaml::TrailingComment> comments;
  codec::Content composed =
      VS_TRY(yaml::compose(text, budget, warnings ? &comments : nullptr).map_err(SpecError::yaml));
  if (empty_document(composed)) return err(SpecError::yaml(std::string(kEmptyDocument)));
  if (warnings) *warnings = cut_step_texts(composed, comments);

  // `foreach` templates are expanded in the composed document itself, so
  // that the copies and every other node are read the same way as a spec
  // without them: scalars as written, repeated keys of map fields keeping
  // their last value, errors with path and position. The copies spend from
  // the same budget as the document's aliases.
  if (text.find("foreach") != std::string_view::npos) {
    auto expanded = expand_foreach(composed, budget);
    if (!expanded.ok()) {
      ForeachError e = std::move(expanded).error();
      if (e.kind == ForeachError::Kind::Limit)
        return err(SpecError::yaml(std::string(kForeachLimitText) + step_position(composed, e.step)));
      return err(SpecError::foreach(std::move(e.message)));
    }
  }
  const codec::Road road = codec::Road::yaml_text();
  return codec::read<FlowSpec>(composed, road).map_err(codec::DeError::rendered(road)).map_err(SpecError::yaml);
}

bool is_assertion(const FlowStep& s) {
  switch (s.kind()) {
    case FlowStep::Kind::Assert:
    case FlowStep::Kind::AssertSql:
    case FlowStep::Kind::AssertApi:
    case FlowStep::Kind::AssertSpreadsheet:
    case FlowStep::Kind::AssertScreenshot: return true;
    default: return false;
  }
}

// The text of a plain or rules step that starts with "drag " (ASCII case
// ignored, leading white space skipped).
const std::string* drag_text(const FlowStep& s) {
  if (!s.is(FlowStep::Kind::Plain) && !s.is(FlowStep::Kind::Rules)) return nullptr;
  const std::string* t = s.text();
  if (!ascii_lower(trim_start(*t)).starts_with("drag ")) return nullptr;
  return t;
}

// Whether a flow of this kind runs in the browser, where its `browser:`
// block (clock, randomness) applies.
bool browser_kind(std::string_view kind) { return trace::app_kind(kind).driver == trace::AppKind::Driver::Web; }

bool env_name(std::string_view k) {
  auto head = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (k.empty() || !head(k[0])) return false;
  for (char c : k.substr(1))
    if (!head(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

}  // namespace

namespace rules {

Result<void, SpecError> window(const FlowSpec& flow) {
  if (!flow.window) return {};
  const WindowConfig w = flow.window->config();
  const char* positive = "width and height must be positive";
  const char* together = "width and height go together: give both or neither";
  if (w.width) {
    if (*w.width == 0 || (w.height && *w.height == 0)) return err(SpecError::window(positive));
    if (!w.height) return err(SpecError::window(together));
  } else if (w.height) {
    return err(SpecError::window(*w.height == 0 ? positive : together));
  }
  if (w.x.has_value() != w.y.has_value())
    return err(SpecError::window("x and y go together: give both or neither"));
  if (w.x && !w.width) return err(SpecError::window("x and y need width and height to be set too"));

  const bool geometry = w.width.has_value();
  const bool title = w.title.has_value();
  using Launch = trace::AppKind::Launch;
  switch (trace::app_kind(flow.app_kind()).launch) {
    case Launch::Page:
      if (title) return err(SpecError::window("a web flow has no window title: the flow's `url:` selects the page"));
      if (geometry) return err(SpecError::window("a web flow sizes its page with `browser: viewport`, not `window:`"));
      return {};
    case Launch::Nothing: return err(SpecError::window("an api flow has no window"));
    case Launch::Connection:
      if (title) return err(SpecError::window("a sap flow attaches by `connection:`, not a window title"));
      if (geometry) return err(SpecError::window("window geometry is not implemented for sap"));
      return {};
    case Launch::Attach: return {};
    case Launch::Program:
    case Launch::Command:
    case Launch::Harness:
    case Launch::Surfaces:
    case Launch::Unknown:
      if (title)
        return err(SpecError::window(
            "name the window with `app: {command, window_title}`; `window.title` is for vision flows, which "
            "attach to a window they did not launch"));
      return {};
  }
  return {};
}

Result<void, SpecError> login(std::string_view label, std::string_view app_kind,
                              const std::optional<LoginSpec>& login,
                              const std::optional<std::string>& connection) {
  if (!login) return {};
  const std::string head = "`login:`" + std::string(label);
  if (trace::app_kind(app_kind).launch != trace::AppKind::Launch::Connection)
    return err(SpecError::login(head + " means nothing for `app: " + std::string(app_kind) +
                                "` — it is sap config (a web flow starts authenticated with `session:`)"));
  if (is_blank(login->user) || is_blank(login->password))
    return err(SpecError::login(head +
                                " needs both `user:` and `password:` — a half-filled login would stop at SAP's "
                                "login screen and time out"));
  if (!connection)
    return err(SpecError::login(head +
                                " needs `connection:` — without one the flow attaches to whatever SAP session is "
                                "already open, which may be a different user than the one named here"));
  return {};
}

Result<void, SpecError> clock(const FlowSpec& flow) {
  if (!flow.browser || !flow.browser->clock) return {};
  const trace::ClockSetup& c = *flow.browser->clock;
  const std::string kind = flow.app_kind();
  if (!browser_kind(kind)) return err(SpecError::clock("clock control is web-only, but this is `app: " + kind + "`"));
  if (c.at.find("${") != std::string::npos)
    return err(SpecError::clock(
        "`at` is a literal instant, never a `${VAR}`: a pinned clock that varied by environment would not be "
        "deterministic"));
  if (!parse_rfc3339(c.at).ok())
    return err(SpecError::clock("`" + c.at + "` is not an RFC 3339 instant (e.g. `2026-01-15T09:00:00Z`)"));
  if (c.timezone) {
    if (c.timezone->find("${") != std::string::npos)
      return err(SpecError::clock("`timezone` is a literal IANA id, never a `${VAR}`"));
    if (is_blank(*c.timezone)) return err(SpecError::clock("`timezone` is empty; omit it or give an IANA id"));
  }
  return {};
}

Result<void, SpecError> random(const FlowSpec& flow) {
  if (!flow.browser || !flow.browser->random) return {};
  const std::string kind = flow.app_kind();
  if (!browser_kind(kind))
    return err(SpecError::clock("pinning randomness is web-only, but this is `app: " + kind + "`"));
  return {};
}

Result<void, SpecError> control(const FlowSpec& flow) {
  if (!flow.control) return {};
  const std::string& id = flow.control->id;
  if (is_blank(id)) return err(SpecError::control("`control.id` is required and must not be empty"));
  if (trim(id) != id) return err(SpecError::control("`control.id` `" + id + "` has leading or trailing whitespace"));
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return err(SpecError::control("`control.id` `" + id + "` must be dotted lowercase, matching [a-z0-9._-]+"));
  }
  return {};
}

Result<void, SpecError> exports(const FlowSpec& flow) {
  if (flow.exports.empty()) return {};
  if (flow.is_agent_flow())
    return err(SpecError::exports(
        "`exports:` resolves from this flow's captures, and an `app: agent` flow has none — export from the UI or "
        "api flow that observes the value"));
  for (const auto& [key, value] : flow.exports)
    if (!env_name(key))
      return err(SpecError::exports("`" + key + "` is not a legal environment variable name (must match "
                                    "[A-Za-z_][A-Za-z0-9_]*)"));
  return {};
}

Result<void, SpecError> drag(const std::vector<FlowStep>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const FlowStep& s = steps[i];
    if (const std::string* text = drag_text(s)) {
      if (i + 1 == steps.size() || !is_assertion(steps[i + 1]))
        return err(SpecError::drag(
            "`" + std::string(trim(*text)) +
            "` must be followed by an assertion. A drop's effect is app-defined - there is nothing intrinsic to "
            "verify, so a drag nothing asserts records green whether or not anything moved. Say what the drop did"));
    }
    if (s.is(FlowStep::Kind::Repeat) || s.is(FlowStep::Kind::When)) {
      auto inner = drag(*s.body());
      if (!inner.ok()) return inner;
    }
  }
  return {};
}

}  // namespace rules

namespace {

// Reads the text, then runs every rule in its order; the warnings (when
// asked for) are those of the reading.
Result<FlowSpec, SpecError> parse_spec(std::string_view text, std::vector<SpecWarning>* warnings) {
  auto read = read_document(text, warnings);
  if (!read.ok()) return read;
  const FlowSpec& flow = *read;

  if (flow.steps.empty()) return err(SpecError::no_steps());
  VS_TRY_VOID(validate_surfaces(flow));
  VS_TRY_VOID(rules::window(flow));
  VS_TRY_VOID(rules::login("", flow.app_kind(), flow.login, flow.connection));
  for (const auto& [name, surface] : flow.apps)
    VS_TRY_VOID(rules::login(" on surface `" + name + "`", surface.app.kind(), surface.login, surface.connection));
  VS_TRY_VOID(validate_agent(flow));
  VS_TRY_VOID(rules::clock(flow));
  VS_TRY_VOID(rules::random(flow));
  VS_TRY_VOID(rules::control(flow));
  VS_TRY_VOID(rules::exports(flow));
  VS_TRY_VOID(rules::drag(flow.steps));
  return read;
}

}  // namespace

std::string SpecWarning::display() const { return "line " + std::to_string(line) + ": " + text; }

Result<FlowSpec, SpecError> FlowSpec::parse(std::string_view text) { return parse_spec(text, nullptr); }

Result<FlowSpec, SpecError> FlowSpec::parse(std::string_view text, std::vector<SpecWarning>& warnings) {
  warnings.clear();
  auto parsed = parse_spec(text, &warnings);
  if (!parsed.ok()) warnings.clear();
  return parsed;
}

Result<FlowSpec, SpecError> FlowSpec::load(const Path& path, std::vector<SpecWarning>& warnings) {
  warnings.clear();
  const std::string text = VS_TRY(read_text_file(path.str(), limits::kFlowSpec).map_err(
      [&](std::string os_error) { return SpecError::read(path.display(), std::move(os_error)); }));
  return parse(text, warnings);
}

Result<FlowSpec, SpecError> FlowSpec::load(const Path& path) {
  const std::string text = VS_TRY(read_text_file(path.str(), limits::kFlowSpec).map_err(
      [&](std::string os_error) { return SpecError::read(path.display(), std::move(os_error)); }));
  return parse(text);
}

}  // namespace vs::flow
