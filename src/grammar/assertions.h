// The assertion phrase grammar: one plain-English check ("page shows Done",
// "the "Save" button is disabled", "cookie "sid" is httpOnly") into exactly
// one assertion action.
//
// Contract: pure, any thread. Every action carries the text's wait budget
// (its within clause, else 10000 ms). Every failure is
// RulesError::Unresolvable whose step is the working text: the trimmed text
// without its within clause, with a leading "the page " read as "page ".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "grammar/resolved.h"

namespace vs::grammar {

namespace assertions {

// One assertion text into a list holding exactly one action.
RulesResult<Actions> resolve(std::string_view text);

}  // namespace assertions

// A trailing count ("word 3 times", "word 1 time"): the text before the
// number with trailing whitespace removed, and the count; or the whole text
// and no count.
struct CountSplit {
  std::string_view text;
  std::optional<uint64_t> count;
};
CountSplit split_count(std::string_view text);

}  // namespace vs::grammar
