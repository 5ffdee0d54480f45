// The debug forms of resolved actions and targets, driven by one
// description per action record.
#include "codec/describe.h"
#include "grammar/resolved.h"
#include "trace/describe.h"

namespace vs::codec {

// Gives each cookie fact two spellings in parallel arrays: position 1 holds http_only in one and
// HttpOnly in the other. A new fact needs an entry at the same position in both. Raising an
// array's size without adding the entry still compiles and leaves an empty name there.
template <>
struct UnitEnum<grammar::CookieFact> {
  static constexpr std::string_view name = "CookieFact";
  static constexpr std::array<std::string_view, 4> names = {"exists", "http_only", "secure",
                                                            "persistent"};
  static constexpr std::array<std::string_view, 4> debug_names = {"Exists", "HttpOnly", "Secure",
                                                                  "Persistent"};
};

// Prints a target as nested constructor-like text. Wrapping forms print their own data first and
// then call debug again for the target they hold, so the text nests as deeply as the target does.
template <>
struct Codec<grammar::Target> {
  static void debug(std::string& out, const grammar::Target& t) {
    // The lambda is instantiated for every alternative of the form. The if constexpr chain is
    // needed because each branch names members that other alternatives lack; a plain if would not
    // compile.
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, grammar::target::AutomationId>) {
            out += "AutomationId(" + debug_quote(a.id) + ")";
          } else if constexpr (std::is_same_v<A, grammar::target::Css>) {
            out += "Css(" + debug_quote(a.selector) + ")";
          } else if constexpr (std::is_same_v<A, grammar::target::Text>) {
            out += "Text(" + debug_quote(a.text) + ")";
          } else if constexpr (std::is_same_v<A, grammar::target::Surface>) {
            // Written as a bare word, because this form has nothing to show.
            out += "Surface";
          } else if constexpr (std::is_same_v<A, grammar::target::Nth>) {
            // An ordinal of 2 around a surface prints as Nth(2, Surface). The closing parenthesis
            // must wait until the inner target has been written.
            out += "Nth(" + std::to_string(a.ordinal) + ", ";
            debug(out, *a.inner);
            out += ")";
          } else if constexpr (std::is_same_v<A, grammar::target::Cell>) {
            // Unlike Scoped, a cell holds no inner target, so the text ends after its also list.
            out += "Cell { column: " + debug_quote(a.column) + ", anchor: " +
                   debug_quote(a.anchor) + ", also: ";
            Codec<std::vector<std::string>>::debug(out, a.also);
            out += " }";
          } else if constexpr (std::is_same_v<A, grammar::target::Scoped>) {
            // Lists the container's own data before the inner target, so the text reads from the
            // outside in.
            out += "Scoped { container: " + debug_quote(a.container) + ", anchor: " +
                   debug_quote(a.anchor) + ", also: ";
            Codec<std::vector<std::string>>::debug(out, a.also);
            out += ", inner: ";
            debug(out, *a.inner);
            out += " }";
          } else {
            // Takes whatever alternative the tests above did not name. A new form that also has
            // frame and inner members would be printed as Framed without a compile error; any
            // other new form stops the build here.
            out += "Framed { frame: " + debug_quote(a.frame) + ", inner: ";
            debug(out, *a.inner);
            out += " }";
          }
        },
        t.form);
  }
};

// Prints the kind's name, followed by a value in parentheses for the three kinds that carry one
// here: a count, a cookie fact or a flag.
template <>
struct Codec<grammar::TextMatch> {
  // debug indexes this array with the numeric value of Kind, so the entries must follow the order
  // of its enumerators. Inserting or moving an enumerator without the same change here prints the
  // wrong name, and a value past the eleventh entry would read outside the array.
  static constexpr std::array<std::string_view, 11> names = {
      "Contains",      "NotContains", "CountEquals", "Equals",      "NumericEquals", "UrlEquals",
      "UrlContains",   "Cookie",      "TitleEquals", "TitleContains", "Empty"};
  static void debug(std::string& out, const grammar::TextMatch& m) {
    // Written before the switch, so kinds that reach the default case print the name alone, such
    // as UrlEquals.
    out += names[static_cast<size_t>(m.kind)];
    switch (m.kind) {
      // A count of 3 gives CountEquals(3).
      case grammar::TextMatch::Kind::CountEquals: out += "(" + std::to_string(m.count) + ")"; break;
      case grammar::TextMatch::Kind::Cookie:
        out += "(" + std::string(debug_name_of(m.cookie)) + ")";
        break;
      // The flag tells the check for empty from the check for not empty, so both outcomes are
      // spelled out.
      case grammar::TextMatch::Kind::Empty: out += m.empty ? "(true)" : "(false)"; break;
      default: break;
    }
  }
};

