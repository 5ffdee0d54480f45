// The step grammar's vocabulary: what a plain-English step resolves to.
//
// A `ResolvedAction` is one concrete thing to do or check (click an element,
// type into a field, assert a text, run an out-of-band check); a `Target` is
// the address of the element it acts on. The step grammar produces them, the
// grounding of model-authored actions produces the same values, and the
// recorder performs and encodes them. `RulesError` is the grammar's only
// error.
//
// Contract: every type here is a plain value. Actions and targets own their
// texts, lists and nested targets, copy deeply, compare by value and keep no
// reference to the step they came from. Every function is pure and may run
// on any thread; only `dialog_arm` reads the process environment (through
// the locked environment of src/base) and adds what it resolves to the
// caller's secret set.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "codec/json.h"
#include "driver/records.h"
#include "trace/action.h"
#include "trace/api_expect.h"
#include "trace/refs.h"

namespace vs::trace {
class SecretSet;
}

namespace vs::grammar {

// A heap cell with value semantics: copies copy the pointee, equality
// compares it. Used for the nested target of `Nth`, `Scoped` and `Framed`;
// never empty once built.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }
  bool operator==(const Box& o) const { return *p_ == *o.p_; }

 private:
  std::unique_ptr<T> p_;
};

struct Target;

// The alternatives of Target, in declaration order.
namespace target {
// The element's identifier (written `id:<id>`).
struct AutomationId {
  std::string id;
  bool operator==(const AutomationId&) const = default;
};
// A CSS selector (written `css:<selector>`).
struct Css {
  std::string selector;
  bool operator==(const Css&) const = default;
};
// The element whose visible text or label is the text. `match` narrows
// the text lookups to a rule no looser than the given one (the rule a
// heal holds a step to: the one its trace recorded); none: every lookup.
struct Text {
  std::string text;
  std::optional<trace::TextMatch> match;
  bool operator==(const Text&) const = default;
};
// The whole surface, no element.
struct Surface {
  bool operator==(const Surface&) const = default;
};
// The n-th element (from 1) that the inner target matches.
struct Nth {
  uint32_t ordinal = 1;
  Box<Target> inner;
  bool operator==(const Nth&) const = default;
};
// The cell in the named column of the table row that contains the anchor
// and every text of `also`.
struct Cell {
  std::string column;
  std::string anchor;
  std::vector<std::string> also;
  bool operator==(const Cell&) const = default;
};
// The inner target inside the container ("item", or a quoted `css:`/`id:`
// selector, prefix kept) that contains the anchor and every text of `also`.
struct Scoped {
  std::string container;
  std::string anchor;
  std::vector<std::string> also;
  Box<Target> inner;
  bool operator==(const Scoped&) const = default;
};
// The inner target inside the iframe named by its title, name or id, or by a
// `css:` selector.
struct Framed {
  std::string frame;
  Box<Target> inner;
  bool operator==(const Framed&) const = default;
};
}  // namespace target

// The address of one element. Wrapping is shallow: `Nth` wraps a plain
// target, and a target holds at most one `Cell`, `Scoped` or `Framed` level.
struct Target {
  enum class Kind : uint8_t { AutomationId, Css, Text, Surface, Nth, Cell, Scoped, Framed };
  using Form = std::variant<target::AutomationId, target::Css, target::Text, target::Surface,
                            target::Nth, target::Cell, target::Scoped, target::Framed>;

  Form form = target::Surface{};

  Target() = default;
  template <class A, class = std::enable_if_t<std::is_constructible_v<Form, A&&> &&
                                              !std::is_same_v<std::decay_t<A>, Target>>>
  Target(A&& a) : form(std::forward<A>(a)) {}

  static Target automation_id(std::string id) { return target::AutomationId{std::move(id)}; }
  static Target css(std::string selector) { return target::Css{std::move(selector)}; }
  static Target text(std::string text) { return target::Text{std::move(text), std::nullopt}; }
  static Target surface() { return target::Surface{}; }
  static Target nth(uint32_t ordinal, Target inner) {
    return target::Nth{ordinal, Box<Target>(std::move(inner))};
  }
  static Target cell(std::string column, std::string anchor, std::vector<std::string> also) {
    return target::Cell{std::move(column), std::move(anchor), std::move(also)};
  }
  static Target scoped(std::string container, std::string anchor, std::vector<std::string> also,
                       Target inner) {
    return target::Scoped{std::move(container), std::move(anchor), std::move(also),
                          Box<Target>(std::move(inner))};
  }
  static Target framed(std::string frame, Target inner) {
    return target::Framed{std::move(frame), Box<Target>(std::move(inner))};
  }

