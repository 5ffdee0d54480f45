// Target phrases: how a step names one element.
//
// A target phrase is an optional ordinal ("2nd"), a label in double quotes,
// optionally a role noun, and optionally a scope that narrows where the
// element is looked for: a table row ("column of the row containing "A""),
// a container ("in the item containing "A"", "inside the "css:.card"
// containing "A"") or an iframe ("in the iframe "Payment""). The readers
// here turn such a phrase into a `Target`; the sentence forms that use them
// decide which words stand before and after the phrase.
//
// Contract: pure left-to-right scans with fixed keywords (compared without
// regard to ASCII case unless stated); no pattern engine, no state. Returned
// views point into the caller's text and live as long as it. Trimming
// removes Unicode White_Space. The plain readers answer nothing or a message
// text; `split_scope` and `scoped_target` wrap a message into
// `RulesError::Unresolvable` naming the caller's step text. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "grammar/resolved.h"

namespace vs::grammar {

// A quoted label read from the text that follows its opening quote: the
// label runs to the next double quote (there is no escape) and is never
// empty; `tail` is the text after the closing quote, trimmed.
struct QuotedLabel {
  std::string_view label;
  std::string_view tail;
};
std::optional<QuotedLabel> quoted_label(std::string_view text);

// An ordinal word ("1st", "2nd", "+3rd", "10th") followed by a space: the
// number (at least 1, fits in 32 bits; the suffix need not agree with the
// number) and the text after the space with leading whitespace removed.
// Without one, no ordinal and the text unchanged.
struct Ordinal {
  std::optional<uint32_t> ordinal;
  std::string_view rest;
};
Ordinal split_ordinal(std::string_view text);

// `Nth` around the target when an ordinal is given, else the target.
Target with_nth(std::optional<uint32_t> ordinal, Target target);

// "css:<selector>" gives Css and "id:<id>" AutomationId (prefixes exactly
// lowercase, the rest trimmed and not empty); every other label, the empty
// one included, gives Text of the label as written.
Target target_from_label(std::string_view label);

// The bare tokens of model-authored actions: exactly "surface", or "css:",
// "id:" or "text:" followed by a text that is not blank (trimmed). Nothing
// for anything else. The token itself is not trimmed first.
std::optional<Target> target_from_token(std::string_view token);

// Drops a leading role noun ("field", "button", "link", "dropdown",
// "checkbox" and a space) when what follows it is one of the state phrases
// ("is empty", "is visible", "is enabled", "is disabled", "is not empty",
// "is not visible"); otherwise the text is returned unchanged.
std::string_view strip_role_noun(std::string_view text);

// The container keywords ("in the " and "inside the " at the start, " in
// the " and " inside the " anywhere) with their positions, by position.
struct KeywordAt {
  size_t pos = 0;
  std::string_view keyword;
  bool operator==(const KeywordAt&) const = default;
};
std::vector<KeywordAt> container_keyword_positions(std::string_view text);

// One or more quoted anchors joined by "and ". `what` names them in the
// messages ("row anchor", "container anchor"). `rest` is what follows the
// last anchor, trimmed (an "and" not followed by a quote stays in it).
struct Anchors {
  std::string anchor;
  std::vector<std::string> also;
  std::string_view rest;
};
Result<Anchors, std::string> quoted_anchors(std::string_view text, std::string_view what);

// Where a target is looked for.
struct Scope {
  enum class Kind : uint8_t { Row, Container, Frame };
  Kind kind = Kind::Row;
  std::string container;          // Container: "item" or the quoted selector
  std::string anchor;             // Row, Container
  std::vector<std::string> also;  // Row, Container
  std::string frame;              // Frame: the name as written
  bool operator==(const Scope&) const = default;
};

// A scope found after a label and the words that remain: the words before
// the scope keyword and the words after the scope, trimmed and joined by
// one space.
struct ScopeSplit {
  Scope scope;
  std::string rest;
};

// Finds one scope phrase in the text after a label: a row scope at the
// start, else the first keyword that introduces an iframe, else the first
// container phrase. Nothing when the text holds no scope; a message when a
// scope phrase is malformed or a second scope follows the first.
Result<std::optional<ScopeSplit>, std::string> strip_scope_suffix(std::string_view text);

// strip_scope_suffix for the sentence forms: no scope gives the whole text
// as `rest`; a message becomes RulesError::Unresolvable {step, message}.
struct ScopeRead {
  std::optional<Scope> scope;
  std::string rest;
};
RulesResult<ScopeRead> split_scope(std::string_view step, std::string_view text);

// The final target of an ordinal, a label and an optional scope. An ordinal
// cannot address a scoped target (RulesError::Unresolvable naming `step`).
RulesResult<Target> scoped_target(std::string_view step, std::optional<uint32_t> ordinal,
                                  std::string_view label, const std::optional<Scope>& scope);

}  // namespace vs::grammar
