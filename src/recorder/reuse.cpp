/*
 * Turns recorded trace steps back into actions that can be performed again, and tracks which
 * recorded steps have been taken. `ReuseCursor` splits the old steps into groups once, at
 * construction; a caller then looks a group up with `find`, which changes nothing, and commits
 * with `take`, which moves the position. `decode_step` works on one step without the cursor: it
 * switches on the action kind, reads JSON parameters through small null-tolerant readers and gets
 * the element from `target_from_selector`. Assertions go on through `DecodeAssertion`. A missing
 * target or required field empties the result instead of raising an error.
 */
#include "recorder/reuse.h"

#include <cstddef>
#include <variant>

#include "codec/codec.h"
#include "recorder/waits.h"
#include "trace/params.h"

namespace vs::recorder {

namespace A = grammar::action;
using grammar::ResolvedAction;
using grammar::Target;
using trace::Action;

namespace {

// A null object and an absent key both give null, so lookups can be nested inside `text_of`,
// `bool_of` or `count_of` without checks between. The pointer reaches into the object and is good
// only while that object lives unchanged.
const json::Value* member(const json::Object* o, std::string_view key) {
  if (!o) return nullptr;
  auto it = o->find(std::string(key));
  return it == o->end() ? nullptr : &it->second;
}
const json::Value* member(const json::Value& v, std::string_view key) {
  return v.is_object() ? member(&v.as_object(), key) : nullptr;
}
std::optional<std::string> text_of(const json::Value* v) {
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}
std::optional<bool> bool_of(const json::Value* v) {
  if (v && v->is_bool()) return v->as_bool();
  return std::nullopt;
}
// A non-negative integer.
std::optional<uint64_t> count_of(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_u64()) return v->as_u64();
  // The sign is tested before the cast because a negative number would wrap to a huge count: 7
  // stored as signed gives 7, -1 gives nothing.
  if (v->is_i64() && v->as_i64() >= 0) return static_cast<uint64_t>(v->as_i64());
  return std::nullopt;
}

// The step with its id blanked, to compare two steps' content.
std::string content_of(const trace::Step& s) {
  // Works on a copy, so the recorded step keeps its id. Two steps that differ only in id then
  // serialize to the same line.
  trace::Step copy = s;
  copy.id.clear();
  return trace::step_line(copy);
}

// Decides whether `b`, the step right after `a`, continues the same group. Intent, guards and
// repeat pass must all agree, while the content must differ.
bool same_origin(const trace::Step& a, const trace::Step& b) {
  if (a.intent != b.intent) return false;
  // The same action repeated under the same text is the mark of two
  // adjacent spec steps that read alike: they stay two groups.
  if (content_of(a) == content_of(b)) return false;
  if (a.guards.size() != b.guards.size()) return false;
  // The size check above keeps `b.guards[i]` in range. Guards are compared position by position,
  // so the same ids in another order count as another guard set.
  for (size_t i = 0; i < a.guards.size(); ++i)
    if (a.guards[i].id != b.guards[i].id) return false;
  const bool ra = a.repeat.has_value(), rb = b.repeat.has_value();
  if (ra != rb) return false;
  // Without a repeat on either side there is nothing left to compare. Otherwise both id and pass
  // must match, so pass 1 and pass 2 of one repeat stay in separate groups.
  return !ra || (a.repeat->id == b.repeat->id && a.repeat->pass == b.repeat->pass);
}

// Picks the assertion from the keys present in `expect`; the first match wins, so the order of the
// tests is part of the meaning. "value_equals" in particular serves attributes, styles and plain
// text, which is why the attribute and style branches come before the text ones.
std::optional<ResolvedAction> decode_element_state(const trace::Step& step, const json::Value& expect) {
  // The default replaces only a missing or unusable number. A recorded 0 stays 0.
  const uint64_t timeout = count_of(member(expect, "timeout_ms")).value_or(kDefaultOobTimeoutMs);
  std::optional<Target> target;
  // Comparing optionals lets a missing "scope" simply be unequal. The surface scope needs no
  // selectors; anything else must yield an element address, or the step is refused.
  if (text_of(member(expect, "scope")) == std::optional<std::string>("surface"))
    target = Target::surface();
  else
    target = target_from_selector(step.selectors);
  if (!target) return std::nullopt;
  const bool negate = bool_of(member(expect, "negate")).value_or(false);
  if (auto present = bool_of(member(expect, "element_present")))
    return ResolvedAction(A::AssertPresence{*target, *present, timeout});
  if (auto enabled = bool_of(member(expect, "enabled")))
    return ResolvedAction(A::AssertEnabled{*target, *enabled, timeout});
  if (auto attribute = text_of(member(expect, "attribute"))) {
    // "present" is tested before "value_equals", so an attribute check holding both becomes a
    // presence check.
    if (auto present = bool_of(member(expect, "present")))
      return ResolvedAction(A::AssertAttribute{*target, *attribute, grammar::AttrCheck::presence(*present), timeout});
    if (auto value = text_of(member(expect, "value_equals")))
      return ResolvedAction(A::AssertAttribute{*target, *attribute, grammar::AttrCheck::equals(*value, negate), timeout});
    // Stops here instead of falling through: the later branches would read the remaining keys as a
    // check on the element's text and drop the attribute.
    return std::nullopt;
  }
  if (auto style = text_of(member(expect, "style"))) {
    auto value = text_of(member(expect, "value_equals"));
    if (!value) return std::nullopt;
    return ResolvedAction(A::AssertStyle{*target, *style, *value, negate, timeout});
  }
  using K = grammar::TextMatch::Kind;
  if (auto text = text_of(member(expect, "value_not_contains")))
    return ResolvedAction(A::AssertText{*target, *text, grammar::TextMatch::of(K::NotContains), timeout});
  if (auto text = text_of(member(expect, "value_contains"))) {
    grammar::TextMatch m = grammar::TextMatch::of(K::Contains);
    // A readable "count" replaces the plain contains match: "value_contains" with a count of 3
    // becomes a match on 3 occurrences, without it any occurrence will do.
    if (auto n = count_of(member(expect, "count"))) m = grammar::TextMatch::count_equals(*n);
    return ResolvedAction(A::AssertText{*target, *text, m, timeout});
  }
  if (auto text = text_of(member(expect, "value_equals"))) {
    // "normalize" matters only for this branch, and only the exact word "numeric" selects the
    // numeric comparison; other values compare as plain text.
    const bool numeric = text_of(member(expect, "normalize")) == std::optional<std::string>("numeric");
    return ResolvedAction(A::AssertText{*target, *text, grammar::TextMatch::of(numeric ? K::NumericEquals : K::Equals), timeout});
  }
  return std::nullopt;
}

// Visitor for `std::visit`, which picks the overload by the assertion's type, so an alternative
// added to the variant needs an overload here to compile. It holds a reference to the step and
// must not outlive it.
struct DecodeAssertion {
  const trace::Step& step;