  Kind kind() const { return static_cast<Kind>(form.index()); }
  template <class A>
  const A* get() const {
    return std::get_if<A>(&form);
  }

  bool operator==(const Target&) const = default;
};

// A cookie fact an assertion may check. A cookie's value is never asserted.
enum class CookieFact : uint8_t { Exists, HttpOnly, Secure, Persistent };

// The matcher of `AssertText`. Only the payload of the matcher's own kind is
// meaningful; the named constructors leave the others at their defaults so
// that equality compares kinds and payloads.
struct TextMatch {
  enum class Kind : uint8_t {
    Contains,
    NotContains,
    CountEquals,  // the expected text occurs exactly `count` times
    Equals,
    NumericEquals,
    UrlEquals,
    UrlContains,
    Cookie,  // the cookie's name travels in the action's `expected`
    TitleEquals,
    TitleContains,
    Empty,  // `empty` true: the element must be empty; false: must not be
  };
  Kind kind = Kind::Contains;
  uint64_t count = 0;
  CookieFact cookie = CookieFact::Exists;
  bool empty = false;

  static TextMatch of(Kind k) { return TextMatch{k}; }
  static TextMatch count_equals(uint64_t n) { return TextMatch{Kind::CountEquals, n}; }
  static TextMatch cookie_fact(CookieFact f) { return TextMatch{Kind::Cookie, 0, f}; }
  static TextMatch empty_check(bool must_be_empty) {
    return TextMatch{Kind::Empty, 0, CookieFact::Exists, must_be_empty};
  }
  bool operator==(const TextMatch&) const = default;
};

// A DOM attribute check: `Value` (equals `value`, or with `negate` does not)
// or `Present` (present, or with `present` false absent).
struct AttrCheck {
  enum class Kind : uint8_t { Value, Present };
  Kind kind = Kind::Present;
  std::string value;
  bool negate = false;
  bool present = true;

  static AttrCheck equals(std::string value, bool negate) {
    return AttrCheck{Kind::Value, std::move(value), negate, true};
  }
  static AttrCheck presence(bool present) { return AttrCheck{Kind::Present, {}, false, present}; }
  bool operator==(const AttrCheck&) const = default;
};

// Where a scroll goes: an edge, the element into view, or `offset` whole
// pixels from the top.
struct ScrollTo {
  enum class Kind : uint8_t { Top, Bottom, IntoView, Offset };
  Kind kind = Kind::Top;
  uint32_t offset = 0;

  static ScrollTo of(Kind k) { return ScrollTo{k, 0}; }
  static ScrollTo pixels(uint32_t px) { return ScrollTo{Kind::Offset, px}; }
  bool operator==(const ScrollTo&) const = default;
};

