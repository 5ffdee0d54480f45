/*
 * Turns one performed action into a trace step and words the texts that checks and notes are
 * reported with. step_for visits the action's variant with Encode, which returns the trace action
 * together with a pointer to its target; the selector ladder, its adjustments for the adapter and
 * the wait are then derived from those. Environment values enter through resolved_named_values,
 * which resolved_values reduces to a sorted list, the form in which observed takes its secrets.
 * The functions keep no state between calls, so they need no order of calls.
 */
#include "recorder/encode.h"

#include <algorithm>
#include <cmath>

#include "base/env.h"
#include "base/number.h"
#include "base/unicode.h"
#include "recorder/ladder.h"
#include "trace/app_kind.h"
#include "trace/describe.h"
#include "trace/params.h"
#include "trace/refs.h"

namespace vs::recorder {

namespace {

namespace A = grammar::action;
using grammar::ResolvedAction;
using grammar::Target;
using grammar::TextMatch;
using trace::Action;
using Expectation = trace::ElementExpectation;

// Secret values shorter than this are left in place (ordinary words).
constexpr size_t kMinSecretChars = 4;
// The longest fingerprint text kept.
constexpr size_t kFingerprintChars = 80;

// The label hint of a click-like action: the trimmed label, none when empty
// or when it is itself a "css:" or "id:" selector.
std::optional<std::string> label_hint(std::string_view label) {
  std::string_view t = trim(label);
  // The prefixes are tested on the trimmed text, so "  css:.btn" is refused as well. The test is
  // case-sensitive: "CSS: guide" stays a hint.
  if (t.empty() || t.starts_with("css:") || t.starts_with("id:")) return std::nullopt;
  return std::string(t);
}

// A view with one member set and the others at their defaults.
template <class V, class T, class U>
V with_member(T V::*member, U&& value) {
  // Value-initialised, so the members not named by the caller hold their defaults and optional
  // ones stay unset.
  V v{};
  v.*member = std::forward<U>(value);
  return v;
}

// The expectation of an AssertText check, before its budget.
trace::ElementExpectation text_expect(const A::AssertText& a) {
  using K = TextMatch::Kind;
  using Text = trace::AnyValue<std::string>;
  trace::ElementExpectation e;
  // Each kind fills its own members and leaves the others unset; a member set by mistake would add
  // a condition to the check.
  switch (a.matcher.kind) {
    case K::Contains: e.value_contains = Text{a.expected}; break;
    case K::NotContains: e.value_not_contains = a.expected; break;
    // The text and the number go together: the count says how often the contained text is
    // expected.
    case K::CountEquals:
      e.value_contains = Text{a.expected};
      e.count = a.matcher.count;
      break;
    case K::Equals: e.value_equals = a.expected; break;
    // Differs from Equals only by the normalize mark; without it the step would be written as a
    // plain text comparison.
    case K::NumericEquals:
      e.value_equals = a.expected;
      e.normalize = "numeric";
      break;
    case K::UrlEquals: e.url_equals = a.expected; break;
    case K::UrlContains: e.url_contains = a.expected; break;
    case K::TitleEquals: e.title_equals = a.expected; break;
    case K::TitleContains: e.title_contains = a.expected; break;
    // The matcher's cookie enumerator indexes kFacts, so the array must follow the enum's order
    // and cover all its values; index 2 writes "secure".
    case K::Cookie: {
      static constexpr std::string_view kFacts[] = {"exists", "http_only", "secure", "persistent"};
      e.cookie = a.expected;
      e.cookie_fact = std::string(kFacts[static_cast<size_t>(a.matcher.cookie)]);
      break;
    }
    // The expected text is not used here; the flag covers both directions, empty and not empty.
    case K::Empty: e.value_empty = trace::AnyValue<bool>{a.matcher.empty}; break;
  }
  return e;
}

// Takes the expectation by value and sets the timeout last, so callers fill in only what they
// check. The callers below pass 0 as `ref` for an element check and none for a surface check.
Action element_state(trace::ElementExpectation expect, uint64_t timeout_ms,
                     std::optional<uint64_t> ref) {
  expect.timeout_ms = timeout_ms;
  return Action::assert_(
      trace::assertion::ElementState{json::Value(trace::params_object(expect)), ref});
}

json::Value api_expect(const A::AssertApi& a) {
  // The ApiExpect part is assigned as a whole from the action, then the timeout is set on its own.
  trace::ApiExpectation e;
  static_cast<trace::ApiExpect&>(e) = a;
  e.timeout_ms = a.timeout_ms;
  return json::Value(trace::params_object(e));
}

// Shared by the SQL and spreadsheet checks; the SQL check passes no `contains`.
json::Value value_expect(std::optional<std::string> equals, std::optional<std::string> contains,
                         uint64_t timeout_ms) {
  return json::Value(
      trace::params_object(trace::ValueExpectation{std::move(equals), std::move(contains), timeout_ms}));
}

// The trace action of one resolved action, and the ladder it is built on:
// the target and label hint of its element, or none.
struct Encoded {
  Action action;
  // Borrowed from the visited action, which must outlive this record. Null means that step_for
  // builds no ladder and therefore adds no wait.
  const Target* target = nullptr;
  std::optional<std::string> hint;
};

// std::visit needs a call for each alternative of the variant, so a new action form has to get its
// overload here before the code compiles.
struct Encode {
  using K = Action::Kind;
  // Read only by Drag, which builds a second ladder itself; the other ladders are built in
  // step_for.
  std::string_view app;

