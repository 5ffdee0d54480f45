/*
 * Compares byte strings through a single bounds-checked matcher, so the prefix, suffix and search
 * helpers differ only in which offsets they hand it. No state is kept, and the strip helpers
 * return views into the caller's text.
 */
#include "grammar/text.h"

namespace vs::grammar {

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool matches_at(std::string_view text, size_t pos, std::string_view needle) {
  // The offset is tested first because the subtraction is unsigned and would wrap for a position
  // past the end.
  if (pos > text.size() || text.size() - pos < needle.size()) return false;
  for (size_t i = 0; i < needle.size(); ++i)
    if (fold(text[pos + i]) != fold(needle[i])) return false;
  return true;
}

}  // namespace

bool eq_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && matches_at(a, 0, b);
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return matches_at(text, 0, prefix);
}

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  // The size test must come first: a longer suffix would make the offset wrap.
  return text.size() >= suffix.size() && matches_at(text, text.size() - suffix.size(), suffix);
}

std::optional<std::string_view> strip_prefix_ci(std::string_view text, std::string_view prefix) {
  if (!starts_with_ci(text, prefix)) return std::nullopt;
  return text.substr(prefix.size());
}

std::optional<std::string_view> strip_suffix_ci(std::string_view text, std::string_view suffix) {
  if (!ends_with_ci(text, suffix)) return std::nullopt;
  return text.substr(0, text.size() - suffix.size());
}

std::optional<size_t> find_ci(std::string_view haystack, std::string_view needle, size_t from) {
  if (from > haystack.size() || haystack.size() - from < needle.size()) return std::nullopt;
  // An empty needle matches at `from` itself, even when that is the end of the text.
  for (size_t p = from; p + needle.size() <= haystack.size(); ++p)
    if (matches_at(haystack, p, needle)) return p;
  return std::nullopt;
}

std::optional<size_t> rfind_ci(std::string_view haystack, std::string_view needle) {
  if (haystack.size() < needle.size()) return std::nullopt;
  // The decrement sits in the condition so that offset 0 is still tested: for "ab" in "abcab", p
  // starts at 4 and 3 is tried first.
  for (size_t p = haystack.size() - needle.size() + 1; p-- > 0;)
    if (matches_at(haystack, p, needle)) return p;
  return std::nullopt;
}

bool contains_ci(std::string_view haystack, std::string_view needle) {
  return find_ci(haystack, needle).has_value();
}

std::vector<size_t> ci_positions(std::string_view haystack, std::string_view needle) {
  std::vector<size_t> out;
  // Unlike `find_ci`, an empty needle has no positions here.
  if (needle.empty() || haystack.size() < needle.size()) return out;
  for (size_t p = 0; p + needle.size() <= haystack.size(); ++p)
    if (matches_at(haystack, p, needle)) out.push_back(p);
  return out;
}

}  // namespace vs::grammar