  std::optional<ResolvedAction> operator()(const trace::assertion::ElementState& a) const {
    return decode_element_state(step, a.expect);
  }
  std::optional<ResolvedAction> operator()(const trace::assertion::OcrText&) const { return std::nullopt; }
  std::optional<ResolvedAction> operator()(const trace::assertion::VisualDiff& a) const {
    static constexpr std::string_view kPng = ".png";
    // The length test must come first, since the subtraction would wrap for a name shorter than
    // the suffix. "home.png" has 8 characters: the last 4 match and the first 4, "home", become
    // the screenshot name. Names without the suffix are refused.
    if (a.baseline.size() < kPng.size() || a.baseline.compare(a.baseline.size() - kPng.size(), kPng.size(), kPng) != 0)
      return std::nullopt;
    return ResolvedAction(A::AssertScreenshot{a.baseline.substr(0, a.baseline.size() - kPng.size()), a.masks, a.threshold});
  }
  std::optional<ResolvedAction> operator()(const trace::assertion::Sql& a) const {
    std::optional<std::string> equals = trace::value_expectation_of(a.expect).equals;
    return ResolvedAction(A::AssertSql{a.connection, a.query, equals, oob_timeout_from(a.expect)});
  }
  std::optional<ResolvedAction> operator()(const trace::assertion::Api& a) const {
    A::AssertApi out;
    // Fills just the `ApiExpect` base part of `out` from the JSON expectation; the request fields,
    // status and timeout are set one by one afterwards.
    static_cast<trace::ApiExpect&>(out) = trace::api_expectation_of(a.expect);
    out.method = a.request.method;
    out.url = a.request.url;
    out.headers = a.request.headers;
    out.body = a.request.body;
    out.status = a.status;
    out.timeout_ms = oob_timeout_from(a.expect);
    return ResolvedAction(std::move(out));
  }
  std::optional<ResolvedAction> operator()(const trace::assertion::Spreadsheet&) const { return std::nullopt; }
};

}  // namespace