// The alternatives of ResolvedAction, in declaration order. Timeouts are
// milliseconds; `label` is the element's words as the step names them.
namespace action {
// A real (trusted) pointer click; `dialog` is the JavaScript dialog it opens.
struct Press {
  Target target;
  std::string label;
  std::optional<trace::Dialog> dialog;
  bool operator==(const Press&) const = default;
};
struct TypeText {
  Target target;
  std::string text;
  // The step chooses an option (`Select <option> from ...`): the driver's
  // refusals speak of choosing.
  bool choose = false;
  bool operator==(const TypeText&) const = default;
};
struct Upload {
  Target target;
  std::string path;
  bool operator==(const Upload&) const = default;
};
struct ContextClick {
  Target target;
  std::string label;
  std::optional<trace::Dialog> dialog;
  bool operator==(const ContextClick&) const = default;
};
struct DoubleClick {
  Target target;
  std::string label;
  std::optional<trace::Dialog> dialog;
  bool operator==(const DoubleClick&) const = default;
};
struct Hover {
  Target target;
  std::string label;
  std::optional<trace::Dialog> dialog;
  bool operator==(const Hover&) const = default;
};
struct Drag {
  Target target;
  std::string label;
  Target onto;
  std::string onto_label;
  bool operator==(const Drag&) const = default;
};
// The screen against the visual baseline `name`; `masks` is the spec's
// `mask` list.
struct AssertScreenshot {
  std::string name;
  std::vector<std::string> masks;
  std::optional<double> threshold;
  bool operator==(const AssertScreenshot&) const = default;
};
// Types into whatever holds the keyboard focus.
struct TypeFocused {
  std::string text;
  bool operator==(const TypeFocused&) const = default;
};
struct Clear {
  Target target;
  bool operator==(const Clear&) const = default;
};
// A click at a point of the element's own box, in percent (0 to 100) of its
// width and height.
struct ClickAt {
  Target target;
  double x_pct = 0;
  double y_pct = 0;
  bool operator==(const ClickAt&) const = default;
};
struct SelectOptions {
  Target target;
  std::vector<std::string> values;
  bool operator==(const SelectOptions&) const = default;
};
// Remembers the element's text (`count` false) or the number of matching
// elements (`count` true) under `name`.
struct Capture {
  Target target;
  std::string name;
  bool count = false;
  bool operator==(const Capture&) const = default;
};
struct CaptureDownload {
  std::string name;
  uint64_t timeout_ms = 0;
  bool operator==(const CaptureDownload&) const = default;
};
struct SetChecked {
  Target target;
  bool checked = false;
  bool operator==(const SetChecked&) const = default;
};
// A key chord; `key` is a canonical key name or one character.
struct PressKey {
  std::string key;
  std::vector<trace::KeyModifier> modifiers;
  bool operator==(const PressKey&) const = default;
};
// A URL or a path of the application.
struct Navigate {
  std::string path;
  bool operator==(const Navigate&) const = default;
};
struct Reload {
  bool operator==(const Reload&) const = default;
};
// A text, URL, title or cookie check.
struct AssertText {
  Target target;
  std::string expected;
  TextMatch matcher;
  uint64_t timeout_ms = 0;
  bool operator==(const AssertText&) const = default;
};
// The element shows the captured value, optionally plus a numeric offset.
struct AssertCaptured {
  Target target;
  std::string name;
  std::optional<double> offset;
  uint64_t timeout_ms = 0;
  bool operator==(const AssertCaptured&) const = default;
};
struct AssertCount {
  Target target;
  uint64_t count = 0;
  uint64_t timeout_ms = 0;
  bool operator==(const AssertCount&) const = default;
};
struct AssertChecked {
  Target target;
  bool checked = false;
  uint64_t timeout_ms = 0;
  bool operator==(const AssertChecked&) const = default;
};
struct AssertEnabled {
  Target target;
  bool enabled = false;
  uint64_t timeout_ms = 0;
  bool operator==(const AssertEnabled&) const = default;
};
struct AssertAttribute {
  Target target;
  std::string name;
  AttrCheck check;
  uint64_t timeout_ms = 0;
  bool operator==(const AssertAttribute&) const = default;
};
struct AssertStyle {
  Target target;
  std::string prop;
  std::string value;
  bool negate = false;
  uint64_t timeout_ms = 0;
  bool operator==(const AssertStyle&) const = default;
};
// Scrolls an element, or the page itself when `target` is absent.
struct Scroll {
  std::optional<Target> target;
  ScrollTo to;
  bool operator==(const Scroll&) const = default;
};
// The element is visible (`present` true) or not.
struct AssertPresence {
  Target target;
  bool present = false;
  uint64_t timeout_ms = 0;
  bool operator==(const AssertPresence&) const = default;
};
struct AssertSql {
  std::string connection;
  std::string query;
  std::optional<std::string> equals;
  uint64_t timeout_ms = 0;
  bool operator==(const AssertSql&) const = default;
};
// An HTTP request and what its answer must show (the check's record).
struct AssertApi : trace::ApiExpect {
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
  std::optional<json::Value> body;
  std::optional<uint16_t> status;
  uint64_t timeout_ms = 0;
  bool operator==(const AssertApi&) const = default;
};
struct AssertSpreadsheet {
  std::string path;
  std::optional<std::string> sheet;
  std::optional<std::string> at;
  std::optional<std::string> column;
  std::optional<std::string> row_contains;
  std::optional<std::string> equals;
  std::optional<std::string> contains;
  uint64_t timeout_ms = 0;
  bool operator==(const AssertSpreadsheet&) const = default;
};
}  // namespace action

// One resolved action: a tagged variant of 30 alternatives whose order is
// fixed (encoders and grounding switch over Kind).
struct ResolvedAction {
  enum class Kind : uint8_t {
    Press,
    TypeText,
    Upload,
    ContextClick,
    DoubleClick,
    Hover,
    Drag,
    AssertScreenshot,
    TypeFocused,
    Clear,
    ClickAt,
    SelectOptions,
    Capture,
    CaptureDownload,
    SetChecked,
    PressKey,
    Navigate,
    Reload,
    AssertText,
    AssertCaptured,
    AssertCount,
    AssertChecked,
    AssertEnabled,
    AssertAttribute,
    AssertStyle,
    Scroll,
    AssertPresence,
    AssertSql,
    AssertApi,
    AssertSpreadsheet,
  };
  using Form =
      std::variant<action::Press, action::TypeText, action::Upload, action::ContextClick,
                   action::DoubleClick, action::Hover, action::Drag, action::AssertScreenshot,
                   action::TypeFocused, action::Clear, action::ClickAt, action::SelectOptions,
                   action::Capture, action::CaptureDownload, action::SetChecked, action::PressKey,
                   action::Navigate, action::Reload, action::AssertText, action::AssertCaptured,
                   action::AssertCount, action::AssertChecked, action::AssertEnabled,
                   action::AssertAttribute, action::AssertStyle, action::Scroll,
                   action::AssertPresence, action::AssertSql, action::AssertApi,
                   action::AssertSpreadsheet>;

