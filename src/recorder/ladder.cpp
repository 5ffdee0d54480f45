#include "recorder/ladder.h"

#include <algorithm>
#include <utility>

namespace vs::recorder {

namespace {

using grammar::Target;
using trace::Adapter;
using trace::Selector;
using trace::SelectorTier;

// Confidences of the rung kinds.
constexpr double kExact = 1.0;
constexpr double kStructural = 0.9;
constexpr double kControl = 0.7;
constexpr double kTextHint = 0.5;

// The automation identifier and name of Notepad's edit area.
constexpr std::string_view kNotepadEditId = "15";

Selector rung(SelectorTier tier, Adapter provenance, double confidence, json::Object payload) {
  return Selector{tier, provenance, confidence, std::move(payload)};
}

// Who made a text rung, by the app kind.
Adapter text_provenance(std::string_view app) {
  if (app == "sap") return Adapter::SapCom;
  if (app == "api") return Adapter::Api;
  if (app == "web") return Adapter::Web;
  if (app == "agent") return Adapter::Agent;
  if (app == "vision") return Adapter::Vision;
  return Adapter::Uia;
}

json::Value text_list(const std::vector<std::string>& texts) {
  json::Array a;
  for (const std::string& t : texts) a.emplace_back(t);
  return json::Value(std::move(a));
}

// The "inner_*" key of a scoped or framed rung, for the inner kinds that
// have one.
void put_inner(json::Object& payload, const Target& inner) {
  if (const auto* t = inner.get<grammar::target::Text>()) payload["inner_text"] = t->text;
  if (const auto* c = inner.get<grammar::target::Css>()) payload["inner_css"] = c->selector;
  if (const auto* i = inner.get<grammar::target::AutomationId>()) payload["inner_id"] = i->id;
}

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
  if (ref == dropped) return 0;
  return ref > dropped ? ref - 1 : ref;
}

void remap_ref(std::optional<uint64_t>& ref, uint64_t dropped) {
  if (ref) *ref = after_drop(*ref, dropped);
}

void remap_refs(json::Value& v, uint64_t dropped) {
  if (v.is_array()) {
    for (json::Value& item : v.as_array()) remap_refs(item, dropped);
    return;
  }
  if (!v.is_object()) return;
  for (auto& [key, item] : v.as_object()) {
    if (key == "selector_ref" && item.is_u64()) {
      item = json::Value(after_drop(item.as_u64(), dropped));
      continue;
    }
    remap_refs(item, dropped);
  }
}

void remap_refs(std::vector<trace::Condition>& conditions, uint64_t dropped) {
  for (trace::Condition& c : conditions) {
    if (auto* e = std::get_if<trace::condition::ElementExists>(&c)) remap_ref(e->selector_ref, dropped);
    if (auto* e = std::get_if<trace::condition::ElementState>(&c)) remap_ref(e->selector_ref, dropped);
  }
}

void remap_refs(trace::Step& step, uint64_t dropped) {
  if (trace::Assertion* a = step.action.params_as<trace::Assertion>()) {
    if (auto* e = std::get_if<trace::assertion::ElementState>(a)) remap_ref(e->selector_ref, dropped);
  }
  if (json::Object* params = step.action.open_params()) {
    for (auto& [key, item] : *params) {
      if (key == "selector_ref" && item.is_u64()) {
        item = json::Value(after_drop(item.as_u64(), dropped));
        continue;
      }
      remap_refs(item, dropped);
    }
  }
  remap_refs(step.sync.pre, dropped);
  remap_refs(step.sync.post, dropped);
}

bool kind_is(const Selector& s, std::string_view kind) {
  auto it = s.payload.find("kind");
  return it != s.payload.end() && it->second.is_string() && it->second.as_string() == kind;
}

}  // namespace

