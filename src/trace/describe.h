// The descriptions of every trace record. Heavy: include only from .cpp files
// that read or write these records through the codec templates.
#pragma once

#include "codec/describe.h"
#include "trace/action.h"
#include "trace/assertion.h"
#include "trace/params.h"
#include "trace/selector.h"
#include "trace/step.h"

namespace vs::codec {

// ---------------------------------------------------------------- selectors

template <>
struct UnitEnum<trace::SelectorTier> {
  static constexpr std::string_view name = "SelectorTier";
  // Position is the link between text and enumerator, so this array and `debug_names` must follow
  // the order of the enum. The size is written out: a seventh string would not compile, while a
  // missing one would leave an empty name at the end.
  static constexpr std::array<std::string_view, 6> names = {
      "a11y", "native_id", "structural", "text_anchor", "visual_template", "ai_relocation"};
  static constexpr std::array<std::string_view, 6> debug_names = {
      "A11y", "NativeId", "Structural", "TextAnchor", "VisualTemplate", "AiRelocation"};
  static constexpr bool one_key = true;
};

template <>
struct UnitEnum<trace::Adapter> {
  static constexpr std::string_view name = "Adapter";
  // The stored spelling cannot be derived from the enumerator: "sap-com" has a hyphen where other
  // names in this header use an underscore. Changing a string here changes which stored records
  // can be read.
  static constexpr std::array<std::string_view, 7> names = {"uia", "sap-com", "web", "vision",
                                                            "api", "agent", "multi"};
  static constexpr std::array<std::string_view, 7> debug_names = {"Uia", "SapCom", "Web", "Vision",
                                                                  "Api", "Agent", "Multi"};
  static constexpr bool one_key = true;
};

template <>
struct Record<trace::Selector> {
  using T = trace::Selector;
  static constexpr std::string_view name = "Selector";
  // Key text and member pointer are given separately, so renaming a C++ member leaves the stored
  // key alone. The order of the fields matters too, since a record can also be read from an array
  // by position.
  static constexpr auto fields = std::tuple{
      field("tier", &T::tier), field("provenance", &T::provenance),
      field("confidence", &T::confidence).opt(), field("payload", &T::payload)};
};

// ---------------------------------------------------------------- assertions

template <>
struct UnitEnum<trace::MatchMode> {
  static constexpr std::string_view name = "MatchMode";
  // A mode's place in this list has to equal its value in MatchMode: Equals 0, Contains 1, Regex
  // 2.
  static constexpr std::array<std::string_view, 3> names = {"equals", "contains", "regex"};
  static constexpr std::array<std::string_view, 3> debug_names = {"Equals", "Contains", "Regex"};
};

template <>
struct Record<trace::ApiRequest> {
  using T = trace::ApiRequest;
  static constexpr std::string_view name = "ApiRequest";
  // A missing `headers` key reads as an empty map and an empty map is not written, so a request
  // without headers keeps its short form when read and written again. `body` has no default but is
  // optional, so its absence is kept as such.
  static constexpr auto fields =
      std::tuple{field("method", &T::method), field("url", &T::url), field("body", &T::body).opt(),
                 field("headers", &T::headers).def().skip_empty()};
};

template <>
struct Record<trace::assertion::ElementState> {
  using T = trace::assertion::ElementState;
  static constexpr std::string_view name = "ElementState";
  static constexpr auto fields =
      std::tuple{field("expect", &T::expect), field("selector_ref", &T::selector_ref).opt()};
};

template <>
struct Record<trace::assertion::OcrText> {
  using T = trace::assertion::OcrText;
  static constexpr std::string_view name = "OcrText";
  // The stored key is "match", while debug text shows the same member as "match_mode". A search
  // through debug output must use the second name.
  static constexpr auto fields =
      std::tuple{field("text", &T::text), field("match", &T::match).opt().debug("match_mode"),
                 field("region", &T::region).opt()};
};

template <>
struct Record<trace::assertion::VisualDiff> {
  using T = trace::assertion::VisualDiff;
  static constexpr std::string_view name = "VisualDiff";
  // `masks` is a plain list, not an optional one: a missing key and an empty list end up as the
  // same value, and neither is written. `region` and `threshold` do keep "not given" as a state of
  // its own.
  static constexpr auto fields =
      std::tuple{field("baseline", &T::baseline), field("region", &T::region).opt(),
                 field("threshold", &T::threshold).opt(),
                 field("masks", &T::masks).def().skip_empty()};
};

template <>
struct Record<trace::assertion::Sql> {
  using T = trace::assertion::Sql;
  static constexpr std::string_view name = "Sql";
  // A query without `expect` is a valid record; whoever runs the check has to handle the absent
  // expectation.
  static constexpr auto fields = std::tuple{field("connection", &T::connection),
                                            field("query", &T::query), field("expect", &T::expect).opt()};
};

template <>
struct Record<trace::assertion::Api> {
  using T = trace::assertion::Api;
  static constexpr std::string_view name = "Api";
  // The request is a nested record with its own required keys, so an `api` assertion without a
  // `url` inside `request` does not read, even though `status` and `expect` may both be missing.
  static constexpr auto fields = std::tuple{field("request", &T::request),
                                            field("status", &T::status).opt(),
                                            field("expect", &T::expect).opt()};
};

template <>
struct Record<trace::assertion::Spreadsheet> {
  using T = trace::assertion::Spreadsheet;
  static constexpr std::string_view name = "Spreadsheet";
  // Only `path` is required. No rule here ties the other members together, so a record may give
  // `column` without `row_contains`, or neither, and still read.
  static constexpr auto fields = std::tuple{
      field("path", &T::path),           field("sheet", &T::sheet).opt(),
      field("at", &T::at).opt(),         field("column", &T::column).opt(),
      field("row_contains", &T::row_contains).opt(), field("expect", &T::expect).opt()};
};

template <>
struct TaggedEnum<trace::Assertion> {
  static constexpr std::string_view name = "Assertion";
  static constexpr std::string_view tag = "kind";
  // Tags pair with the alternatives of trace::Assertion by position: index 0 is ElementState,
  // index 1 is OcrText, index 5 is Spreadsheet. Reordering the variant without this list would
  // read one kind's members into another kind's record.
  static constexpr std::array<std::string_view, 6> tags = {
      "element_state", "ocr_text", "visual_diff", "sql", "api", "spreadsheet"};
};

// ---------------------------------------------------------------- conditions

template <>
struct Record<trace::condition::ElementExists> {
  using T = trace::condition::ElementExists;
  static constexpr std::string_view name = "ElementExists";
  // The timeout has no default, so a condition that leaves it out is refused instead of waiting
  // for 0 ms.
  static constexpr auto fields = std::tuple{field("timeout_ms", &T::timeout_ms),
                                            field("selector_ref", &T::selector_ref).opt()};
};

template <>
struct Record<trace::condition::ElementState> {
  using T = trace::condition::ElementState;
  static constexpr std::string_view name = "ElementState";
  // Has the keys of the assertion of the same name, with `timeout_ms` in front. In array form
  // `expect` is therefore the second entry here and the first entry there.
  static constexpr auto fields =
      std::tuple{field("timeout_ms", &T::timeout_ms), field("expect", &T::expect),
                 field("selector_ref", &T::selector_ref).opt()};
};

template <>
struct Record<trace::condition::WindowTitle> {
  using T = trace::condition::WindowTitle;
  static constexpr std::string_view name = "WindowTitle";
  static constexpr auto fields =
      std::tuple{field("timeout_ms", &T::timeout_ms), field("equals", &T::equals)};
};

template <>
struct Record<trace::condition::OcrTextPresent> {
  using T = trace::condition::OcrTextPresent;
  static constexpr std::string_view name = "OcrTextPresent";
  // Unlike the OCR assertion, this record has no `match` key, so a condition cannot state a match
  // mode.
  static constexpr auto fields = std::tuple{field("timeout_ms", &T::timeout_ms),
                                            field("text", &T::text), field("region", &T::region).opt()};
};

template <>
struct Record<trace::condition::VisualStable> {
  using T = trace::condition::VisualStable;
  static constexpr std::string_view name = "VisualStable";
  static constexpr auto fields =
      std::tuple{field("timeout_ms", &T::timeout_ms), field("region", &T::region).opt()};
};

template <>
struct TaggedEnum<trace::Condition> {
  static constexpr std::string_view name = "Condition";
  static constexpr std::string_view tag = "kind";
  // The order is that of the alternatives in trace::Condition. "element_state" also occurs among
  // the assertion tags, at index 0 there and index 1 here, so an index or a tag has meaning only
  // together with its variant.
  static constexpr std::array<std::string_view, 5> tags = {
      "element_exists", "element_state", "window_title", "ocr_text_present", "visual_stable"};
};

// ---------------------------------------------------------------- actions

template <>
struct UnitEnum<trace::KeyModifier> {
  static constexpr std::string_view name = "KeyModifier";
  // The order must follow trace::KeyModifier, and `debug_names` must list the same modifiers in
  // the same places.
  static constexpr std::array<std::string_view, 5> names = {"ctrl", "alt", "shift", "win", "mod"};
  static constexpr std::array<std::string_view, 5> debug_names = {"Ctrl", "Alt", "Shift", "Win",
                                                                  "Mod"};
  static constexpr bool one_key = true;
};

template <>
struct Record<trace::TypeTextParams> {
  using T = trace::TypeTextParams;
  static constexpr std::string_view name = "TypeTextParams";
  // Keys that no field claims are gathered into the member named by `extra` instead of being lost.
  // For example "replace" is not a field here, so it lands there, and TypeTextOptions describes
  // how to read it.
  static constexpr Unknown unknown = Unknown::Collect;
  static constexpr auto extra = &T::extra;
  // A key added to this list is no longer an unknown key, so it stops arriving in `extra`. Code
  // that looks for it there has to change at the same time.
  static constexpr auto fields =
      std::tuple{field("text", &T::text), field("submit", &T::submit).opt()};
};

template <>
struct Record<trace::PressKeyParams> {
  using T = trace::PressKeyParams;
  static constexpr std::string_view name = "PressKeyParams";
  // As with TypeTextParams, unclaimed keys are kept in `extra`, so a record with members this code
  // has no name for can still be read.
  static constexpr Unknown unknown = Unknown::Collect;
  static constexpr auto extra = &T::extra;
  // No `modifiers` key and an empty list mean the same: the key alone. The empty list is left out
  // when written.
  static constexpr auto fields =
      std::tuple{field("key", &T::key), field("modifiers", &T::modifiers).def().skip_empty()};
};

template <>
struct Record<trace::UploadParams> {
  using T = trace::UploadParams;
  static constexpr std::string_view name = "UploadParams";
  static constexpr Unknown unknown = Unknown::Collect;
  // Names the member that Unknown::Collect fills; the two declarations belong together.
  static constexpr auto extra = &T::extra;
  static constexpr auto fields = std::tuple{field("path", &T::path)};
};

template <>
struct Record<trace::AgentRunParams> {
  using T = trace::AgentRunParams;
  static constexpr std::string_view name = "AgentRunParams";
  // An unknown key is an error here, not something to keep, which is why this record has no
  // `extra` member. A misspelt key is reported instead of passing unnoticed.
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr auto fields =
      std::tuple{field("steps", &T::steps), field("cassette", &T::cassette)};
};

template <>
struct AdjacentEnum<trace::Action> {
  using T = trace::Action;
  static constexpr std::string_view name = "Action";
  // The kind and its parameters sit under two neighbouring keys, as in {"type": ..., "params":
  // {...}}. The variants tagged by "kind" above keep their tag among the members of the record
  // itself.
  static constexpr std::string_view tag = "type";
  static constexpr std::string_view content = "params";
  // The names of trace/actions.def, in the order of Action::Kind.
  static constexpr auto names = std::to_array<std::string_view>({
#define VS_ACTION_KIND(kind, name, params, view) name,
#include "trace/actions.def"
#undef VS_ACTION_KIND
  });
  // Expands the same list as `names`, so entry n of both arrays comes from the same row. Here the
  // enumerator itself is turned into text, so debug output follows a renamed enumerator while the
  // stored name does not.
  static constexpr auto debug_names = std::to_array<std::string_view>({
#define VS_ACTION_KIND(kind, name, params, view) #kind,
#include "trace/actions.def"
#undef VS_ACTION_KIND
  });
  // The array sizes are deduced from the list, so a row more or less would go unnoticed without
  // these checks. They compare counts only: two rows swapped against the enum still pass, and the
  // order has to be kept by hand.
  static_assert(names.size() == trace::kActionKindCount, "one name for each Action::Kind");
  static_assert(debug_names.size() == trace::kActionKindCount, "one debug name for each Action::Kind");