  // Click is shared with ClickAt. Naming the dialog member leaves the point that ClickAt fills in
  // at its default.
  Encoded operator()(const A::Press& a) const {
    return {trace::action_with<K::Click>(with_member(&trace::ClickParams::dialog, a.dialog)), &a.target, label_hint(a.label)};
  }
  Encoded operator()(const A::ContextClick& a) const {
    return {trace::action_with<K::RightClick>({a.dialog}), &a.target, label_hint(a.label)};
  }
  Encoded operator()(const A::DoubleClick& a) const {
    return {trace::action_with<K::DoubleClick>({a.dialog}), &a.target, label_hint(a.label)};
  }
  Encoded operator()(const A::Hover& a) const {
    return {trace::action_with<K::Hover>({a.dialog}), &a.target, label_hint(a.label)};
  }
  // A drag has two ladders: the dragged element's becomes the step's own through the returned
  // target, while the one for the drop target is built here and travels inside the parameters.
  Encoded operator()(const A::Drag& a) const {
    trace::DragParams p{selectors_for(app, a.onto, label_hint(a.onto_label))};
    return {trace::action_with<K::Drag>(p), &a.target, label_hint(a.label)};
  }
  Encoded operator()(const A::TypeText& a) const {
    return {Action::type_text({a.text, std::nullopt, {}}), &a.target, std::nullopt};
  }
  // Writes the same parameters as TypeText; the null target is what tells them apart, since the
  // step then has neither selectors nor a wait for an element.
  Encoded operator()(const A::TypeFocused& a) const {
    return {Action::type_text({a.text, std::nullopt, {}}), nullptr, std::nullopt};
  }
  // Written as typing an empty text; the replace option is what distinguishes clearing a field
  // from typing nothing into it.
  Encoded operator()(const A::Clear& a) const {
    json::Object options = trace::params_object(with_member(&trace::TypeTextOptions::replace, true));
    return {Action::type_text({"", std::nullopt, std::move(options)}), &a.target, std::nullopt};
  }
  // A selection is a type_text action with the full list in its options. Values A and B give the
  // text "A" and the list A, B; an empty list gives an empty text and an empty list.
  Encoded operator()(const A::SelectOptions& a) const {
    // front() on an empty vector is undefined, hence the test.
    std::string first = a.values.empty() ? std::string() : a.values.front();
    json::Object options =
        trace::params_object(with_member(&trace::TypeTextOptions::values, trace::TextList{a.values}));
    return {Action::type_text({std::move(first), std::nullopt, std::move(options)}), &a.target,
            std::nullopt};
  }
  Encoded operator()(const A::Upload& a) const {
    return {Action::upload({a.path, {}}), &a.target, std::nullopt};
  }
  Encoded operator()(const A::ClickAt& a) const {
    // A point that is not finite is written as null.
    return {trace::action_with<K::Click>({a.x_pct, a.y_pct, std::nullopt}), &a.target,
            std::nullopt};
  }
  Encoded operator()(const A::Capture& a) const {
    return {trace::action_with<K::Capture>({a.name, a.count}), &a.target, std::nullopt};
  }
  // There is no element behind a download, so the step gets no ladder; the time limit is part of
  // the parameters instead.
  Encoded operator()(const A::CaptureDownload& a) const {
    return {trace::action_with<K::CaptureDownload>({a.name, a.timeout_ms}), nullptr, std::nullopt};
  }
  Encoded operator()(const A::SetChecked& a) const {
    return {trace::action_with<K::SetChecked>({a.checked}), &a.target, std::nullopt};
  }
  Encoded operator()(const A::PressKey& a) const {
    return {Action::press_key({a.key, a.modifiers, {}}), nullptr, std::nullopt};
  }
  // Navigate and Reload share the Launch kind: a path with false here, no path with true there.
  Encoded operator()(const A::Navigate& a) const {
    return {trace::action_with<K::Launch>({a.path, false}), nullptr, std::nullopt};
  }
  Encoded operator()(const A::Reload&) const {
    return {trace::action_with<K::Launch>({std::nullopt, true}), nullptr, std::nullopt};
  }
  Encoded operator()(const A::Scroll& a) const {
    using To = grammar::ScrollTo::Kind;
    trace::ScrollParams p;
    // One member is set for each kind of destination, and the rest stay at their defaults.
    switch (a.to.kind) {
      case To::Top: p.to = trace::ScrollEdge::Top; break;
      case To::Bottom: p.to = trace::ScrollEdge::Bottom; break;
      case To::IntoView: p.into_view = true; break;
      case To::Offset: p.to_px = a.to.offset; break;
    }
    // Points at the optional's value inside the action, not at a copy, so it stays valid for as
    // long as the action does.
    return {trace::action_with<K::Scroll>(p), a.target ? &*a.target : nullptr, std::nullopt};
  }
  Encoded operator()(const A::AssertScreenshot& a) const {
    // The image name is the check's name plus the extension: "home" becomes "home.png".
    return {Action::assert_(
                trace::assertion::VisualDiff{a.name + ".png", std::nullopt, a.threshold, a.masks}),
            nullptr, std::nullopt};
  }
  Encoded operator()(const A::AssertText& a) const {
    // A surface check is marked by its scope and carries no reference to a rung; any other target
    // refers to rung 0, the first of the ladder.
    bool surface = a.target.kind() == Target::Kind::Surface;
    trace::ElementExpectation e = text_expect(a);
    if (surface) e.scope = "surface";
    return {element_state(std::move(e), a.timeout_ms,
                          surface ? std::nullopt : std::optional<uint64_t>(0)),
            &a.target, std::nullopt};
  }
  Encoded operator()(const A::AssertCaptured& a) const {
    // The step holds the capture's name, not the value it had during recording.
    auto e = with_member(&Expectation::capture, a.name);
    // An offset that is not finite is written as null.
    if (a.offset) e.offset = trace::Number{*a.offset};
    return {element_state(std::move(e), a.timeout_ms, 0), &a.target, std::nullopt};
  }
  Encoded operator()(const A::AssertCount& a) const {
    return {element_state(with_member(&Expectation::element_count, a.count), a.timeout_ms, 0), &a.target, std::nullopt};
  }
  Encoded operator()(const A::AssertChecked& a) const {
    return {element_state(with_member(&Expectation::checked, a.checked), a.timeout_ms, 0), &a.target, std::nullopt};
  }
  Encoded operator()(const A::AssertEnabled& a) const {
    return {element_state(with_member(&Expectation::enabled, a.enabled), a.timeout_ms, 0), &a.target, std::nullopt};
  }
  // `present` may be false, which makes this a check for absence; step_for adds no element wait to
  // assertions for that reason too.
  Encoded operator()(const A::AssertPresence& a) const {
    return {element_state(with_member(&Expectation::element_present, a.present), a.timeout_ms, 0), &a.target,
            std::nullopt};
  }
  Encoded operator()(const A::AssertAttribute& a) const {
    auto e = with_member(&Expectation::attribute, a.name);
    // The two forms exclude each other: a presence check sets `present` alone, a value check sets
    // the value and its negation and leaves `present` unset.
    if (a.check.kind == grammar::AttrCheck::Kind::Present) {
      e.present = a.check.present;
    } else {
      e.negate = a.check.negate;
      e.value_equals = a.check.value;
    }
    return {element_state(std::move(e), a.timeout_ms, 0), &a.target, std::nullopt};
  }
  Encoded operator()(const A::AssertStyle& a) const {
    auto e = with_member(&Expectation::style, a.prop);
    e.negate = a.negate;
    e.value_equals = a.value;
    return {element_state(std::move(e), a.timeout_ms, 0), &a.target, std::nullopt};
  }
  Encoded operator()(const A::AssertSql& a) const {
    json::Value e = value_expect(a.equals, std::nullopt, a.timeout_ms);
    return {Action::assert_(trace::assertion::Sql{a.connection, a.query, std::move(e)}), nullptr,
            std::nullopt};
  }
  // The expected status stands beside the expectation object, not in it; the other conditions and
  // the timeout go through api_expect.
  Encoded operator()(const A::AssertApi& a) const {
    trace::ApiRequest req{a.method, a.url, a.body, a.headers};
    return {Action::assert_(trace::assertion::Api{std::move(req), a.status, api_expect(a)}),
            nullptr, std::nullopt};
  }
  Encoded operator()(const A::AssertSpreadsheet& a) const {
    json::Value e = value_expect(a.equals, a.contains, a.timeout_ms);
    return {Action::assert_(trace::assertion::Spreadsheet{a.path, a.sheet, a.at, a.column,
                                                          a.row_contains, std::move(e)}),
            nullptr, std::nullopt};
  }
};

// For reading only: quotes inside a value are not escaped. Two values give ["a", "b"], none give
// [].
std::string quoted_list(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + values[i] + "\"";
  }
  return out + "]";
}

}  // namespace