// Each step is compared with its direct predecessor, not with the first step of the group. With
// equal intent, guards and repeat, contents A, B, A form one group of three, while A, A form two
// groups.
ReuseCursor::ReuseCursor(const std::vector<trace::Step>& old_steps) {
  for (size_t i = 0; i < old_steps.size(); ++i) {
    const trace::Step& s = old_steps[i];
    if (!groups_.empty() && i > 0 && same_origin(old_steps[i - 1], s))
      groups_.back().steps.push_back(s);
    else
      groups_.push_back(ReuseGroup{s.intent, {s}});
  }
}

// Searches forward from the position without moving it, so groups already passed are not offered
// again. Groups skipped on the way are given up only when `take` is called with the returned
// index.
std::optional<size_t> ReuseCursor::find(std::string_view intent) const {
  for (size_t i = position_; i < groups_.size(); ++i)
    if (groups_[i].intent == intent) return i;
  return std::nullopt;
}

// `index` is not checked and must be below `groups().size()`. Taking a later group also passes
// over those before it, but only the taken group's steps are counted.
void ReuseCursor::take(size_t index) {
  position_ = index + 1;
  reused_ += groups_[index].steps.size();
}

void ReuseCursor::take(size_t index, size_t count) {
  std::vector<trace::Step>& steps = groups_[index].steps;
  // A count of zero, like one that covers the group, takes the whole group. Erasing every step
  // here would break the rule that a group holds at least one.
  if (count == 0 || count >= steps.size()) return take(index);
  // With 3 steps and a count of 2, the first two are erased and `reused_` grows by 2. The position
  // stays on this group, so `find` can return it again, and taking the remaining step brings the
  // total to 3.
  steps.erase(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(count));
  position_ = index;
  reused_ += count;
}

std::optional<Target> target_from_selector(const std::vector<trace::Selector>& ladder) {
  // The accessibility rung the driver's hint put in front names the
  // element by role and name only; the address the step was built on is
  // the rung behind it.
  size_t first = 0;
  // The accessibility rung is skipped only when another rung follows. A lone one is still read,
  // and yields a target only if its payload holds one of the address keys below.
  if (ladder.size() > 1 && ladder.front().tier == trace::SelectorTier::A11y) first = 1;
  if (ladder.empty() || ladder[first].payload.empty()) return std::nullopt;
  const trace::Selector& rung = ladder[first];
  const json::Object* p = &rung.payload;
  std::optional<Target> target;
  if (auto css = text_of(member(p, "css")))
    target = Target::css(*css);
  else if (auto id = text_of(member(p, "automation_id")))
    target = Target::automation_id(*id);
  else if (auto id2 = text_of(member(p, "id")))
    target = Target::automation_id(*id2);
  else if (rung.tier == trace::SelectorTier::TextAnchor) {
    if (auto text = text_of(member(p, "text"))) target = Target::text(*text);
  }
  if (!target) return std::nullopt;
  if (auto nth = count_of(member(p, "nth"))) {
    // The ordinal is narrowed to 32 bits below. A larger value is refused, since the cast would
    // wrap and point at a different element.
    if (*nth > UINT32_MAX) return std::nullopt;
    return Target::nth(static_cast<uint32_t>(*nth), std::move(*target));
  }
  return target;
}

// An absent and an unreadable dialog look the same to the caller.
std::optional<trace::Dialog> dialog_from_params(const json::Object* params) {
  const json::Value* d = member(params, "dialog");
  if (!d) return std::nullopt;
  auto read = codec::from_value<trace::Dialog>(*d);
  if (!read.ok()) return std::nullopt;
  return std::move(*read);
}