  // The enumerator's value is used directly as a position in `names`, so the kinds must count up
  // from 0 without gaps.
  static size_t index(const T& a) { return static_cast<size_t>(a.kind); }

  // Calls `f` with a null pointer of the parameter type of the kind at
  // `idx`: the one place that pairs kinds with their parameter types.
  template <class F>
  static decltype(auto) with_payload_type(size_t idx, F&& f) {
    // Each row of the list becomes one case that returns the result of `f`. Because the return
    // type is deduced, `f` must return the same type for every parameter type, or the function
    // does not compile.
    switch (static_cast<T::Kind>(idx)) {
// The pointer carries a type and nothing else. `f` may use its static type to choose a codec but
// must not dereference it.
#define VS_ACTION_KIND(kind, name, params, view) \
  case T::Kind::kind: return f(static_cast<trace::ActionParamsOf<T::Kind::kind>::type*>(nullptr));
#include "trace/actions.def"
#undef VS_ACTION_KIND
    }
    // Reached only when `idx` matches no case. It treats the parameters as a plain JSON object,
    // and it also gives the function a return value on every path.
    return f(static_cast<json::Object*>(nullptr));
  }

  // The action of the kind at `idx` with parameters `p`, of the type
  // with_payload_type gives for it.
  template <class P>
  static T make(size_t idx, P&& p) {
    // Inverse of index(): the position found for a name becomes the kind again.
    const auto kind = static_cast<T::Kind>(idx);
    // A JSON object is stored in the variant as it is, and every other parameter type goes into a
    // Box. The decay strips references, so passing a TypeTextParams lvalue still builds a
    // Box<TypeTextParams> and not a box of a reference. visit_payload makes the same distinction,
    // so a change to one must be made in the other.
    if constexpr (std::is_same_v<std::decay_t<P>, json::Object>)
      return T{kind, T::Params(std::forward<P>(p))};
    else
      return T{kind, T::Params(Box<std::decay_t<P>>(std::forward<P>(p)))};
  }