// Prints only the members that the kind uses: present for a presence check, value and negate for
// any other kind.
template <>
struct Codec<grammar::AttrCheck> {
  static void debug(std::string& out, const grammar::AttrCheck& c) {
    // Returns early so that value and negate, which a presence check does not use, stay out of the
    // text.
    if (c.kind == grammar::AttrCheck::Kind::Present) {
      out += c.present ? "Present(true)" : "Present(false)";
      return;
    }
    out += "Value { value: " + debug_quote(c.value) +
           ", negate: " + (c.negate ? "true" : "false") + " }";
  }
};

// Only Offset carries a number, so 147 pixels print as Offset(147) and the other destinations as
// bare words. With no default case, a kind missing from the switch would append nothing.
template <>
struct Codec<grammar::ScrollTo> {
  static void debug(std::string& out, const grammar::ScrollTo& s) {
    switch (s.kind) {
      case grammar::ScrollTo::Kind::Top: out += "Top"; break;
      case grammar::ScrollTo::Kind::Bottom: out += "Bottom"; break;
      case grammar::ScrollTo::Kind::IntoView: out += "IntoView"; break;
      case grammar::ScrollTo::Kind::Offset: out += "Offset(" + std::to_string(s.offset) + ")"; break;
    }
  }
};

// Has its own Codec instead of a field record. The argument is not read, so every reload prints
// the same word.
template <>
struct Codec<grammar::action::Reload> {
  static void debug(std::string& out, const grammar::action::Reload&) { out += "Reload"; }
};