trace::Step step_for(uint64_t number, std::string_view intent, std::string_view app,
                     const ResolvedAction& action, uint64_t step_timeout_ms) {
  // enc.target points into `action`, which the caller keeps alive for the whole call.
  Encoded enc = std::visit(Encode{app}, action.form);
  trace::Step step;
  step.id = trace::numbered_id('s', number);
  step.intent = std::string(intent);
  if (enc.target != nullptr) step.selectors = selectors_for(app, *enc.target, enc.hint);
  if (types_into_field(action) && trace::app_kind(app).adapter == trace::Adapter::Web) mark_field_rungs(step);
  // Screen recognition anchors a text by where the target lies from it.
  if (trace::app_kind(app).adapter == trace::Adapter::Vision) {
    // SelectOptions is written as type_text too but does not count as typing here, so its text
    // anchors get "inside".
    bool typing = action.kind() == ResolvedAction::Kind::TypeText ||
                  action.kind() == ResolvedAction::Kind::Clear;
    for (trace::Selector& s : step.selectors) {
      if (s.tier != trace::SelectorTier::TextAnchor) continue;
      // The ladder was built just now, so its payloads read back whole.
      trace::SelectorPayload p = trace::payload_of(s);
      // A relation that the ladder already chose is kept.
      if (p.relation) continue;
      // A field is found by the label to its left, so typing aims to the right of the text; a
      // click lands on the text itself.
      p.relation = typing ? "right_of" : "inside";
      // `p` is a separate view of the payload, so the change reaches the step only when written
      // back.
      trace::write_params(p, s.payload);
    }
  }
  // Assertions are left out because a check that an element is absent would first wait for it to
  // exist. Without selectors there is nothing to wait for.
  if (enc.action.kind != Action::Kind::Assert && !step.selectors.empty())
    step.sync.pre.push_back(trace::condition::ElementExists{step_timeout_ms, std::nullopt});
  // Moved only now, because the test above still reads the action's kind.
  step.action = std::move(enc.action);
  return step;
}

