// The small readers of sentence parts: key chords and function keys, quoted
// option lists, scroll destinations and the dialog clause of a click-like
// sentence.
//
// Contract: pure functions of their texts, no state, any thread. Trimming
// removes Unicode White_Space; keywords compare without regard to ASCII case
// unless stated. `parse_key_chord`, `function_key` and `parse_scroll_edge`
// never fail: they answer nothing and the caller reports its own message.
// The others fail with RulesError::Unresolvable naming the `step` they were
// given. Returned views point into the caller's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grammar/resolved.h"
#include "trace/action.h"

namespace vs::grammar {

// A key name and its modifiers in the order written (a repeated modifier is
// listed twice).
struct KeyChord {
  std::string key;
  std::vector<trace::KeyModifier> modifiers;
  bool operator==(const KeyChord&) const = default;
};

// "ctrl + shift + K", "Control+V", "Enter", "F5": pieces split at "+" and
// trimmed; every piece but the last a modifier word; the last a named key
// ("Enter" ... "PageDown", canonical case), a function key, or (with at
// least one modifier) a single character, lowercased. Nothing otherwise: a
// single character alone is typed, not pressed.
std::optional<KeyChord> parse_key_chord(std::string_view text);

// "F1" to "F12" for a key written F or f and a number 1 to 12 ("f05" gives
// "F5"); nothing otherwise.
std::optional<std::string> function_key(std::string_view key);

// Two or more double-quoted options, separated by optional commas and the
// word "and" ("\"Red\", \"Blue\" and \"Green\""); options as written.
RulesResult<std::vector<std::string>> quoted_list(std::string_view step, std::string_view text);

// "to top", "To the Bottom": Top or Bottom; nothing for anything else.
std::optional<ScrollTo> parse_scroll_edge(std::string_view text);

// The pixel destination after a scroll target ("to 147px"): nothing when no
// destination is written or it is an edge; a message when the destination
// is not a whole number of pixels with its unit.
RulesResult<std::optional<uint32_t>> parse_scroll_offset(std::string_view step,
                                                         std::string_view text);

// A trailing ", accepting [the "<message>"] dialog", ", dismissing ..." or
// ", answering the prompt with "<text>"" clause: the dialog (none without a
// clause) and the sentence before the comma, trimmed.
struct DialogSplit {
  std::optional<trace::Dialog> dialog;
  std::string_view rest;
};
RulesResult<DialogSplit> split_dialog(std::string_view step, std::string_view text);

// The words after "accepting" or "dismissing": "the dialog" (no message) or
// "the "<message>" dialog".
RulesResult<std::optional<std::string>> parse_dialog_message(std::string_view step,
                                                             std::string_view text);

}  // namespace vs::grammar
