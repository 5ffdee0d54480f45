// Typed views of the open objects of steps: the parameters of most action
// kinds, a selector's payload, and the expectations of the element_state,
// api, sql and spreadsheet checks.
//
// Twelve action kinds keep their parameters as an open JSON object: any
// members, keys in ascending byte order, every member kept on a round trip.
// The members the system writes and reads are named here, one view per kind
// (double_click, right_click and hover share `PointerParams`; focus_window
// and wait have none in use). A view is read from the stored object and
// written into it; the object stays generic, so a trace line read and
// written back is unchanged byte for byte and members no view names survive.
// The recorder writes these objects through the views alone, and replay
// reads them through the same views.
//
// Reading a view never refuses a member the format allows: a member that is
// missing, or holds a value of another JSON type (null included), counts as
// absent or takes the field's default; a map of texts keeps its text members
// and drops the others. The one refusal is a `dialog` that does not read as
// a `Dialog`: a pointer step must not run unarmed, so its reader's message
// is the error.
//
// Writing a view sets the members its fields hold and removes those it
// leaves out (an absent optional, a false flag); other members stay.
//
// Pure functions of their arguments: callable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "codec/json.h"
#include "trace/action.h"
#include "trace/api_expect.h"
#include "trace/selector.h"
#include "trace/text_match.h"

