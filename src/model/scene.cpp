/*
 * Turns a JSON scene text into element objects and answers questions about them by token.
 * Scene::parse keeps the objects, and the lookups read their keys straight from the JSON through
 * text_member, which treats a missing key and a non-text value alike. Lookups for target, label
 * and rule go through find, so when several elements match a token the first in scene order
 * decides. The free functions parse, ask one question and drop the Scene, while scene_inventory
 * copies the elements into plain records, scrubbed if secrets are given.
 */
#include "model/scene.h"

#include "grammar/phrases.h"
#include "model/describe_scene.h"
#include "trace/leak_scan.h"

namespace vs::model {

namespace {

constexpr std::string_view kCssPrefix = "css:";

// The pointer refers into `o`, so it is good only while that object lives unchanged.
const std::string* text_member(const json::Object& o, std::string_view key) {
  auto it = o.find(std::string(key));
  if (it == o.end() || !it->second.is_string()) return nullptr;
  return &it->second.as_string();
}

bool tag_is_collection(const json::Object& o) {
  const std::string* tag = text_member(o, "tag");
  return tag && *tag == "collection";
}

// Only a boolean false makes an element readable-only: a missing key, or the text "false", still
// counts as actionable.
bool is_actionable(const json::Object& o) {
  auto it = o.find("actionable");
  return it == o.end() || !it->second.is_bool() || it->second.as_bool();
}

bool matches(const json::Object& o, std::string_view token) {
  if (const std::string* t = text_member(o, "target"); t && *t == token) return true;
  const std::string* css = text_member(o, "css");
  // For css "#a" the token "css:#a" matches: 4 + 2 characters, the prefix, then "#a". The bare
  // "#a" does not. The prefix test must precede substr, which throws when the token is shorter
  // than the prefix.
  return css && token.size() == kCssPrefix.size() + css->size() && token.starts_with(kCssPrefix) &&
         token.substr(kCssPrefix.size()) == *css;
}

std::optional<grammar::Target> target_of(const json::Object& o, std::string_view token) {
  auto scope_it = o.find("scope");
  if (scope_it == o.end()) {
    // The token as asked for comes first; css is the fallback for a token the grammar cannot read.
    if (auto t = grammar::target_from_token(token)) return t;
    if (const std::string* css = text_member(o, "css"))
      return grammar::target_from_token(std::string(kCssPrefix) + *css);
    return std::nullopt;
  }
  // Once a `scope` key exists there is no way back to the bare token: a malformed scope gives none
  // instead of a target without its container or frame.
  if (!scope_it->second.is_object()) return std::nullopt;
  const json::Object& scope = scope_it->second.as_object();
  auto inner = [&]() -> std::optional<grammar::Target> {
    const std::string* text = text_member(scope, "inner");
    if (!text) return std::nullopt;
    return grammar::target_from_token(*text);
  };
  // A frame text settles the choice. If its `inner` is unreadable the result is none, even when a
  // container and anchor are also there.
  if (const std::string* frame = text_member(scope, "frame")) {
    auto in = inner();
    if (!in) return std::nullopt;
    return grammar::Target::framed(*frame, std::move(*in));
  }
  if (const std::string* container = text_member(scope, "container")) {
    const std::string* anchor = text_member(scope, "anchor");
    if (!anchor) return std::nullopt;
    auto in = inner();
    if (!in) return std::nullopt;
    return grammar::Target::scoped(*container, *anchor, {}, std::move(*in));
  }
  return std::nullopt;
}

std::optional<std::string> copied_text(const json::Object& o, std::string_view key,
                                       const trace::SecretSet* secrets) {
  const std::string* t = text_member(o, key);
  if (!t) return std::nullopt;
  return secrets ? secrets->scrub(*t) : *t;
}

}  // namespace

std::optional<std::string> element_token(const json::Object& element) {
  if (const std::string* t = text_member(element, "target")) return *t;
  if (const std::string* css = text_member(element, "css")) return std::string(kCssPrefix) + *css;
  return std::nullopt;
}

Scene Scene::parse(std::string_view text) {
  Scene scene;
  auto parsed = json::parse(text);
  if (!parsed.ok() || !parsed->is_array()) return scene;
  // `parsed` is a local about to die, so its objects are moved out, not copied.
  for (json::Value& v : parsed->as_array())
    if (v.is_object()) scene.elements_.push_back(std::move(v.as_object()));
  return scene;
}

// Repeated tokens are kept and elements without one are skipped, so an index here need not be an
// index into elements().
std::vector<std::string> Scene::tokens() const {
  std::vector<std::string> out;
  for (const json::Object& e : elements_)
    if (auto t = element_token(e)) out.push_back(std::move(*t));
  return out;
}

std::vector<std::string> Scene::actionable_tokens() const {
  std::vector<std::string> out;
  for (const json::Object& e : elements_)
    if (is_actionable(e))
      if (auto t = element_token(e)) out.push_back(std::move(*t));
  return out;
}

// Compares with each element's single token, so the css of an element that also has a `target` is
// not considered, unlike in find. One actionable element is enough, even if an earlier one with
// the same token is readable-only. An element token "css:#a" also answers to the bare "#a".
bool Scene::token_is_actionable(std::string_view token) const {
  for (const json::Object& e : elements_) {
    if (!is_actionable(e)) continue;
    auto t = element_token(e);
    if (!t) continue;
    if (*t == token) return true;
    if (t->size() == kCssPrefix.size() + token.size() && t->starts_with(kCssPrefix) &&
        std::string_view(*t).substr(kCssPrefix.size()) == token)
      return true;
  }
  return false;
}

// Points into this Scene's own elements, so the result must not outlive it.
const json::Object* Scene::find(std::string_view token) const {
  for (const json::Object& e : elements_)
    if (matches(e, token)) return &e;
  return nullptr;
}

std::optional<grammar::Target> Scene::target(std::string_view token) const {
  const json::Object* e = find(token);
  if (!e) return std::nullopt;
  return target_of(*e, token);
}

std::optional<std::string> Scene::label(std::string_view token) const {
  const json::Object* e = find(token);
  if (!e) return std::nullopt;
  if (const std::string* l = text_member(*e, "label")) {
    // With label "" and text "Save" the result is none; a label that is a number, by contrast,
    // falls through to the text.
    if (l->empty()) return std::nullopt;
    return *l;
  }
  if (const std::string* t = text_member(*e, "text"); t && !t->empty()) return *t;
  return std::nullopt;
}

std::optional<std::string> Scene::rule(std::string_view token) const {
  const json::Object* e = find(token);
  if (!e) return std::nullopt;
  if (const std::string* r = text_member(*e, "rule")) return *r;
  return std::nullopt;
}

bool Scene::collection_by_target(std::string_view t) const {
  for (const json::Object& e : elements_) {
    if (!tag_is_collection(e)) continue;
    if (const std::string* target = text_member(e, "target"); target && *target == t) return true;
  }
  return false;
}

bool Scene::collection_by_target_or_css(std::string_view t) const {
  for (const json::Object& e : elements_) {
    if (!tag_is_collection(e)) continue;
    if (const std::string* target = text_member(e, "target"); target && *target == t) return true;
    // Accepts the css without its prefix, which matches() below would turn down.
    if (const std::string* css = text_member(e, "css"); css && *css == t) return true;
    if (matches(e, t)) return true;
  }
  return false;
}

std::vector<std::string> scene_targets(std::string_view scene) {
  return Scene::parse(scene).tokens();
}

std::vector<std::string> scene_actionable_targets(std::string_view scene) {
  return Scene::parse(scene).actionable_tokens();
}

bool scene_token_is_actionable(std::string_view scene, std::string_view token) {
  return Scene::parse(scene).token_is_actionable(token);
}

std::optional<grammar::Target> target_from_scene(std::string_view scene, std::string_view token) {
  return Scene::parse(scene).target(token);
}

std::optional<std::string> scene_label(std::string_view scene, std::string_view token) {
  return Scene::parse(scene).label(token);
}

std::optional<std::string> scene_rule(std::string_view scene, std::string_view token) {
  return Scene::parse(scene).rule(token);
}

std::vector<SceneElement> scene_inventory(std::string_view scene,
                                          const trace::SecretSet* secrets) {
  std::vector<SceneElement> out;
  // The Scene needs a name here: elements() returns a reference into it, and a temporary could be
  // gone before the loop reads it.
  const Scene parsed = Scene::parse(scene);
  for (const json::Object& e : parsed.elements()) {
    auto token = element_token(e);
    if (!token) continue;
    SceneElement el;
    // A token that holds a secret comes out changed, so it may no longer find its element in the
    // scene.
    el.target = secrets ? secrets->scrub(*token) : std::move(*token);
    el.tag = copied_text(e, "tag", secrets);
    el.label = copied_text(e, "label", secrets);
    el.text = copied_text(e, "text", secrets);
    el.type = copied_text(e, "type", secrets);
    el.rule = copied_text(e, "rule", secrets);
    auto invalid = e.find("invalid");
    if (invalid != e.end() && invalid->second.is_bool() && invalid->second.as_bool())
      el.invalid = true;
    out.push_back(std::move(el));
  }
  return out;
}

// Does no scrubbing itself; the element's texts are written as scene_inventory left them.
json::Value scene_element_value(const SceneElement& element) {
  return codec::to_value(element);
}

}  // namespace vs::model