  // The payload codecs reach every parameter type: they are defined once,
  // in trace/records.cpp, so that a source that includes this header for
  // other records does not instantiate them all.
  static Result<T, DeError> read_payload(size_t idx, const Content& c, const Road& r);

  // Calls `f` with the action's parameters, unboxed.
  template <class F>
  static decltype(auto) visit_payload(const T& a, F&& f) {
    // The lambda returns exactly what `f` returns, references included, so a reference into the
    // parameters stays valid only as long as `a` does. std::visit needs one common return type, so
    // `f` has to give the same type for every alternative.
    return std::visit(
        [&](const auto& p) -> decltype(auto) {
          // Undoes the boxing done by make(): only the JSON object is held directly. This lets `f`
          // take the parameter type itself and know nothing of Box.
          if constexpr (std::is_same_v<std::decay_t<decltype(p)>, json::Object>)
            return f(p);
          else
            return f(*p);
        },
        a.params);
  }

  static Content write_payload(const T& a);
  static void debug_payload(std::string& out, const T& a);
};

template <>
struct UnitEnum<trace::DialogDisposition> {
  static constexpr std::string_view name = "DialogDisposition";
  // "accept" and "dismiss" are the only two texts; a dialog has no third state and must give one
  // of them.
  static constexpr std::array<std::string_view, 2> names = {"accept", "dismiss"};
  static constexpr std::array<std::string_view, 2> debug_names = {"Accept", "Dismiss"};
  static constexpr bool one_key = true;
};

template <>
struct Record<trace::Dialog> {
  using T = trace::Dialog;
  static constexpr std::string_view name = "Dialog";
  // A dialog with a misspelt key fails to read, so the mistake cannot quietly turn into a default
  // such as `match`.
  static constexpr Unknown unknown = Unknown::Refuse;
  // A missing `match` becomes "contains", not an empty string: {"disposition": "accept"} reads
  // with that match, no message and no reply. The unary plus turns the lambda into a plain
  // function pointer. `match` has no skip rule, unlike the empty lists elsewhere.
  static constexpr auto fields = std::tuple{
      field("disposition", &T::disposition), field("message", &T::message).opt().def(),
      field("match", &T::match).def(+[] { return std::string("contains"); }),
      field("reply", &T::reply).opt().def()};
};

// ---------------------------------------------------------------- parameter views
//
// The typed views of the open parameter objects (trace/params.h). They are
// read member by member from the stored object, never on a road of their
// own: a member whose value does not read counts as absent (Opt) or takes
// its default (Def).

template <>
struct UnitEnum<trace::ScrollEdge> {
  static constexpr std::string_view name = "ScrollEdge";
  // A text outside these two does not read. For a ScrollParams member that means `to` counts as
  // absent, by the rule for views above.
  static constexpr std::array<std::string_view, 2> names = {"top", "bottom"};
  static constexpr std::array<std::string_view, 2> debug_names = {"Top", "Bottom"};
};

// The text elements of an array, the others dropped.
template <>
struct Codec<trace::TextList> {
  static Result<trace::TextList, DeError> read(const Content& c, const Road& r) {
    // Only the container is checked strictly: a single string in place of an array is an error,
    // not a list of one.
    if (c.kind != Content::Seq) return err(invalid_type(c, r, "a sequence"));
    trace::TextList out;
    // Elements that are not text are passed over without an error: ["a", 3, "b"] gives "a" and
    // "b", and an array of numbers gives an empty list. Positions shift when something is dropped,
    // so an index into `texts` is not an index into the stored array.
    for (const Content& item : c.items)
      if (item.kind == Content::Str) out.texts.push_back(item.s);
    return out;
  }
  // Writes the kept texts as an ordinary string array. Dropped elements are gone by now, so
  // reading and writing again can shorten the array.
  static Content write(const trace::TextList& v) { return Codec<std::vector<std::string>>::write(v.texts); }
  static void debug(std::string& out, const trace::TextList& v) {
    Codec<std::vector<std::string>>::debug(out, v.texts);
  }
};

// Any JSON number, kept as written.
template <>
struct Codec<trace::Number> {
  static Result<trace::Number, DeError> read(const Content& c, const Road& r) {
    // The three cases keep unsigned, signed and floating values apart instead of turning them all
    // into double, which could not hold every large 64-bit integer exactly.
    switch (c.kind) {
      case Content::U64: return trace::Number{c.u};
      case Content::I64: return trace::Number{c.i};
      case Content::F64: return trace::Number{c.f};
      // Numbers in quotes end up here too: the text "5" is a string and is not converted.
      default: return err(invalid_type(c, r, "a number"));
    }
  }
  static Content write(const trace::Number& n) {
    // The value is taken by copy on purpose: decltype(v) is then the bare number type, such as
    // uint64_t. With `const auto&` it would be a const reference, and a different Codec
    // specialization would be asked for.
    return std::visit([](auto v) { return Codec<decltype(v)>::write(v); }, n.value);
  }
  static void debug(std::string& out, const trace::Number& n) {
    std::visit([&](auto v) { Codec<decltype(v)>::debug(out, v); }, n.value);
  }
};

// Any value reads; one of the wanted type is kept.
template <class T>
struct Codec<trace::AnyValue<T>> {
  static Result<trace::AnyValue<T>, DeError> read(const Content& c, const Road& r) {
    auto v = Codec<T>::read(c, r);
    // The error is dropped and an empty value returned, so this reader does not report a failure
    // to its caller. With T = TextList, the string "a" gives an empty AnyValue, while ["a"] gives
    // a list of one.
    if (!v.ok()) return trace::AnyValue<T>{};
    return trace::AnyValue<T>{std::move(v).value()};
  }
  // Goes through the codec of std::optional, so a value of the wrong type, which was not kept when
  // reading, is written as an absent one and not as what was first stored.
  static Content write(const trace::AnyValue<T>& v) { return Codec<std::optional<T>>::write(v.value); }
  static void debug(std::string& out, const trace::AnyValue<T>& v) { Codec<std::optional<T>>::debug(out, v.value); }
};

template <>
struct Record<trace::LaunchParams> {
  using T = trace::LaunchParams;
  static constexpr std::string_view name = "LaunchParams";
  // For `reload`, a missing key and false are one state, and false is not written. `url` keeps its
  // absence instead, so code that uses the view can tell that no address was given.
  static constexpr auto fields =
      std::tuple{field("url", &T::url).opt(), field("reload", &T::reload).def().skip_false()};
};

template <>
struct Record<trace::ClickParams> {
  using T = trace::ClickParams;
  static constexpr std::string_view name = "ClickParams";
  // Members are read one at a time, so an `x_pct` that does not read leaves `y_pct` and `dialog`
  // as they are. Code using the view must be ready for one coordinate without the other.
  static constexpr auto fields = std::tuple{field("x_pct", &T::x_pct).opt(), field("y_pct", &T::y_pct).opt(),
                                            field("dialog", &T::dialog).opt()};
};

template <>
struct Record<trace::PointerParams> {
  using T = trace::PointerParams;
  static constexpr std::string_view name = "PointerParams";
  static constexpr auto fields = std::tuple{field("dialog", &T::dialog).opt()};
};

template <>
struct Record<trace::DragParams> {
  using T = trace::DragParams;
  static constexpr std::string_view name = "DragParams";
  // `onto` has a default but is not marked optional, so a missing key gives the default value of
  // the member's type, not a separate absent state.
  static constexpr auto fields = std::tuple{field("onto", &T::onto).def()};
};

template <>
struct Record<trace::ScrollParams> {
  using T = trace::ScrollParams;
  static constexpr std::string_view name = "ScrollParams";
  // `to`, `to_px` and `into_view` are independent here, and a record may hold more than one of
  // them. Which one wins is left to the code that uses the view.
  static constexpr auto fields =
      std::tuple{field("to", &T::to).opt(), field("to_px", &T::to_px).opt(),
                 field("into_view", &T::into_view).def().skip_false()};
};

template <>
struct Record<trace::CaptureParams> {
  using T = trace::CaptureParams;
  static constexpr std::string_view name = "CaptureParams";
  // `count` is handled as a flag: missing means false, and false is not written. In the
  // expectation records further down, a key of the same name is optional instead.
  static constexpr auto fields =
      std::tuple{field("name", &T::name).opt(), field("count", &T::count).def().skip_false()};
};

template <>
struct Record<trace::CaptureDownloadParams> {
  using T = trace::CaptureDownloadParams;
  static constexpr std::string_view name = "CaptureDownloadParams";
  // An absent `timeout_ms` stays absent, so the code that waits has to supply its own limit. In
  // the condition records the key of the same name is required.
  static constexpr auto fields =
      std::tuple{field("name", &T::name).opt(), field("timeout_ms", &T::timeout_ms).opt()};
};

template <>
struct Record<trace::SetCheckedParams> {
  using T = trace::SetCheckedParams;
  static constexpr std::string_view name = "SetCheckedParams";
  // An empty parameter object means "check the box": the default is true, against the usual false
  // of a bool. By the rule for views, a value that does not read also becomes true, so only a
  // readable false unchecks.
  static constexpr auto fields = std::tuple{field("checked", &T::checked).def(+[] { return true; })};
};

template <>
struct Record<trace::ChosenOption> {
  using T = trace::ChosenOption;
  static constexpr std::string_view name = "ChosenOption";
  // Both texts are needed. With `text` missing the whole option fails to read, and as the optional
  // `chosen` member of TypeTextOptions it then counts as absent.
  static constexpr auto fields = std::tuple{field("value", &T::value), field("text", &T::text)};
};

template <>
struct Record<trace::TypeTextOptions> {
  using T = trace::TypeTextOptions;
  static constexpr std::string_view name = "TypeTextOptions";
  // None of these keys is a field of TypeTextParams, so there they are collected as unknown keys.
  // The two descriptions must stay disjoint: a name moved to TypeTextParams would no longer be
  // found among the collected ones.
  static constexpr auto fields =
      std::tuple{field("values", &T::values).opt(), field("replace", &T::replace).def().skip_false(),
                 field("chosen", &T::chosen).opt()};
};

// The keys of an API check's record, described once for the flow step, the
// resolved action and the trace's `expect` (T derives from ApiExpect). Every
// key may be left out; `capture` is written only when it holds a pair.
template <class T>
constexpr auto api_expect_fields() {
  // T must have all of these members, its own or inherited, or the template does not compile. A
  // key added here appears in every record that calls this function, at a position before the keys
  // that record adds itself.
  return std::tuple{field("body_contains", &T::body_contains).opt(),
                    field("body_json", &T::body_json).opt(),
                    field("equals", &T::equals).opt(),
                    field("header", &T::header).opt(),
                    field("header_equals", &T::header_equals).opt(),
                    field("header_contains", &T::header_contains).opt(),
                    field("count", &T::count).opt(),
                    field("count_at_least", &T::count_at_least).opt(),
                    field("retry", &T::retry).opt(),
                    field("capture", &T::capture).def().skip_empty()};
}

template <>
struct Record<trace::ApiExpectation> {
  using T = trace::ApiExpectation;
  static constexpr std::string_view name = "ApiExpectation";
  // The shared keys come first and `timeout_ms` is joined on as the last field. Only this record
  // gets it, because the shared list does not contain it.
  static constexpr auto fields =
      std::tuple_cat(api_expect_fields<T>(), std::tuple{field("timeout_ms", &T::timeout_ms).opt()});
};

template <>
struct Record<trace::ValueExpectation> {
  using T = trace::ValueExpectation;
  static constexpr std::string_view name = "ValueExpectation";
  // `equals` and `contains` may both be given or both be missing; the description sets no rule
  // between them.
  static constexpr auto fields =
      std::tuple{field("equals", &T::equals).opt(), field("contains", &T::contains).opt(),
                 field("timeout_ms", &T::timeout_ms).opt()};
};

template <>
struct UnitEnum<trace::RungPart> {
  static constexpr std::string_view name = "RungPart";
  static constexpr std::array<std::string_view, 3> names = {"cell", "scoped", "framed"};
  static constexpr std::array<std::string_view, 3> debug_names = {"Cell", "Scoped", "Framed"};
};

template <>
struct UnitEnum<trace::TextMatch> {
  static constexpr std::string_view name = "TextMatch";
  // "case_folded" is itself the start of "case_folded_prefix", so these names have to be compared
  // whole and not by their beginning.
  static constexpr std::array<std::string_view, 4> names = {"exact", "prefix", "case_folded",
                                                            "case_folded_prefix"};
  static constexpr std::array<std::string_view, 4> debug_names = {"Exact", "Prefix", "CaseFolded",
                                                                  "CaseFoldedPrefix"};
};

// `match` is optional and open to readers that predate it: a payload is an
// open object, so an older reader skips the member and a trace without it
// (or with a name this reader does not know) resolves its text by every
// rule of the text lookup.
template <>
struct Record<trace::SelectorPayload> {
  using T = trace::SelectorPayload;
  static constexpr std::string_view name = "SelectorPayload";
  // Every member is optional, so an empty payload reads without error and yields a view with
  // nothing set. Code that looks up an element has to check which members are there and cannot
  // count on one of them, such as `name` or `role`.
  static constexpr auto fields = std::tuple{
      field("automation_id", &T::automation_id).opt(),
      field("id", &T::id).opt(),
      field("css", &T::css).opt(),
      field("control_type", &T::control_type).opt(),
      field("name", &T::name).opt(),
      field("role", &T::role).opt(),
      field("ancestor_role", &T::ancestor_role).opt(),
      field("ancestor_name", &T::ancestor_name).opt(),
      field("text", &T::text).opt(),
      field("match", &T::match).opt(),
      field("relation", &T::relation).opt(),
      field("nth", &T::nth).opt(),
      field("kind", &T::kind).opt(),
      field("column_text", &T::column_text).opt(),
      field("column_field", &T::column_field).opt(),
      field("row_anchor", &T::row_anchor).opt(),
      field("row_anchor_also", &T::row_anchor_also).opt(),
      field("row_id", &T::row_id).opt(),
      field("container", &T::container).opt(),
      field("container_anchor", &T::container_anchor).opt(),
      field("anchor_also", &T::anchor_also).opt(),
      field("container_id", &T::container_id).opt(),
      field("frame", &T::frame).opt(),
      field("inner_text", &T::inner_text).opt(),
      field("inner_name", &T::inner_name).opt(),
      field("inner_css", &T::inner_css).opt(),
      field("inner_id", &T::inner_id).opt()};
};

template <>
struct Record<trace::ElementExpectation> {
  using T = trace::ElementExpectation;
  static constexpr std::string_view name = "ElementExpectation";
  // Everything but `negate` is optional, and false is a real value for those: `checked` absent
  // asks nothing, while `checked` false is kept as given. `negate` has only two states, with
  // missing read as false, so a record that does not use it is written without the key.
  static constexpr auto fields = std::tuple{
      field("timeout_ms", &T::timeout_ms).opt(),
      field("url_equals", &T::url_equals).opt(),
      field("url_contains", &T::url_contains).opt(),
      field("cookie", &T::cookie).opt(),
      field("cookie_fact", &T::cookie_fact).opt(),
      field("title_equals", &T::title_equals).opt(),
      field("title_contains", &T::title_contains).opt(),
      field("scope", &T::scope).opt(),
      field("element_count", &T::element_count).opt(),
      field("element_present", &T::element_present).opt(),
      field("capture", &T::capture).opt(),
      field("offset", &T::offset).opt(),
      field("checked", &T::checked).opt(),
      field("enabled", &T::enabled).opt(),
      field("attribute", &T::attribute).opt(),
      field("present", &T::present).opt(),
      field("style", &T::style).opt(),
      field("negate", &T::negate).def().skip_false(),
      field("value_equals", &T::value_equals).opt(),
      field("value_contains", &T::value_contains).opt(),
      field("value_not_contains", &T::value_not_contains).opt(),
      field("value_empty", &T::value_empty).opt(),
      field("count", &T::count).opt(),
      field("normalize", &T::normalize).opt()};
};

// ---------------------------------------------------------------- steps

template <>
struct Record<trace::Sync> {
  using T = trace::Sync;
  static constexpr std::string_view name = "Sync";
  // Both keys are required, even where there is nothing to wait for.
  static constexpr auto fields = std::tuple{field("pre", &T::pre), field("post", &T::post)};
};

template <>
struct Record<trace::StepRecording> {
  using T = trace::StepRecording;
  static constexpr std::string_view name = "StepRecording";
  static constexpr auto fields =
      std::tuple{field("start_ms", &T::start_ms), field("end_ms", &T::end_ms)};
};

template <>
struct Record<trace::Artifacts> {
  using T = trace::Artifacts;
  static constexpr std::string_view name = "Artifacts";
  // The three members differ in array form. `recording` may be left off the end because it is also
  // `def()`, but the screenshots need their places: [null, null] reads as no artifacts, while an
  // empty array does not. In object form all three keys may be missing.
  static constexpr auto fields = std::tuple{field("pre_screenshot", &T::pre_screenshot).opt(),
                                            field("post_screenshot", &T::post_screenshot).opt(),
                                            field("recording", &T::recording).opt().def()};
};

template <>
struct Record<trace::Guard> {
  using T = trace::Guard;
  static constexpr std::string_view name = "Guard";
  // `condition` and `expect` must both be present. Only `selectors` may be missing, which equals
  // an empty list.
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("condition", &T::condition), field("expect", &T::expect),
                 field("selectors", &T::selectors).def().skip_empty()};
};

