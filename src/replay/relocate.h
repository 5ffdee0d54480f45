// Finding a control again after its caption changed. A recorded step keeps
// what it observed of its element (its kind, such as "input[submit]", and
// its form name, such as "_save"); those do not change when a button is
// renamed, so the control can be found by them and its new caption read.
// A control without a form name (a link) is found by its old words instead:
// the one element of its kind whose caption holds them ("Apply" within
// "Apply filters"). Copies a page keeps hidden (a toolbar drawn again for
// small screens) are passed over: the control is the one shown. Replay
// names that caption when the step's element is gone, and heal records the
// step on it.
//
// Contract: runs on the caller's thread and asks the driver a few
// single-element questions (element_exists, element_visible,
// element_receives_events, fingerprint, a11y_hint, read_text, scene), each
// bounded by the driver's own deadlines; a container's anchor is looked
// for among at most 50 containers. Never fails: a driver error, a fingerprint
// without a kind, a name that more than one shown element bears, words
// that more than one caption holds, or a caption an exact text lookup does
// not take back to the same control all give none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver/app_driver.h"
#include "trace/step.h"

namespace vs::replay {

// Whether two fingerprint kinds ("button", "a", "input[submit]",
// "div[role=button]") name the same kind of control: the same tag (an
// input of the same role: a text field is not a submit button), or the
// same role, given by the kind or implied by its tag ("input[submit]" and
// "button" are both buttons; "a" is a link).
bool same_kind(std::string_view observed, std::string_view seen);

// Where a control was found again: its caption now, and which of the
// elements an exact lookup of that caption finds it is (1 for the first).
struct Relocated {
  enum class By : uint8_t {
    Name,   // its kind and form name
    Words,  // the only caption of its kind that holds its old words
  };
  std::string caption;
  uint32_t ordinal = 1;
  By by = By::Name;
  bool operator==(const Relocated&) const = default;
};

// The control the fingerprint was observed on, found again: by its kind
// and form name when it has one, else by `old_caption`'s words (a caption
// that holds them and is not `old_caption` itself); none when it is not
// found. The caption's white space is written as a flow would quote it:
// plain single spaces, none at either end.
std::optional<Relocated> relocate_control(driver::AppDriver& driver, const trace::Fingerprint& observed,
                                          std::string_view old_caption);

// The text a container shows now in place of a scope's anchor that is gone
// (a field's label renamed from "Title" to "Headline"): the container, of
// the scope's kind (the word `item` or a "css:" selector), that holds the
// control the fingerprint was observed on, found by the control's kind and
// form name (the one element bearing it) or, without a form name, by the
// old anchor's words (the one line of the containers' texts that holds
// them). Of that container's lines the first that, in the old anchor's
// place, finds the control again is the new anchor. None when the control
// or such a line is not found.
std::optional<Relocated> relocate_anchor(driver::AppDriver& driver, const trace::Fingerprint& observed,
                                         const driver::ScopeQuery& scope);

// Where the control the fingerprint was observed on stands when the element
// `lookup` finds now is another control (of another kind, or bearing
// another form name) while the recorded one, found by its kind and form
// name, is still on the page: an ordinal that counted the recorded control
// among its equals now lands on a neighbour. None otherwise: the lookup
// finds the recorded control or nothing, the fingerprint has no kind or
// form name, or the recorded control is not found again.
std::optional<Relocated> found_elsewhere(driver::AppDriver& driver, const trace::Fingerprint& observed,
                                         const driver::UiaSelector& lookup);

// How a flow names the element a caption or CSS lookup finds, its ordinal
// first when it has one above 1: `the 2nd "Go"`, `"css:.save"`; empty for
// a lookup of another kind.
std::string target_phrase(const driver::UiaSelector& lookup);

// The ordinal word of a number: "1st", "2nd", "3rd", "4th", "11th", "22nd".
std::string ordinal_word(uint32_t n);

// When the element a caption or CSS lookup finds is hidden or covered (a
// click would not reach it) and a later match of the same lookup is shown
// and would take the click: ` — a visible "Yes" is the 3rd match: write the
// 3rd "Yes"`. Empty otherwise, and whenever the driver cannot tell.
std::string visible_match_hint(driver::AppDriver& driver, const driver::UiaSelector& lookup);

// Whether `caption` holds `words` as whole words: ASCII letters compared
// without case, runs of white space as one space, and the words neither
// preceded nor followed by a letter or digit ("Apply" is held by "Apply
// filters", not by "Reapply").
bool holds_words(std::string_view caption, std::string_view words);

}  // namespace vs::replay