std::vector<Selector> selectors_for(std::string_view app, const Target& target,
                                    const std::optional<std::string>& label_hint) {
  std::vector<Selector> out;
  switch (target.kind()) {
    case Target::Kind::AutomationId: {
      const std::string& id = target.get<grammar::target::AutomationId>()->id;
      if (app == "sap") {
        out.push_back(rung(SelectorTier::NativeId, Adapter::SapCom, kExact, {{"id", id}}));
        if (label_hint)
          out.push_back(
              rung(SelectorTier::TextAnchor, Adapter::SapCom, kTextHint, {{"text", *label_hint}}));
        break;
      }
      json::Object first{{"automation_id", id}};
      if (label_hint) first["name"] = *label_hint;
      out.push_back(rung(SelectorTier::NativeId, Adapter::Uia, kExact, std::move(first)));
      if (app == "notepad" && id == kNotepadEditId)
        out.push_back(rung(SelectorTier::Structural, Adapter::Uia, kControl,
                           {{"control_type", "Edit"}, {"name", "Text Editor"}}));
      if (label_hint) {
        out.push_back(rung(SelectorTier::Structural, Adapter::Uia, kControl,
                           {{"control_type", "Button"}, {"name", *label_hint}}));
        out.push_back(
            rung(SelectorTier::TextAnchor, Adapter::Uia, kTextHint, {{"text", *label_hint}}));
      }
      break;
    }
    case Target::Kind::Css:
      out.push_back(rung(SelectorTier::NativeId, Adapter::Web, kExact,
                         {{"css", target.get<grammar::target::Css>()->selector}}));
      break;
    case Target::Kind::Text:
      out.push_back(rung(SelectorTier::TextAnchor, text_provenance(app), kExact,
                         {{"text", target.get<grammar::target::Text>()->text}}));
      break;
    case Target::Kind::Surface:
      break;
    case Target::Kind::Nth: {
      const auto* n = target.get<grammar::target::Nth>();
      out = selectors_for(app, *n->inner, label_hint);
      for (Selector& s : out) s.payload["nth"] = n->ordinal;
      break;
    }
    case Target::Kind::Cell: {
      const auto* c = target.get<grammar::target::Cell>();
      json::Object p{{"kind", "cell"}, {"column_text", c->column}, {"row_anchor", c->anchor}};
      if (!c->also.empty()) p["row_anchor_also"] = text_list(c->also);
      out.push_back(rung(SelectorTier::Structural, Adapter::Web, kStructural, std::move(p)));
      break;
    }
    case Target::Kind::Scoped: {
      const auto* s = target.get<grammar::target::Scoped>();
      json::Object p{
          {"kind", "scoped"}, {"container", s->container}, {"container_anchor", s->anchor}};
      if (!s->also.empty()) p["anchor_also"] = text_list(s->also);
      put_inner(p, *s->inner);
      out.push_back(rung(SelectorTier::Structural, Adapter::Web, kStructural, std::move(p)));
      break;
    }
    case Target::Kind::Framed: {
      const auto* f = target.get<grammar::target::Framed>();
      json::Object p{{"kind", "framed"}, {"frame", f->frame}};
      put_inner(p, *f->inner);
      out.push_back(rung(SelectorTier::Structural, Adapter::Web, kStructural, std::move(p)));
      break;
    }
  }
  return out;
}

void enrich_a11y_hint(trace::Step& step, const driver::A11yHints& hints) {
  json::Object p{{"role", hints.role}, {"name", hints.name}};
  if (hints.ancestor_role) p["ancestor_role"] = *hints.ancestor_role;
  if (hints.ancestor_name) p["ancestor_name"] = *hints.ancestor_name;
  step.selectors.insert(step.selectors.begin(),
                        rung(SelectorTier::A11y, Adapter::Web, kExact, std::move(p)));
}

void enrich_cell_hints(trace::Step& step, const driver::CellHints& hints) {
  for (Selector& s : step.selectors) {
    if (!kind_is(s, "cell")) continue;
    if (hints.field) s.payload["column_field"] = *hints.field;
    if (hints.id) s.payload["row_id"] = *hints.id;
  }
}

void enrich_scope_hints(trace::Step& step, const driver::ScopeHints& hints) {
  if (!hints.id) return;
  for (Selector& s : step.selectors)
    if (kind_is(s, "scoped")) s.payload["container_id"] = *hints.id;
}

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
    step.selectors.erase(step.selectors.begin() + static_cast<std::ptrdiff_t>(i));
    remap_refs(step, i);
    ++dropped;
  }
  return dropped;
}

std::optional<driver::UiaSelector> target_selector(const Target& target) {
  driver::UiaSelector q;
  switch (target.kind()) {
    case Target::Kind::AutomationId:
      q.automation_id = target.get<grammar::target::AutomationId>()->id;
      return q;
    case Target::Kind::Css:
      q.css = target.get<grammar::target::Css>()->selector;
      return q;
    case Target::Kind::Text:
      q.name = target.get<grammar::target::Text>()->text;
      return q;
    case Target::Kind::Surface:
      return std::nullopt;
    case Target::Kind::Nth: {
      const auto* n = target.get<grammar::target::Nth>();
      auto inner = target_selector(*n->inner);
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
      q.frame = driver::FrameQuery{f->frame, inner->css, inner->automation_id, inner->name};
      return q;
    }
  }
  return std::nullopt;
}

std::optional<driver::UiaSelector> action_selector(const grammar::ResolvedAction& action) {
  using K = grammar::ResolvedAction::Kind;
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
  const Target* t = action.target();
  if (t == nullptr) return std::nullopt;
  return target_selector(*t);
}

}  // namespace vs::recorder
