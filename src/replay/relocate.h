// Finding a control again after its caption changed. A recorded step keeps
// what it observed of its element (its kind, such as "input[submit]", and
// its form name, such as "_save"); those do not change when a button is
// renamed, so the control can be found by them and its new caption read.
// A control without a form name (a link) is found by its old words instead:
// the one element of its kind whose caption holds them ("Apply" within
// "Apply filters"). Replay names that caption when the step's element is
// gone, and heal records the step on it.
//
// Contract: runs on the caller's thread and asks the driver a few
// single-element questions (element_exists, fingerprint, a11y_hint, scene),
// each bounded by the driver's own deadlines. Never fails: a driver error,
// a fingerprint without a kind, a name that more than one element bears,
// words that more than one caption holds, or a caption an exact text
// lookup does not take back to the same control all give none.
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

// Whether `caption` holds `words` as whole words: ASCII letters compared
// without case, runs of white space as one space, and the words neither
// preceded nor followed by a letter or digit ("Apply" is held by "Apply
// filters", not by "Reapply").
bool holds_words(std::string_view caption, std::string_view words);

}  // namespace vs::replay
