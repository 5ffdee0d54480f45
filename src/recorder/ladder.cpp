/*
 * Turns a resolved target into the two forms a step needs: a ladder of selector rungs to store in
 * the trace, and a single driver query to find the element now. selectors_for builds the ladder,
 * strongest rung first; the enrich functions and mark_field_rungs then add to the rungs of a
 * finished step what the driver or the action knows, so they have an effect only once the ladder
 * is in place. drop_secret_rungs removes rungs and keeps the step's references to them in line,
 * since a reference is a plain index into the ladder. target_selector and action_selector build
 * the query and touch no step.
 */
#include "recorder/ladder.h"

#include <algorithm>
#include <utility>

#include "driver/field.h"
#include "trace/app_kind.h"
#include "trace/params.h"

namespace vs::recorder {

namespace {

using grammar::Target;
using trace::Adapter;
using trace::RungPart;
using trace::Selector;
using trace::SelectorPayload;
using trace::SelectorTier;

// Confidences of the rung kinds.
constexpr double kExact = 1.0;
// For cell, scoped and framed rungs, which describe an element by its place in a table, container
// or frame.
constexpr double kStructural = 0.9;
// For rungs that match a control type together with a name.
constexpr double kControl = 0.7;
// For text taken from a label hint. Text that is itself the target gets kExact instead.
constexpr double kTextHint = 0.5;

// The automation identifier and name of Notepad's edit area.
constexpr std::string_view kNotepadEditId = "15";

Selector rung(SelectorTier tier, Adapter provenance, double confidence,
              const SelectorPayload& payload) {
  return Selector{tier, provenance, confidence, trace::params_object(payload)};
}

// A text anchor's payload.
SelectorPayload anchor(std::string text) {
  SelectorPayload p;
  p.text = trace::AnyValue<std::string>{std::move(text)};
  return p;
}

// A payload built by `set` from an empty one.
template <class Set>
SelectorPayload payload(Set&& set) {
  SelectorPayload p;
  set(p);
  return p;
}

// Changes the payload of a rung built here through its view: such a payload
// reads back whole, so the members the change leaves alone stay as they are.
template <class Change>
void amend(Selector& s, Change&& change) {
  SelectorPayload p = trace::payload_of(s);
  change(p);
  // The changed view is written back into the stored payload; without this the change would be
  // lost with the local copy.
  trace::write_params(p, s.payload);
}

// Who made a text rung: the adapter of the app kind. A multi-surface run
// has no steps of its own: its surfaces' steps carry their own kinds, and
// the name alone gets the desktop adapter like every other name.
Adapter text_provenance(std::string_view app) {
  const trace::AppKind& kind = trace::app_kind(app);
  if (kind.launch == trace::AppKind::Launch::Surfaces) return Adapter::Uia;
  return kind.adapter;
}

// The texts of a list, none when it is empty.
std::optional<trace::TextList> texts(const std::vector<std::string>& list) {
  if (list.empty()) return std::nullopt;
  return trace::TextList{list};
}

// The inner element of a scoped or framed rung, for the inner kinds that
// have one.
void put_inner(SelectorPayload& payload, const Target& inner) {
  // An inner target of another kind sets none of the three members, so the rung then names only
  // its container or frame.
  if (const auto* t = inner.get<grammar::target::Text>()) payload.inner_text = t->text;
  if (const auto* c = inner.get<grammar::target::Css>()) payload.inner_css = c->selector;
  if (const auto* i = inner.get<grammar::target::AutomationId>()) payload.inner_id = i->id;
}

// Walks arrays and objects to their full depth and tests object keys as well as strings. Numbers,
// booleans and null are never passed to the callback, so a secret stored as a number would not
// match.
bool holds(const json::Value& v, const std::function<bool(std::string_view)>& holds_secret) {
  if (v.is_string()) return holds_secret(v.as_string());
  if (v.is_array()) {
    for (const json::Value& item : v.as_array())
      if (holds(item, holds_secret)) return true;
    return false;
  }
  if (v.is_object()) {
    for (const auto& [key, item] : v.as_object())
      if (holds_secret(key) || holds(item, holds_secret)) return true;
  }
  return false;
}

// A rung reference once rung `dropped` is gone.
uint64_t after_drop(uint64_t ref, uint64_t dropped) {
  // References to the dropped rung fall back to the front of the ladder, and later ones move down
  // to follow their rung. With rung 1 dropped, references 0, 1, 2 and 3 become 0, 0, 1 and 2.
  if (ref == dropped) return 0;
  return ref > dropped ? ref - 1 : ref;
}

void remap_ref(std::optional<uint64_t>& ref, uint64_t dropped) {
  // An absent reference stays absent; it is not turned into 0.
  if (ref) *ref = after_drop(*ref, dropped);
}

void remap_refs(json::Value& v, uint64_t dropped) {
  trace::for_each_selector_ref(v, [dropped](json::Value& ref) {
    // A reference that is not an unsigned integer is left as it was.
    if (!ref.is_u64()) return false;
    ref = json::Value(after_drop(ref.as_u64(), dropped));
    return true;
  });
}

void remap_refs(std::vector<trace::Condition>& conditions, uint64_t dropped) {
  // Only these two condition kinds have a reference renumbered here; the others pass through
  // unchanged.
  for (trace::Condition& c : conditions) {
    if (auto* e = std::get_if<trace::condition::ElementExists>(&c)) remap_ref(e->selector_ref, dropped);
    if (auto* e = std::get_if<trace::condition::ElementState>(&c)) remap_ref(e->selector_ref, dropped);
  }
}

void remap_refs(trace::Step& step, uint64_t dropped) {
  // References can sit in three places: typed assertion parameters, open JSON parameters, and the
  // conditions before and after the step. A new place that holds a rung index must be added here,
  // or it would point at the wrong rung after a drop.
  if (trace::Assertion* a = step.action.params_as<trace::Assertion>()) {
    if (auto* e = std::get_if<trace::assertion::ElementState>(a)) remap_ref(e->selector_ref, dropped);
  }
  if (json::Object* params = step.action.open_params()) {
    // The walker takes a whole JSON value, so the object is moved into one, renumbered, and moved
    // back into the action.
    json::Value whole(std::move(*params));
    remap_refs(whole, dropped);
    *params = std::move(whole.as_object());
  }
  remap_refs(step.sync.pre, dropped);
  remap_refs(step.sync.post, dropped);
}

bool part_is(const Selector& s, RungPart part) { return trace::payload_of(s).kind == part; }

}  // namespace

// The order of the pushes is the order of the ladder, and references count from it. An automation
// id "save" with the label "Save", outside SAP and Notepad's edit area, gives three rungs: the
// native id at 1.0, a button named "Save" at 0.7 and the text "Save" at 0.5. The label hint
// matters only for automation ids, also when wrapped in an Nth.
std::vector<Selector> selectors_for(std::string_view app, const Target& target,
                                    const std::optional<std::string>& label_hint) {
  std::vector<Selector> out;
  switch (target.kind()) {
    case Target::Kind::AutomationId: {
      const std::string& id = target.get<grammar::target::AutomationId>()->id;
      // SAP ids go in the id member with the SAP adapter, not in automation_id, and a label adds
      // only a text rung, no button rung.
      if (trace::app_kind(app).adapter == Adapter::SapCom) {
        out.push_back(rung(SelectorTier::NativeId, Adapter::SapCom, kExact, payload([&](SelectorPayload& p) { p.id = id; })));
        if (label_hint)
          out.push_back(
              rung(SelectorTier::TextAnchor, Adapter::SapCom, kTextHint, anchor(*label_hint)));
        break;
      }
      out.push_back(rung(SelectorTier::NativeId, Adapter::Uia, kExact,
                         payload([&](SelectorPayload& p) {
                           p.automation_id = id;
                           // Without a label hint the name stays unset and the rung rests on the
                           // id alone.
                           p.name = label_hint;
                         })));
      // This rung finds the edit area by type and name if the id no longer matches. It comes
      // before the label rungs, so it is the second rung when present.
      if (trace::app_kind(app).grammar == trace::AppKind::Grammar::Notepad && id == kNotepadEditId)
        out.push_back(rung(SelectorTier::Structural, Adapter::Uia, kControl,
                           payload([](SelectorPayload& p) {
                             p.control_type = "Edit";
                             p.name = "Text Editor";
                           })));
      if (label_hint) {
        // The control type is assumed to be a button; if the labelled element is something else,
        // the text rung below still carries the label.
        out.push_back(rung(SelectorTier::Structural, Adapter::Uia, kControl,
                           payload([&](SelectorPayload& p) {
                             p.control_type = "Button";
                             p.name = *label_hint;
                           })));
        out.push_back(rung(SelectorTier::TextAnchor, Adapter::Uia, kTextHint, anchor(*label_hint)));
      }
      break;
    }
    case Target::Kind::Css:
      out.push_back(rung(SelectorTier::NativeId, Adapter::Web, kExact,
                         payload([&](SelectorPayload& p) { p.css = target.get<grammar::target::Css>()->selector; })));
      break;
    case Target::Kind::Text:
      out.push_back(rung(SelectorTier::TextAnchor, text_provenance(app), kExact,
                         anchor(target.get<grammar::target::Text>()->text)));
      break;
    // A surface is not an element, so its ladder is empty.
    case Target::Kind::Surface:
      break;
    case Target::Kind::Nth: {
      const auto* n = target.get<grammar::target::Nth>();
      // The inner target builds the ladder and each of its rungs gets the same ordinal, so a
      // fallback to a later rung still asks for the same occurrence.
      out = selectors_for(app, *n->inner, label_hint);
      for (Selector& s : out) amend(s, [&](SelectorPayload& p) { p.nth = n->ordinal; });
      break;
    }
    case Target::Kind::Cell: {
      const auto* c = target.get<grammar::target::Cell>();
      SelectorPayload p;
      p.kind = RungPart::Cell;
      p.column_text = c->column;
      p.row_anchor = c->anchor;
      // The extra row texts are set only when there are some; an empty list leaves the member
      // unset.
      p.row_anchor_also = texts(c->also);
      out.push_back(rung(SelectorTier::Structural, Adapter::Web, kStructural, p));
      break;
    }
    case Target::Kind::Scoped: {
      const auto* s = target.get<grammar::target::Scoped>();
      SelectorPayload p;
      p.kind = RungPart::Scoped;
      p.container = s->container;
      p.container_anchor = s->anchor;
      p.anchor_also = texts(s->also);
      put_inner(p, *s->inner);
      out.push_back(rung(SelectorTier::Structural, Adapter::Web, kStructural, p));
      break;
    }
    case Target::Kind::Framed: {
      const auto* f = target.get<grammar::target::Framed>();
      SelectorPayload p;
      p.kind = RungPart::Framed;
      p.frame = f->frame;
      put_inner(p, *f->inner);
      out.push_back(rung(SelectorTier::Structural, Adapter::Web, kStructural, p));
      break;
    }
  }
  return out;
}

// The new rung goes to the front, ahead of the ones built from the target, and each of those moves
// one place back. A second call would add a second rung.
void enrich_a11y_hint(trace::Step& step, const driver::A11yHints& hints) {
  SelectorPayload p;
  p.role = hints.role;
  p.name = hints.name;
  p.ancestor_role = hints.ancestor_role;
  p.ancestor_name = hints.ancestor_name;
  step.selectors.insert(step.selectors.begin(), rung(SelectorTier::A11y, Adapter::Web, kExact, p));
}

// Only cell rungs change, and a hint that is absent leaves the member as it was. The column and
// row texts stay beside the added field and row id.
void enrich_cell_hints(trace::Step& step, const driver::CellHints& hints) {
  for (Selector& s : step.selectors) {
    if (!part_is(s, RungPart::Cell)) continue;
    amend(s, [&](SelectorPayload& p) {
      if (hints.field) p.column_field = *hints.field;
      if (hints.id) p.row_id = *hints.id;
    });
  }
}

void enrich_scope_hints(trace::Step& step, const driver::ScopeHints& hints) {
  // The container id is the only hint used here, so without it no payload is rewritten.
  if (!hints.id) return;
  for (Selector& s : step.selectors)
    if (part_is(s, RungPart::Scoped))
      amend(s, [&](SelectorPayload& p) { p.container_id = *hints.id; });
}

// selectors_for stores a target's text but not how it is to be matched; this adds the match to
// every text anchor of the step, including one made from a label hint.
void enrich_text_match(trace::Step& step, trace::TextMatch match) {
  for (Selector& s : step.selectors)
    if (s.tier == SelectorTier::TextAnchor) amend(s, [&](SelectorPayload& p) { p.match = match; });
}

// Returns how many rungs were removed. A rung goes if any key or string in its payload is reported
// by the callback. All rungs may go, which leaves an empty ladder with the renumbered references
// at 0.
size_t drop_secret_rungs(trace::Step& step, const std::function<bool(std::string_view)>& holds_secret) {
  size_t dropped = 0;
  for (size_t i = 0; i < step.selectors.size();) {
    const json::Object& payload = step.selectors[i].payload;
    const bool secret = std::any_of(payload.begin(), payload.end(), [&](const auto& member) {
      return holds_secret(member.first) || holds(member.second, holds_secret);
    });
    if (!secret) {
      ++i;
      continue;
    }
    // The index stays put because the next rung slides into its place. References are renumbered
    // after each removal, so the index always fits the ladder as it is at that moment: dropping
    // rungs 1 and 2 of four removes index 1 twice, and reference 3 becomes 2, then 1.
    step.selectors.erase(step.selectors.begin() + static_cast<std::ptrdiff_t>(i));
    remap_refs(step, i);
    ++dropped;
  }
  return dropped;
}

// The counterpart of selectors_for for a live lookup: one query in place of a ladder, with no
// label hint. None means that there is no element to look for.
std::optional<driver::UiaSelector> target_selector(const Target& target) {
  driver::UiaSelector q;
  switch (target.kind()) {
    case Target::Kind::AutomationId:
      q.automation_id = target.get<grammar::target::AutomationId>()->id;
      return q;
    case Target::Kind::Css:
      q.css = target.get<grammar::target::Css>()->selector;
      return q;
    case Target::Kind::Text: {
      const auto* t = target.get<grammar::target::Text>();
      q.name = t->text;
      // The match travels with the text here, while in a ladder it is added by enrich_text_match.
      q.text_match = t->match;
      return q;
    }
    case Target::Kind::Surface:
      return std::nullopt;
    case Target::Kind::Nth: {
      const auto* n = target.get<grammar::target::Nth>();
      auto inner = target_selector(*n->inner);
      // An Nth around a surface has no element to count, so the result is none as well.
      if (!inner) return std::nullopt;
      inner->nth = n->ordinal;
      return inner;
    }
    case Target::Kind::Cell: {
      const auto* c = target.get<grammar::target::Cell>();
      q.cell = driver::CellQuery{c->column, c->anchor, c->also, std::nullopt, std::nullopt};
      return q;
    }
    case Target::Kind::Scoped: {
      const auto* s = target.get<grammar::target::Scoped>();
      driver::ScopeQuery scope;
      scope.container = s->container;
      scope.anchor = s->anchor;
      scope.anchor_also = s->also;
      if (const auto* t = s->inner->get<grammar::target::Text>()) scope.inner_text = t->text;
      if (const auto* c = s->inner->get<grammar::target::Css>()) scope.inner_css = c->selector;
      if (const auto* i = s->inner->get<grammar::target::AutomationId>()) scope.inner_id = i->id;
      q.scope = std::move(scope);
      return q;
    }
    case Target::Kind::Framed: {
      const auto* f = target.get<grammar::target::Framed>();
      auto inner = target_selector(*f->inner);
      if (!inner) return std::nullopt;
      // The inner target is resolved by this same function, and its css, automation id and name
      // are copied into the frame query. They are not set on the outer selector, whose only filled
      // member is the frame.
      q.frame = driver::FrameQuery{f->frame, inner->css, inner->automation_id, inner->name};
      return q;
    }
  }
  return std::nullopt;
}

std::optional<driver::UiaSelector> action_selector(const grammar::ResolvedAction& action) {
  using K = grammar::ResolvedAction::Kind;
  // These kinds give no selector even if the action carries a target; the others go on to the
  // target check below.
  switch (action.kind()) {
    case K::AssertScreenshot:
    case K::TypeFocused:
    case K::CaptureDownload:
    case K::PressKey:
    case K::Navigate:
    case K::Reload:
    case K::AssertSql:
    case K::AssertApi:
    case K::AssertSpreadsheet:
      return std::nullopt;
    default:
      break;
  }
  // An action without a target has nothing to look up, which is also reported as none.
  const Target* t = action.target();
  if (t == nullptr) return std::nullopt;
  auto selector = target_selector(*t);
  // Typing names a field by its text: of the elements the text names, one
  // that takes typed text is preferred.
  if (selector && types_into_field(action) && selector->name && !selector->css && !selector->automation_id &&
      !selector->cell && !selector->scope && !selector->frame)
    selector->control_type = std::string(driver::kFieldControl);
  return selector;
}

bool types_into_field(const grammar::ResolvedAction& action) {
  return action.kind() == grammar::ResolvedAction::Kind::TypeText ||
         action.kind() == grammar::ResolvedAction::Kind::Clear;
}

// Gives the stored ladder the same preference for fields that action_selector puts in the live
// query, so a replay by text can look for the field and not for a label with the same words. It
// does not check the action, so the caller must use it only for steps that type or clear.
void mark_field_rungs(trace::Step& step) {
  for (Selector& s : step.selectors) {
    if (s.tier != SelectorTier::TextAnchor) continue;
    amend(s, [](SelectorPayload& p) {
      // A rung with css or with a cell, scoped or framed kind already says what it looks for and
      // keeps its payload.
      if (!p.css && !p.kind) p.control_type = std::string(driver::kFieldControl);
    });
  }
}

}  // namespace vs::recorder
