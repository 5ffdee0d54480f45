// Keyword tests of the step grammar: prefixes, suffixes and searches that
// compare without regard to ASCII case (A-Z equal a-z; every other byte
// compares exactly).
//
// Contract: pure functions over byte strings; positions are byte offsets.
// The keywords the grammar passes are ASCII, so a match always starts and
// ends on a character boundary of UTF-8 text. Any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace vs::grammar {

// Equal without regard to ASCII case.
bool eq_ci(std::string_view a, std::string_view b);
bool starts_with_ci(std::string_view text, std::string_view prefix);
bool ends_with_ci(std::string_view text, std::string_view suffix);

// The rest of the text after the prefix, when the text starts with it.
std::optional<std::string_view> strip_prefix_ci(std::string_view text, std::string_view prefix);
// The text before the suffix, when the text ends with it.
std::optional<std::string_view> strip_suffix_ci(std::string_view text, std::string_view suffix);

// The first occurrence of the needle at or after `from`.
std::optional<size_t> find_ci(std::string_view haystack, std::string_view needle,
                              size_t from = 0);
// The last occurrence of the needle.
std::optional<size_t> rfind_ci(std::string_view haystack, std::string_view needle);
bool contains_ci(std::string_view haystack, std::string_view needle);
// Every occurrence, ascending; occurrences may overlap.
std::vector<size_t> ci_positions(std::string_view haystack, std::string_view needle);

}  // namespace vs::grammar