// Specializes Record for one action. The alias T lets each use below write &T::member without
// repeating the action's type, and __VA_ARGS__ carries the commas between fields into the tuple.
// Name serves as both the C++ type and the recorded string, so renaming an action type changes its
// debug name too.
#define VS_ACTION_RECORD(Name, ...)                         \
  template <>                                               \
  struct Record<grammar::action::Name> {                    \
    using T = grammar::action::Name;                        \
    static constexpr std::string_view name = #Name;         \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  };

// The lists below must be kept in step with the action structs by hand. A renamed or removed
// member breaks the build at &T::member, but a member added to a struct and not listed here
// compiles and is absent from the record.
VS_ACTION_RECORD(Press, field("target", &T::target), field("label", &T::label),
                 field("dialog", &T::dialog))
VS_ACTION_RECORD(TypeText, field("target", &T::target), field("text", &T::text))
VS_ACTION_RECORD(Upload, field("target", &T::target), field("path", &T::path))
VS_ACTION_RECORD(ContextClick, field("target", &T::target), field("label", &T::label),
                 field("dialog", &T::dialog))
VS_ACTION_RECORD(DoubleClick, field("target", &T::target), field("label", &T::label),
                 field("dialog", &T::dialog))
VS_ACTION_RECORD(Hover, field("target", &T::target), field("label", &T::label),
                 field("dialog", &T::dialog))
VS_ACTION_RECORD(Drag, field("target", &T::target), field("label", &T::label),
                 field("onto", &T::onto), field("onto_label", &T::onto_label))
VS_ACTION_RECORD(AssertScreenshot, field("name", &T::name), field("masks", &T::masks),
                 field("threshold", &T::threshold))
VS_ACTION_RECORD(TypeFocused, field("text", &T::text))
VS_ACTION_RECORD(Clear, field("target", &T::target))
VS_ACTION_RECORD(ClickAt, field("target", &T::target), field("x_pct", &T::x_pct),
                 field("y_pct", &T::y_pct))
VS_ACTION_RECORD(SelectOptions, field("target", &T::target), field("values", &T::values))
VS_ACTION_RECORD(Capture, field("target", &T::target), field("name", &T::name),
                 field("count", &T::count))
VS_ACTION_RECORD(CaptureDownload, field("name", &T::name), field("timeout_ms", &T::timeout_ms))
VS_ACTION_RECORD(SetChecked, field("target", &T::target), field("checked", &T::checked))
VS_ACTION_RECORD(PressKey, field("key", &T::key), field("modifiers", &T::modifiers))
VS_ACTION_RECORD(Navigate, field("path", &T::path))
VS_ACTION_RECORD(AssertText, field("target", &T::target), field("expected", &T::expected),
                 field("matcher", &T::matcher), field("timeout_ms", &T::timeout_ms))
VS_ACTION_RECORD(AssertCaptured, field("target", &T::target), field("name", &T::name),
                 field("offset", &T::offset), field("timeout_ms", &T::timeout_ms))
VS_ACTION_RECORD(AssertCount, field("target", &T::target), field("count", &T::count),
                 field("timeout_ms", &T::timeout_ms))
VS_ACTION_RECORD(AssertChecked, field("target", &T::target), field("checked", &T::checked),
                 field("timeout_ms", &T::timeout_ms))
VS_ACTION_RECORD(AssertEnabled, field("target", &T::target), field("enabled", &T::enabled),
                 field("timeout_ms", &T::timeout_ms))
VS_ACTION_RECORD(AssertAttribute, field("target", &T::target), field("name", &T::name),
                 field("check", &T::check), field("timeout_ms", &T::timeout_ms))
VS_ACTION_RECORD(AssertStyle, field("target", &T::target), field("prop", &T::prop),
                 field("value", &T::value), field("negate", &T::negate),
                 field("timeout_ms", &T::timeout_ms))
VS_ACTION_RECORD(Scroll, field("target", &T::target), field("to", &T::to))
VS_ACTION_RECORD(AssertPresence, field("target", &T::target), field("present", &T::present),
                 field("timeout_ms", &T::timeout_ms))
VS_ACTION_RECORD(AssertSql, field("connection", &T::connection), field("query", &T::query),
                 field("equals", &T::equals), field("timeout_ms", &T::timeout_ms))
template <>
struct Record<grammar::action::AssertApi> {
  using T = grammar::action::AssertApi;
  // Spelled by hand because this record does not use the macro, so it must be changed together
  // with the type.
  static constexpr std::string_view name = "AssertApi";
  // Joins three tuples into one flat list, with the expectation fields between status and
  // timeout_ms. The macro would not do: it puts its arguments into a single std::tuple, where the
  // tuple from api_expect_fields would become one nested element instead of separate fields.
  static constexpr auto fields = std::tuple_cat(
      std::tuple{field("method", &T::method), field("url", &T::url), field("headers", &T::headers),
                 field("body", &T::body), field("status", &T::status)},
      api_expect_fields<T>(), std::tuple{field("timeout_ms", &T::timeout_ms)});
};
VS_ACTION_RECORD(AssertSpreadsheet, field("path", &T::path), field("sheet", &T::sheet),
                 field("at", &T::at), field("column", &T::column),
                 field("row_contains", &T::row_contains), field("equals", &T::equals),
                 field("contains", &T::contains), field("timeout_ms", &T::timeout_ms))

#undef VS_ACTION_RECORD

}  // namespace vs::codec

namespace vs::grammar {

// Picks the Codec specialization for Target above, which also handles the targets nested inside.
std::string debug_text(const Target& t) { return codec::debug(t); }
std::string debug_text(const TextMatch& m) { return codec::debug(m); }

// Prints the action held in form, with no text for the ResolvedAction around it. std::visit
// instantiates the lambda for every alternative, so codec::debug must accept each action type;
// adding one to the variant means describing it above as well.
std::string debug_text(const ResolvedAction& a) {
  return std::visit([](const auto& v) { return codec::debug(v); }, a.form);
}

}  // namespace vs::grammar