template <>
struct Record<trace::Repeat> {
  using T = trace::Repeat;
  static constexpr std::string_view name = "Repeat";
  // `max` has no default, so a repeat without an upper bound cannot be read. The same holds for
  // `pass`, so a step always states which round it belongs to when it has a repeat.
  static constexpr auto fields =
      std::tuple{field("id", &T::id),         field("pass", &T::pass),
                 field("max", &T::max),       field("condition", &T::condition),
                 field("expect", &T::expect), field("selectors", &T::selectors).def().skip_empty()};
};

template <>
struct Record<trace::Fingerprint> {
  using T = trace::Fingerprint;
  static constexpr std::string_view name = "Fingerprint";
  // Each member is both optional and defaulted, so a fingerprint reads from any leading part: an
  // array of two entries sets `kind` and `name` and leaves the rest absent.
  static constexpr auto fields =
      std::tuple{field("kind", &T::kind).opt().def(), field("name", &T::name).opt().def(),
                 field("label", &T::label).opt().def(), field("title", &T::title).opt().def(),
                 field("app", &T::app).opt().def()};
};

template <>
struct Record<trace::Observed> {
  using T = trace::Observed;
  static constexpr std::string_view name = "Observed";
  static constexpr auto fields = std::tuple{field("fingerprint", &T::fingerprint).opt().def()};
};

