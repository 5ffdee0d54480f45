// The page inventory as model authoring, grounding and clarification read
// it.
//
// A driver's `scene` operation reports the screen as a JSON text holding an
// array of element objects in page order. The keys read here: `target` (the
// element's token), `css`, `tag` ("collection" for a list or table
// identity), `actionable` (false for readable-only elements), `label`,
// `text`, `type`, `rule` (what the page states a field accepts), `invalid`
// and `scope` (a container or frame around the element). Every other key is
// passed to the model as it is and not read.
//
// An element's token is its `target` text, else "css:" followed by its `css`
// text; an element with neither has no token. An element matches a token
// when its `target` text equals the token or "css:" followed by its `css`
// text does.
//
// Contract: pure functions and a plain value type; no driver, file or
// environment is touched and any thread may call them. A scene text that
// does not parse as a JSON array (parsed with the reader's nesting limit)
// is an empty scene and never an error; elements that are not objects are
// skipped. The text functions parse their scene afresh on every call;
// `Scene` parses once for callers that ask several questions of one scene.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "grammar/resolved.h"

namespace vs::trace {
class SecretSet;
}

namespace vs::model {

// One parsed scene. Owns its elements; copies copy them.
class Scene {
 public:
  Scene() = default;
  // An unparsable text, or one that is not a JSON array, gives no elements.
  static Scene parse(std::string_view text);

  // The element objects in scene order.
  const std::vector<json::Object>& elements() const { return elements_; }

  // The tokens of all elements, in scene order.
  std::vector<std::string> tokens() const;
  // The tokens of elements whose `actionable` is not the boolean false.
  std::vector<std::string> actionable_tokens() const;
  // Some actionable token equals `token` or "css:" followed by it.
  bool token_is_actionable(std::string_view token) const;
  // The first element that matches the token.
  const json::Object* find(std::string_view token) const;
  // The target of the first element matching the token (see
  // target_from_scene).
  std::optional<grammar::Target> target(std::string_view token) const;
  // The first matching element's `label` when it is a text (an empty
  // label gives none, with no fall-back), else its `text` when that is a
  // non-empty text.
  std::optional<std::string> label(std::string_view token) const;
  // The first matching element's `rule` text.
  std::optional<std::string> rule(std::string_view token) const;
  // A collection entry whose `target` text equals `t` exactly.
  bool collection_by_target(std::string_view t) const;
  // A collection entry whose `target` or `css` text equals `t`, or whose
  // "css:" and `css` text does.
  bool collection_by_target_or_css(std::string_view t) const;

 private:
  std::vector<json::Object> elements_;
};

// The token of one element, if it has one.
std::optional<std::string> element_token(const json::Object& element);

// The free forms of the lookups above, each parsing `scene` afresh.
std::vector<std::string> scene_targets(std::string_view scene);
std::vector<std::string> scene_actionable_targets(std::string_view scene);
bool scene_token_is_actionable(std::string_view scene, std::string_view token);
// The target of the first element matching the token. Without a `scope`:
// the token read as a bare token ("surface", "css:", "id:", "text:"), else
// "css:" and the element's `css` text read the same way. With a `scope`
// object: `Framed` {frame, inner} when its `frame` is a text and its
// `inner` reads as a token; else `Scoped` {container, anchor, no further
// anchors, inner} when its `container` and `anchor` are texts and its
// `inner` reads; else none. None also when nothing matches.
std::optional<grammar::Target> target_from_scene(std::string_view scene, std::string_view token);
std::optional<std::string> scene_label(std::string_view scene, std::string_view token);
std::optional<std::string> scene_rule(std::string_view scene, std::string_view token);

// One element of the screen as a clarification shows it. Texts are copied
// as they stand (an empty text stays empty); a key whose value is not a
// text leaves its field absent. `invalid` is present, and true, only when
// the element's `invalid` is the boolean true.
struct SceneElement {
  std::string target;
  std::optional<std::string> tag;
  std::optional<std::string> label;
  std::optional<std::string> text;
  std::optional<std::string> type;
  std::optional<std::string> rule;
  std::optional<bool> invalid;
  bool operator==(const SceneElement&) const = default;
};

// The elements of a driver scene that have a token, in scene order; nothing
// is sorted, merged or limited. An unparsable scene gives an empty list.
// With `secrets`, every text is scrubbed of the run's resolved secret
// values as it is copied.
std::vector<SceneElement> scene_inventory(std::string_view scene,
                                          const trace::SecretSet* secrets = nullptr);

// The element as a JSON object: "target" always, the others only when
// present; keys in ascending byte order.
json::Value scene_element_value(const SceneElement& element);

}  // namespace vs::model