std::vector<std::pair<std::string, std::string>> resolved_named_values(const flow::FlowSpec& spec) {
  // Scanning the flow's whole JSON text finds a reference in whichever field it stands.
  std::string text = spec.to_json();
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view name : trace::ref_names(text)) {
    std::optional<std::string> value = env_get(name);
    // An unset variable and one whose bytes are not valid UTF-8 are skipped without an error.
    if (!value || !is_valid_utf8(*value)) continue;
    // Counts characters, not bytes: "abc" is skipped and "abcd" is kept.
    if (char_count(*value) < kMinSecretChars) continue;
    // Compares values, not names: if A and then B both read "blue42", the result has the single
    // pair ("blue42", "A").
    const bool seen = std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.first == *value; });
    if (!seen) out.emplace_back(std::move(*value), std::string(name));
  }
  return out;
}

std::vector<std::string> resolved_values(const flow::FlowSpec& spec) {
  std::vector<std::string> values;
  // The pairs are a temporary that lives until the loop ends, so their values can be moved out.
  for (auto& [value, name] : resolved_named_values(spec)) values.push_back(std::move(value));
  std::sort(values.begin(), values.end());
  // std::unique drops only equal neighbours, so the sort has to come first.
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

std::optional<trace::Observed> observed(const std::optional<trace::Fingerprint>& fingerprint,
                                        const std::vector<std::string>& secrets) {
  if (!fingerprint) return std::nullopt;
  // Works on a copy; the caller's fingerprint keeps its full texts.
  trace::Fingerprint fp = *fingerprint;
  bool any = false;
  // A text member added to Fingerprint must be listed here to be checked and cut.
  for (std::optional<std::string>* text : {&fp.kind, &fp.name, &fp.label, &fp.title, &fp.app}) {
    if (!*text) continue;
    // Looks for the secret anywhere in the text. An empty string would match every text, so the
    // list must not hold one; resolved_values yields none.
    bool secret = std::any_of(secrets.begin(), secrets.end(), [&](const std::string& s) {
      return (*text)->find(s) != std::string::npos;
    });
    // The whole text is dropped, not just the matching part. This must come before the cut: a
    // secret starting at character 78 would otherwise leave its first characters behind and no
    // longer match.
    if (secret) {
      text->reset();
      continue;
    }
    **text = truncate_chars(**text, kFingerprintChars);
    any = true;
  }
  if (!any) return std::nullopt;
  return trace::Observed{std::move(fp)};
}

std::optional<std::vector<std::string>> choice_names(const ResolvedAction& action) {
  std::vector<std::string> names;
  if (const auto* a = action.get<A::TypeText>())
    names.push_back(a->text);
  else if (const auto* a = action.get<A::SelectOptions>())
    names = a->values;
  else
    return std::nullopt;
  // One name with a reference voids the whole list, because the options are kept for the step as a
  // whole.
  for (const std::string& n : names)
    if (n.find("${") != std::string::npos) return std::nullopt;
  return names;
}

void keep_chosen(trace::Step& step, const std::vector<trace::ChosenOption>& chosen) {
  auto* p = step.action.params_as<trace::TypeTextParams>();
  if (p == nullptr || chosen.empty()) return;
  // Reads the present options first, so the values or the replace mark written by step_for survive
  // the rewrite.
  trace::TypeTextOptions options = trace::type_text_options(*p);
  options.chosen = chosen;
  trace::write_params(options, p->extra);
}

std::optional<std::string> loose_choice_note(const std::vector<std::string>& names,
                                             const std::vector<trace::ChosenOption>& chosen) {
  std::vector<std::string> loose;
  for (const std::string& name : names) {
    // Only the name is trimmed; option values and texts are compared as they stand.
    const std::string_view wanted = trim(name);
    // Names and options are not paired by position; a name is exact if any chosen option matches
    // it.
    const bool exact = std::any_of(chosen.begin(), chosen.end(), [&](const trace::ChosenOption& o) {
      return o.value == wanted || o.text == wanted;
    });
    if (!exact) loose.emplace_back(wanted);
  }
  if (loose.empty()) return std::nullopt;
  std::string reads, shown;
  for (size_t i = 0; i < loose.size(); ++i) reads += (i ? ", \"" : "\"") + loose[i] + "\"";
  for (size_t i = 0; i < chosen.size(); ++i) shown += (i ? ", \"" : "\"") + chosen[i].text + "\"";
  // Agrees with the number of options chosen, not of loose names, since all chosen options are
  // listed, including those that matched exactly.
  const std::string_view verb = chosen.size() == 1 ? "; the option chosen reads " : "; the options chosen read ";
  return "no option reads " + reads + std::string(verb) + shown;
}

std::string action_summary(const ResolvedAction& action) {
  if (const auto* a = action.get<A::Press>()) return "clicked " + grammar::debug_text(a->target);
  if (const auto* a = action.get<A::TypeText>()) {
    // A single reference hides the whole text: "id-${USER}" is shown as <reference>.
    std::string shown = a->text.find("${") != std::string::npos ? "<reference>" : a->text;
    return "typed \"" + shown + "\" into " + grammar::debug_text(a->target);
  }
  if (const auto* a = action.get<A::SelectOptions>())
    return "selected " + quoted_list(a->values) + " in " + grammar::debug_text(a->target);
  if (const auto* a = action.get<A::Capture>())
    return "remembered " + grammar::debug_text(a->target) + " as " + a->name;
  if (const auto* a = action.get<A::SetChecked>())
    return "set " + grammar::debug_text(a->target) + " to checked=" +
           (a->checked ? "true" : "false");
  return "performed " + grammar::debug_text(action);
}

std::optional<std::string> write_token(const ResolvedAction& action) {
  const Target* t = nullptr;
  // An action holds one form, so at most one of these two tests sets the target.
  if (const auto* a = action.get<A::TypeText>()) t = &a->target;
  if (const auto* a = action.get<A::Clear>()) t = &a->target;
  if (t == nullptr) return std::nullopt;
  if (const auto* id = t->get<grammar::target::AutomationId>()) return "id:" + id->id;
  if (const auto* css = t->get<grammar::target::Css>()) return "css:" + css->selector;
  return std::nullopt;
}

bool names_an_address(std::string_view text) {
  return text.find("://") != std::string_view::npos || trace::has_refs(text);
}

std::string describe_style(std::string_view prop, std::string_view value, bool negate) {
  return "style " + std::string(prop) + (negate ? " is not '" : " is '") + std::string(value) +
         "'";
}

std::string describe_capture(std::string_view name, std::string_view value,
                             std::optional<double> offset) {
  if (!offset)
    return "text matching capture '" + std::string(name) + "' ('" + std::string(value) + "')";
  // The sign is written apart from the number, hence fabs: -0.5 gives "- 0.5", and zero gives "+
  // 0".
  return "capture '" + std::string(name) + "' ('" + std::string(value) + "') " +
         (*offset < 0 ? "-" : "+") + " " + format_f64_display(std::fabs(*offset));
}

std::pair<std::string, std::string> describe_attribute(std::string_view name,
                                                       const grammar::AttrCheck& check, bool found,
                                                       const std::optional<std::string>& attribute) {
  std::string n(name);
  // Must come first: without an element there is no attribute value either, and the presence
  // branch would report "absent" as if it had been observed.
  if (!found) return {"attribute `" + n + "` to be checked", "element not found"};
  if (check.kind == grammar::AttrCheck::Kind::Present)
    return {"attribute `" + n + "` " + (check.present ? "present" : "absent"),
            "attribute `" + n + "` " + (attribute ? "present" : "absent")};
  std::string expected = "attribute `" + n + (check.negate ? "` not '" : "` = '") + check.value +
                         "'";
  // An attribute that is missing is worded differently from one that is empty, which reads = ''.
  std::string actual = attribute ? "attribute `" + n + "` = '" + *attribute + "'"
                                 : "the element has no `" + n + "` attribute";
  return {std::move(expected), std::move(actual)};
}

std::string in_scope(std::vector<std::string> names) {
  // Sorts its own copy, so the caller's order is untouched; no names give an empty text.
  std::sort(names.begin(), names.end());
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace vs::recorder