template <>
struct Record<trace::Step> {
  using T = trace::Step;
  static constexpr std::string_view name = "Step";
  // In array form the first seven entries, `id` to `artifacts`, are needed, with null in third
  // place when there is no `surface`. The last three may be left off, but only from the end: to
  // give `repeat`, the array must also hold `guards`, even if empty. A new member belongs at the
  // end with `def()`, or arrays stored earlier no longer read.
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("intent", &T::intent),
      field("surface", &T::surface).opt(),
      field("action", &T::action),
      field("selectors", &T::selectors),
      field("sync", &T::sync),
      field("artifacts", &T::artifacts),
      field("guards", &T::guards).def().skip_empty(),
      field("repeat", &T::repeat).opt().def(),
      field("observed", &T::observed).opt().def()};
};

}  // namespace vs::codec

// The records whose codecs trace/records.cpp instantiates.
#define VS_TRACE_STEP_RECORDS(R) \
  R(vs::trace::SelectorTier) \
  R(vs::trace::Adapter) \
  R(vs::trace::Selector) \
  R(std::vector<vs::trace::Selector>) \
  R(vs::trace::MatchMode) \
  R(vs::trace::ApiRequest) \
  R(vs::trace::Assertion) \
  R(vs::trace::Condition) \
  R(vs::trace::KeyModifier) \
  R(vs::trace::TypeTextParams) \
  R(vs::trace::PressKeyParams) \
  R(vs::trace::UploadParams) \
  R(vs::trace::AgentRunParams) \
  R(vs::trace::Action) \
  R(vs::trace::DialogDisposition) \
  R(vs::trace::Dialog) \
  R(vs::trace::Sync) \
  R(vs::trace::StepRecording) \
  R(vs::trace::Artifacts) \
  R(vs::trace::Guard) \
  R(vs::trace::Repeat) \
  R(vs::trace::Fingerprint) \
  R(vs::trace::Observed) \
  R(vs::trace::Step)
// Applies the macro to each listed type, after all the specializations above, since a
// specialization has to be declared before its first use. The parameter views, such as
// ClickParams, and the single assertion and condition records, such as assertion::Sql, are not in
// the list.
VS_TRACE_STEP_RECORDS(VS_CODEC_EXTERN)