std::optional<ResolvedAction> decode_step(const trace::Step& step) {
  const Action& a = step.action;
  // May be null; `member` accepts that, so only the launch case, which also refuses empty
  // parameters, checks it directly.
  const json::Object* params = a.open_params();
  // Evaluated only in the branches that call it, so actions without an element, such as a key
  // press, do not depend on the selectors.
  auto target = [&] { return target_from_selector(step.selectors); };
  switch (a.kind) {
    case Action::Kind::Launch: {
      if (!params || params->empty()) return std::nullopt;
      // Reload is tested before "url", so a launch step holding both decodes as a reload.
      if (bool_of(member(params, "reload")) == std::optional<bool>(true)) return ResolvedAction(A::Reload{});
      if (auto url = text_of(member(params, "url"))) return ResolvedAction(A::Navigate{*url});
      return std::nullopt;
    }
    case Action::Kind::Click:
    case Action::Kind::DoubleClick:
    case Action::Kind::RightClick:
    case Action::Kind::Hover: {
      auto t = target();
      if (!t) return std::nullopt;
      auto dialog = dialog_from_params(params);
      if (a.kind == Action::Kind::Click) return ResolvedAction(A::Press{*t, step.intent, dialog});
      if (a.kind == Action::Kind::DoubleClick) return ResolvedAction(A::DoubleClick{*t, step.intent, dialog});
      if (a.kind == Action::Kind::RightClick) return ResolvedAction(A::ContextClick{*t, step.intent, dialog});
      return ResolvedAction(A::Hover{*t, step.intent, dialog});
    }
    case Action::Kind::Scroll: {
      if (bool_of(member(params, "into_view")) == std::optional<bool>(true)) {
        auto t = target();
        if (!t) return std::nullopt;
        return ResolvedAction(A::Scroll{*t, grammar::ScrollTo::of(grammar::ScrollTo::Kind::IntoView)});
      }
      auto to = text_of(member(params, "to"));
      if (!to || (*to != "top" && *to != "bottom")) return std::nullopt;
      const auto edge = grammar::ScrollTo::of(*to == "top" ? grammar::ScrollTo::Kind::Top : grammar::ScrollTo::Kind::Bottom);
      // Having no selectors means an edge scroll without an element. Selectors that give no
      // address are a different case and are refused below, because dropping them would scroll
      // something other than the recorded element.
      if (step.selectors.empty()) return ResolvedAction(A::Scroll{std::nullopt, edge});
      auto t = target();
      if (!t) return std::nullopt;
      return ResolvedAction(A::Scroll{*t, edge});
    }
    case Action::Kind::TypeText: {
      const auto* p = a.params_as<trace::TypeTextParams>();
      if (!p) return std::nullopt;
      const json::Value* values = member(&p->extra, "values");
      if (values && values->is_array()) {
        // A selection keeps every value it chose.
        std::vector<std::string> texts;
        for (const json::Value& v : values->as_array()) {
          // One value that is not text refuses the whole step; skipping it would select fewer
          // options than were recorded.
          if (!v.is_string()) return std::nullopt;
          texts.push_back(v.as_string());
        }
        auto t = target();
        if (!t || texts.empty()) return std::nullopt;
        return ResolvedAction(A::SelectOptions{*t, std::move(texts)});
      }
      if (bool_of(member(&p->extra, "replace")) == std::optional<bool>(true)) {
        // A replace step decodes only as a clear, which has no place for text and needs an
        // element. Replacing with non-empty text is therefore refused.
        if (!p->text.empty() || step.selectors.empty()) return std::nullopt;
        auto t = target();
        if (!t) return std::nullopt;
        return ResolvedAction(A::Clear{*t});
      }
      // Without selectors the text goes to whatever has the focus. With selectors that cannot be
      // read the step is refused, so it does not turn into focused typing.
      if (step.selectors.empty()) return ResolvedAction(A::TypeFocused{p->text});
      auto t = target();
      if (!t) return std::nullopt;
      return ResolvedAction(A::TypeText{*t, p->text});
    }
    case Action::Kind::PressKey: {
      const auto* p = a.params_as<trace::PressKeyParams>();
      if (!p) return std::nullopt;
      return ResolvedAction(A::PressKey{p->key, p->modifiers});
    }
    case Action::Kind::Upload: {
      const auto* p = a.params_as<trace::UploadParams>();
      auto t = target();
      if (!p || !t) return std::nullopt;
      return ResolvedAction(A::Upload{*t, p->path});
    }
    case Action::Kind::Assert: {
      const trace::Assertion* as = a.assertion();
      if (!as) return std::nullopt;
      return std::visit(DecodeAssertion{step}, *as);
    }
    default: return std::nullopt;
  }
}

}  // namespace vs::recorder