namespace vs::trace {

// launch: the address to open, or a reload of the current page (which wins).
struct LaunchParams {
  std::optional<std::string> url;
  bool reload = false;
  bool operator==(const LaunchParams&) const = default;
};

// click: the point inside the target, in percent of its box (used only when
// both are given), and the dialog the click opens.
struct ClickParams {
  std::optional<double> x_pct;
  std::optional<double> y_pct;
  std::optional<Dialog> dialog;
  bool operator==(const ClickParams&) const = default;
};

// double_click, right_click, hover: the dialog the action opens.
struct PointerParams {
  std::optional<Dialog> dialog;
  bool operator==(const PointerParams&) const = default;
};

// drag: the selector ladder of the drop target; a member that is not a list
// of selectors reads as an empty ladder.
struct DragParams {
  std::vector<Selector> onto;
  bool operator==(const DragParams&) const = default;
};

enum class ScrollEdge : uint8_t { Top, Bottom };

// scroll: into view (wins), a pixel offset, or an edge of the page. The
// offset is read as any non-negative JSON integer; the scroll itself takes
// at most the 32-bit range.
struct ScrollParams {
  std::optional<ScrollEdge> to;
  std::optional<uint64_t> to_px;
  bool into_view = false;
  bool operator==(const ScrollParams&) const = default;
};

// capture: the name the value is stored under; `count` captures the number
// of matching elements instead of the element's text.
struct CaptureParams {
  std::optional<std::string> name;
  bool count = false;
  bool operator==(const CaptureParams&) const = default;
};

// capture_download: the name the file's path is stored under and how long
// the download may take.
struct CaptureDownloadParams {
  std::optional<std::string> name;
  std::optional<uint64_t> timeout_ms;
  bool operator==(const CaptureDownloadParams&) const = default;
};

// set_checked: the state to set; true unless a boolean says otherwise.
struct SetCheckedParams {
  bool checked = true;
  bool operator==(const SetCheckedParams&) const = default;
};

// The texts of a JSON array; elements of another type are dropped.
struct TextList {
  std::vector<std::string> texts;
  bool operator==(const TextList&) const = default;
};

// An option of a choice list as recording chose it: its value and its
// whole visible text (trimmed).
struct ChosenOption {
  std::string value;
  std::string text;
  bool operator==(const ChosenOption&) const = default;
};

// The members of a type_text step's `extra` that replay acts on: options to
// choose in place of typing, clearing the field before typing, and the
// options of a choice list that recording chose (replay chooses those and
// no others; older steps have none).
struct TypeTextOptions {
  std::optional<TextList> values;
  bool replace = false;
  std::optional<std::vector<ChosenOption>> chosen;
  bool operator==(const TypeTextOptions&) const = default;
};

// A JSON number as written: unsigned, signed or floating.
struct Number {
  std::variant<uint64_t, int64_t, double> value;
  double to_f64() const;
  bool operator==(const Number&) const = default;
};

// A member that counts as given whatever its value; `value` holds it when
// it is a T.
template <class T>
struct AnyValue {
  std::optional<T> value;
  bool operator==(const AnyValue&) const = default;
};

// The expectation (`expect`) of an element_state check, as replay and the
// Tosca export read it; a member of another JSON type counts as absent, and
// an expectation that is not an object has none.
struct ElementExpectation {
  std::optional<uint64_t> timeout_ms;
  std::optional<std::string> url_equals;
  std::optional<std::string> url_contains;
  std::optional<std::string> cookie;
  std::optional<std::string> cookie_fact;
  std::optional<std::string> title_equals;
  std::optional<std::string> title_contains;
  // "surface" checks the text expectation against the whole surface text.
  std::optional<std::string> scope;
  std::optional<uint64_t> element_count;
  std::optional<bool> element_present;
  std::optional<std::string> capture;
  std::optional<Number> offset;
  std::optional<bool> checked;
  std::optional<bool> enabled;
  std::optional<std::string> attribute;
  std::optional<bool> present;
  std::optional<std::string> style;
  bool negate = false;
  // The expected texts.
  std::optional<std::string> value_equals;
  std::optional<AnyValue<std::string>> value_contains;
  std::optional<std::string> value_not_contains;
  std::optional<AnyValue<bool>> value_empty;
  std::optional<uint64_t> count;
  // "numeric" compares the numbers the texts hold.
  std::optional<std::string> normalize;
  bool operator==(const ElementExpectation&) const = default;
};

// The expectation of an api check (`expect`): the check's record and the
// polling budget.
struct ApiExpectation : ApiExpect {
  std::optional<uint64_t> timeout_ms;
  bool operator==(const ApiExpectation&) const = default;
};

// The expectation of a sql or spreadsheet check (`expect`): the text the
// value must equal or (spreadsheet only) contain, and the polling budget.
struct ValueExpectation {
  std::optional<std::string> equals;
  std::optional<std::string> contains;
  std::optional<uint64_t> timeout_ms;
  bool operator==(const ValueExpectation&) const = default;
};

// The structural part a rung names by its `kind`.
enum class RungPart : uint8_t { Cell, Scoped, Framed };


// A selector's payload: the members the recorder writes into a rung and
// replay reads back, by the rung's tier and part.
struct SelectorPayload {
  // Desktop and web identities: `id` is the SAP GUI's own identifier.
  std::optional<std::string> automation_id;
  std::optional<std::string> id;
  std::optional<std::string> css;
  std::optional<std::string> control_type;
  std::optional<std::string> name;
  // An a11y rung: the element's role and the nearest named ancestor.
  std::optional<std::string> role;
  std::optional<std::string> ancestor_role;
  std::optional<std::string> ancestor_name;
  // A text anchor's words. The member counts as given whatever its value,
  // so that a reader can tell a `text` of another type from none.
  std::optional<AnyValue<std::string>> text;
  // How `text` matched when recorded; absent in traces written before it
  // was kept, which replay by every rule of the text lookup.
  std::optional<TextMatch> match;
  // Where a vision rung's element sits against its anchor text.
  std::optional<std::string> relation;
  // Which of several matching elements.
  std::optional<uint64_t> nth;
  std::optional<RungPart> kind;
  // cell: the column's header text and field, the row's anchor texts and id.
  std::optional<std::string> column_text;
  std::optional<std::string> column_field;
  std::optional<std::string> row_anchor;
  std::optional<TextList> row_anchor_also;
  std::optional<std::string> row_id;
  // scoped: the container kind, its anchor texts and id.
  std::optional<std::string> container;
  std::optional<std::string> container_anchor;
  std::optional<TextList> anchor_also;
  std::optional<std::string> container_id;
  // framed: the frame's name.
  std::optional<std::string> frame;
  // The element inside a scope or frame; `inner_name` is read in place of
  // a missing `inner_text` and never written.
  std::optional<std::string> inner_text;
  std::optional<std::string> inner_name;
  std::optional<std::string> inner_css;
  std::optional<std::string> inner_id;
  bool operator==(const SelectorPayload&) const = default;
};

// The view of each open-object kind, as trace/actions.def pairs them; the
// typed accessors below follow it. Kinds without one (focus_window, wait,
// and the kinds whose parameters are typed records) have no `type`.
template <class V>
struct ViewType {
  using type = V;
};
template <>
struct ViewType<void> {};
template <Action::Kind K>
struct ParamsOf {};
#define VS_ACTION_KIND(kind, name, params, view) \
  template <>                                    \
  struct ParamsOf<Action::Kind::kind> : ViewType<view> {};
#include "trace/actions.def"
#undef VS_ACTION_KIND

// Reads view V from an object (the open parameters, or a type_text step's
// `extra` for TypeTextOptions). The error is the dialog reader's message.
template <class V>
Result<V, std::string> read_params(const json::Object& params);
// Writes view V into an object: named members set or removed, others kept.
template <class V>
void write_params(const V& view, json::Object& params);
// The view alone as an object.
template <class V>
json::Object params_object(const V& view) {
  json::Object o;
  write_params(view, o);
  return o;
}

// The view of kind K read from an action's open parameters; an action of
// another shape reads as an empty object.
template <Action::Kind K>
Result<typename ParamsOf<K>::type, std::string> params_of(const Action& a) {
  static const json::Object none;
  const json::Object* p = a.open_params();
  return read_params<typename ParamsOf<K>::type>(p ? *p : none);
}

// An action of kind K whose parameters are the view's members.
template <Action::Kind K>
Action action_with(const typename ParamsOf<K>::type& view) {
  return Action::open(K, params_object(view));
}

// The options of a type_text step's `extra`.
TypeTextOptions type_text_options(const TypeTextParams& p);

// The expectation views of a check's `expect`; an expectation that is not
// an object has no members.
ElementExpectation expectation_of(const json::Value& expect);
ApiExpectation api_expectation_of(const std::optional<json::Value>& expect);
ValueExpectation value_expectation_of(const std::optional<json::Value>& expect);

// The payload view of a rung.
SelectorPayload payload_of(const Selector& rung);

// Calls `rewrite` on every `selector_ref` member anywhere inside `v`: an
// open parameter object or a check may hold one at any depth, in members no
// view names. When `rewrite` returns false (a value it does not take as a
// reference), the walk goes on inside that member.
void for_each_selector_ref(json::Value& v, const std::function<bool(json::Value& ref)>& rewrite);

}  // namespace vs::trace
