// What a step does: one of the kinds of trace/actions.def, each with its
// parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/box.h"
#include "base/result.h"
#include "codec/json.h"
#include "trace/assertion.h"

namespace vs::trace {

enum class KeyModifier : uint8_t { Ctrl, Alt, Shift, Win, Mod };

// The text a type_text step types; members it does not name stay in `extra`.
struct TypeTextParams {
  std::string text;
  std::optional<bool> submit;
  json::Object extra;
};

// The key a press_key step presses, with its chord modifiers.
struct PressKeyParams {
  std::string key;
  std::vector<KeyModifier> modifiers;
  json::Object extra;
};

struct UploadParams {
  std::string path;
  json::Object extra;
};

// An agent segment; its shape belongs to the agent harness.
struct AgentRunParams {
  json::Value steps;
  json::Value cassette;
};

// A step's action. A loaded trace holds every step at once, so the typed
// parameters are boxed: an action is the size of the open parameter object
// whatever its kind, and only the kinds with typed parameters take a heap
// block for them.
struct Action {
  // The kinds of trace/actions.def, in its order.
  enum class Kind : uint8_t {
#define VS_ACTION_KIND(kind, ...) kind,
#include "trace/actions.def"
#undef VS_ACTION_KIND
  };
  using Params = std::variant<json::Object, Box<AgentRunParams>, Box<TypeTextParams>, Box<PressKeyParams>,
                              Box<UploadParams>, Box<Assertion>>;

  Kind kind = Kind::Wait;
  Params params = json::Object{};

  // Builds an action whose parameters have the type its kind requires.
  static Action open(Kind kind, json::Object params = {});
  static Action type_text(TypeTextParams p) { return Action{Kind::TypeText, Box(std::move(p))}; }
  static Action press_key(PressKeyParams p) { return Action{Kind::PressKey, Box(std::move(p))}; }
  static Action upload(UploadParams p) { return Action{Kind::Upload, Box(std::move(p))}; }
  static Action agent_run(AgentRunParams p) { return Action{Kind::AgentRun, Box(std::move(p))}; }
  static Action assert_(Assertion a) { return Action{Kind::Assert, Box(std::move(a))}; }

  // The typed parameters when the action carries parameters of type P
  // (TypeTextParams, PressKeyParams, UploadParams, AgentRunParams,
  // Assertion), else nullptr.
  template <class P>
  const P* params_as() const {
    const Box<P>* b = std::get_if<Box<P>>(&params);
    return b ? b->get() : nullptr;
  }
  template <class P>
  P* params_as() {
    Box<P>* b = std::get_if<Box<P>>(&params);
    return b ? b->get() : nullptr;
  }

  // The open parameter object of kinds that carry one, else nullptr.
  const json::Object* open_params() const { return std::get_if<json::Object>(&params); }
  json::Object* open_params() { return std::get_if<json::Object>(&params); }
  const Assertion* assertion() const { return params_as<Assertion>(); }
};

// The number of action kinds.
inline constexpr size_t kActionKindCount = 0
#define VS_ACTION_KIND(...) +1
#include "trace/actions.def"
#undef VS_ACTION_KIND
    ;

// The type of the parameters of kind K: `json::Object` for an open
// parameter object, else the typed record the action holds boxed.
template <Action::Kind K>
struct ActionParamsOf;
#define VS_ACTION_KIND(kind, name, params, view) \
  template <>                                    \
  struct ActionParamsOf<Action::Kind::kind> {    \
    using type = params;                         \
  };
#include "trace/actions.def"
#undef VS_ACTION_KIND

// Every kind's parameter type is one `Action::Params` carries.
namespace action_checks {
template <class P, class V>
struct Carried;
template <class P, class... A>
struct Carried<P, std::variant<A...>> {
  static constexpr bool value = std::is_same_v<P, json::Object> || (std::is_same_v<Box<P>, A> || ...);
};
}  // namespace action_checks
#define VS_ACTION_KIND(kind, name, params, view)                                      \
  static_assert(action_checks::Carried<params, Action::Params>::value,               \
                "the parameters of action kind " #kind " are not in Action::Params");
#include "trace/actions.def"
#undef VS_ACTION_KIND

// The kind's JSON name ("type_text").
std::string_view kind_name(Action::Kind k);

// How a declared dialog is answered.
enum class DialogDisposition : uint8_t { Accept, Dismiss };

// The dialog a click, double click, right click or hover expects, carried
// under `dialog` in the action's parameters.
struct Dialog {
  DialogDisposition disposition = DialogDisposition::Accept;
  std::optional<std::string> message;
  std::string match = "contains";
  std::optional<std::string> reply;
  bool operator==(const Dialog&) const = default;
};

// The declared dialog of an action, if its parameters carry one that reads;
// a declaration that does not read counts as none.
std::optional<Dialog> dialog_of(const Action& a);
// The declared dialog of an action's parameters, or the reader's error; none
// when there is no `dialog` member.
Result<std::optional<Dialog>, std::string> read_dialog(const Action& a);
json::Value dialog_value(const Dialog& d);

}  // namespace vs::trace