  Form form = action::Reload{};

  ResolvedAction() = default;
  template <class A, class = std::enable_if_t<std::is_constructible_v<Form, A&&> &&
                                              !std::is_same_v<std::decay_t<A>, ResolvedAction>>>
  ResolvedAction(A&& a) : form(std::forward<A>(a)) {}

  Kind kind() const { return static_cast<Kind>(form.index()); }
  template <class A>
  const A* get() const {
    return std::get_if<A>(&form);
  }
  template <class A>
  A* get() {
    return std::get_if<A>(&form);
  }
  // The element the action addresses: the target of every kind that has
  // one (a page scroll has none), else nullptr. A drag gives its source.
  const Target* target() const;
  Target* target() { return const_cast<Target*>(std::as_const(*this).target()); }

  bool operator==(const ResolvedAction&) const = default;
};

using Actions = std::vector<ResolvedAction>;

// The grammar's only error. The kind is the code callers branch on:
// `Refused` comes only from the step resolver's refusal table (a construct
// the grammar refuses outright), `Unresolvable` from everything else, and
// `NoRulesForApp` from an app kind without a grammar.
struct RulesError {
  enum class Kind : uint8_t { Unresolvable, Refused, NoRulesForApp };
  Kind kind = Kind::Unresolvable;
  std::string step;    // Unresolvable, Refused: the text the error names
  std::string reason;  // Unresolvable, Refused: what to write instead
  std::string app;     // NoRulesForApp: the app kind as given

  // "cannot resolve step '{}': {}" for both "cannot resolve" kinds, and
  // "no rules for app '{}' (supported: calc, notepad, web, sap, vision,
  // windows)".
  std::string display() const;
  bool operator==(const RulesError&) const = default;
};

// The builders of the three kinds; both texts are copied.
RulesError unresolvable(std::string_view step, std::string_view reason);
RulesError refused(std::string_view step, std::string_view reason);
RulesError no_rules_for_app(std::string_view app);

template <class T>
using RulesResult = Result<T, RulesError>;

// The driver's answer to a step's declared dialog: the disposition, the
// expected message copied, and the reply with every `${NAME}` resolved from
// the process environment in one pass (values join `secrets`). A dialog
// without a reply resolves nothing; `match` is not used. Fails only with the
// MissingSecret of an unset reference in the reply.
Result<driver::DialogArm, trace::MissingSecret> dialog_arm(const trace::Dialog& dialog,
                                                           trace::SecretSet& secrets);

// A trailing "within N [seconds|second|sec|s]" clause. `text` is the text
// before the clause with trailing whitespace removed; `budget_ms` is N × 1000
// (saturating), N a whole number greater than zero. Without a clause that
// reads, `text` is the whole input and there is no budget.
struct Within {
  std::string_view text;
  std::optional<uint64_t> budget_ms;
};
Within split_within(std::string_view text);

// The wait budget of a step text: the budget of its within clause, else
// 60000 for a text that starts with "wait until" (any ASCII case), else
// 10000.
uint64_t timeout_ms_for_intent(std::string_view text);
inline constexpr uint64_t kDefaultTimeoutMs = 10000;
inline constexpr uint64_t kWaitUntilTimeoutMs = 60000;

// True for [a-z][a-z0-9_]*.
bool valid_capture_name(std::string_view name);

// A `${captured.NAME}` reference, trimmed, optionally followed by a signed
// decimal offset ("+ 5", "-0.5"). Nothing for anything else.
struct CaptureRef {
  std::string name;
  std::optional<double> offset;
  bool operator==(const CaptureRef&) const = default;
};
std::optional<CaptureRef> parse_capture_ref(std::string_view text);

// The debug forms used in messages and test output: `Text("Save")`,
// `Nth(2, Text("Row"))`, `Cell { column: "Total", anchor: "Order 1", also: [] }`,
// `Navigate { path: "/x" }`, `Press { target: Text("OK"), label: "OK", dialog: None }`.
std::string debug_text(const Target& t);
std::string debug_text(const ResolvedAction& a);
std::string debug_text(const TextMatch& m);

}  // namespace vs::grammar
